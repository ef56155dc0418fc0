// spindig-mkimage: writes a demo recorder disk for trying the tools and for tests: made-up
// or real recordings, a deleted one, a chosen size, a two-drive set, damage on request.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/image_builder.h"

namespace {

// Prints the help text to `to`; `main` sends it to stdout for --help and -h, and to stderr before
// every exit with status 2.
void usage(std::FILE* to, const char* program) {
  std::fprintf(to,
               "usage: %s [options] <image-file> [<second-drive-file>]\n"
               "Writes a demo recorder disk (a whole-drive image) to <image-file>; with\n"
               "<second-drive-file>, a two-drive set whose volume continues on that file.\n"
               "  --recording <file>  puts the file on the disk as video/1.mpg, video/2.mpg, ...\n"
               "                      in the order given, each with a show record; without\n"
               "                      it the disk holds three made-up recordings\n"
               "  --deleted <file>    the deleted recording that spindig -u finds and\n"
               "                      -u --recover copies back; without it made-up data\n"
               "  --size <MiB>        size of the recorder's volume (default: 64 MiB, or what\n"
               "                      the recordings need)\n"
               "  --span <cluster>    with a second drive: the first cluster (of 4 KiB) that\n"
               "                      lies on it (default: one inside the recordings)\n"
               "  --damage <kind>     bad-inode (log/system.log fails its checksum),\n"
               "                      cross-link (log/crosslinked.log shares a cluster with\n"
               "                      video/1.mpg) or broken-extent (log/broken.log points\n"
               "                      behind the end of the volume); may be repeated\n"
               "  --help              prints this text\n",
               program);
}

/// A positive whole number, or 0 when `text` is not one.
std::uint64_t number(const char* text) {
  // Parses base 10. For example "64" gives 64, while "64k", "" and "-1" give 0; "0" also gives 0,
  // so callers treat zero as invalid.
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  // The leading-minus test is needed because strtoull accepts a negative sign and wraps the result
  // to a huge value.
  if (end == text || *end != '\0' || text[0] == '-') return 0;
  return v;
}

// Reads the whole file as raw bytes into `out`. On open failure it reports the error and returns
// false, leaving `out` untouched.
bool read_whole(const char* program, const std::string& name, img::bytes& out) {
  std::ifstream f(name, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "%s: cannot read %s\n", program, name.c_str());
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

// Exit status is 0 on success or help, 2 on a usage error, and 1 when a file cannot be read or
// building the image throws.
int main(int argc, char** argv) {
  std::vector<std::string> recordings;
  std::string deleted;
  std::vector<const char*> files;
  img::demo_options o;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      usage(stdout, argv[0]);
      return 0;
    }
    // An option given as the last argument has no value. It then falls through to the dash branch
    // below and is reported as a usage error.
    bool has_value = i + 1 < argc;
    if (std::strcmp(arg, "--recording") == 0 && has_value) {
      recordings.push_back(argv[++i]);
    } else if (std::strcmp(arg, "--deleted") == 0 && has_value) {
      deleted = argv[++i];
    } else if (std::strcmp(arg, "--size") == 0 && has_value && number(argv[i + 1]) != 0) {
      o.size_mib = number(argv[++i]);
    } else if (std::strcmp(arg, "--span") == 0 && has_value && number(argv[i + 1]) != 0) {
      o.span_cluster = number(argv[++i]);
    } else if (std::strcmp(arg, "--damage") == 0 && has_value) {
      std::string kind = argv[++i];
      if (kind == "bad-inode") {
        o.damage.push_back(img::demo_damage::bad_inode);
      } else if (kind == "cross-link") {
        o.damage.push_back(img::demo_damage::cross_link);
      } else if (kind == "broken-extent") {
        o.damage.push_back(img::demo_damage::broken_extent);
      } else {
        std::fprintf(stderr, "%s: unknown damage '%s'\n", argv[0], kind.c_str());
        usage(stderr, argv[0]);
        return 2;
      }
    } else if (arg[0] == '-' || files.size() == 2) {
      usage(stderr, argv[0]);
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  // At least the image file is required. A span cluster only makes sense when a second drive file
  // is given.
  if (files.empty() || (o.span_cluster != 0 && files.size() < 2)) {
    usage(stderr, argv[0]);
    return 2;
  }
  if (files.size() == 2) o.second_drive = files[1];
  try {
    // All inputs are read before write_demo_image is called, so an unreadable recording stops with
    // status 1 first. Recordings keep their command-line order.
    for (const std::string& name : recordings) {
      o.recordings.emplace_back();
      if (!read_whole(argv[0], name, o.recordings.back())) return 1;
    }
    // An empty `deleted` means --deleted was not given, so `o.deleted` is left as it was.
    if (!deleted.empty() && !read_whole(argv[0], deleted, o.deleted)) return 1;
    img::write_demo_image(files[0], o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
