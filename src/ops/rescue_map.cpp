// --rescue-map: what a rescue left unread, in the mapfile format of GNU ddrescue, so that
// ddrescue can go back to exactly those bytes of the drive.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "image/ddrescue_map.h"
#include "ops/ops.h"
#include "platform/platform.h"
#include "volume/volume.h"

void note_unread_inode(const volume_state& v, std::uint64_t cluster) {
  drive_place at = place_of(cluster_position(v, cluster), v.span_start);
  rescue_totals.unread.push_back({at.drive, at.offset, 1024, true});
}

namespace {

using block = image::map_block;

/// The unread ranges of one drive as blocks in order, apart, failed bytes winning over
/// untried ones where both were noted.
std::vector<block> unread_blocks(int drive) {
  std::vector<block> marks;
  for (const unread_range& r : rescue_totals.unread)
    if (r.drive == drive && r.n > 0) marks.push_back({r.pos, r.n, r.tried ? '-' : '?'});
  // '-' sorts before '?': at one position the failed mark is laid down first.
  std::sort(marks.begin(), marks.end(), [](const block& a, const block& b) {
    return a.pos != b.pos ? a.pos < b.pos : a.status < b.status;
  });
  std::vector<block> out;
  for (block b : marks) {
    if (!out.empty()) {
      block& last = out.back();
      std::uint64_t last_end = last.pos + last.size;
      if (b.pos < last_end) {  // overlap: what the last block covers stays as it is
        std::uint64_t end = b.pos + b.size;
        if (end <= last_end) continue;
        b.size = end - last_end;
        b.pos = last_end;
      }
      if (b.pos == last.pos + last.size && b.status == last.status) {
        last.size += b.size;
        continue;
      }
    }
    out.push_back(b);
  }
  return out;
}

}  // namespace

bool write_rescue_map(const char* path, int drive, std::int64_t drive_size) {
  std::vector<block> unread = unread_blocks(drive);
  std::vector<block> all;
  std::uint64_t at = 0;
  for (const block& b : unread) {
    if (b.pos > at) all.push_back({at, b.pos - at, '+'});
    all.push_back(b);
    at = b.pos + b.size;
  }
  if (drive_size > 0 && static_cast<std::uint64_t>(drive_size) > at)
    all.push_back({at, static_cast<std::uint64_t>(drive_size) - at, '+'});

  std::string text = image::format_ddrescue_map(
      0, '?', 1, all,
      "Mapfile. Created by spindig --rescue-map: bytes of drive " + std::to_string(drive + 1) +
          " that the rescue\n"
          "left unread (\"-\" failed, \"?\" given up untried); \"+\" was read or not needed.\n");
  std::FILE* f = std::fopen(path, "w");
  if (!f) return false;
  bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size() && !std::ferror(f);
  return std::fclose(f) == 0 && written;
}
