// One show as the export names and tags it: the record's fields with their texts made
// UTF-8, or a recording that no record names (--all).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "ops/report.h"

struct show_info {
  bool listed = true;             // from a show record; false for --all's extra recordings
  std::string file;               // the recording's name: "12.mpg"
  std::int32_t file_number = 0;
  std::string title, description, source_name, source_detail;  // UTF-8
  std::int64_t recorded_time = 0; // seconds since 1970 UTC (listed shows only)
  std::uint32_t duration = 0;     // seconds, as listed
  std::int32_t quality = 0;
  std::int32_t show_type = 0;
};

/// The recorder's bytes as UTF-8 text: unchanged when they are valid UTF-8, otherwise
/// every byte read as the Latin-1 (ISO 8859-1) character of its value. Pure.
std::string text_as_utf8(std::string_view bytes);

/// True when `s` is valid UTF-8 (no overlong forms, no surrogates). Pure.
bool is_valid_utf8(std::string_view s);

/// The show of a record as -d reports it. Pure.
show_info info_of(const show_entry& s);

/// Local date "YYYY-MM-DD" and time "HH.MM" (the time -d prints, in the spelling of the
/// mount's shows/ names); false when the time cannot be converted.
bool local_date_time(std::int64_t seconds, std::string& date, std::string& time);
