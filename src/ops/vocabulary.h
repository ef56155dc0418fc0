// The words both writers print for a show: the names of qualities and show types and
// the rounding to minutes, spelled once so text and JSON can never differ.
#pragma once
#include <cstdint>
#include <string>


/// A recording time as ISO 8601 in UTC, "YYYY-MM-DDTHH:MM:SSZ".
std::string iso8601_utc(std::int64_t seconds);
/// "High Quality", "Medium Quality", "Low Quality", or "Quality N".
std::string quality_name(std::int32_t quality);
/// "Single record show", "Zone show", "Repeating show", or "Show type N".
std::string show_type_name(std::int32_t show_type);
/// A show's length in whole minutes as the list gives it: rounded to the nearest.
inline std::uint32_t show_minutes(std::uint32_t seconds) { return (seconds + 30u) / 60u; }
