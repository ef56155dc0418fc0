// Benchmark volume: a recorder partition image of `entries` entries (directories of
// 999 files each, one data cluster per file, no data written) and, when asked, the
// same names as an empty local tree for building a comparison file system, and the byte
// offset of every inode (one per line) for measuring what reading them alone costs.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/image_builder.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s <image> <entries> [<local-tree> [<inode-offsets>]]\n",
                 argv[0]);
    return 2;
  }
  const long entries = std::atol(argv[2]);
  const long per_dir = 999;
  const long dirs = (entries + per_dir) / (per_dir + 1);
  const std::string tree = argc >= 4 ? argv[3] : "";
  std::ofstream offsets;
  if (argc == 5) offsets.open(argv[4]);
  try {
    img::layout l;
    l.partition_only = true;
    l.cluster_size = 4096;
    l.cluster_count = static_cast<std::uint64_t>(entries) * 3 + 1024;
    img::image d(argv[1], l);
    auto note = [&](std::uint64_t cluster) {
      if (offsets.is_open()) offsets << cluster * l.cluster_size << '\n';
    };
    note(d.root());
    long made = 0;
    char name[64];
    for (long i = 0; i < dirs && made < entries; ++i) {
      std::snprintf(name, sizeof name, "dir%03ld", i);
      std::uint64_t dir = d.mkdir(d.root(), name);
      note(dir);
      std::string local = tree.empty() ? "" : tree + "/" + name;
      if (!local.empty()) std::filesystem::create_directories(local);
      ++made;
      for (long k = 0; k < per_dir && made < entries; ++k, ++made) {
        std::snprintf(name, sizeof name, "rec%06ld.mpg", i * per_dir + k);
        note(d.add_file_extents(dir, name, 4000 + static_cast<std::uint64_t>(k),
                                {{d.alloc(1), 1}}));
        if (!local.empty()) std::ofstream(local + "/" + name);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
