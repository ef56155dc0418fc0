// The show list read for its recording times. Unlike -d, this reading is a by-product
// of an extraction: a damaged list must neither print nor end the run, so every read
// is checked here and any doubt means "no time".
#include "ops/recording_time.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "fs/chain.h"
#include "fs/file_runs.h"
#include "ops/show_list.h"
#include "platform/environment.h"
#include "platform/platform.h"
#include "volume/byte_order.h"
#include "volume/format.h"
#include "volume/volume.h"

namespace {

constexpr std::uint64_t list_limit = 1048576;  // as -d: longer files are not show lists

struct list_state {
  bool known = false;  // a run has given its root directory
  inode root;
  bool loaded = false;
  std::unordered_map<std::int32_t, std::int64_t> times;  // file number -> seconds
} list;

/// Reads `n` bytes at `offset` of drive 0 or 1. False on any short read or a drive
/// that is not there.
bool read_drive(const volume_state& v, int drive, std::uint64_t offset, std::uint8_t* buf,
                std::uint64_t n) {
  image::drive* d = drive_handle(v, drive);
  if (!d) return false;
  while (n > 0) {
    std::int64_t got = d->read_at(offset, buf, static_cast<std::size_t>(n));
    if (got <= 0) return false;
    buf += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::uint64_t>(got);
  }
  return true;
}

bool read_inode(const volume_state& v, std::uint64_t cluster, inode& n) {
  if (cluster == 0 || cluster > v.cluster_count) return false;
  drive_place at = place_of(cluster_position(v, cluster), v.span_start);
  return read_drive(v, at.drive, at.offset, n.raw.data(), n.raw.size());
}

/// Cluster of the entry called `name` in directory `dir`, 0 when there is none.
std::uint64_t find_entry(const volume_state& v, const inode& dir, const char* name) {
  inode entry;
  for (int i = 0; i < bucket_count; ++i) {
    for (chain_cursor cur(dir, i); std::uint64_t c = cur.next(); cur.follow(entry)) {
      if (!read_inode(v, c, entry) || !validate_inode(entry, false)) break;
      if (::strnlen(name_of(entry), 255) == std::strlen(name) &&
          std::memcmp(name_of(entry), name, std::strlen(name)) == 0)
        return c;
    }
  }
  return 0;
}

/// Adds the in-use records of one loaded list file, found as -d finds them.
void take_records(const std::uint8_t* buf, std::uint64_t len) {
  for_each_show_record(buf, len, [](const std::uint8_t* r) {
    list.times.emplace(show_file_number(r), show_recorded_time(r));
  });
}

bool load_file(const volume_state& v, const inode& file, std::uint8_t* buf) {
  std::int32_t n = static_cast<std::int32_t>((endptr(file) >> 4) & 0xFF) - 29;
  std::uint64_t len = file_length(file);
  if (n <= 0 || n > 32 || len == 0 || len > list_limit) return false;
  file_runs r = runs_of(v, extent_table(file), n, len, extents_taken::until_length,
                         first_drive_end(v));
  if (r.end != file_end::complete) return false;
  for (const file_extent& e : r.extents) {
    std::uint64_t start = e.first_cluster, count = e.clusters;
    if (count == 0 || start > v.cluster_count || count > v.cluster_count - start + 1)
      return false;
  }
  for (const file_run& run : r.runs)
    if (!read_drive(v, run.drive, run.drive_offset, buf + run.file_offset, run.length))
      return false;
  take_records(buf, len);
  return true;
}

void load_list(const volume_state& v) {
  list.loaded = true;
  if (!list.known) return;
  inode dir = list.root;
  for (const char* p = show_list_path; *p;) {
    const char* slash = std::strchr(p, '/');
    std::string part(p, slash ? static_cast<std::size_t>(slash - p) : std::strlen(p));
    p += part.size() + (slash ? 1 : 0);
    std::uint64_t c = find_entry(v, dir, part.c_str());
    // Every part is a directory, as the lookup of -d demands: a file's bytes are no chains.
    if (c == 0 || !read_inode(v, c, dir) || !is_directory(dir)) return;
  }
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[list_limit]);
  inode file;
  for (int i = 0; i < bucket_count; ++i) {
    for (chain_cursor cur(dir, i); std::uint64_t c = cur.next(); cur.follow(file)) {
      if (!read_inode(v, c, file)) break;
      load_file(v, file, buf.get());
    }
  }
}

/// The file number of a name "N.mpg", false for any other name.
bool file_number_of(const char* name, std::int32_t& number) {
  char* end = nullptr;
  long v = std::strtol(name, &end, 10);
  if (end == name || !(name[0] == '-' || (name[0] >= '0' && name[0] <= '9'))) return false;
  if (std::strcmp(end, ".mpg") != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  number = static_cast<std::int32_t>(v);
  return true;
}

}  // namespace

void begin_recording_times(const inode& root) {
  list.loaded = false;
  list.times.clear();
  list.known = true;
  list.root = root;
}

bool recording_time(const volume_state& v, std::int32_t file_number, std::int64_t& seconds) {
  if (!list.loaded) load_list(v);
  auto it = list.times.find(file_number);
  if (it == list.times.end()) return false;
  seconds = it->second;
  return true;
}

void stamp_recording_time(const volume_state& v, const char* name, const char* local_path) {
  std::int32_t number;
  std::int64_t seconds;
  if (!file_number_of(name, number) || !recording_time(v, number, seconds)) return;
  platform::set_modification_time(local_path, seconds);
}
