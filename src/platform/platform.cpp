// The parts of the platform layer that both halves share: local time as text and the
// names of the raw physical drives, with their test seam.
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace platform {

#ifdef _WIN32
namespace {
/// Local time of a moment before 1970 with the standard offset (no daylight saving
/// rules reach back there); civil date from days since 1970.
bool before_1970(std::int64_t seconds, struct tm& tm) {
  _tzset();
  long west = _timezone;  // seconds west of UTC
  std::int64_t local = seconds - west;
  std::int64_t days = (local >= 0 ? local : local - 86399) / 86400;
  std::int64_t rest = local - days * 86400;
  tm = {};
  tm.tm_hour = static_cast<int>(rest / 3600);
  tm.tm_min = static_cast<int>(rest / 60 % 60);
  tm.tm_sec = static_cast<int>(rest % 60);
  tm.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  std::int64_t z = days + 719468;  // days since 0000-03-01
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  tm.tm_mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  tm.tm_mon = static_cast<int>(mp < 10 ? mp + 2 : mp - 10);
  tm.tm_year = static_cast<int>(yoe + era * 400 + (tm.tm_mon < 2 ? 1 : 0) - 1900);
  return true;
}

}  // namespace
#endif

bool can_open_for_reading(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

bool local_time_text(std::int64_t seconds, char out[32]) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
#ifdef _WIN32
  // The C runtime's local time: the TZ variable when set, else the system's time zone.
  // It refuses times before 1970; those get the zone's standard offset.
  __time64_t t = seconds;
  if (_localtime64_s(&tm, &t) != 0 && !(seconds < 0 && before_1970(seconds, tm))) return false;
#else
  std::time_t t = static_cast<std::time_t>(seconds);
  if (!::localtime_r(&t, &tm)) return false;
#endif
  if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) return false;
  std::snprintf(out, 32, "%s %s %02d %02d:%02d:%02d %04d", days[tm.tm_wday], months[tm.tm_mon],
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return true;
}

namespace {
std::function<std::string(int)>& drive_namer() {
  static std::function<std::string(int)> namer;
  return namer;
}
}  // namespace

void raw_drive_name(int n, char out[32]) {
  if (drive_namer()) {
    std::snprintf(out, 32, "%s", drive_namer()(n).c_str());
    return;
  }
#ifdef _WIN32
  std::snprintf(out, 32, "\\\\.\\PhysicalDrive%d", n);
#else
  std::snprintf(out, 32, "/dev/sd%c", 'a' + n);
#endif
}


void set_raw_drive_namer(std::function<std::string(int)> namer) { drive_namer() = std::move(namer); }

}  // namespace platform
