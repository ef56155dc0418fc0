// -v with --map: the files that touch bytes the map does not call finished, told as a
// --rescue extraction tells its damaged files, without copying them.
#include <algorithm>

#include "fs/file_runs.h"
#include "image/drive.h"
#include "ops/damage.h"
#include "ops/mpeg.h"
#include "ops/ops.h"
#include "platform/console.h"
#include "volume/volume.h"

void describe_known_damage(const volume_state& v, const walk_entry& f, report_writer& out) {
  file_runs r = runs_of(v, f.extents, f.extent_count, f.length, extents_taken::until_length,
                        first_drive_end(v));
  std::size_t last = r.first_out_of_bounds();
  std::vector<lost_piece> pieces;
  std::vector<const file_run*> runs;
  for (std::size_t k = 0; k < last; ++k) {
    const file_extent& e = r.extents[k];
    for (std::size_t i = e.first_run; i < e.first_run + e.run_count; ++i) {
      const file_run& run = r.runs[i];
      image::drive* d = drive_handle(v, run.drive);
      if (!d || run.length == 0) continue;
      runs.push_back(&run);
      std::vector<image::byte_stretch> bad;
      if (!d->known_unreadable(run.drive_offset, run.length, bad)) return;  // only a read can tell
      for (auto [from, to] : bad)
        pieces.push_back({run.file_offset + (from - run.drive_offset), to - from, run.drive + 1, from / 512,
                          (to - 1) / 512, true});
    }
  }
  if (pieces.empty()) return;
  // The file's data: what can be read, and zeros where it cannot.
  auto read_data = [&](std::uint64_t at, std::uint8_t* buf, std::size_t n) -> std::size_t {
    auto it = std::upper_bound(runs.begin(), runs.end(), at,
                               [](std::uint64_t v, const file_run* run) { return v < run->file_offset; });
    if (it == runs.begin()) return 0;
    const file_run& run = **--it;
    if (at >= run.file_offset + run.length) return 0;
    std::uint64_t k = std::min<std::uint64_t>(n, run.file_offset + run.length - at);
    image::drive* d = drive_handle(v, run.drive);
    std::uint64_t pos = run.drive_offset + (at - run.file_offset);
    std::int64_t got = d->read_at(pos, buf, static_cast<std::size_t>(k));
    if (got > 0) return static_cast<std::size_t>(got);
    // A read that meets unreadable bytes fails whole: sector by sector, zeros where they fail.
    for (std::uint64_t done = 0; done < k;) {
      std::uint64_t step = std::min(k - done, 512 - (pos + done) % 512);
      if (d->read_at(pos + done, buf + done, static_cast<std::size_t>(step)) != static_cast<std::int64_t>(step))
        std::fill(buf + done, buf + done + step, std::uint8_t{0});
      done += step;
    }
    return static_cast<std::size_t>(k);
  };
  // As extraction would write the file: a recording's framing in front, so that bytes
  // and times are those of the copy -e makes.
  std::uint8_t first[16] = {};
  std::uint8_t header[stream_header_size];
  std::uint64_t shift = 0;
  if (read_data(0, first, 13) == 13 && wants_stream_framing(f.path, first)) {
    build_stream_headers(first, header);
    shift = stream_header_size;
    for (lost_piece& p : pieces) p.from += shift;
  }
  auto read = [&](std::uint64_t at, std::uint8_t* buf, std::size_t n) -> std::size_t {
    if (at < shift) {
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, shift - at));
      std::copy(header + at, header + at + k, buf);
      return k;
    }
    return read_data(at - shift, buf, n);
  };
  damage_description d = describe_damage(r.end_offset, std::move(pieces), read);
  console::err("%s", damage_line(f.path, d).c_str());
  out.damaged({f.path, r.end_offset, d});
}
