// Writes the extraction benchmark's inputs: a whole-drive recorder image holding
// video/big.mpg (the given size, in eight extents scattered over the volume) and
// video/small.mpg (100 KB), plus the big recording's bytes as a plain file, the
// baseline for cp, and optionally where its bytes lie on the drive ("offset length" per
// line, in file order), for baselines that read the same bytes from the drive.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "support/image_builder.h"

namespace {

constexpr std::uint64_t cluster_size = 32768;
constexpr std::size_t piece = std::size_t{1} << 20;

/// Recording bytes [at, at + n): a pack header first, then a pattern per MiB.
img::bytes recording_piece(std::uint64_t at, std::size_t n) {
  img::bytes b = img::pattern(n, static_cast<std::uint32_t>(at / piece) + 1);
  if (at == 0) {
    img::bytes head = img::mpeg_data(14);
    std::copy(head.begin(), head.end(), b.begin());
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <image> <plain-copy> <bytes> [<extent-list>]\n", argv[0]);
    return 2;
  }
  try {
    std::uint64_t size = std::strtoull(argv[3], nullptr, 10);
    std::uint64_t clusters = (size + cluster_size - 1) / cluster_size;
    img::layout l;
    l.cluster_size = cluster_size;
    l.cluster_count = clusters + clusters / 4 + 256;
    img::image im(argv[1], l);
    std::uint64_t video = im.mkdir(im.root(), "video");
    im.add_file(video, "small.mpg", img::mpeg_data(100000));

    // Eight extents, written in reverse order on the disk, with gaps between them.
    std::vector<img::extent> ext(8);
    std::uint64_t per = (clusters + 7) / 8;
    std::uint64_t base = im.alloc(clusters + clusters / 8 + 16);
    for (int k = 0; k < 8; ++k) {
      std::uint64_t count = k < 7 ? per : clusters - 7 * per;
      ext[static_cast<std::size_t>(k)] = {base + static_cast<std::uint64_t>(7 - k) * (per + 2), count};
    }
    im.add_file_extents(video, "big.mpg", size, ext);

    int plain = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (plain < 0) throw std::runtime_error("cannot create the plain copy");
    std::FILE* list = argc == 5 ? std::fopen(argv[4], "w") : nullptr;
    if (argc == 5 && !list) throw std::runtime_error("cannot create the extent list");
    std::uint64_t done = 0;
    for (const img::extent& e : ext) {
      std::uint64_t pos = im.cluster_pos(e.start);
      std::uint64_t end = std::min(size, done + e.count * cluster_size);
      if (list) std::fprintf(list, "%llu %llu\n", static_cast<unsigned long long>(pos),
                             static_cast<unsigned long long>(end - done));
      while (done < end) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, end - done));
        img::bytes b = recording_piece(done, n);
        im.write_drive(0, pos, b.data(), n);
        if (::write(plain, b.data(), n) != static_cast<ssize_t>(n))
          throw std::runtime_error("cannot write the plain copy");
        pos += n;
        done += n;
      }
    }
    ::close(plain);
    if (list && std::fclose(list) != 0) throw std::runtime_error("cannot write the extent list");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
