// A drive opened with the mapfile of its partial image (--map).
#pragma once
#include <memory>
#include <string>

#include "image/drive.h"

namespace image {

/// `inner` seen through the ddrescue mapfile at `map_path`. Null with `why` set to one
/// line when the mapfile cannot be read, does not parse, or does not fit the image.
/// Reads nothing from `inner` but its size.
std::unique_ptr<drive> open_partial_image(std::unique_ptr<drive> inner, const char* map_path,
                                          std::string& why);

}  // namespace image
