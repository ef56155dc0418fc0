// Reading, querying and writing ddrescue mapfiles. What the format allows is checked
// against ddrescue 1.27's own reader (ddrescuelog -t on hand-made files); where that
// reader guesses (clamped numbers, text after the fields) this one refuses and says why.
#include "image/ddrescue_map.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>

namespace image {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool is_block_status(char c) {
  return c == '?' || c == '*' || c == '/' || c == '-' || c == '+';
}

bool is_current_status(char c) { return is_block_status(c) || c == 'F' || c == 'G'; }

/// `line` cut into its fields, at most `max` + 1 of them (one more tells "too many").
std::vector<std::string_view> fields_of(std::string_view line, std::size_t max) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (out.size() <= max) {
    while (at < line.size() && is_space(line[at])) ++at;
    if (at == line.size()) break;
    std::size_t start = at;
    while (at < line.size() && !is_space(line[at])) ++at;
    out.push_back(line.substr(start, at - start));
  }
  return out;
}

/// "0x%08" PRIX64, as ddrescue writes positions.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08" PRIX64, v);
  return buf;
}

/// A field for a message: as written, shortened when long, bytes that are not printable
/// ASCII as \xNN (a file that is no mapfile at all must not garble the terminal).
std::string quoted(std::string_view s) {
  bool cut = s.size() > 40;
  if (cut) s = s.substr(0, 37);
  std::string out = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out += c;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", u);
    out += buf;
  }
  return out + (cut ? "...\"" : "\"");
}

enum class number_error { none, not_a_number, negative, too_large };

/// An integer constant as C++ writes one and ddrescue reads it: decimal, 0x/0X
/// hexadecimal, or octal after a leading 0; an optional '+' before. At most
/// map_position_limit.
number_error parse_number(std::string_view s, std::uint64_t& value) {
  if (!s.empty() && s[0] == '-') return number_error::negative;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return number_error::not_a_number;
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
    if (s.empty()) return number_error::not_a_number;
  } else if (s[0] == '0') {
    base = 8;
  }
  std::uint64_t v = 0;
  bool too_large = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return number_error::not_a_number;
    if (d >= base) return number_error::not_a_number;
    if (v > (map_position_limit - d) / base) too_large = true;  // keeps looking for bad digits
    else v = v * base + d;
  }
  if (too_large) return number_error::too_large;
  value = v;
  return number_error::none;
}

/// The message for a number field that did not parse.
std::string number_message(number_error e, const char* name, std::string_view field) {
  switch (e) {
    case number_error::negative:
      return std::string(name) + " " + quoted(field) + " is negative";
    case number_error::too_large:
      return std::string(name) + " " + quoted(field) + " is larger than " + hex(map_position_limit) +
             ", the largest position ddrescue handles";
    default:
      return std::string(name) + " " + quoted(field) +
             " is not a number (decimal, hexadecimal after 0x, or octal after 0)";
  }
}

/// current_pass: a decimal integer of 1 or more (ddrescue reads it with %d: leading
/// zeros are decimal too).
bool parse_pass(std::string_view s, int& pass) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > INT_MAX) return false;
  }
  if (v < 1) return false;
  pass = static_cast<int>(v);
  return true;
}

}  // namespace

std::optional<ddrescue_map> parse_ddrescue_map(std::string_view text, std::string& why) {
  ddrescue_map m;
  bool have_status = false;
  bool empty_first = false;  // "0 0 ?" met: the only empty block ddrescue accepts
  std::uint64_t line_no = 0;
  auto fail = [&](const std::string& what) {
    why = "line " + std::to_string(line_no) + ": " + what;
    return std::nullopt;
  };
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    // A comment begins at '#' (the manual: at the start or after whitespace; ddrescue
    // itself ends the content at any '#', and no field may hold one).
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> f = fields_of(line, 3);
    if (f.empty()) continue;

    if (!have_status) {
      if (f.size() < 2)
        return fail("the status line needs a position, a status character and a pass, as in "
                    "\"0x00120000 ? 1\"");
      if (f.size() > 3)
        return fail("unexpected " + quoted(f[3]) + " after current_pass (a comment begins with #)");
      number_error e = parse_number(f[0], m.current_pos);
      if (e != number_error::none) return fail(number_message(e, "current_pos", f[0]));
      if (f[1].size() != 1 || !is_current_status(f[1][0]))
        return fail("current_status " + quoted(f[1]) +
                    " is none of ? * / - F G + (the first line that is not a comment is the status line)");
      m.current_status = f[1][0];
      m.current_pass = 0;
      if (f.size() == 3 && !parse_pass(f[2], m.current_pass))
        return fail("current_pass " + quoted(f[2]) + " is not a decimal number from 1 to " +
                    std::to_string(INT_MAX));
      have_status = true;
      continue;
    }

    if (f.size() < 3) return fail("a block line needs a position, a size and a status character, as in "
                                  "\"0x00000000  0x00117000  +\"");
    if (f.size() > 3) return fail("unexpected " + quoted(f[3]) + " after the block's status (a comment begins with #)");
    map_block b;
    number_error e = parse_number(f[0], b.pos);
    if (e != number_error::none) return fail(number_message(e, "block position", f[0]));
    e = parse_number(f[1], b.size);
    if (e != number_error::none) return fail(number_message(e, "block size", f[1]));
    if (f[2].size() != 1 || !is_block_status(f[2][0]))
      return fail("block status " + quoted(f[2]) + " is none of ? * / - +");
    b.status = f[2][0];
    if (b.size == 0) {
      // ddrescue writes "0x00000000  0x00000000  ?" for an empty domain, and reads such
      // a block as the first one only.
      if (b.pos == 0 && m.blocks.empty() && !empty_first) {
        empty_first = true;
        continue;
      }
      return fail("block at " + hex(b.pos) + " has size 0 (only a first block at 0 may be empty)");
    }
    if (b.size > map_position_limit - b.pos)
      return fail("block at " + hex(b.pos) + " of size " + hex(b.size) + " ends past " + hex(map_position_limit) +
                  ", the largest position ddrescue handles");
    if (empty_first && m.blocks.empty() && b.pos != 0)
      return fail("block at " + hex(b.pos) + " does not follow on from the empty block at 0 (blocks must be contiguous)");
    if (!m.blocks.empty()) {
      map_block& last = m.blocks.back();
      std::uint64_t last_end = last.pos + last.size;
      if (b.pos < last_end)
        return fail("block at " + hex(b.pos) + " overlaps the block before, which ends at " + hex(last_end) +
                    " (blocks must be in order and apart)");
      if (b.pos > last_end)
        return fail("block at " + hex(b.pos) + " does not follow on from the block before, which ends at " +
                    hex(last_end) + " (blocks must be contiguous)");
      if (b.status == last.status) {  // joined, as ddrescue joins them
        last.size += b.size;
        continue;
      }
    }
    m.blocks.push_back(b);
  }
  if (!have_status) {
    why = "no status line: the file holds no line but comments and blank lines (a mapfile's first line "
          "of data is like \"0x00120000 ? 1\")";
    return std::nullopt;
  }
  why.clear();
  return m;
}

std::uint64_t domain_begin(const ddrescue_map& m) { return m.blocks.empty() ? 0 : m.blocks.front().pos; }

std::uint64_t domain_end(const ddrescue_map& m) {
  return m.blocks.empty() ? 0 : m.blocks.back().pos + m.blocks.back().size;
}

std::int64_t block_at(const ddrescue_map& m, std::uint64_t pos) {
  // The first block that starts past pos; the one before it holds pos if any does.
  auto after = std::upper_bound(m.blocks.begin(), m.blocks.end(), pos,
                                [](std::uint64_t p, const map_block& b) { return p < b.pos; });
  if (after == m.blocks.begin()) return -1;
  const map_block& b = *(after - 1);
  if (pos - b.pos >= b.size) return -1;
  return static_cast<std::int64_t>(after - 1 - m.blocks.begin());
}

std::uint64_t finished_run(const ddrescue_map& m, std::uint64_t pos) {
  std::int64_t i = block_at(m, pos);
  if (i < 0 || m.blocks[static_cast<std::size_t>(i)].status != '+') return 0;
  std::size_t k = static_cast<std::size_t>(i);
  std::uint64_t end = m.blocks[k].pos + m.blocks[k].size;
  for (++k; k < m.blocks.size() && m.blocks[k].status == '+' && m.blocks[k].pos == end; ++k)
    end = m.blocks[k].pos + m.blocks[k].size;
  return end - pos;
}

bool all_finished(const ddrescue_map& m, std::uint64_t pos, std::uint64_t n) {
  if (n == 0) return true;
  return finished_run(m, pos) >= n;
}

std::string format_ddrescue_map(std::uint64_t current_pos, char current_status, int current_pass,
                                std::span<const map_block> blocks, std::string_view header) {
  std::string out;
  out.reserve(header.size() + 128 + blocks.size() * 26);
  while (!header.empty()) {
    std::size_t nl = header.find('\n');
    std::string_view line = header.substr(0, nl);
    header.remove_prefix(nl == std::string_view::npos ? header.size() : nl + 1);
    out += line.empty() ? "#" : "# ";
    out += line;
    out += '\n';
  }
  char buf[80];
  if (current_pass > 0) {
    out += "# current_pos  current_status  current_pass\n";
    std::snprintf(buf, sizeof buf, "0x%08" PRIX64 "     %c               %d\n", current_pos, current_status,
                  current_pass);
  } else {
    out += "# current_pos  current_status\n";
    std::snprintf(buf, sizeof buf, "0x%08" PRIX64 "     %c\n", current_pos, current_status);
  }
  out += buf;
  out += "#      pos        size  status\n";
  for (const map_block& b : blocks) {
    std::snprintf(buf, sizeof buf, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", b.pos, b.size, b.status);
    out += buf;
  }
  return out;
}

std::string format_ddrescue_map(const ddrescue_map& m, std::string_view header) {
  return format_ddrescue_map(m.current_pos, m.current_status, m.current_pass, m.blocks, header);
}

std::string check_map_fits(const ddrescue_map& m, std::int64_t image_size) {
  if (m.blocks.empty()) return "the mapfile lists no blocks: it describes no drive";
  if (image_size < 0) return "";
  std::uint64_t size = static_cast<std::uint64_t>(image_size);
  std::uint64_t end = domain_end(m);
  if (size > end)
    return "the image holds " + std::to_string(size) + " bytes but the mapfile covers only " + std::to_string(end) +
           ": the mapfile is of another drive";
  // The last finished block decides: all before it end before it.
  for (auto b = m.blocks.rbegin(); b != m.blocks.rend(); ++b) {
    if (b->status != '+') continue;
    if (b->pos + b->size > size)
      return "the mapfile has bytes " + std::to_string(b->pos) + " to " + std::to_string(b->pos + b->size - 1) +
             " rescued, but the image holds only " + std::to_string(size) + " bytes" +
             ": the image was cut short, or the mapfile is of another image";
    break;
  }
  return "";
}

}  // namespace image
