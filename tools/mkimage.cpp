// spindig-mkimage: writes the demo recorder disk used by the README's first command,
// with made-up recordings or with real MPEG program streams given as files.
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/image_builder.h"

namespace {

void usage(std::FILE* to, const char* program) {
  std::fprintf(to,
               "usage: %s [--recording <file.mpg>]... <image-file>\n"
               "Writes a demo recorder disk (a whole-drive image) to <image-file>.\n"
               "  --recording <file>  puts the file on the disk as video/1.mpg, video/2.mpg, ...\n"
               "                      in the order given, each with a show record; without\n"
               "                      it the disk holds three made-up recordings\n"
               "  --help              prints this text\n",
               program);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> recordings;
  const char* image = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      usage(stdout, argv[0]);
      return 0;
    }
    if (std::strcmp(arg, "--recording") == 0 && i + 1 < argc) {
      recordings.push_back(argv[++i]);
    } else if (arg[0] == '-' || image) {
      usage(stderr, argv[0]);
      return 2;
    } else {
      image = arg;
    }
  }
  if (!image) {
    usage(stderr, argv[0]);
    return 2;
  }
  try {
    std::vector<img::bytes> videos;
    for (const std::string& name : recordings) {
      std::ifstream f(name, std::ios::binary);
      if (!f) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], name.c_str());
        return 1;
      }
      videos.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    img::write_demo_image(image, videos);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
