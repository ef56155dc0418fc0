// The damage of a rescued file: its lost pieces merged into ranges, the pack clocks of the
// readable bytes walked into playing time, and the text line and JSON object that tell it.
#include "ops/damage.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

using json = nlohmann::ordered_json;

constexpr std::uint8_t pack_start_code[4] = {0x00, 0x00, 0x01, 0xBA};
constexpr std::size_t mpeg2_pack_bytes = 14;  // up to the stuffing length
constexpr std::size_t mpeg1_pack_bytes = 12;

/// Byte offsets in a pack header, after its 4-byte start code.
namespace pack_off {
constexpr std::size_t scr = 4;  // MPEG-2: '01' then SCR; MPEG-1: '0010' then SCR
constexpr std::size_t mpeg2_mux_end = 12;  // last byte of program_mux_rate, two markers
constexpr std::size_t mpeg1_mux_end = 11;  // last byte of mux_rate, one marker
}  // namespace pack_off

/// Bytes the header that begins at `p` needs: its layout is told by the bits after the
/// start code. 0 for neither layout.
std::size_t pack_header_bytes(const std::uint8_t* p) {
  if ((p[pack_off::scr] & 0xC0) == 0x40) return mpeg2_pack_bytes;
  if ((p[pack_off::scr] & 0xF0) == 0x20) return mpeg1_pack_bytes;
  return 0;
}

/// Playing time of `ticks` as hh:mm:ss (hours as many digits as they need).
std::string clock_text(std::uint64_t ticks) {
  std::uint64_t s = ticks / clock_hz;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 3600, s / 60 % 60,
                s % 60);
  return buf;
}

/// `v` with a comma between each group of three digits.
std::string grouped(std::uint64_t v) {
  std::string digits = std::to_string(v);
  for (std::size_t k = digits.size(); k > 3; k -= 3) digits.insert(k - 3, ",");
  return digits;
}

/// Seconds of `ticks`, to the millisecond.
double seconds(std::uint64_t ticks) {
  return static_cast<double>((ticks + clock_hz / 2000) / (clock_hz / 1000)) / 1000.0;
}

/// The largest advance of the clock between two readable packs `bytes` apart that is
/// still playing time: 5 s, plus the time the bytes take at half a megabit per second
/// (432 ticks a byte), and never half the clock's range or more, which is a step back.
std::uint64_t largest_step(std::uint64_t bytes) {
  constexpr std::uint64_t base = 5 * clock_hz, per_byte = clock_hz / 62500;
  constexpr std::uint64_t limit = clock_wrap / 2 - 1;
  if (bytes >= (limit - base) / per_byte) return limit;
  return base + bytes * per_byte;
}

/// The clock walk over the readable packs in file order: playing time, and for each gap
/// the time before it and the advance across it.
class clock_walk {
 public:
  explicit clock_walk(std::vector<damage_gap>& gaps) : gaps_(gaps) {}

  bool all_placed() const { return placed_ == gaps_.size(); }

  void pack(std::uint64_t pos, const pack_clock& c) {
    kinds_ |= c.mpeg1 ? 2 : 1;
    std::optional<std::uint64_t> step;
    std::uint64_t before = time_;
    if (have_last_) {
      // Forward across the wrap as well; a step back comes out as almost the whole range.
      std::uint64_t d = c.ticks >= last_.ticks ? c.ticks - last_.ticks
                                               : c.ticks + clock_wrap - last_.ticks;
      if (d <= largest_step(pos - last_pos_)) step = d;
      time_ += step.value_or(0);
    }
    // The gaps between the last pack and this one.
    for (; placed_ < gaps_.size() && gaps_[placed_].to <= pos; ++placed_) {
      damage_gap& g = gaps_[placed_];
      if (!have_last_) continue;  // no clock before it
      g.at = before;
      g.length = step;
    }
    have_last_ = true;
    last_ = c;
    last_pos_ = pos;
  }

  /// After the last readable pack: the gaps behind it have no pack after them.
  void end() {
    for (; placed_ < gaps_.size(); ++placed_) {
      damage_gap& g = gaps_[placed_];
      g.to_end = true;
      if (have_last_) g.at = time_;
    }
  }

  clock_kind kind() const {
    static const clock_kind kinds[] = {clock_kind::none, clock_kind::mpeg2, clock_kind::mpeg1,
                                       clock_kind::mixed};
    return kinds[kinds_];
  }

 private:
  std::vector<damage_gap>& gaps_;
  std::size_t placed_ = 0;  // gaps before this index have their times
  bool have_last_ = false;
  pack_clock last_{};
  std::uint64_t last_pos_ = 0;
  std::uint64_t time_ = 0;  // playing time at the last pack
  int kinds_ = 0;           // 1: MPEG-2 seen, 2: MPEG-1 seen
};

/// Feeds every readable pack header of the local file to `walk`, in file order, until
/// every gap has its times or the file ends.
void walk_packs(const std::vector<damage_gap>& gaps, const local_reader& read, clock_walk& walk) {
  constexpr std::size_t window = std::size_t{1} << 20;
  constexpr std::size_t keep = mpeg2_pack_bytes - 1;  // a header cut at the window's end
  std::vector<std::uint8_t> buf(window + keep);
  std::uint64_t base = 0;  // file offset of buf[0]
  std::size_t have = 0;
  std::size_t next_gap = 0;  // first gap that ends after the bytes looked at
  bool at_end = false;
  while (!walk.all_placed()) {
    if (!at_end) {
      std::size_t got = read(base + have, buf.data() + have, window + keep - have);
      if (got == 0) at_end = true;
      have += got;
    }
    // Start codes are looked for where a whole header fits, or anywhere at the end.
    std::size_t scan_end = at_end ? have : (have > keep ? have - keep : 0);
    for (std::size_t i = 0; i < scan_end && i + 2 < have && !walk.all_placed();) {
      // The 0x01 of a start code that begins at k lies at k + 2.
      std::size_t look_to = std::min(scan_end + 2, have);
      const void* hit = std::memchr(buf.data() + i + 2, 0x01, look_to - (i + 2));
      if (!hit) break;
      auto k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buf.data()) - 2;
      i = k + 1;
      if (k + sizeof pack_start_code > have ||
          std::memcmp(buf.data() + k, pack_start_code, sizeof pack_start_code) != 0)
        continue;
      std::size_t need = pack_header_bytes(buf.data() + k);
      std::uint64_t pos = base + k;
      while (next_gap < gaps.size() && gaps[next_gap].to <= pos) ++next_gap;
      // Zeros written for lost bytes are not the file's: a header must lie wholly outside.
      if (need == 0 || (next_gap < gaps.size() && gaps[next_gap].from < pos + need)) continue;
      if (std::optional<pack_clock> c = pack_clock_at(buf.data() + k, have - k)) walk.pack(pos, *c);
    }
    if (at_end) break;
    std::memmove(buf.data(), buf.data() + scan_end, have - scan_end);
    base += scan_end;
    have -= scan_end;
  }
  walk.end();
}

/// Where `g` lies, as the line tells it.
std::string place_text(const damage_gap& g) {
  if (!g.at) return "at byte " + std::to_string(g.from);
  std::string s = "at " + clock_text(*g.at);
  if (g.length) {
    if (*g.length < clock_hz) return s + " for under 1 s";
    return s + " for about " + std::to_string((*g.length + clock_hz / 2) / clock_hz) + " s";
  }
  return s + (g.to_end ? " to the end" : " for an unknown time");
}

}  // namespace

std::optional<pack_clock> pack_clock_at(const std::uint8_t* p, std::size_t n) {
  if (n < 5 || std::memcmp(p, pack_start_code, sizeof pack_start_code) != 0) return std::nullopt;
  std::size_t need = pack_header_bytes(p);
  if (need == 0 || n < need) return std::nullopt;
  const std::uint8_t* s = p + pack_off::scr;
  if (need == mpeg2_pack_bytes) {
    // '01' SCR[32..30] 1 SCR[29..28] | SCR[27..20] | SCR[19..15] 1 SCR[14..13] |
    // SCR[12..5] | SCR[4..0] 1 ext[8..7] | ext[6..0] 1 | mux_rate 22 bits, 1, 1
    if (!(s[0] & 0x04) || !(s[2] & 0x04) || !(s[4] & 0x04) || !(s[5] & 0x01) ||
        (p[pack_off::mpeg2_mux_end] & 0x03) != 0x03)
      return std::nullopt;
    std::uint64_t base = (std::uint64_t{s[0]} >> 3 & 0x07) << 30 |
                         (std::uint64_t{s[0]} & 0x03) << 28 | std::uint64_t{s[1]} << 20 |
                         (std::uint64_t{s[2]} >> 3) << 15 | (std::uint64_t{s[2]} & 0x03) << 13 |
                         std::uint64_t{s[3]} << 5 | std::uint64_t{s[4]} >> 3;
    std::uint64_t ext = (std::uint64_t{s[4]} & 0x03) << 7 | std::uint64_t{s[5]} >> 1;
    if (ext >= 300) return std::nullopt;
    return pack_clock{base * 300 + ext, false};
  }
  // '0010' SCR[32..30] 1 | SCR[29..22] | SCR[21..15] 1 | SCR[14..7] | SCR[6..0] 1 |
  // 1 mux_rate[21..15] | mux_rate[14..7] | mux_rate[6..0] 1
  if (!(s[0] & 0x01) || !(s[2] & 0x01) || !(s[4] & 0x01) || !(s[5] & 0x80) ||
      !(p[pack_off::mpeg1_mux_end] & 0x01))
    return std::nullopt;
  std::uint64_t base = (std::uint64_t{s[0]} >> 1 & 0x07) << 30 | std::uint64_t{s[1]} << 22 |
                       (std::uint64_t{s[2]} >> 1) << 15 | std::uint64_t{s[3]} << 7 |
                       std::uint64_t{s[4]} >> 1;
  return pack_clock{base * 300, true};
}

damage_description describe_damage(std::uint64_t data_bytes, std::vector<lost_piece> pieces,
                                   const local_reader& read) {
  damage_description d;
  d.data_bytes = data_bytes;
  std::sort(pieces.begin(), pieces.end(),
            [](const lost_piece& a, const lost_piece& b) { return a.from < b.from; });
  for (const lost_piece& p : pieces) {
    if (p.n == 0) continue;
    if (d.gaps.empty() || p.from > d.gaps.back().to) {
      d.gaps.emplace_back();
      d.gaps.back().from = d.gaps.back().to = p.from;
    }
    damage_gap& g = d.gaps.back();
    g.to = std::max(g.to, p.from + p.n);
    (p.tried ? g.unreadable : g.untried) += p.n;
    (p.tried ? d.unreadable : d.untried) += p.n;
    g.pieces.push_back(p);
  }
  d.lost = d.unreadable + d.untried;
  if (d.gaps.empty()) return d;
  clock_walk walk(d.gaps);
  walk_packs(d.gaps, read, walk);
  d.clock = walk.kind();
  return d;
}

unsigned readable_permille(const damage_description& d) {
  if (d.data_bytes == 0) return 0;
  std::uint64_t read = d.lost < d.data_bytes ? d.data_bytes - d.lost : 0;
  unsigned __int128 scaled = static_cast<unsigned __int128>(read) * 2000 + d.data_bytes;
  auto p = static_cast<unsigned>(scaled / (2 * static_cast<unsigned __int128>(d.data_bytes)));
  if (d.lost > 0 && p > 999) return 999;
  if (read > 0 && p < 1) return 1;
  return p;
}

std::string damage_line(const char* path, const damage_description& d) {
  unsigned p = readable_permille(d);
  char head[96];
  std::snprintf(head, sizeof head, ": %u.%u%% readable, %" PRIu64 " damaged ranges, ", p / 10,
                p % 10, static_cast<std::uint64_t>(d.gaps.size()));
  std::string line = std::string(path) + head + grouped(d.lost) + " bytes lost";
  if (!d.gaps.empty()) line += "; first " + place_text(d.gaps.front());
  return line + "\n";
}

json damage_json(const damage_description& d) {
  static const char* const clocks[] = {nullptr, "mpeg2", "mpeg1", "mixed"};
  json j = {{"readable_percent", readable_permille(d) / 10.0},
            {"bytes_lost", d.lost},
            {"bytes_unreadable", d.unreadable},
            {"bytes_untried", d.untried}};
  const char* clock = clocks[static_cast<int>(d.clock)];
  j["clock"] = clock ? json(clock) : json(nullptr);
  json ranges = json::array();
  for (const damage_gap& g : d.gaps) {
    json sectors = json::array();
    for (const lost_piece& p : g.pieces)
      sectors.push_back({{"drive", p.drive},
                         {"first", p.first_sector},
                         {"last", p.last_sector},
                         {"kind", p.tried ? "unreadable" : "untried"}});
    json r = {{"from", g.from}, {"to", g.to - 1}, {"bytes", g.to - g.from}, {"sectors", sectors}};
    r["at"] = g.at ? json(clock_text(*g.at)) : json(nullptr);
    r["at_seconds"] = g.at ? json(seconds(*g.at)) : json(nullptr);
    r["seconds"] = g.length ? json(seconds(*g.length)) : json(nullptr);
    r["to_end"] = g.to_end;
    ranges.push_back(std::move(r));
  }
  j["ranges"] = std::move(ranges);
  return j;
}
