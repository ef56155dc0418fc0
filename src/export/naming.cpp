// Names of the exported files. The characters refused are the mount's (is_refused), so
// a show has the same name in shows/ and in the library.
#include "export/naming.h"

#include <cctype>

#include "mount/tree.h"
#include "ops/vocabulary.h"

namespace {

constexpr std::size_t max_name = 255;  // bytes in a name on common local file systems

const char* const fields[] = {"title", "date", "time", "channel", "number", "quality"};

std::string field_value(const std::string& field, const show_info& s) {
  std::string date = "unknown date", time = "unknown time";
  if (s.listed) local_date_time(s.recorded_time, date, time);
  if (field == "title") return s.title.empty() ? "Untitled" : s.title;
  if (field == "date") return date;
  if (field == "time") return time;
  if (field == "channel") return s.source_name;
  if (field == "number") return std::to_string(s.file_number);
  if (field == "quality") return s.listed ? quality_name(s.quality) : "";
  return "";
}

/// The length of the longest start of `s` within `limit` bytes that ends between
/// UTF-8 characters (for bytes that are not UTF-8, any cut is as good).
std::size_t utf8_cut(const std::string& s, std::size_t limit) {
  if (s.size() <= limit) return s.size();
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

bool is_device_name(const std::string& name) {
  std::string stem = name.substr(0, name.find('.'));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
         stem[3] >= '1' && stem[3] <= '9';
}

std::string fold(const std::string& s) {
  std::string f = s;
  for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return f;
}

}  // namespace

std::string template_problem(const std::string& tmpl) {
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '}') return "Unmatched '}' in the name template";
    if (tmpl[i] != '{') continue;
    std::size_t close = tmpl.find('}', i);
    if (close == std::string::npos) return "Unclosed '{' in the name template";
    std::string field = tmpl.substr(i + 1, close - i - 1);
    bool known = false;
    for (const char* f : fields) known = known || field == f;
    if (!known)
      return "Unknown field {" + field +
             "} in the name template; known: {title} {date} {time} {channel} {number} {quality}";
    i = close;
  }
  std::string rest = tmpl;
  if (rest.find_first_not_of('/') == std::string::npos) return "The name template names no file";
  if (rest.back() == '/') return "The name template ends with '/'; it must name a file";
  return "";
}

std::string safe_component(std::string text, std::size_t limit) {
  for (char& c : text)
    if (is_refused(static_cast<unsigned char>(c))) c = '_';
  if (text.empty()) text = "_";
  if (text == "." || text == ".." || is_device_name(text)) text = "_" + text;
  if (text.back() == '.' || text.back() == ' ') text += '_';
  if (text.size() > limit) {
    text.resize(utf8_cut(text, limit));
    // The cut may leave a name that ends badly again.
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "_";
  }
  return text;
}

std::string name_for(const std::string& tmpl, const show_info& s) {
  std::vector<std::string> parts(1);
  bool filled = false;  // the component at hand holds a field, even an empty one
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '/') {
      // "/a" and "a//b" are "a" and "a/b"; an empty field still gives a component.
      if (!parts.back().empty() || filled) parts.emplace_back();
      filled = false;
      continue;
    }
    if (tmpl[i] != '{') {
      parts.back() += tmpl[i];
      continue;
    }
    std::size_t close = tmpl.find('}', i);
    std::string value = field_value(tmpl.substr(i + 1, close - i - 1), s);
    for (char& c : value)
      if (c == '/') c = '_';  // a field's text never makes a folder
    parts.back() += value;
    filled = true;
    i = close;
  }
  std::string path;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    bool last = k + 1 == parts.size();
    if (!path.empty()) path += '/';
    path += safe_component(parts[k], last ? max_name - stem_reserve : max_name);
  }
  return path;
}

std::string name_register::claim(const std::string& wanted) {
  std::string name = wanted;
  for (int k = 2; !taken_.insert(fold(name)).second; ++k) name = wanted + " (" + std::to_string(k) + ")";
  return name;
}
