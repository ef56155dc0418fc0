/*
 * Reads the whole mapfile, parses it as a ddrescue map and checks it against the inner drive's
 * file size; only a map that passes wraps the drive, else null with why set.
 */
#include "image/open_partial.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "image/ddrescue_map.h"
#include "image/partial_image.h"

namespace image {

std::unique_ptr<drive> open_partial_image(std::unique_ptr<drive> inner, const char* map_path,
                                          std::string& why) {
  std::ifstream in(map_path, std::ios::binary);
  if (!in) {
    why = std::string("cannot be read (") + std::strerror(errno) + ")";
    return nullptr;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    why = "cannot be read";
    return nullptr;
  }
  std::optional<ddrescue_map> map = parse_ddrescue_map(text.str(), why);
  if (!map) return nullptr;
  // An empty why means the map fits.
  why = check_map_fits(*map, inner->file_size());
  if (!why.empty()) return nullptr;
  return partial_image(std::move(inner), std::move(*map));
}

}  // namespace image
