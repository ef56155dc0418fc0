// One show as Kodi's and Jellyfin's NFO reader expects it. Dates are local, as -d prints
// them and as the file names have them; the exact moment in UTC is the video's
// DATE_RECORDED tag.
#include "export/nfo.h"

#include <cstdio>
#include <ctime>

#include "ops/vocabulary.h"

// Each byte is looked at alone; bytes of 0x80 and above never match a case and are copied as they
// are, so multi-byte UTF-8 sequences pass through whole and only single ASCII bytes are escaped or
// replaced.
std::string xml_text(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Tab, line feed and carriage return stay; every other byte below 0x20, and 0x7F, becomes
        // the three bytes of one replacement character.
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
          out += "\xEF\xBF\xBD";
        else
          out += ch;
    }
  }
  return out;
}

// Only a listed show can be an episode; a recording the show list does not name is always written
// as a movie.
bool is_episode(const show_info& s) { return s.listed && s.show_type == 3; }

std::string nfo_document(const show_info& s) {
  std::string date, time;
  // Without a listing, or when local_date_time fails, the aired or premiered, year and dateadded
  // elements are all left out.
  bool dated = s.listed && local_date_time(s.recorded_time, date, time);
  const char* root = is_episode(s) ? "episodedetails" : "movie";
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  x += std::string("<") + root + ">\n";
  // An empty value writes no element at all, so a show without description or source name has no
  // plot or studio.
  auto tag = [&x](const char* name, const std::string& value) {
    if (value.empty()) return;
    x += std::string("  <") + name + ">" + xml_text(value) + "</" + name + ">\n";
  };
  std::string title = s.title.empty() ? "Untitled" : s.title;
  tag("title", title);
  if (is_episode(s)) tag("showtitle", title);
  tag("plot", s.description);
  if (s.listed) tag("runtime", std::to_string(show_minutes(s.duration)));
  if (dated) {
    tag(is_episode(s) ? "aired" : "premiered", date);
    tag("year", date.substr(0, 4));
    std::string hhmm = time;
    hhmm[2] = ':';
    tag("dateadded", date + " " + hhmm + ":00");
  }
  tag("studio", s.source_name);
  if (s.listed) {
    // Two elements both named tag; the lambda writes the same name as often as it is called.
    tag("tag", quality_name(s.quality));
    tag("tag", show_type_name(s.show_type));
  }
  x += std::string("</") + root + ">\n";
  return x;
}
