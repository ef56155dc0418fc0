// --image: an image of what the recorder's filesystem needs, read from the drive first,
// before anything else; then ddrescue continues with the same map, over the domains
// written beside it: the recordings first, then every file, then the rest.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fs/file_runs.h"
#include "fs/lookup.h"
#include "image/ddrescue_map.h"
#include "image/imaging_drive.h"
#include "ops/ops.h"
#include "ops/recording_time.h"
#include "platform/console.h"
#include "volume/format.h"
#include "volume/volume.h"

namespace {

struct byte_span {
  std::uint64_t from, to;
};

/// The sectors of every live file of `v`, and of the recordings of the show list, per drive.
class domain_visitor final : public walk_visitor {
 public:
  explicit domain_visitor(const volume_state& v) : v_(v) {}
  void directory(const char*) override {}
  void file(const walk_entry& f) override {
    file_runs r = runs_of(v_, f.extents, f.extent_count, f.length, extents_taken::until_length,
                          first_drive_end(v_));
    std::size_t last = r.first_out_of_bounds();
    const char* name = std::strrchr(f.path, '/');
    name = name ? name + 1 : f.path;
    std::int32_t number = 0;
    bool recording = recording_number(name, number);
    bool counted[2] = {false, false}, counted_recording[2] = {false, false};
    for (std::size_t k = 0; k < last; ++k) {
      const file_extent& e = r.extents[k];
      for (std::size_t i = e.first_run; i < e.first_run + e.run_count; ++i) {
        const file_run& run = r.runs[i];
        if (run.length == 0) continue;
        byte_span s{run.drive_offset / 512 * 512, (run.drive_offset + run.length + 511) / 512 * 512};
        files[run.drive].push_back(s);
        file_bytes[run.drive] += run.length;
        if (!counted[run.drive]) ++file_count[run.drive], counted[run.drive] = true;
        if (recording) {
          if (!counted_recording[run.drive]) ++recording_count[run.drive], counted_recording[run.drive] = true;
          recordings[run.drive].push_back(s);
          recording_bytes[run.drive] += run.length;
        }
      }
    }
  }

  std::vector<byte_span> files[2], recordings[2];
  std::uint64_t file_bytes[2] = {0, 0}, recording_bytes[2] = {0, 0};
  std::uint64_t file_count[2] = {0, 0};
  std::uint64_t recording_count[2] = {0, 0};

 private:
  /// "N.mpg" whose N the show list has a time for: a recording the list names.
  bool recording_number(const char* name, std::int32_t& number) const {
    std::int64_t n = 0;
    const char* p = name;
    for (; *p >= '0' && *p <= '9' && n < INT32_MAX; ++p) n = n * 10 + (*p - '0');
    if (p == name || std::strcmp(p, ".mpg") != 0 || n > INT32_MAX) return false;
    number = static_cast<std::int32_t>(n);
    std::int64_t seconds;
    return recording_time(v_, number, seconds);
  }

  const volume_state& v_;
};

/// Blocks from 0 to `size`: '+' over the spans (sorted and joined), '?' elsewhere.
std::vector<image::map_block> domain_blocks(std::vector<byte_span> spans, std::uint64_t size) {
  std::sort(spans.begin(), spans.end(), [](const byte_span& a, const byte_span& b) { return a.from < b.from; });
  std::vector<image::map_block> out;
  std::uint64_t at = 0;
  for (byte_span s : spans) {
    s.to = std::min(s.to, size);
    if (s.to <= at) continue;
    s.from = std::max(s.from, at);
    if (s.from > at) out.push_back({at, s.from - at, '?'});
    if (!out.empty() && out.back().status == '+' && out.back().pos + out.back().size == s.from)
      out.back().size += s.to - s.from;
    else
      out.push_back({s.from, s.to - s.from, '+'});
    at = s.to;
  }
  if (at < size) out.push_back({at, size - at, '?'});
  return out;
}

bool write_text(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace

int image_metadata(volume_state& v, const inode& root, std::uint64_t root_cluster, const char* out,
                   report_writer& report) {
  // The walk reads every reachable inode and its copy, going on past those that fail.
  domain_visitor domains(v);
  walk_directory(v, root, ".", root_cluster, report, domains, true);
  // The show list: through its recording times, which read all of it.
  std::int64_t seconds;
  recording_time(v, 0, seconds);

  bool failed = false, written = true;
  for (int d = 0; d < 2; ++d) {
    auto* im = dynamic_cast<image::imaging_drive*>(drive_handle(v, d));
    if (!im) continue;
    image::image_names names = image::image_names_of(out, d);
    std::uint64_t size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, im->size()));
    if (!im->image_ok()) {
      console::err("Error writing image %s: %s\n", names.image.c_str(), std::strerror(im->write_error()));
      written = false;
      continue;
    }
    // The image's bytes are on the disk before the map that calls them finished.
    if (!im->sync()) {
      console::err_system(("Error writing image " + names.image).c_str());
      written = false;
      continue;
    }
    if (!im->save_map(names.map, d)) {
      console::err("Error writing mapfile %s: %s\n", names.map.c_str(), std::strerror(errno));
      written = false;
    }
    std::string recordings = image::format_ddrescue_map(
        0, '+', 1, domain_blocks(domains.recordings[d], size),
        "Domain mapfile of spindig --image: the recordings the show list names (for ddrescue -m)");
    std::string files = image::format_ddrescue_map(
        0, '+', 1, domain_blocks(domains.files[d], size),
        "Domain mapfile of spindig --image: every file of the recorder (for ddrescue -m)");
    for (const auto& [path, text] : {std::pair{names.recordings, recordings}, {names.files, files}}) {
      if (write_text(path, text)) continue;
      console::err("Error writing mapfile %s: %s\n", path.c_str(), std::strerror(errno));
      written = false;
    }
    std::uint64_t bad = im->bytes_failed();
    if (bad > 0) failed = true;
    console::err("Image %s: %" PRIu64 " bytes of metadata read from drive %d this run, %" PRIu64
                 " bytes unreadable; %s\n",
                 names.image.c_str(), im->bytes_copied(), d + 1, bad, names.map.c_str());
    console::err("Domains: %s (%" PRIu64 " bytes of %" PRIu64 " recordings), %s (%" PRIu64 " bytes of %" PRIu64
                 " files)\n",
                 names.recordings.c_str(), domains.recording_bytes[d], domains.recording_count[d],
                 names.files.c_str(), domains.file_bytes[d], domains.file_count[d]);
  }
  if (!written) return 1;
  return failed || rescue_totals.inodes_unreadable > 0 ? 2 : 0;
}
