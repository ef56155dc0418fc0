// Extraction of one file: the recorder's extents are copied into a local file in large
// requests, following a volume that continues on a second drive, with the MPEG
// framing of recordings. Every effect is that of a copy in 512-byte blocks.
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "ops/mpeg.h"
#include "ops/ops.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "volume/byte_order.h"
#include "volume/volume.h"

namespace {

constexpr std::uint64_t block_size = 512;
// 128 KiB per request, as cp uses: few system calls, and the buffer with the pages
// it is copied from and to stays in a core's cache. 1 MiB requests made warm copies
// into a local file about twice as slow; 256 KiB was no faster than 128 KiB.
constexpr std::size_t transfer_size = std::size_t{1} << 17;  // a multiple of block_size
constexpr std::uint64_t all_ones = ~std::uint64_t{0};

/// The one transfer buffer, reused by every extraction of the run.
std::uint8_t* transfer_buffer() {
  alignas(4096) static std::uint8_t buf[transfer_size];
  return buf;
}

/// `n` rounded up to whole blocks; `n` must be below 2^64 - 511.
std::uint64_t whole_blocks(std::uint64_t n) { return (n + block_size - 1) & ~(block_size - 1); }

/// True when all `n` bytes reached the file; partial writes are continued.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    std::int64_t w = platform::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

/// The local copy, written without a user-space buffer so that a full disk shows at
/// the write that meets it.
class local_file {
 public:
  /// Creates the file or cuts it to zero length; ends the process when it cannot.
  explicit local_file(const char* path) : path_(path), f_(std::fopen(path, "wb")) {
    if (!f_) fatal("Error writing file %s\n", path_);
  }
  ~local_file() {
    if (f_) std::fclose(f_);  // only when a fatal error unwinds past an open file
  }
  local_file(const local_file&) = delete;
  local_file& operator=(const local_file&) = delete;

  /// Writes all `n` bytes; ends the process when fewer arrive.
  void write(const std::uint8_t* p, std::size_t n) {
    if (!write_all(fd(), p, n)) fatal("Error writing file %s  (Disk full?)\n", path_);
  }
  /// Writes bytes whose failure the next data write will show.
  void write_unchecked(const std::uint8_t* p, std::size_t n) { write_all(fd(), p, n); }
  /// Closes the file; ends the process when the close reports a lost write.
  void close() {
    std::FILE* f = f_;
    f_ = nullptr;
    if (std::fclose(f) != 0) fatal("Error writing file %s  (Disk full?)\n", path_);
  }

 private:
  int fd() const { return fileno(f_); }
  const char* path_;
  std::FILE* f_;
};

/// True when extraction may write `local_path`: it does not exist, or the user agreed
/// to overwrite it. False to skip it (extract-all). Ends the process on a refusal.
/// The answer lands in `answer`, which needs 512 bytes.
bool may_write(const char* local_path, char* answer) {
  if (!platform::can_open_for_reading(local_path)) return true;
  if (vol.extract_mode) {
    console::err("File '%s' already exists.  Skipping.\n", local_path);
    return false;
  }
  console::out("File '%s' exists.  Overwrite? ", local_path);
  // End of input leaves the empty answer, a refusal like any other.
  console::read_line(answer, 512);
  if (std::tolower(static_cast<unsigned char>(answer[0])) != 'y')
    fatal("Error writing file %s\n", local_path);
  return true;
}

}  // namespace

void extract_file(const std::uint8_t* extents, std::int32_t n, std::uint64_t length,
                  const char* local_path) {
  std::uint8_t* buf = transfer_buffer();
  std::memset(buf, 0, block_size);
  if (!may_write(local_path, reinterpret_cast<char*>(buf))) return;
  local_file out(local_path);
  if (length == 0) return out.close();

  std::uint64_t file_left = length;
  bool examined = false, framed = false;
  for (std::int32_t k = 0; file_left > 0; ++k) {
    const std::uint8_t* entry = extents ? extents + 16 * static_cast<std::size_t>(k) : nullptr;
    std::uint64_t start = entry ? be64(entry) : 0;
    std::uint64_t count = entry ? be64(entry + 8) : 0;
    if (start == all_ones || count == all_ones) {
      console::err("Error: Found (-1)'s in the extent table for %s\n", local_path);
      return out.close();
    }
    if (k >= n || !entry) {
      console::err("Error: Reached end of extent table for %s\n", local_path);
      return out.close();
    }
    std::uint64_t last = start + count - 1;
    if (last > vol.cluster_count)
      fatal("Tried to read clusters %" PRIu64 " to %" PRIu64 ", but the limit is %" PRIu64 "\n",
            start, last, vol.cluster_count);

    std::uint64_t pos = cluster_position(start);
    int fd = vol.primary_fd;
    if (vol.span_start != 0 && pos >= vol.span_start) {
      fd = vol.secondary_fd;
      pos = pos - vol.span_start + 1024;
    }
    seek_to(fd, pos);
    std::uint64_t extent_left = count * vol.cluster_size;
    if (extent_left > file_left) extent_left = file_left;
    if (extent_left > 0) platform::advise_sequential(fd);

    while (extent_left > 0) {
      // Whole blocks counted from where this drive's reading began: the last block of
      // the extent is read whole, and a request ends with the block that reaches
      // span_start, after which the second drive takes over.
      std::uint64_t want = extent_left >= transfer_size ? transfer_size : whole_blocks(extent_left);
      if (fd != vol.secondary_fd && vol.span_start != 0 && vol.span_start - pos < want)
        want = whole_blocks(vol.span_start - pos);

      std::int64_t got = platform::read(fd, buf, static_cast<std::size_t>(want));
      if (got == 0) fatal("EOF reading file %s\n", local_path);
      if (got < 0) fatal_system("Disk image read error");

      if (!examined) {  // only the file's first block decides the framing
        examined = true;
        if (wants_stream_framing(local_path, buf)) {
          std::uint8_t headers[stream_header_size];
          build_stream_headers(buf, headers);
          out.write_unchecked(headers, sizeof headers);
          framed = true;
        }
      }

      std::uint64_t take = static_cast<std::uint64_t>(got);
      if (take > extent_left) take = extent_left;
      out.write(buf, static_cast<std::size_t>(take));
      file_left -= take;
      extent_left -= take;
      pos += take;

      if (fd != vol.secondary_fd && vol.span_start != 0 && pos >= vol.span_start) {
        fd = vol.secondary_fd;
        pos = pos - vol.span_start + 1024;
        seek_to(fd, pos);
        if (extent_left > 0) platform::advise_sequential(fd);
      }
    }
  }

  if (framed) out.write_unchecked(program_end_code, sizeof program_end_code);
  out.close();
}
