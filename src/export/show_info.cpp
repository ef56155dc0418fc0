// The show's texts and times in the forms a media library reads.
#include "export/show_info.h"

#include <chrono>
#include <cstdio>
#include <ctime>

// Walks the text one sequence at a time. Lead bytes 0x80–0xC1 and 0xF5–0xFF fail at once: stray
// continuation bytes, two-byte overlong leads and leads past U+10FFFF.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Two-byte overlongs were already refused by the 0xC2 floor. E0 80 80 decodes to 0 and fails
    // here as overlong, and ED A0 80 gives 0xD800, a surrogate.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string text_as_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  // Recorders of that time wrote Latin-1; every byte is a character there, so the
  // conversion loses nothing and a reader gets the letters the recorder showed.
  std::string out;
  // Each byte becomes at most two bytes, so one reservation covers the whole result.
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // Bytes 0x80–0xFF have top bits 2 or 3, so the lead is C2 or C3. For example, 0xE9 becomes
      // C3 A9, which is U+00E9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

show_info info_of(const show_entry& s) {
  show_info i;
  i.listed = true;
  i.file_number = s.file_number;
  // File number 12 gives "12.mpg".
  i.file = std::to_string(s.file_number) + ".mpg";
  // Each text is taken as exactly its record length in bytes, whatever those bytes hold.
  i.title = text_as_utf8({s.title, static_cast<std::size_t>(s.title_length)});
  i.description = text_as_utf8({s.description, static_cast<std::size_t>(s.description_length)});
  i.source_name = text_as_utf8({s.source_name, static_cast<std::size_t>(s.source_name_length)});
  i.source_detail =
      text_as_utf8({s.source_detail, static_cast<std::size_t>(s.source_detail_length)});
  i.recorded_time = s.recorded_time;
  i.duration = s.duration;
  i.quality = s.quality;
  i.show_type = s.show_type;
  return i;
}

bool local_date_time(std::int64_t seconds, std::string& date, std::string& time) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // The year is kept within 0..9999 so that "%04d" prints four digits and the date fits its
  // buffer.
  if (!localtime_r(&t, &local) || local.tm_year + 1900 < 0 || local.tm_year + 1900 > 9999)
    return false;
  char d[16], h[8];
  // "YYYY-MM-DD" is 10 characters plus the terminator, well inside 16.
  std::snprintf(d, sizeof d, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  std::snprintf(h, sizeof h, "%02d.%02d", local.tm_hour, local.tm_min);
  date = d;
  time = h;
  return true;
}
