// Where each show goes inside the folder: the --name template filled in, every component
// made a safe local name on Linux and Windows, repeated names numbered.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "export/show_info.h"

/// Room kept behind a file's stem for what the export appends: " (NNNNN)" for a repeated
/// name and the longest ending, "-thumb.jpg.partial".
constexpr std::size_t stem_reserve = 8 + 18;

/// Checks a template: every '{' opens a known field (title, date, time, channel,
/// number, quality) closed by '}'. "" when it is good, else the message.
std::string template_problem(const std::string& tmpl);

/// The relative path (components joined by '/') of the show's files, without an
/// ending: the template's fields filled in from `s`, a field's '/' turned into '_' like
/// every character a local file system refuses, so only the template's own '/' makes
/// folders; every component made safe. The template must have passed template_problem.
std::string name_for(const std::string& tmpl, const show_info& s);

/// One path component made a safe local name: refused characters become '_' (as in the
/// mount's shows/), "" becomes "_", a trailing '.' or ' ' gets a '_' behind, a name
/// that Windows takes for a device (CON, nul.txt, COM1 ...) and "." and ".." get a '_'
/// in front, and the whole is cut to `limit` bytes without splitting a UTF-8 character.
std::string safe_component(std::string text, std::size_t limit);

/// Hands out distinct names: the first show of a name gets it, the next " (2)", " (3)"
/// ... behind the last component. Names compare without regard to ASCII case, as on
/// Windows' file systems, so no two shows share a file there either.
class name_register {
 public:
  std::string claim(const std::string& wanted);

 private:
  std::set<std::string> taken_;  // folded to lower case
};
