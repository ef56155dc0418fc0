// What a --rescue extraction lost of one file, as a user thinks of it: the share read, the
// damaged ranges, and where each lies in playing time by the MPEG pack clocks (SCR) around
// it. Pure: the local file's bytes come through a reader, the results are values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

/// The pack clock runs at 27 MHz (MPEG-2: a 90 kHz base times 300 plus a 9-bit extension;
/// MPEG-1: the 90 kHz base alone) and wraps at 2^33 base ticks.
constexpr std::uint64_t clock_hz = 27000000;
constexpr std::uint64_t clock_wrap = (std::uint64_t{1} << 33) * 300;

/// The system clock reference of one pack header.
struct pack_clock {
  std::uint64_t ticks;  // 27 MHz, below clock_wrap
  bool mpeg1;
};

/// The clock of the pack header that begins at `p` (its 0x000001BA start code), of which
/// `n` bytes are at hand: an MPEG-2 header needs 14, an MPEG-1 header 12. Nothing when
/// the bytes are too few or the header's fixed bits and markers are wrong (bytes that
/// merely look like a start code), or an MPEG-2 extension is 300 or more. Pure.
std::optional<pack_clock> pack_clock_at(const std::uint8_t* p, std::size_t n);

/// Bytes of a local file that hold zeros in place of drive sectors that were not read:
/// as one "Unreadable sectors" or "Untried sectors" line reports them.
struct lost_piece {
  std::uint64_t from, n;        // local file bytes [from, from + n)
  int drive;                    // 1 or 2
  std::uint64_t first_sector, last_sector;
  bool tried;                   // false: given up untried when the retry budget ran out
};

/// One damaged range: lost pieces that touch one another in the local file.
struct damage_gap {
  std::uint64_t from, to;       // local file bytes [from, to)
  std::uint64_t unreadable = 0, untried = 0;
  std::vector<lost_piece> pieces;
  std::optional<std::uint64_t> at;      // playing time (27 MHz) of the last readable pack before it
  std::optional<std::uint64_t> length;  // the clock's advance to the first readable pack after it
  bool to_end = false;                  // no readable pack follows it
};

enum class clock_kind { none, mpeg2, mpeg1, mixed };

struct damage_description {
  std::uint64_t data_bytes = 0;   // the file's data, without stream framing
  std::uint64_t lost = 0;         // bytes of its data written as zeros
  std::uint64_t unreadable = 0, untried = 0;
  clock_kind clock = clock_kind::none;  // the pack headers the readable bytes hold
  std::vector<damage_gap> gaps;   // in file order
};

/// Reads up to `n` bytes at `at` of the local file into `buf`; the count read, 0 at its
/// end or when it cannot be read.
using local_reader = std::function<std::size_t(std::uint64_t at, std::uint8_t* buf, std::size_t n)>;

/// The damage of a file whose data are `data_bytes` long and of which `pieces` were lost.
/// Playing time starts at the first readable pack of the local file and adds up the
/// clock's advance from each readable pack to the next; an advance that runs backwards,
/// or further than 5 seconds plus one second per 62,500 bytes between the two packs (the
/// time those bytes would take at half a megabit per second), is a jump in the clock and
/// adds nothing. Pack headers that touch a lost piece are not read. Reads the local file
/// only as far as the first readable pack after the last gap (all of a file without
/// pack clocks). Pure but for `read`.
damage_description describe_damage(std::uint64_t data_bytes, std::vector<lost_piece> pieces,
                                   const local_reader& read);

/// The share of the data that was read, in tenths of a percent, rounded to the nearest:
/// never 1000 when something was lost, never 0 when something was read. Pure.
unsigned readable_permille(const damage_description& d);

/// The line printed after a damaged file's range lines (with its newline):
/// "<path>: 98.7% readable, 3 damaged ranges, 1,234,567 bytes lost; first at 00:41:12
/// for about 3 s". Pure.
std::string damage_line(const char* path, const damage_description& d);

/// The "damage" object of a damaged file's JSON entry. Pure.
nlohmann::ordered_json damage_json(const damage_description& d);
