// Writes the unlinked-scan benchmark's input: a partition image with 4 KiB clusters, a
// tree of some thousands of entries at the start, the given number of free clusters
// behind it with deleted inodes scattered among them, and the report -u must print.
// "dense" fills the free space with bytes that are no inode, so every free cluster
// has to be read; "sparse" leaves it as holes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "support/image_builder.h"
#include "volume/byte_order.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <image> <expected-report> dense|sparse <free-clusters>\n",
                 argv[0]);
    return 2;
  }
  try {
    const std::string mode = argv[3];
    const std::uint64_t free_clusters = std::strtoull(argv[4], nullptr, 10);
    const int dirs = 40, files_per_dir = 100;  // 4,040 entries, 3 clusters per file
    img::layout l;
    l.partition_only = true;
    l.cluster_size = 4096;
    l.cluster_count = 5 + 2 * dirs + 3 * dirs * files_per_dir + free_clusters;
    img::image im(argv[1], l);
    for (int d = 0; d < dirs; ++d) {
      std::uint64_t dir = im.mkdir(im.root(), "dir" + std::to_string(d));
      for (int f = 0; f < files_per_dir; ++f)
        im.add_file(dir, std::to_string(f) + ".log", img::pattern(100, static_cast<std::uint32_t>(f)));
    }
    const std::uint64_t first_free = im.next_free();

    if (mode == "dense") {
      // Byte 8 of every cluster nonzero: the endptr is out of range, so no inode.
      img::bytes junk = img::pattern(1 << 20, 11);
      for (std::size_t i = 0; i < junk.size(); i += 4096) junk[i + 8] = 0x55;
      for (std::uint64_t c = first_free; c < l.cluster_count; c += 256) {
        std::uint64_t n = std::min<std::uint64_t>(256, l.cluster_count - c);
        im.write_volume(im.cluster_pos(c), junk.data(), static_cast<std::size_t>(n * 4096));
      }
    } else if (mode != "sparse") {
      throw std::runtime_error("mode must be dense or sparse");
    }

    std::string report = "Scanning partition for deleted files.\n\n";
    int deleted = 0;
    for (std::uint64_t c = first_free + 1000; c + 2 < l.cluster_count; c += 4999) {
      std::string name = "deleted" + std::to_string(deleted++) + ".mpg";
      im.place_unlinked(c, img::make_file_inode({{c + 2, 1}}, 4096, name));
      for (std::uint64_t k : {c, c + 1})
        report += "Valid inode (0x01e8) found at cluster " + std::to_string(k) + " (" + name + ")\n";
    }
    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f || std::fwrite(report.data(), 1, report.size(), f) != report.size() || std::fclose(f))
      throw std::runtime_error("cannot write the expected report");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
