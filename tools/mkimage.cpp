// spindig-mkimage: writes the demo recorder disk used by the README's first command.
#include <cstdio>
#include <exception>

#include "support/image_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <image-file>\n", argv[0]);
    return 2;
  }
  try {
    img::write_demo_image(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
