// -d: the recorded-show list. Every file in the ReplayChannels directory is a list of
// 404-byte show records; each one in use is printed as six lines and a blank one.
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "ops/ops.h"
#include "ops/show_list.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "volume/byte_order.h"
#include "volume/volume.h"

namespace {

constexpr std::uint64_t work_buffer_size = 1048576;


struct free_deleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

/// Copies `want` bytes of the extent whose first byte is volume position `pos` into
/// `dst`. Reads as a 512-byte block loop would: on the first drive up to the end of
/// the block (counted from the extent start) that reaches span_start, then on the
/// second drive. Ends the process on EOF, read or seek errors.
void load_extent(std::uint64_t pos, std::uint64_t want, std::uint8_t* dst) {
  drive_pos at = locate(pos);
  int fd = at.fd;
  std::uint64_t q = seek_to(fd, at.offset);
  while (want > 0) {
    std::uint64_t chunk = cut_at_span(fd, q, want);
    std::int64_t got = platform::read(fd, dst, static_cast<std::size_t>(chunk));
    if (got == 0) fatal("EOF reading ReplayChannel files\n");
    if (got < 0) fatal_system("Disk image read error");
    dst += got;
    want -= static_cast<std::uint64_t>(got);
    q += static_cast<std::uint64_t>(got);
    if (passes_span(fd, q)) {
      at = locate(q);
      fd = at.fd;
      q = seek_to(fd, at.offset);
    }
  }
}

/// Length of the text at `p`: up to its NUL, at most `room` bytes.
int text_length(const std::uint8_t* p, std::size_t room) {
  std::size_t n = 0;
  while (n < room && p[n] != 0) ++n;
  return static_cast<int>(n);
}

/// Prints one show record (404 bytes, all loaded).
void print_record(const std::uint8_t* r) {
  show_text title = show_title(r);
  std::size_t d = title.offset + title.length + 1;  // behind the NUL, or 401
  int description = text_length(r + d, record_size - d);

  console::out("%d.mpg\n", show_file_number(r));
  console::out("    %.*s\n", static_cast<int>(title.length),
               reinterpret_cast<const char*>(r + title.offset));
  console::out("    %.*s\n", description, reinterpret_cast<const char*>(r + d));
  console::out("    Source: %.*s (%.*s)\n", text_length(r + show_off::source_name, 64),
               reinterpret_cast<const char*>(r + show_off::source_name),
               text_length(r + show_off::source_detail, 16),
               reinterpret_cast<const char*>(r + show_off::source_detail));

  // Times from 2^31 on read as negative: seconds before 1970, which local time handles.
  char when[32];
  std::int32_t seconds = show_recorded_time(r);
  if (platform::local_time_text(seconds, when))
    console::out("    Recorded: %s\n", when);
  else
    console::out("    Recorded: ??? ??? ?? ??:??:?? ????\n");

  std::uint32_t minutes = (be32(r + show_off::duration) + 30u) / 60u;
  console::out("    %d minutes at ", static_cast<int>(minutes));
  auto quality = static_cast<std::int32_t>(be32(r + show_off::quality));
  switch (quality) {
    case 0: console::out("High Quality"); break;
    case 1: console::out("Medium Quality"); break;
    case 2: console::out("Low Quality"); break;
    default: console::out("Quality %d", quality);
  }
  auto kind = static_cast<std::int32_t>(be32(r + show_off::show_type));
  switch (kind) {
    case 1: console::out(" - Single record show\n\n"); break;
    case 2: console::out(" - Zone show\n\n"); break;
    case 3: console::out(" - Repeating show\n\n"); break;
    default: console::out(" - Show type %d\n\n", kind);
  }
}

}  // namespace

void load_replay_channel_file(const inode& file, std::int32_t n, std::uint64_t len,
                              std::uint8_t* buf) {
  std::uint64_t off = 0;
  for (std::int32_t k = 0; k < n; ++k) {
    auto e = static_cast<unsigned>(k);
    std::uint64_t pos = cluster_position(extent_start(file, e));
    std::uint64_t want = std::min(extent_count(file, e) * vol.cluster_size, len - off);
    load_extent(pos, want, buf + off);  // later extents are still sought once len is reached
    off += want;
  }
}

show_text show_title(const std::uint8_t* r) {
  // Control bytes ahead of the title come in 4-byte steps; bytes of 0x80 and up
  // count as control bytes too.
  std::size_t t = show_off::text_area;
  while (t < show_off::text_limit && static_cast<std::int8_t>(r[t]) < 32) t += 4;
  return {t, static_cast<std::size_t>(text_length(r + t, show_off::text_limit - t))};
}

void for_each_show_record(const std::uint8_t* buf, std::uint64_t len,
                          const std::function<void(const std::uint8_t*)>& each) {
  if (len <= 16) return;  // header only: no record can start
  auto record_count = static_cast<std::int32_t>(be32(buf + 8));
  std::uint64_t pos = 16;
  for (std::int32_t i = 0; i < record_count; ++i) {
    if (pos >= len) return;
    for (;;) {  // zero words between records; a word cut by len ends the file too
      if (pos + 4 > len) return;
      if (be32(buf + pos) != 0) break;
      pos += 4;
      if (pos >= len) return;
    }
    if (pos + record_size > len) return;  // no garbage from bytes that were never loaded
    if (be32(buf + pos + show_off::in_use) != 0) each(buf + pos);
    pos += record_size;
  }
}

void print_show_records(const std::uint8_t* buf, std::uint64_t len) {
  for_each_show_record(buf, len, print_record);
}

void print_program_descriptions(std::uint64_t cluster) {
  for_each_listed_show(cluster, print_record);
}

void for_each_listed_show(std::uint64_t cluster,
                          const std::function<void(const std::uint8_t*)>& each) {
  std::unique_ptr<std::uint8_t, free_deleter> buf(
      static_cast<std::uint8_t*>(std::malloc(work_buffer_size)));
  if (!buf) {
    console::err("Memory allocation error in print_program_descriptions()\n");
    return;
  }

  inode dir;
  read_cluster(dir.raw.data(), 1024, cluster);
  if (!validate_inode(dir, true) || !is_directory(dir)) {
    console::err("Invalid inode entry for ReplayChannels\n");
    return;
  }

  inode file;
  for (int i = 0; i < bucket_count; ++i) {
    // A chain that leads back to a cluster it has passed ends there.
    std::unordered_set<std::uint64_t> visited;
    for (std::uint64_t cur = bucket(dir, i); !is_chain_end(cur) && visited.insert(cur).second;
         cur = chain_next(file)) {
      read_cluster(file.raw.data(), 1024, cur);
      std::int32_t n = static_cast<std::int32_t>((endptr(file) >> 4) & 0xFF) - 29;
      std::uint64_t len = file_length(file);
      if (len > work_buffer_size || n > 32) {
        console::err("Invalid ReplayChannel file.  Skipping ...\n");
        continue;
      }
      if (n <= 0 || len == 0) continue;
      load_replay_channel_file(file, n, len, buf.get());
      for_each_show_record(buf.get(), len, each);
    }
  }
}
