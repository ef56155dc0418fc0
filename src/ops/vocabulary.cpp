// The shared words, each spelled once.
#include "ops/vocabulary.h"

#include <chrono>
#include <cstdio>

std::string iso8601_utc(std::int64_t seconds) {
  using namespace std::chrono;
  // The seconds count from the 1970 epoch; floor to days puts negative times on the earlier day,
  // so -1 gives 1969-12-31T23:59:59Z and 86399 gives 1970-01-01T23:59:59Z.
  sys_seconds t{std::chrono::seconds{seconds}};
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<std::chrono::seconds> hms{t - day};
  char text[32];
  // snprintf bounds the text to 32 bytes, which holds the 20 characters of a four-digit year and
  // the NUL.
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return text;
}

std::string quality_name(std::int32_t quality) {
  switch (quality) {
    case 0: return "High Quality";
    case 1: return "Medium Quality";
    case 2: return "Low Quality";
    // Codes outside 0 to 2 keep their number, so 5 gives "Quality 5".
    default: return "Quality " + std::to_string(quality);
  }
}

std::string show_type_name(std::int32_t show_type) {
  switch (show_type) {
    case 1: return "Single record show";
    case 2: return "Zone show";
    case 3: return "Repeating show";
    // Codes outside 1 to 3 keep their number, so 0 gives "Show type 0".
    default: return "Show type " + std::to_string(show_type);
  }
}
