// Writes three small partition images for bench/claims.sh: a sound one (the baseline),
// one whose header claims cluster size 0 and 2^32-1 clusters, and one with a file whose
// extent spans 0xFFFFFFF0 clusters on a volume that claims 2^32-1.
#include <cstdio>
#include <exception>
#include <string>

#include "support/image_builder.h"
#include "volume/byte_order.h"

namespace {

img::layout small() {
  img::layout l;
  l.partition_only = true;
  l.cluster_size = 1024;
  l.cluster_count = 64;  // 64 KiB
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  try {
    std::string dir = argv[1];
    {
      img::image im(dir + "/sound.img", small());
      im.add_file_extents(im.root(), "big", 4096, {{10, 5}});
    }
    {
      img::image im(dir + "/extent.img", small());
      im.add_file_extents(im.root(), "big", 4096, {{10, 0xFFFFFFF0ull}});
      im.write_first_sector(0xFFFFFFFFull, 1024);
      im.write_superblock(0xFFFFFFFFull, im.root());
    }
    {
      std::FILE* f = std::fopen((dir + "/zero.img").c_str(), "wb");
      if (!f) return 1;
      std::uint8_t b[1024] = {};
      store_be64(&b[0x108], 0xFFFFFFFFull);  // first sector: clusters, size 0
      store_be64(&b[0x20], 0xFFFFFFFFull);   // the superblock is the same bytes
      store_be64(&b[0x28], 5);
      std::fwrite(b, 1, sizeof b, f);
      std::fclose(f);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
