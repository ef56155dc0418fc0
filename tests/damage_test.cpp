// --damage-report: what a --rescue extraction lost of a file, as a share, ranges and
// playing time. The pure functions on small synthetic program streams, then the binary
// in process on disks whose recordings have pack clocks, with failing sectors.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ops/damage.h"
#include "platform/platform.h"
#include "support/fault_drive.h"
#include "support/harness.h"
#include "support/image_builder.h"

namespace {

using img::bytes;
using nlohmann::json;

constexpr std::uint64_t ms = clock_hz / 1000;  // clock ticks of a millisecond
constexpr std::size_t pack = 2048;             // program_stream's default pack size

using harness::format;

/// `data` with bytes [from, to) zeroed, as a rescue copy leaves them.
bytes zeroed(bytes data, std::uint64_t from, std::uint64_t to) {
  std::fill(data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(to), 0);
  return data;
}

/// A reader over bytes in memory; counts what it hands out in `served`.
local_reader memory_reader(const bytes& b, std::uint64_t* served = nullptr) {
  return [&b, served](std::uint64_t at, std::uint8_t* buf, std::size_t n) -> std::size_t {
    if (at >= b.size()) return 0;
    std::size_t k = std::min<std::size_t>(n, b.size() - static_cast<std::size_t>(at));
    std::memcpy(buf, b.data() + at, k);
    if (served) *served += k;
    return k;
  };
}

/// A tried piece of drive 1 at local bytes [from, to), its sectors made up from them.
lost_piece piece(std::uint64_t from, std::uint64_t to, bool tried = true, int drive = 1) {
  return {from, to - from, drive, 1000 + from / 512, 1000 + (to - 1) / 512, tried};
}

/// describe_damage of `stream` with `pieces` zeroed in it, as settle_rescue calls it.
damage_description describe(const bytes& stream, const std::vector<lost_piece>& pieces) {
  bytes local = stream;
  for (const lost_piece& p : pieces) local = zeroed(local, p.from, p.from + p.n);
  return describe_damage(stream.size(), pieces, memory_reader(local));
}

}  // namespace

TEST(pack_clock_at, reads_both_layouts_and_refuses_what_only_looks_like_a_header) {
  using b = std::vector<std::uint8_t>;
  const struct {
    const char* name;
    b bytes;
    bool valid;
    std::uint64_t ticks;
    bool mpeg1;
  } cases[] = {
      // base 0x123456789, extension 291: '01' 100 1 10 | 00110100 | 01010 1 11 | 00111100 |
      // 01001 1 10 | 0100011 1 | mux rate 22 bits 1 1 | 11111 000
      {"mpeg2", {0x00, 0x00, 0x01, 0xBA, 0x66, 0x34, 0x57, 0x3C, 0x4E, 0x47, 0x00, 0x62, 0x47, 0xF8},
       true, 0x123456789ull * 300 + 291, false},
      // the largest clock value
      {"mpeg2 max", {0x00, 0x00, 0x01, 0xBA, 0x7F, 0xFF, 0xFF, 0xFF, 0xFE, 0x57, 0x00, 0x62, 0x47, 0xF8},
       true, clock_wrap - 1, false},
      // the same base: '0010' 100 1 | 10001101 | 0010101 1 | 11001111 | 0001001 1 | 1 mux...
      {"mpeg1", {0x00, 0x00, 0x01, 0xBA, 0x29, 0x8D, 0x15, 0xCF, 0x13, 0x80, 0x31, 0x23}, true,
       0x123456789ull * 300, true},
      {"mpeg_data's header", {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8},
       true, 0, false},
      {"mpeg2 cut short", {0x00, 0x00, 0x01, 0xBA, 0x66, 0x34, 0x57, 0x3C, 0x4E, 0x47, 0x00, 0x62, 0x47},
       false, 0, false},
      {"mpeg1 cut short", {0x00, 0x00, 0x01, 0xBA, 0x29, 0x8D, 0x15, 0xCF, 0x13, 0x80, 0x31}, false, 0, false},
      {"mpeg2 marker clear", {0x00, 0x00, 0x01, 0xBA, 0x66, 0x34, 0x53, 0x3C, 0x4E, 0x47, 0x00, 0x62, 0x47, 0xF8},
       false, 0, false},
      {"mpeg2 mux markers clear", {0x00, 0x00, 0x01, 0xBA, 0x66, 0x34, 0x57, 0x3C, 0x4E, 0x47, 0x00, 0x62, 0x44, 0xF8},
       false, 0, false},
      {"mpeg2 extension 300", {0x00, 0x00, 0x01, 0xBA, 0x66, 0x34, 0x57, 0x3C, 0x4E, 0x59, 0x00, 0x62, 0x47, 0xF8},
       false, 0, false},
      {"mpeg1 marker clear", {0x00, 0x00, 0x01, 0xBA, 0x29, 0x8D, 0x15, 0xCF, 0x12, 0x80, 0x31, 0x23}, false, 0, false},
      {"neither layout", {0x00, 0x00, 0x01, 0xBA, 0x00, 0x34, 0x57, 0x3C, 0x4E, 0x47, 0x00, 0x62, 0x47, 0xF8},
       false, 0, false},
      {"system header", {0x00, 0x00, 0x01, 0xBB, 0x66, 0x34, 0x57, 0x3C, 0x4E, 0x47, 0x00, 0x62, 0x47, 0xF8},
       false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<pack_clock> got = pack_clock_at(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(got.has_value(), c.valid);
    if (!got) continue;
    EXPECT_EQ(got->ticks, c.ticks);
    EXPECT_EQ(got->mpeg1, c.mpeg1);
  }
}

TEST(pack_clock_at, reads_what_the_image_builder_writes) {
  // The builder's headers feed the other tests; they must say what they were given.
  for (bool mpeg1 : {false, true})
    for (std::uint64_t scr : {std::uint64_t{0}, 3600 * clock_hz + 299, clock_wrap - 300}) {
      SCOPED_TRACE(testing::Message() << mpeg1 << " " << scr);
      std::uint8_t h[14];
      img::put_pack_header(h, scr, mpeg1);
      std::optional<pack_clock> got = pack_clock_at(h, sizeof h);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->ticks, mpeg1 ? scr / 300 * 300 : scr);
      EXPECT_EQ(got->mpeg1, mpeg1);
    }
}

TEST(readable_permille, rounds_to_the_nearest_tenth_but_never_to_all_or_nothing) {
  const struct {
    std::uint64_t size, lost;
    unsigned permille;
  } cases[] = {
      {1000, 13, 987},           // 98.7
      {3, 1, 667},               // 66.67 rounds up
      {2000, 1, 999},            // 99.95 would round to 100.0
      {1000000, 1, 999},         // 99.9999
      {1000000, 999999, 1},      // 0.0001: something was read
      {1000, 1000, 0},           // nothing was read
      {20000, 10, 1000 - 1},     // 99.95 again, larger
      {~std::uint64_t{0}, 1, 999},  // sizes whose product with 2000 passes 64 bits
      {~std::uint64_t{0}, ~std::uint64_t{0} / 2, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.lost);
    damage_description d;
    d.data_bytes = c.size;
    d.lost = c.lost;
    EXPECT_EQ(readable_permille(d), c.permille);
  }
}

TEST(describe_damage, places_each_gap_in_playing_time) {
  // Packs of 2048 bytes, 100 ms apart on the clock unless the case says otherwise.
  const std::uint64_t step = 100 * ms;
  const bytes plain = img::program_stream(300, step);
  bytes jump = img::program_stream(150, step);  // then the clock jumps an hour ahead
  bytes after_jump = img::program_stream(150, step, 3600 * clock_hz);
  jump.insert(jump.end(), after_jump.begin(), after_jump.end());
  bytes back = img::program_stream(150, step, 3600 * clock_hz);  // then it starts again at 0
  bytes from_zero = img::program_stream(150, step);
  back.insert(back.end(), from_zero.begin(), from_zero.end());
  const bytes wrapping = img::program_stream(300, step, clock_wrap - 100 * step);
  const bytes mpeg1 = img::program_stream(300, step, 0, true);
  const bytes fast = img::program_stream(3000, 10 * ms);      // 1.6 Mbit/s
  const bytes slow = img::program_stream(300, 2 * clock_hz);  // 2 KiB every 2 s
  const bytes not_mpeg = img::pattern(300 * pack, 3);

  struct want {
    std::uint64_t from, to;
    std::optional<std::uint64_t> at, length;
    bool to_end;
  };
  using none = std::nullopt_t;
  const none no = std::nullopt;
  const struct {
    const char* name;
    const bytes& stream;
    std::vector<lost_piece> pieces;
    std::vector<want> gaps;
    clock_kind clock;
  } cases[] = {
      // Packs 101 and 102 lie in the gap: from pack 100 to pack 103.
      {"middle", plain, {piece(100 * pack + 512, 102 * pack + 1024)},
       {{100 * pack + 512, 102 * pack + 1024, 100 * step, 3 * step, false}}, clock_kind::mpeg2},
      // A gap that takes a pack header's first bytes: that pack is not read.
      {"on a header", plain, {piece(100 * pack, 100 * pack + 512)},
       {{100 * pack, 100 * pack + 512, 99 * step, 2 * step, false}}, clock_kind::mpeg2},
      {"start", plain, {piece(0, 2 * pack)}, {{0, 2 * pack, no, no, false}}, clock_kind::mpeg2},
      {"end", plain, {piece(290 * pack + 512, 300 * pack)},
       {{290 * pack + 512, 300 * pack, 290 * step, no, true}}, clock_kind::mpeg2},
      {"several", plain,
       {piece(250 * pack + 100, 250 * pack + 600), piece(10 * pack + 20, 12 * pack),
        piece(100 * pack + 512, 101 * pack + 512)},
       {{10 * pack + 20, 12 * pack, 10 * step, 2 * step, false},
        {100 * pack + 512, 101 * pack + 512, 100 * step, 2 * step, false},
        {250 * pack + 100, 250 * pack + 600, 250 * step, step, false}},
       clock_kind::mpeg2},
      // Touching pieces (onto the second drive, then given up untried) are one range.
      {"touching pieces", plain,
       {piece(50 * pack + 512, 50 * pack + 1024), piece(50 * pack + 1024, 51 * pack, true, 2),
        piece(51 * pack, 51 * pack + 512, false, 2)},
       {{50 * pack + 512, 51 * pack + 512, 50 * step, 2 * step, false}}, clock_kind::mpeg2},
      {"mpeg1", mpeg1, {piece(100 * pack + 512, 102 * pack + 1024)},
       {{100 * pack + 512, 102 * pack + 1024, 100 * step, 3 * step, false}}, clock_kind::mpeg1},
      // The hour's jump at pack 150 adds nothing: pack 200 plays at 199 steps.
      {"jump ahead", jump, {piece(200 * pack + 512, 200 * pack + 1024)},
       {{200 * pack + 512, 200 * pack + 1024, 199 * step, step, false}}, clock_kind::mpeg2},
      {"jump back", back, {piece(200 * pack + 512, 200 * pack + 1024)},
       {{200 * pack + 512, 200 * pack + 1024, 199 * step, step, false}}, clock_kind::mpeg2},
      // The clock jumps inside the gap: how long it lasted is not known.
      {"jump in the gap", jump, {piece(149 * pack + 512, 151 * pack + 512)},
       {{149 * pack + 512, 151 * pack + 512, 149 * step, no, false}}, clock_kind::mpeg2},
      // The clock passes 2^33 base ticks at pack 100 and goes on.
      {"wraparound", wrapping, {piece(200 * pack + 512, 200 * pack + 1024)},
       {{200 * pack + 512, 200 * pack + 1024, 200 * step, step, false}}, clock_kind::mpeg2},
      // 20 s over 2000 lost packs: 4 MiB take more than that at half a megabit per second.
      {"long gap", fast, {piece(500 * pack + 512, 2500 * pack + 512)},
       {{500 * pack + 512, 2500 * pack + 512, 5 * clock_hz, 2001 * 10 * ms, false}}, clock_kind::mpeg2},
      // Up to 5 s between two readable packs is playing time whatever lies between them...
      {"slow clock", slow, {piece(100 * pack + 512, 101 * pack + 512)},
       {{100 * pack + 512, 101 * pack + 512, 200 * clock_hz, 4 * clock_hz, false}}, clock_kind::mpeg2},
      // ... and 8 s over 8 KiB is a jump.
      {"slow clock, longer gap", slow, {piece(100 * pack + 512, 103 * pack + 512)},
       {{100 * pack + 512, 103 * pack + 512, 200 * clock_hz, no, false}}, clock_kind::mpeg2},
      {"not mpeg", not_mpeg, {piece(1000, 2000), piece(5000, 6000)},
       {{1000, 2000, no, no, true}, {5000, 6000, no, no, true}}, clock_kind::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    damage_description d = describe(c.stream, c.pieces);
    EXPECT_EQ(d.clock, c.clock);
    EXPECT_EQ(d.data_bytes, c.stream.size());
    std::uint64_t lost = 0;
    for (const lost_piece& p : c.pieces) lost += p.n;
    EXPECT_EQ(d.lost, lost);
    ASSERT_EQ(d.gaps.size(), c.gaps.size());
    for (std::size_t k = 0; k < c.gaps.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(d.gaps[k].from, c.gaps[k].from);
      EXPECT_EQ(d.gaps[k].to, c.gaps[k].to);
      EXPECT_EQ(d.gaps[k].at, c.gaps[k].at);
      EXPECT_EQ(d.gaps[k].length, c.gaps[k].length);
      EXPECT_EQ(d.gaps[k].to_end, c.gaps[k].to_end);
    }
  }
}

TEST(describe_damage, splits_lost_bytes_by_kind_and_keeps_each_range_lines_pieces) {
  const bytes stream = img::program_stream(100, 100 * ms);
  const std::vector<lost_piece> pieces = {
      piece(50 * pack + 1024, 51 * pack, true, 2), piece(10 * pack, 10 * pack + 512, false),
      piece(50 * pack + 512, 50 * pack + 1024)};
  damage_description d = describe(stream, pieces);
  EXPECT_EQ(d.unreadable, 1024u + 512u);
  EXPECT_EQ(d.untried, 512u);
  EXPECT_EQ(d.lost, 2048u);
  ASSERT_EQ(d.gaps.size(), 2u);
  EXPECT_EQ(d.gaps[0].untried, 512u);
  EXPECT_EQ(d.gaps[0].unreadable, 0u);
  ASSERT_EQ(d.gaps[1].pieces.size(), 2u);
  EXPECT_EQ(d.gaps[1].pieces[0].drive, 1);  // in file order
  EXPECT_EQ(d.gaps[1].pieces[1].drive, 2);
  EXPECT_EQ(d.gaps[1].unreadable, 1536u);
}

TEST(describe_damage, reads_no_further_than_the_first_pack_after_the_last_gap) {
  // A recording of many GiB is read back only as far as its damage needs.
  const bytes stream = img::program_stream(4096, 100 * ms);  // 8 MiB
  bytes local = zeroed(stream, 100 * pack + 512, 101 * pack);
  std::uint64_t served = 0;
  damage_description d = describe_damage(stream.size(), {piece(100 * pack + 512, 101 * pack)},
                                         memory_reader(local, &served));
  ASSERT_EQ(d.gaps.size(), 1u);
  EXPECT_EQ(d.gaps[0].length, 100 * ms);
  EXPECT_GE(served, 101 * pack);
  EXPECT_LE(served, 2u << 20);
}

TEST(describe_damage, a_file_that_cannot_be_read_back_has_no_times) {
  damage_description d = describe_damage(
      10000, {piece(512, 1024)}, [](std::uint64_t, std::uint8_t*, std::size_t) -> std::size_t { return 0; });
  ASSERT_EQ(d.gaps.size(), 1u);
  EXPECT_FALSE(d.gaps[0].at);
  EXPECT_EQ(d.clock, clock_kind::none);
  EXPECT_EQ(damage_line("x.mpg", d), "x.mpg: 94.9% readable, 1 damaged ranges, 512 bytes lost; first at byte 512\n");
}

TEST(damage_line, tells_the_first_gap_as_a_viewer_would) {
  // Only the first of `gaps` gaps is told.
  auto with_gap = [](std::uint64_t size, std::uint64_t lost, std::size_t gaps, damage_gap g) {
    damage_description d;
    d.data_bytes = size;
    d.lost = d.unreadable = lost;
    g.to = g.from + 1;
    d.gaps.assign(gaps, damage_gap{});
    d.gaps.front() = g;
    return d;
  };
  auto gap = [](std::uint64_t from, std::optional<std::uint64_t> at, std::optional<std::uint64_t> length,
                bool to_end) {
    damage_gap g;
    g.from = from;
    g.at = at;
    g.length = length;
    g.to_end = to_end;
    return g;
  };
  const std::uint64_t s = clock_hz;
  const struct {
    damage_description d;
    const char* line;
  } cases[] = {
      {with_gap(93734000, 1234567, 3, gap(56, (41 * 60 + 12) * s + s - 1, 3 * s - s / 2, false)),
       "video/12.mpg: 98.7% readable, 3 damaged ranges, 1,234,567 bytes lost; first at 00:41:12 for about 3 s\n"},
      {with_gap(1000, 512, 1, gap(600, 0, s - 1, false)),
       "video/12.mpg: 48.8% readable, 1 damaged ranges, 512 bytes lost; first at 00:00:00 for under 1 s\n"},
      {with_gap(1000, 10, 1, gap(600, 100 * 3600 * s, std::nullopt, true)),
       "video/12.mpg: 99.0% readable, 1 damaged ranges, 10 bytes lost; first at 100:00:00 to the end\n"},
      {with_gap(1000, 10, 2, gap(600, 59 * s, std::nullopt, false)),
       "video/12.mpg: 99.0% readable, 2 damaged ranges, 10 bytes lost; first at 00:00:59 for an unknown time\n"},
      {with_gap(1000, 999, 1, gap(1, std::nullopt, std::nullopt, false)),
       "video/12.mpg: 0.1% readable, 1 damaged ranges, 999 bytes lost; first at byte 1\n"},
      {with_gap(1000000000, 1000000000, 1, gap(0, std::nullopt, std::nullopt, true)),
       "video/12.mpg: 0.0% readable, 1 damaged ranges, 1,000,000,000 bytes lost; first at byte 0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(damage_line("video/12.mpg", c.d), c.line);
}

TEST(damage_json, gives_every_range_with_its_sectors_and_times) {
  const bytes stream = img::program_stream(300, 100 * ms);
  damage_description d =
      describe(stream, {piece(100 * pack + 512, 100 * pack + 1024), piece(100 * pack + 1024, 101 * pack, true, 2),
                        piece(290 * pack + 512, 300 * pack, false)});
  EXPECT_EQ(damage_json(d).dump(),
            "{\"readable_percent\":96.5,\"bytes_lost\":21504,\"bytes_unreadable\":1536,"
            "\"bytes_untried\":19968,\"clock\":\"mpeg2\",\"ranges\":["
            "{\"from\":205312,\"to\":206847,\"bytes\":1536,\"sectors\":["
            "{\"drive\":1,\"first\":1401,\"last\":1401,\"kind\":\"unreadable\"},"
            "{\"drive\":2,\"first\":1402,\"last\":1403,\"kind\":\"unreadable\"}],"
            "\"at\":\"00:00:10\",\"at_seconds\":10.0,\"seconds\":0.1,\"to_end\":false},"
            "{\"from\":594432,\"to\":614399,\"bytes\":19968,\"sectors\":["
            "{\"drive\":1,\"first\":2161,\"last\":2199,\"kind\":\"untried\"}],"
            "\"at\":\"00:00:29\",\"at_seconds\":29.0,\"seconds\":null,\"to_end\":true}]}");
  damage_description plain = describe(img::pattern(5000, 1), {piece(0, 512)});
  json j = damage_json(plain);
  EXPECT_TRUE(j["clock"].is_null());
  EXPECT_TRUE(j["ranges"][0]["at"].is_null());
  EXPECT_TRUE(j["ranges"][0]["at_seconds"].is_null());
  EXPECT_TRUE(j["ranges"][0]["seconds"].is_null());
}

namespace {

/// Runs spindig in process in `cwd` while the given sector ranges (first, last) of the
/// drive image `drive` fail for good. The one place these tests make a drive fail.
harness::result run_failing(const std::string& drive,
                            const std::vector<std::pair<std::uint64_t, std::uint64_t>>& bad,
                            const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<harness::read_fault> faults;
  for (auto [first, last] : bad) faults.push_back({first * 512, (last + 1) * 512});
  harness::set_read_faults(drive, faults);
  harness::result r = harness::run_in_process(args, cwd);
  harness::set_read_faults(drive, {});
  return r;
}

/// A disk whose video/1.mpg is `data`, in one extent; the scratch directory is also
/// where the runs extract to.
struct recording_disk {
  explicit recording_disk(const bytes& data, const char* name = "1.mpg")
      : im(dir.file("d.img"), geometry()) {
    std::uint64_t video = im.mkdir(im.root(), "video");
    start = extent_start(im.read_inode(im.add_file(video, name, data)), 0);
  }
  static img::layout geometry() {
    img::layout l;
    l.cluster_count = 8192;  // 32 MiB
    return l;
  }
  /// The drive sector that holds data byte `k` of the recording.
  std::uint64_t sector(std::uint64_t k) const { return (im.cluster_pos(start) + k) / 512; }

  harness::scratch_dir dir;
  img::image im;
  std::uint64_t start = 0;
};

std::string range_line(std::uint64_t s0, std::uint64_t s1, std::uint64_t b0, std::uint64_t b1,
                       const char* local) {
  return format("Unreadable sectors %" PRIu64 "-%" PRIu64 " of drive 1: bytes %" PRIu64 "-%" PRIu64
                " of %s\n",
                s0, s1, b0, b1, local);
}

/// The share of `size` bytes read when `lost` were not, as the line shows it.
std::string percent(std::uint64_t size, std::uint64_t lost) {
  return format("%.1f%%", std::round(1000.0 * static_cast<double>(size - lost) / static_cast<double>(size)) / 10);
}

}  // namespace

TEST(damage_report, a_recording_with_one_bad_stretch) {
  // 3000 packs of 2 KiB, a tenth of a second apart: five minutes. 200 sectors fail
  // from half a KiB into pack 1234 (at 2:03.4) to half a KiB into pack 1284; pack 1285
  // (at 2:08.5) is the first behind them, 5.1 s later.
  const bytes data = img::program_stream(3000, 100 * ms);
  recording_disk d(data);
  const std::uint64_t from = 1234 * pack + 1024, to = from + 200 * 512;
  const std::uint64_t s0 = d.sector(from), s1 = d.sector(to - 1);
  const std::string range = range_line(s0, s1, 56 + from, 56 + to - 1, "1.mpg");
  const std::string summary = "Rescue summary: 0 files complete, 1 files damaged, 102400 bytes unreadable, 0 inodes unreadable\n";

  harness::result r = run_failing(d.im.path(), {{s0, s1}},
                                  {d.im.path(), "-p1", "--rescue", "--retry-budget", "1000", "--damage-report", "-e",
                                   "video/1.mpg"},
                                  d.dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Extracting file video/1.mpg\n" + range + "1.mpg: " + percent(data.size(), 102400) +
                       " readable, 1 damaged ranges, 102,400 bytes lost; first at 00:02:03 for about 5 s\n" +
                       summary);
  // What the line counts is what the copy lost: zeros exactly there.
  std::string local = harness::read_file(d.dir.file("1.mpg"));
  ASSERT_EQ(local.size(), 56 + data.size() + 4);
  EXPECT_EQ(local.substr(56 + from, to - from), std::string(to - from, '\0'));
  EXPECT_EQ(local.substr(56, from), std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(from)));

  SCOPED_TRACE("without --damage-report the run says what it always said");
  std::filesystem::remove(d.dir.file("1.mpg"));
  harness::result plain = run_failing(d.im.path(), {{s0, s1}},
                                      {d.im.path(), "-p1", "--rescue", "--retry-budget", "1000", "-e", "video/1.mpg"},
                                      d.dir.path());
  EXPECT_EQ(plain.status, 2);
  EXPECT_EQ(plain.err, "Extracting file video/1.mpg\n" + range + summary);
}

TEST(damage_report, several_gaps_in_text_and_in_json) {
  // Gaps at the very start (no clock before it), in the middle, and to the end. The
  // recording is copied under a name without .mpg, so it gets no framing and its first
  // block, lost, leaves it without the first pack: playing time starts at the second, as
  // a player's would.
  const bytes data = img::program_stream(1000, 40 * ms);
  recording_disk d(data);
  const struct {
    std::uint64_t from, to;  // data bytes
    std::optional<double> at, seconds;
    bool to_end;
  } gaps[] = {
      {0, 1024, std::nullopt, std::nullopt, false},
      {500 * pack + 512, 503 * pack, 499 * 0.04, 3 * 0.04, false},
      {990 * pack + 1536, 1000 * pack, 989 * 0.04, std::nullopt, true},
  };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bad;
  std::uint64_t lost = 0;
  for (const auto& g : gaps) {
    bad.push_back({d.sector(g.from), d.sector(g.to - 1)});
    lost += g.to - g.from;
  }
  harness::result r = run_failing(
      d.im.path(), bad,
      {d.im.path(), "-p1", "--rescue", "--retry-budget", "1000", "--damage-report", "--json", "-e", "video/1.mpg",
       "one.ps"},
      d.dir.path());
  EXPECT_EQ(r.status, 2);
  std::string ranges;
  for (const auto& g : gaps)
    ranges += range_line(d.sector(g.from), d.sector(g.to - 1), g.from, g.to - 1, "one.ps");
  EXPECT_EQ(r.err, "Extracting file video/1.mpg\n" + ranges + "one.ps: " + percent(data.size(), lost) +
                       " readable, 3 damaged ranges, 25,600 bytes lost; first at byte 0\n" +
                       format("Rescue summary: 0 files complete, 1 files damaged, %" PRIu64
                              " bytes unreadable, 0 inodes unreadable\n",
                              lost));
  EXPECT_EQ(lost, 25600u);

  // Standard output: the damaged file's object, then the summary.
  std::size_t eol = r.out.find('\n');
  ASSERT_NE(eol, std::string::npos) << r.out;
  json j = json::parse(r.out.substr(0, eol));
  EXPECT_EQ(j["type"], "damaged_file");
  EXPECT_EQ(j["path"], "one.ps");
  EXPECT_EQ(j["size"], data.size());
  const json& dmg = j["damage"];
  EXPECT_EQ(dmg["bytes_lost"], lost);
  EXPECT_EQ(dmg["bytes_unreadable"], lost);
  EXPECT_EQ(dmg["bytes_untried"], 0);
  EXPECT_EQ(dmg["clock"], "mpeg2");
  ASSERT_EQ(dmg["ranges"].size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const json& g = dmg["ranges"][k];
    EXPECT_EQ(g["from"], gaps[k].from);
    EXPECT_EQ(g["to"], gaps[k].to - 1);
    EXPECT_EQ(g["sectors"], json::parse(format("[{\"drive\":1,\"first\":%" PRIu64 ",\"last\":%" PRIu64
                                               ",\"kind\":\"unreadable\"}]",
                                               d.sector(gaps[k].from), d.sector(gaps[k].to - 1))));
    if (gaps[k].at) {
      EXPECT_NEAR(g["at_seconds"].get<double>(), *gaps[k].at, 0.0005);
    } else {
      EXPECT_TRUE(g["at_seconds"].is_null());
    }
    if (gaps[k].seconds) {
      EXPECT_NEAR(g["seconds"].get<double>(), *gaps[k].seconds, 0.0005);
    } else {
      EXPECT_TRUE(g["seconds"].is_null());
    }
    EXPECT_EQ(g["to_end"], gaps[k].to_end);
  }
  EXPECT_EQ(json::parse(r.out.substr(eol + 1))["type"], "summary");
}

TEST(damage_report, a_file_without_pack_clocks_is_told_in_bytes) {
  const bytes data = img::pattern(300000, 4);
  recording_disk d(data, "notes.txt");
  const std::uint64_t from = 150016;  // sector aligned
  const std::string summary =
      "Rescue summary: 0 files complete, 1 files damaged, 512 bytes unreadable, 0 inodes unreadable\n";
  auto told = [&](const char* local) {
    return range_line(d.sector(from), d.sector(from), from, from + 511, local) + local +
           ": 99.8% readable, 1 damaged ranges, 512 bytes lost; first at byte 150016\n";
  };
  harness::result r = run_failing(d.im.path(), {{d.sector(from), d.sector(from)}},
                                  {d.im.path(), "-p1", "--rescue", "--damage-report", "-e", "video/notes.txt"},
                                  d.dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Extracting file video/notes.txt\n" + told("notes.txt") + summary);

  SCOPED_TRACE("extract-all names the file by its path");
  std::filesystem::remove(d.dir.file("notes.txt"));
  harness::result all = run_failing(d.im.path(), {{d.sector(from), d.sector(from)}},
                                    {d.im.path(), "-p1", "--rescue", "--damage-report", "-e"}, d.dir.path());
  EXPECT_EQ(all.status, 2);
  EXPECT_NE(all.err.find(told("./video/notes.txt")), std::string::npos) << all.err;
  EXPECT_TRUE(all.err.ends_with(summary)) << all.err;
}

TEST(damage_report, needs_rescue) {
  harness::scratch_dir dir;
  harness::result r = harness::run_in_process({"none.img", "-p1", "--damage-report", "-e"}, dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "--damage-report needs --rescue: it describes what a rescue left unread\n");
}

TEST(damage_report, agrees_with_the_timestamps_of_ffmpeg_recordings) {
  // Real program streams, MPEG-2 and MPEG-1, whose packs vary in size and whose clock
  // ffmpeg wrote. The time the report gives a gap must be that of the video packets
  // around it, counted from the first one, within half a second: the mux delay between
  // a pack's clock and the frames it carries.
  SKIP_ON_WINDOWS("ffmpeg and ffprobe run through a POSIX shell");
  if (harness::shell("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const struct {
    const char* name;
    const char* codec_and_format;
    const char* clock;
  } cases[] = {{"mpeg2", "-c:v mpeg2video -f vob", "mpeg2"}, {"mpeg1", "-c:v mpeg1video -f mpeg", "mpeg1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::scratch_dir src;
    std::string source = src.file("source.mpg");
    ASSERT_EQ(harness::shell(std::string("ffmpeg -nostdin -v error -f lavfi -i "
                                         "testsrc=duration=20:size=352x240:rate=30000/1001 -f lavfi "
                                         "-i sine=duration=20 -b:v 2M -c:a mp2 -ar 48000 ") +
                             c.codec_and_format + " " + source),
              0);
    std::string s = harness::read_file(source);
    const bytes data(s.begin(), s.end());
    recording_disk d(data);
    // 16 sectors from 60 % into the data.
    const std::uint64_t from = data.size() * 6 / 10 / 512 * 512, to = from + 16 * 512;
    harness::result r = run_failing(
        d.im.path(), {{d.sector(from), d.sector(to - 1)}},
        {d.im.path(), "-p1", "--rescue", "--damage-report", "--json", "-e", "video/1.mpg"}, d.dir.path());
    ASSERT_EQ(r.status, 2) << r.err;
    json dmg = json::parse(r.out.substr(0, r.out.find('\n')))["damage"];
    EXPECT_EQ(dmg["clock"], c.clock);
    ASSERT_EQ(dmg["ranges"].size(), 1u);
    const json& g = dmg["ranges"][0];
    ASSERT_TRUE(g["at_seconds"].is_number()) << g;
    ASSERT_TRUE(g["seconds"].is_number()) << g;

    // The video packets' positions and decoding times, as ffprobe reads the source.
    std::string packets = harness::shell_output("ffprobe -v error -select_streams v -show_entries "
                                                "packet=pos,dts_time -of csv=p=0 " + source);
    double first = -1, before = -1, after = -1;
    std::size_t at = 0;
    for (std::size_t end; (end = packets.find('\n', at)) != std::string::npos; at = end + 1) {
      double t = 0;
      unsigned long long pos = 0;
      if (std::sscanf(packets.c_str() + at, "%lf,%llu", &t, &pos) != 2) continue;
      if (first < 0) first = t;
      if (pos < from) before = t;
      if (pos >= to && after < 0) after = t;
    }
    ASSERT_GE(before, 0) << packets;
    ASSERT_GE(after, 0) << packets;
    EXPECT_NEAR(g["at_seconds"].get<double>(), before - first, 0.5);
    EXPECT_NEAR(g["at_seconds"].get<double>() + g["seconds"].get<double>(), after - first, 0.5);
    EXPECT_LT(g["seconds"].get<double>(), 1.0);
  }
}
