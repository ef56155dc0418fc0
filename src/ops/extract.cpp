// Extraction of one file: the recorder's extents are copied into a local file in large
// requests, following a volume that continues on a second drive, with the MPEG
// framing of recordings. Every effect is that of a copy in 512-byte blocks.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fs/file_runs.h"
#include "ops/damage.h"
#include "ops/mpeg.h"
#include "ops/ops.h"
#include "ops/progress.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "volume/rescue.h"
#include "volume/volume.h"

namespace {

constexpr std::uint64_t block_size = 512;
// 128 KiB per request, as cp uses: few system calls, and the buffer with the pages
// it is copied from and to stays in a core's cache. 1 MiB requests made warm copies
// into a local file about twice as slow; 256 KiB was no faster than 128 KiB.
constexpr std::size_t transfer_size = std::size_t{1} << 17;  // a multiple of block_size

constexpr std::size_t page = 4096;

/// The one transfer buffer, reused by every extraction of the run: a page in front of
/// the read area holds the bytes still waiting to be written.
std::uint8_t* transfer_buffer() {
  alignas(page) static std::uint8_t buf[page + transfer_size];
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

/// Bytes a name may have on the local file systems (NAME_MAX of Linux, and of NTFS in
/// UTF-16 units, which are at least as many).
constexpr std::size_t max_name_bytes = 255;
constexpr char partial_suffix[] = ".partial";

/// Where the copy into `local_path` is written until it is complete: `<name>.partial`
/// beside it, the name cut where the suffix would not fit; empty when the copy goes
/// straight into `local_path`, which is then a device or a pipe (/dev/stdout, NUL).
std::string partial_path(const char* local_path) {
  // An empty name (-e of a path that ends in "/") is refused by the system as it was.
  if (!*local_path || !platform::regular_or_absent(local_path)) return {};
  std::string p = local_path;
  std::size_t start = p.find_last_of("/\\");
  start = start == std::string::npos ? 0 : start + 1;
  std::size_t room = max_name_bytes - (sizeof partial_suffix - 1);
  if (p.size() - start > room) p.resize(start + room);
  return p + partial_suffix;
}

/// The local copy. Data is read into data() and written straight from there, without
/// a stream buffer, so that a full disk shows at once. A copy into a regular file is
/// written under its partial name and takes the final name only once it is complete:
/// a run that ends early (a signal, a read or write error) never leaves a cut-short
/// file that a later extract-all would skip as done. Writes end on page offsets of
/// the file (a recording's 56 header bytes would shift every write off them, which
/// costs the kernel a tenth more): up to a page of bytes waits in front of data()
/// until the next write, and is flushed before anything else can be seen.
class local_file {
 public:
  /// Creates the file (its partial name, for a regular file) or cuts it to zero
  /// length; fails fatally when it cannot.
  local_file(const char* path, std::uint8_t* buf)
      : path_(path), partial_(partial_path(path)),
        fd_(platform::create_file(partial_.empty() ? path : partial_.c_str())),
        data_(buf + page) {
    if (fd_ < 0) fatal("Error writing file %s\n", path_);
  }
  ~local_file() {
    if (fd_ >= 0) platform::close_handle(fd_);  // only when a fatal error unwinds past an open file
  }
  local_file(const local_file&) = delete;
  local_file& operator=(const local_file&) = delete;

  /// The file that holds what has been written, for reading it back; null when the copy
  /// goes straight to a device or a pipe, which cannot be read back.
  const char* written_path() const { return partial_.empty() ? nullptr : partial_.c_str(); }

  /// Where reads put the next data; transfer_size bytes.
  std::uint8_t* data() const { return data_; }

  /// Puts `n` (< page) bytes ahead of the data, while nothing waits.
  void put_before_data(const std::uint8_t* p, std::size_t n) {
    std::memcpy(data_ - n, p, n);
    waiting_ = n;
  }

  /// Writes the waiting bytes and the first `n` bytes of data() up to the last page
  /// offset they reach; the rest waits. Fails fatally when a write fails.
  void add(std::size_t n) {
    std::uint8_t* from = data_ - waiting_;
    std::size_t total = waiting_ + n;
    std::size_t past_page = static_cast<std::size_t>((written_ + total) % page);
    std::size_t now = total > past_page ? total - past_page : 0;
    checked_write(from, now);
    waiting_ = total - now;
    std::memmove(data_ - waiting_, from + now, waiting_);
  }

  /// Writes whatever waits. Fails fatally when the write fails.
  void flush() {
    checked_write(data_ - waiting_, waiting_);
    waiting_ = 0;
  }

  /// Writes bytes whose failure the next data write will show, after the waiting ones.
  void write_unchecked(const std::uint8_t* p, std::size_t n) {
    flush();
    write_all(fd(), p, n);
  }

  /// Writes `n` bytes at file offset `at`, inside what has been written; fails fatally
  /// when the write fails.
  void write_at(std::uint64_t at, const std::uint8_t* p, std::size_t n) {
    flush();
    while (n > 0) {
      std::int64_t w = platform::write_at(fd(), p, n, at);
      if (w <= 0) fatal("Error writing file %s  (Disk full?)\n", path_);
      p += w;
      n -= static_cast<std::size_t>(w);
      at += static_cast<std::uint64_t>(w);
    }
  }

  /// Flushes and closes the file and gives it its final name; fails fatally when a
  /// write was lost or the name cannot be given.
  void close() {
    flush();
    int fd = fd_;
    fd_ = -1;
    if (!platform::close_handle(fd)) write_failed();
    if (!partial_.empty() && !platform::rename_file(partial_.c_str(), path_))
      fatal("Error writing file %s\n", path_);
  }

 private:
  void checked_write(const std::uint8_t* p, std::size_t n) {
    if (!write_all(fd(), p, n)) write_failed();
    written_ += n;
  }

  /// The local disk refused data. What was copied stays under the partial name, never
  /// under the final one, so a later extract-all copies the file again.
  [[noreturn]] void write_failed() {
    if (fd_ >= 0) platform::close_handle(fd_);
    fd_ = -1;
    fatal("Error writing file %s  (Disk full?)\n", path_);
  }
  int fd() const { return fd_; }

  const char* path_;             // the final name, as messages show it
  std::string partial_;         // written here until complete; empty: straight into path_
  int fd_;
  std::uint8_t* data_;
  std::size_t waiting_ = 0;     // bytes in front of data_ not yet written
  std::uint64_t written_ = 0;   // file offset of the first waiting byte
};

/// True when extraction may write `local_path`: it does not exist, or the user agreed
/// to overwrite it. False to skip it. Fails fatally on a refusal.
/// The answer lands in `answer`, which needs 512 bytes.
bool may_write(const char* local_path, existing_file existing, char* answer) {
  if (!platform::can_open_for_reading(local_path)) return true;
  if (existing == existing_file::skip) {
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

/// The ranges of a file's data that are written as zeros instead of read.
class blank_ranges {
 public:
  explicit blank_ranges(const std::vector<byte_range>* r) : r_(r) {}
  bool none() const { return !r_ || r_->empty(); }
  /// Bytes from `at` to the end of the range that holds it; 0 outside every range.
  std::uint64_t left_at(std::uint64_t at) const {
    const byte_range* b = holding_or_next(at);
    return b && b->from <= at ? b->to - at : 0;
  }
  /// Bytes from `at` (outside every range) to the next range; all ones when none follows.
  std::uint64_t before_next(std::uint64_t at) const {
    const byte_range* b = holding_or_next(at);
    return b ? b->from - at : ~std::uint64_t{0};
  }

 private:
  const byte_range* holding_or_next(std::uint64_t at) const {
    if (!r_) return nullptr;
    auto it = std::upper_bound(r_->begin(), r_->end(), at,
                               [](std::uint64_t v, const byte_range& b) { return v < b.to; });
    return it == r_->end() ? nullptr : &*it;
  }

  const std::vector<byte_range>* r_;
};

/// --damage-report: the damage of the file `out` is copying, told after its range lines and
/// handed to `report`. Its bytes are read back from the local file, all written by now.
void describe_damage_of(local_file& out, std::uint64_t length, const char* local_path,
                        std::vector<lost_piece> pieces, report_writer& report) {
  out.flush();
  const char* written = out.written_path();
  int fd = written ? platform::open_read(written) : -1;
  auto read_back = [fd](std::uint64_t at, std::uint8_t* buf, std::size_t n) -> std::size_t {
    if (fd < 0) return 0;
    std::int64_t got = platform::read_at(fd, buf, n, at);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  };
  damage_description d = describe_damage(length, std::move(pieces), read_back);
  if (fd >= 0) platform::close_handle(fd);
  console::err("%s", damage_line(local_path, d).c_str());
  report.damaged({local_path, length, d});
}

/// The come-back passes of a --rescue copy of `length` bytes into `out` (file data from
/// offset `shift` on): recovered bytes go to their place, every range still unreadable
/// is reported, and the file is counted; with `describe`, a damaged file is described
/// as well. Fails fatally when a drive ends inside a range that was skipped, as a copy
/// would have met that end. `v` is the volume whose drives the reader read.
void settle_rescue(const volume_state& v, rescue_reader& reader, local_file& out,
                   std::uint64_t shift, std::uint64_t length, const char* local_path,
                   report_writer* describe) {
  out.flush();
  rescue_reader::outcome r = reader.finish([&](std::uint64_t tag, const std::uint8_t* p, std::size_t n) {
    if (tag >= length) return;  // the rest of the file's last block
    if (n > length - tag) n = static_cast<std::size_t>(length - tag);
    out.write_at(shift + tag, p, n);
  });
  if (r.reached_end) fatal("EOF reading file %s\n", local_path);
  std::uint64_t lost = 0, untried = 0;
  std::vector<lost_piece> pieces;
  for (const lost_range& l : r.lost) {
    if (l.tag >= length) continue;
    std::uint64_t n = l.n < length - l.tag ? l.n : length - l.tag;
    (l.tried ? lost : untried) += n;
    pieces.push_back({shift + l.tag, n, drive_index(v, l.d) + 1, l.pos / rescue_sector,
                      (l.pos + n - 1) / rescue_sector, l.tried});
    rescue_totals.unread.push_back({drive_index(v, l.d), l.pos, n, l.tried});
    // Sectors given up when the retry budget ran out may be good: they have their own
    // line, so that nobody takes them for bad ones.
    console::err(l.tried ? "Unreadable sectors %" PRIu64 "-%" PRIu64 " of drive %d: bytes %" PRIu64
                           "-%" PRIu64 " of %s\n"
                         : "Untried sectors %" PRIu64 "-%" PRIu64 " of drive %d: bytes %" PRIu64
                           "-%" PRIu64 " of %s\n",
                 l.pos / rescue_sector, (l.pos + n - 1) / rescue_sector,
                 drive_index(v, l.d) + 1, shift + l.tag, shift + l.tag + n - 1, local_path);
  }
  if (lost == 0 && untried == 0) {
    ++rescue_totals.files_complete;
    return;
  }
  ++rescue_totals.files_damaged;
  rescue_totals.bytes_unreadable += lost;
  rescue_totals.bytes_untried += untried;
  if (describe) describe_damage_of(out, length, local_path, std::move(pieces), *describe);
}

/// A copy of one file's runs into the local file, with what carries from run to run:
/// whether the first block has decided the framing, and the rescue's queue.
class run_copy {
 public:
  run_copy(const volume_state& v, local_file& out, std::uint64_t length, const char* local_path,
           blank_ranges blank, bool rescuing, int retry_budget)
      : v_(v), out_(out), data_(out.data()), length_(length), local_path_(local_path),
        blank_(blank),
        // Where the first drive ends, for a rescue's requests (a plain read finds it itself).
        first_end_(rescuing && v.drives[1] ? v.drives[0]->size() : -1) {
    if (rescuing) rescue_.emplace(retry_budget);
  }

  bool framed() const { return framed_; }

  /// Copies run `r`; the drive stands at its start when `positioned`.
  void copy(const file_run& r, bool positioned) {
    image::drive* d = drive_handle(v_, r.drive);
    std::uint64_t pos = r.drive_offset, left = r.length;
    if (positioned) d->advise(image::access::sequential);
    std::uint64_t blockwise_until = 0;  // after a failed request: single blocks up to here
    while (left > 0) {
      std::uint64_t here = r.file_offset + (r.length - left);
      std::uint64_t take;
      if (std::uint64_t blank_left = blank_.left_at(here)) {
        // Bytes that must not be read: zeros in their place, and the drive moves on.
        take = std::min({blank_left, left, std::uint64_t{transfer_size}});
        std::memset(data_, 0, static_cast<std::size_t>(take));
        examined_ = true;  // a first block of zeros is no pack header
        positioned = false;
      } else {
        if (!positioned) {
          pos = seek_to(*d, pos);
          positioned = true;
          d->advise(image::access::sequential);
        }
        // Whole blocks counted from the run's start: the last block of the extent is read
        // whole; a run on the first drive already ends with the block that reaches
        // span_start, where the second drive takes over.
        std::uint64_t want = left >= transfer_size ? transfer_size : whole_blocks(left);
        want = std::min(want, blank_.before_next(here));
        if (pos < blockwise_until && want > block_size) want = block_size;
        take = read(d, pos, want, left, here, blockwise_until);
        if (take > left) take = left;
      }
      out_.add(static_cast<std::size_t>(take));
      progress::copy_advance(take);
      left -= take;
      pos += take;
    }
  }

  /// The come-back passes of a --rescue copy, described with `describe`; nothing else.
  void settle(report_writer* describe) {
    if (rescue_)
      settle_rescue(v_, *rescue_, out_, framed_ ? stream_header_size : 0, length_, local_path_,
                    describe);
  }

 private:
  /// Reads up to `want` bytes at `pos` of `d` into the data, file offset `here`, `left`
  /// bytes of the run to go; what it gave. The first block decides the framing. Fails
  /// fatally at the end of the drive and on a read error outside --rescue.
  std::uint64_t read(image::drive* d, std::uint64_t pos, std::uint64_t want, std::uint64_t left,
                     std::uint64_t here, std::uint64_t& blockwise_until) {
    std::int64_t got;
    bool first_lost = false;
    if (!rescue_) {
      got = d->read(data_, static_cast<std::size_t>(want));
      if (got < 0 && want > block_size) {
        // Read the failed request again block by block: every block before the one
        // that fails reaches the local file, as in a copy of single blocks.
        blockwise_until = pos + want;
        seek_to(*d, pos);
        got = d->read(data_, block_size);
      }
    } else {
      // Never past the run's end: what the reader queues for later is put back at file
      // offsets, and the bytes behind the extent are not the file's. Nor past the end of
      // the first drive, whose bytes queued behind it would be read at positions the
      // drive does not have.
      std::uint64_t n = std::min(want, left);
      if (d == v_.drives[0].get() && first_end_ >= 0 &&
          pos < static_cast<std::uint64_t>(first_end_))
        n = std::min(n, static_cast<std::uint64_t>(first_end_) - pos);
      if (!examined_) {
        // The framing depends on the first block: it is read alone and retried at once.
        std::uint64_t before_end = 0;
        first_lost = !rescue_->read_now(d, pos, data_, std::min(n, block_size), here, before_end);
        got = static_cast<std::int64_t>(before_end);
      } else {
        got = static_cast<std::int64_t>(rescue_->read(d, pos, data_, n, here));
      }
    }
    if (got <= 0) {
      int read_error = errno;
      out_.flush();
      if (got == 0) fatal("EOF reading file %s\n", local_path_);
      errno = read_error;
      fatal_system("Disk image read error");
    }
    if (!examined_) {  // only the file's first block decides the framing
      examined_ = true;
      if (!first_lost && wants_stream_framing(local_path_, data_)) {
        std::uint8_t headers[stream_header_size];
        build_stream_headers(data_, headers);
        out_.put_before_data(headers, sizeof headers);
        framed_ = true;
      }
    }
    return static_cast<std::uint64_t>(got);
  }

  const volume_state& v_;
  local_file& out_;
  std::uint8_t* data_;
  std::uint64_t length_;
  const char* local_path_;
  blank_ranges blank_;
  std::int64_t first_end_;
  std::optional<rescue_reader> rescue_;  // --rescue: unreadable bytes become zeros in place
  bool examined_ = false, framed_ = false;
};

/// The copy itself, once the local file is open: the file's runs in table order, each
/// extent checked against the volume as the copy reaches it. True when it got stream
/// framing.
bool copy_extents(const volume_state& v, local_file& out, const std::uint8_t* extents,
                  std::int32_t n, std::uint64_t length, const char* local_path,
                  blank_ranges blank, bool rescuing, int retry_budget, report_writer* describe) {
  if (length == 0) {
    if (rescuing) ++rescue_totals.files_complete;
    return false;
  }
  // With blanks, an extent gives the bytes the caller's ranges were made for, also where
  // its clusters times the cluster size would not fit 64 bits.
  file_runs runs = runs_of(v, extents, n, length, extents_taken::until_length,
                           first_drive_end(v),
                           blank.none() ? extent_sizes::wrapping : extent_sizes::exact);
  run_copy copy(v, out, length, local_path, blank, rescuing, retry_budget);
  for (const file_extent& e : runs.extents) {
    out.flush();  // what has been copied is on disk before any message or seek
    // With blanks the caller has blanked every cluster past the volume: only what lies
    // inside is read, and an extent that runs past the end gives zeros there.
    if (!e.in_bounds && blank.none())
      fatal("Tried to read clusters %" PRIu64 " to %" PRIu64 ", but the limit is %" PRIu64 "\n",
            e.first_cluster, e.first_cluster + e.clusters - 1, v.cluster_count);
    // Without blanks each drive is positioned as the copy comes to it, as a copy always
    // was; with them only before a request that really reads.
    const bool seek = blank.none();
    if (seek) seek_to(*drive_handle(v, e.drive), e.drive_offset);
    for (std::size_t k = e.first_run; k < e.first_run + e.run_count; ++k) {
      out.flush();
      if (seek && k > e.first_run) seek_to(*drive_handle(v, runs.runs[k].drive), runs.runs[k].drive_offset);
      copy.copy(runs.runs[k], seek);
    }
  }
  if (runs.end != file_end::complete) {
    out.flush();
    console::err(runs.end == file_end::minus_ones
                     ? "Error: Found (-1)'s in the extent table for %s\n"
                     : "Error: Reached end of extent table for %s\n",
                 local_path);
    copy.settle(describe);
    return copy.framed();
  }
  copy.settle(describe);
  if (copy.framed()) out.write_unchecked(program_end_code, sizeof program_end_code);
  return copy.framed();
}

}  // namespace

bool extract_file(const volume_state& v, const std::uint8_t* extents, std::int32_t n,
                  std::uint64_t length, const char* local_path, const extract_options& how,
                  bool* framed) {
  std::uint8_t* buf = transfer_buffer();
  std::memset(buf + page, 0, block_size);
  if (!may_write(local_path, how.existing, reinterpret_cast<char*>(buf + page))) {
    progress::copy_skipped();
    return false;
  }
  local_file out(local_path, buf);
  progress::copy_begin(local_path, length);
  bool got_framing =
      copy_extents(v, out, extents, n, length, local_path, blank_ranges(how.blanks), how.rescue,
                   how.retry_budget, how.damage_report);
  if (framed) *framed = got_framing;
  out.close();
  progress::copy_end();
  return true;
}
