// GNU ddrescue's mapfile: which bytes of a drive a rescue has read ("finished"), which
// failed and which it never tried. Read (the whole format of `info ddrescue`, "Mapfile
// structure"), queried by the partial image, and written in ddrescue's own layout.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace image {

/// One data line of a mapfile: `size` bytes from `pos`, in one state:
/// '?' non-tried, '*' failed non-trimmed, '/' failed non-scraped, '-' bad sector(s),
/// '+' finished (read).
struct map_block {
  std::uint64_t pos = 0;
  std::uint64_t size = 0;
  char status = '?';
  friend bool operator==(const map_block&, const map_block&) = default;
};

/// A mapfile: its status line and its blocks.
struct ddrescue_map {
  /// Where the rescue was: the position being tried, its phase ('?' copying, '*'
  /// trimming, '/' scraping, '-' retrying, 'F' filling, 'G' generating, '+' finished)
  /// and the pass of that phase; pass 0 when the status line has none (older mapfiles).
  std::uint64_t current_pos = 0;
  char current_status = '+';
  int current_pass = 1;
  /// In order of position and contiguous (the first may begin past 0: the domain of a
  /// rescue with -i), none empty, none ending past 2^63 - 1; as parsed, neighbours
  /// differ in status (ddrescue joins equal ones as it reads, and so does the parser).
  std::vector<map_block> blocks;
  friend bool operator==(const ddrescue_map&, const ddrescue_map&) = default;
};

/// The largest position ddrescue handles (its positions are signed 64-bit).
constexpr std::uint64_t map_position_limit = 0x7FFFFFFFFFFFFFFF;

/// The map in `text`, or nothing with `why` set to one line such as
/// "line 7: block at 0x00002000 does not follow on from the block before, which ends
/// at 0x00001000 (blocks must be contiguous)". Accepts what ddrescue writes and what
/// its manual allows in a hand-edited file: '#' comments (a line's content ends at any
/// '#'), blank lines, CR LF line ends, numbers in decimal, hexadecimal (0x) or octal
/// (leading 0) with an optional '+', a status line without its pass, one empty block
/// "0 0 ?" at the start. Refuses what ddrescue refuses (gaps, overlaps, empty blocks
/// elsewhere, negative numbers, an unknown status) and what it would read otherwise
/// than written: text after the last field, numbers past 2^63 - 1 (ddrescue clamps
/// them), blocks that end past it. Never ends the process.
std::optional<ddrescue_map> parse_ddrescue_map(std::string_view text, std::string& why);

/// First position of the domain (the first block's), 0 for a map without blocks.
std::uint64_t domain_begin(const ddrescue_map& m);
/// End of the domain: where the last block ends, 0 for a map without blocks.
std::uint64_t domain_end(const ddrescue_map& m);

/// Index of the block holding byte `pos`, or -1 when the domain does not hold it.
/// Binary search; the blocks must be as the parser leaves them (in order, contiguous).
std::int64_t block_at(const ddrescue_map& m, std::uint64_t pos);

/// Bytes from `pos` on that are finished without a break (across neighbouring '+'
/// blocks too): 0 when byte `pos` is not finished or lies outside the domain.
std::uint64_t finished_run(const ddrescue_map& m, std::uint64_t pos);

/// Whether every byte of [pos, pos + n) is finished; true for n = 0.
bool all_finished(const ddrescue_map& m, std::uint64_t pos, std::uint64_t n);

/// The mapfile text of a status line and blocks, laid out as ddrescue writes it
/// (positions and sizes as 0x%08llX, its two column comments), so that ddrescue and
/// ddrescuelog read it back. `header` comes first, each of its lines made a comment
/// ("# " before it). The blocks are written as given, in the given order: the caller
/// keeps them contiguous. A pass of 0 writes a status line without one.
std::string format_ddrescue_map(std::uint64_t current_pos, char current_status, int current_pass,
                                std::span<const map_block> blocks, std::string_view header);
/// The same for a whole map.
std::string format_ddrescue_map(const ddrescue_map& m, std::string_view header);

/// Empty when the mapfile can describe an image of `image_size` bytes (ddrescue's output
/// file), else why not, in one line. The rule: the map must hold a block; no finished
/// block may run past the image's end (its bytes would be missing: the image was cut
/// short, or the map is another image's); the image may be shorter than the domain, as
/// ddrescue writes no further than the last byte it read and preallocates nothing unless
/// asked (the rest reads as unfinished); the image may not be longer than the domain (a
/// map of another drive, or of part of one). A negative `image_size` (not an image
/// file: a rescue written onto a whole drive, which may be larger than the one rescued)
/// checks the map alone. Pure.
std::string check_map_fits(const ddrescue_map& m, std::int64_t image_size);

}  // namespace image
