// The shared words, each spelled once.
#include "ops/vocabulary.h"

std::string quality_name(std::int32_t quality) {
  switch (quality) {
    case 0: return "High Quality";
    case 1: return "Medium Quality";
    case 2: return "Low Quality";
    default: return "Quality " + std::to_string(quality);
  }
}

std::string show_type_name(std::int32_t show_type) {
  switch (show_type) {
    case 1: return "Single record show";
    case 2: return "Zone show";
    case 3: return "Repeating show";
    default: return "Show type " + std::to_string(show_type);
  }
}
