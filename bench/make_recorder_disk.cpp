// The drive-model benchmark's disk: a whole 40 GB recorder drive as years of use leave
// it. Recordings of 1-6 GB in several extents, each with its index and event files,
// guide downloads written between their extents, recordings deleted since (their space
// free, their inodes still there), and the show list. Sparse: no recording data but a
// pack header. Also writes the used bytes ("offset length" a line, in order), what a dd
// of the used sectors reads.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "support/image_builder.h"

namespace {

constexpr std::uint64_t cluster_size = 32768;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

/// Extents of `bytes` in `pieces` runs; between two runs, `between` allocates whatever
/// the recorder wrote meanwhile.
template <class F>
std::vector<img::extent> record(img::image& d, std::uint64_t bytes, int pieces, F between) {
  std::uint64_t clusters = (bytes + cluster_size - 1) / cluster_size;
  std::vector<img::extent> ext;
  for (int k = 0; k < pieces; ++k) {
    std::uint64_t n = k + 1 < pieces ? clusters / pieces : clusters - clusters / pieces * (pieces - 1);
    ext.push_back({d.alloc(n), n});
    if (k + 1 < pieces) between();
  }
  return ext;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <image> <used-bytes-list> <recordings>\n", argv[0]);
    return 2;
  }
  const int recordings = std::atoi(argv[3]);
  try {
    img::layout l;
    l.cluster_size = cluster_size;
    l.cluster_count = 38'000'000'000 / cluster_size;
    img::image d(argv[1], l);
    std::uint64_t video = d.mkdir(d.root(), "video");
    std::uint64_t guide = d.mkdir(d.root(), "guide");
    std::uint64_t channels = d.make_dirs("user/ReplayChannels/2/ReplayChannels");
    std::vector<img::extent> deleted;  // free again: not part of the used bytes

    int guide_files = 0;
    auto guide_burst = [&] {  // one night's guide download: a few hundred small files
      for (int k = 0; k < 160; ++k, ++guide_files) {
        char name[32];
        std::snprintf(name, sizeof name, "g%05d.dat", guide_files);
        d.add_file(guide, name, img::pattern(1500 + (guide_files * 37) % 9000, guide_files));
      }
    };
    guide_burst();

    const std::uint64_t sizes_gib[] = {3, 1, 5, 2, 6, 4};
    std::vector<img::show> shows;
    for (int r = 0; r < recordings; ++r) {
      const std::uint64_t length = sizes_gib[r % 6] * gib + 12345 * static_cast<std::uint64_t>(r);
      std::vector<img::extent> gone;  // a show recorded alongside, deleted since
      bool with_gone = r % 2 == 0;
      auto meanwhile = [&] {
        guide_burst();
        if (!with_gone) return;
        std::uint64_t n = 256 * 1024 * 1024 / cluster_size;
        gone.push_back({d.alloc(n), n});
      };
      std::vector<img::extent> ext = record(d, length, 3 + r % 4, meanwhile);
      d.write_cluster(ext[0].start, img::mpeg_data(cluster_size));
      const std::string stem = std::to_string(r + 1);
      d.add_file_extents(video, stem + ".mpg", length, ext);
      std::uint64_t ndx = length / 2000;
      d.add_file_extents(video, stem + ".ndx", ndx, record(d, ndx, 2, [] {}));
      d.add_file(video, stem + ".evt", img::pattern(3000 + r, r + 7));
      if (with_gone) {
        std::uint64_t len = 0;
        for (const img::extent& e : gone) len += e.count * cluster_size;
        d.write_cluster(gone[0].start, img::mpeg_data(cluster_size));
        std::uint64_t at = d.alloc(2);
        d.place_unlinked(at, img::make_file_inode(gone, len, std::to_string(recordings + r + 1) + ".mpg"));
        gone.push_back({at, 2});
        deleted.insert(deleted.end(), gone.begin(), gone.end());
      }
      img::show s;
      s.file_number = r + 1;
      s.title = "Recording " + stem;
      s.description = "Recorded on the benchmark's disk.";
      s.recorded_time = 1000000000 + r * 86400;
      s.duration_seconds = static_cast<std::uint32_t>(sizes_gib[r % 6] * 1800);
      shows.push_back(s);
    }
    d.add_file(channels, "Channel1", img::replay_channel_file(shows));

    // Used: the partition table and signature sectors, then every cluster handed out
    // but those of the deleted recordings and their inodes.
    std::ofstream used(argv[2]);
    used << 0 << ' ' << 1024 << '\n';
    std::uint64_t at = 0;
    std::sort(deleted.begin(), deleted.end(), [](auto& a, auto& b) { return a.start < b.start; });
    for (const img::extent& e : deleted) {
      if (e.start > at) used << d.cluster_pos(at) << ' ' << (e.start - at) * cluster_size << '\n';
      at = e.start + e.count;
    }
    if (d.next_free() > at) used << d.cluster_pos(at) << ' ' << (d.next_free() - at) * cluster_size << '\n';
    std::printf("%d recordings, %d guide files, %zu deleted extents\n", recordings, guide_files,
                deleted.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
