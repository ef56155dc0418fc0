// -d: the recorded-show list. Every file in the ReplayChannels directory is a list of
// 404-byte show records; each one in use goes to the report writer.
#include <cstdlib>
#include <memory>

#include "fs/chain.h"
#include "fs/file_runs.h"
#include "ops/ops.h"
#include "ops/report.h"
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

/// Fills `dst` with the bytes of one run, the drive already at its position. Ends the
/// process on EOF or a read error.
void load_run(image::drive& d, std::uint64_t want, std::uint8_t* dst) {
  while (want > 0) {
    std::int64_t got = d.read(dst, static_cast<std::size_t>(want));
    if (got == 0) fatal("EOF reading ReplayChannel files\n");
    if (got < 0) fatal_system("Disk image read error");
    dst += got;
    want -= static_cast<std::uint64_t>(got);
  }
}

/// Length of the text at `p`: up to its NUL, at most `room` bytes.
int text_length(const std::uint8_t* p, std::size_t room) {
  std::size_t n = 0;
  while (n < room && p[n] != 0) ++n;
  return static_cast<int>(n);
}

/// Hands one show record (404 bytes, all loaded) to the writer.
void report_record(const std::uint8_t* r, report_writer& out) {
  show_text title = show_title(r);
  std::size_t d = title.offset + title.length + 1;  // behind the NUL, or 401
  int description = text_length(r + d, record_size - d);

  show_entry s;
  s.file_number = show_file_number(r);
  s.title = reinterpret_cast<const char*>(r + title.offset);
  s.title_length = static_cast<int>(title.length);
  s.description = reinterpret_cast<const char*>(r + d);
  s.description_length = description;
  s.source_name = reinterpret_cast<const char*>(r + show_off::source_name);
  s.source_name_length = text_length(r + show_off::source_name, 64);
  s.source_detail = reinterpret_cast<const char*>(r + show_off::source_detail);
  s.source_detail_length = text_length(r + show_off::source_detail, 16);
  // Times from 2^31 on read as negative: seconds before 1970.
  s.recorded_time = show_recorded_time(r);
  s.duration = be32(r + show_off::duration);
  s.quality = static_cast<std::int32_t>(be32(r + show_off::quality));
  s.show_type = static_cast<std::int32_t>(be32(r + show_off::show_type));
  out.show(s);
}

}  // namespace

void load_replay_channel_file(const volume_state& v, const inode& file, std::int32_t n,
                              std::uint64_t len, std::uint8_t* buf) {
  // Every entry of the table is sought, also those behind the length, which give nothing.
  file_runs r = runs_of(v, extent_table(file), n, len, extents_taken::whole_table,
                         first_drive_end(v));
  for (const file_extent& e : r.extents) {
    int drive = e.drive;
    seek_to(*drive_handle(v, drive), e.drive_offset);
    for (std::size_t i = e.first_run; i < e.first_run + e.run_count; ++i) {
      const file_run& run = r.runs[i];
      if (run.drive != drive) {
        drive = run.drive;
        seek_to(*drive_handle(v, drive), run.drive_offset);
      }
      load_run(*drive_handle(v, drive), run.length, buf + run.file_offset);
    }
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

bool print_program_descriptions(const volume_state& v, std::uint64_t cluster, report_writer& out) {
  return for_each_listed_show(v, cluster,
                              [&out](const std::uint8_t* r) { report_record(r, out); });
}

bool for_each_listed_show(const volume_state& v, std::uint64_t cluster,
                          const std::function<void(const std::uint8_t*)>& each) {
  // Zeroed: a file whose extents hold less than its length leaves bytes unloaded, and
  // in the first file those must not be whatever the allocation held. Later files see
  // the earlier ones' bytes there, as the buffer is reused without clearing.
  std::unique_ptr<std::uint8_t, free_deleter> buf(
      static_cast<std::uint8_t*>(std::calloc(work_buffer_size, 1)));
  if (!buf) {
    console::err("Memory allocation error in print_program_descriptions()\n");
    return false;
  }

  inode dir;
  read_cluster(v, dir.raw.data(), 1024, cluster);
  if (!validate_inode(dir, true) || !is_directory(dir)) {
    console::err("Invalid inode entry for ReplayChannels\n");
    return false;
  }

  inode file;
  for (int i = 0; i < bucket_count; ++i) {
    for (chain_cursor c(dir, i); std::uint64_t cur = c.next(); c.follow(file)) {
      read_cluster(v, file.raw.data(), 1024, cur);
      std::int32_t n = static_cast<std::int32_t>((endptr(file) >> 4) & 0xFF) - 29;
      std::uint64_t len = file_length(file);
      if (len > work_buffer_size || n > 32) {
        console::err("Invalid ReplayChannel file.  Skipping ...\n");
        continue;
      }
      if (n <= 0 || len == 0) continue;
      load_replay_channel_file(v, file, n, len, buf.get());
      for_each_show_record(buf.get(), len, each);
    }
  }
  return true;
}
