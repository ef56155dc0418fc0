// ddrescue mapfiles (reading, queries, writing, the fit rule) and the partial image read
// through one. Real mapfiles come from GNU ddrescue run on small files, with its test
// mode (-H) standing in for a failing drive; ddrescuelog reads back what is written.
#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <sstream>

#include "image/ddrescue_map.h"
#include "image/partial_image.h"
#include "ops/ops.h"
#include "support/harness.h"

using image::ddrescue_map;
using image::map_block;

namespace {

/// A map as one line: "0x120000 ? 1 | 0x0 0x117000 + | ...", for exact comparisons.
std::string describe(const ddrescue_map& m) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "0x%" PRIX64 " %c %d", m.current_pos, m.current_status, m.current_pass);
  std::string s = buf;
  for (const map_block& b : m.blocks) {
    std::snprintf(buf, sizeof buf, " | 0x%" PRIX64 " 0x%" PRIX64 " %c", b.pos, b.size, b.status);
    s += buf;
  }
  return s;
}

/// The map in `text`, or the parser's message after "error: ".
std::string parsed(const std::string& text) {
  std::string why = "unset";
  std::optional<ddrescue_map> m = image::parse_ddrescue_map(text, why);
  if (!m) return "error: " + why;
  EXPECT_EQ(why, "");
  return describe(*m);
}

ddrescue_map parse_or_fail(const std::string& text) {
  std::string why;
  std::optional<ddrescue_map> m = image::parse_ddrescue_map(text, why);
  EXPECT_TRUE(m) << why << "\n" << text;
  return m ? *m : ddrescue_map{};
}

const char* const manual_example =
    "# Mapfile. Created by GNU ddrescue version 1.27\n"
    "# Command line: ddrescue -d -c18 /dev/fd0 fdimage mapfile\n"
    "# Start time:   2015-07-21 09:37:44\n"
    "# Current time: 2015-07-21 09:38:19\n"
    "# Copying non-tried blocks... Pass 1 (forwards)\n"
    "# current_pos  current_status  current_pass\n"
    "0x00120000     ?               1\n"
    "#      pos        size  status\n"
    "0x00000000  0x00117000  +\n"
    "0x00117000  0x00000200  -\n"
    "0x00117200  0x00001000  /\n"
    "0x00118200  0x00007E00  *\n"
    "0x00120000  0x00048000  ?\n";

}  // namespace

TEST(parse_ddrescue_map, reads_the_manuals_example) {
  EXPECT_EQ(parsed(manual_example),
            "0x120000 ? 1 | 0x0 0x117000 + | 0x117000 0x200 - | 0x117200 0x1000 / | 0x118200 0x7E00 * | "
            "0x120000 0x48000 ?");
}

TEST(parse_ddrescue_map, accepts_every_form_ddrescue_reads) {
  // Each was checked against ddrescuelog 1.27 -t, which reads it the same way.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      // Numbers: hexadecimal (either case of x and digits), decimal, octal, a '+' before.
      {"0X10 + 1\n0x0 0xaBc +\n", "0x10 + 1 | 0x0 0xABC +"},
      {"16 + 1\n0 16 +\n16 64 ?\n", "0x10 + 1 | 0x0 0x10 + | 0x10 0x40 ?"},
      {"010 + 1\n0 010 +\n010 0100 ?\n", "0x8 + 1 | 0x0 0x8 + | 0x8 0x40 ?"},
      {"+16 + 1\n0 +16 +\n", "0x10 + 1 | 0x0 0x10 +"},
      // The pass is decimal, leading zeros too (ddrescue reads it with %d).
      {"0 + 010\n0 16 +\n", "0x0 + 10 | 0x0 0x10 +"},
      {"0 - 2147483647\n", "0x0 - 2147483647"},
      // An older status line without its pass.
      {"0x0 ?\n0x0 0x100 +\n", "0x0 ? 0 | 0x0 0x100 +"},
      // Every status of the status line.
      {"0 F 1\n", "0x0 F 1"}, {"0 G 1\n", "0x0 G 1"}, {"0 * 1\n", "0x0 * 1"}, {"0 / 1\n", "0x0 / 1"},
      // Comments at the start, after whitespace, after a field; blank lines; tabs; CR LF.
      {"# a\n\n   # b\n0 + 1 # c\n\n0 16 + # d\n#e\n16 16 ?\n", "0x0 + 1 | 0x0 0x10 + | 0x10 0x10 ?"},
      {"0 + 1#c\n0 16 +#x\n", "0x0 + 1 | 0x0 0x10 +"},
      {"\t0\t+\t1\n  0 \t16\t +  \n", "0x0 + 1 | 0x0 0x10 +"},
      {"0 + 1\r\n0 16 +\r\n16 16 -\r\n", "0x0 + 1 | 0x0 0x10 + | 0x10 0x10 -"},
      // No newline at the end.
      {"0 + 1\n0 16 +", "0x0 + 1 | 0x0 0x10 +"},
      // A domain that begins past 0 (ddrescue -i).
      {"0 + 1\n16 16 +\n32 16 -\n", "0x0 + 1 | 0x10 0x10 + | 0x20 0x10 -"},
      // Neighbours of one status are joined, as ddrescue joins them.
      {"0 + 1\n0 8 +\n8 8 +\n16 8 -\n24 8 -\n32 8 +\n", "0x0 + 1 | 0x0 0x10 + | 0x10 0x10 - | 0x20 0x8 +"},
      // The empty block ddrescue writes for an empty domain, alone or first.
      {"0 + 1\n0x00000000  0x00000000  ?\n", "0x0 + 1"},
      {"0 + 1\n0 0 ?\n0 16 +\n", "0x0 + 1 | 0x0 0x10 +"},
      // A status line alone.
      {"0x00000000     ?               1\n", "0x0 ? 1"},
      // The largest position, and a block up to it.
      {"0x7FFFFFFFFFFFFFFF + 1\n0 0x7FFFFFFFFFFFFFFF ?\n", "0x7FFFFFFFFFFFFFFF + 1 | 0x0 0x7FFFFFFFFFFFFFFF ?"},
      {"0 + 1\n0 0x7FFFFFFFFFFFFFF0 +\n0x7FFFFFFFFFFFFFF0 0xF -\n",
       "0x0 + 1 | 0x0 0x7FFFFFFFFFFFFFF0 + | 0x7FFFFFFFFFFFFFF0 0xF -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), c.want);
  }
}

TEST(parse_ddrescue_map, says_which_line_is_wrong_and_how) {
  const struct {
    const char* text;
    const char* err;
  } cases[] = {
      {"", "no status line: the file holds no line but comments and blank lines (a mapfile's first line of "
           "data is like \"0x00120000 ? 1\")"},
      {"# only\n\n# comments\n", "no status line: the file holds no line but comments and blank lines (a "
                                 "mapfile's first line of data is like \"0x00120000 ? 1\")"},
      // The status line.
      {"# c\n0x100\n", "line 2: the status line needs a position, a status character and a pass, as in "
                       "\"0x00120000 ? 1\""},
      {"0 + 1 2\n", "line 1: unexpected \"2\" after current_pass (a comment begins with #)"},
      {"0x0 0x100 +\n", "line 1: current_status \"0x100\" is none of ? * / - F G + (the first line that is "
                        "not a comment is the status line)"},
      {"0 X 1\n", "line 1: current_status \"X\" is none of ? * / - F G + (the first line that is not a comment "
                  "is the status line)"},
      {"0 ++ 1\n", "line 1: current_status \"++\" is none of ? * / - F G + (the first line that is not a "
                   "comment is the status line)"},
      {"-1 + 1\n", "line 1: current_pos \"-1\" is negative"},
      {"0x12G + 1\n", "line 1: current_pos \"0x12G\" is not a number (decimal, hexadecimal after 0x, or octal "
                      "after 0)"},
      {"0x8000000000000000 + 1\n", "line 1: current_pos \"0x8000000000000000\" is larger than "
                                   "0x7FFFFFFFFFFFFFFF, the largest position ddrescue handles"},
      {"0 + 0\n", "line 1: current_pass \"0\" is not a decimal number from 1 to 2147483647"},
      {"0 + -1\n", "line 1: current_pass \"-1\" is not a decimal number from 1 to 2147483647"},
      {"0 + 0x2\n", "line 1: current_pass \"0x2\" is not a decimal number from 1 to 2147483647"},
      {"0 + 2147483648\n", "line 1: current_pass \"2147483648\" is not a decimal number from 1 to 2147483647"},
      {"0 + 1junk\n", "line 1: current_pass \"1junk\" is not a decimal number from 1 to 2147483647"},
      // Block lines.
      {"0 + 1\n0 16\n", "line 2: a block line needs a position, a size and a status character, as in "
                        "\"0x00000000  0x00117000  +\""},
      {"0 + 1\n0 16 + junk\n", "line 2: unexpected \"junk\" after the block's status (a comment begins with #)"},
      {"0 + 1\n0 16+\n", "line 2: a block line needs a position, a size and a status character, as in "
                         "\"0x00000000  0x00117000  +\""},
      {"0 + 1\n0,16,+\n", "line 2: a block line needs a position, a size and a status character, as in "
                          "\"0x00000000  0x00117000  +\""},
      {"0 + 1\n0 16 F\n", "line 2: block status \"F\" is none of ? * / - +"},
      // Not a mapfile at all: its bytes are shown, not sent to the terminal.
      {"\x7F" "ELF\x02\x01 + 1\n", "line 1: current_pos \"\\x7FELF\\x02\\x01\" is not a number (decimal, "
                                  "hexadecimal after 0x, or octal after 0)"},
      {"0 + 1\n0 16 ++\n", "line 2: block status \"++\" is none of ? * / - +"},
      {"0 + 1\n-16 16 +\n", "line 2: block position \"-16\" is negative"},
      {"0 + 1\n0 09 +\n", "line 2: block size \"09\" is not a number (decimal, hexadecimal after 0x, or octal "
                          "after 0)"},
      {"0 + 1\n0 0b10000 +\n", "line 2: block size \"0b10000\" is not a number (decimal, hexadecimal after 0x, "
                               "or octal after 0)"},
      {"0 + 1\n0 1'6 +\n", "line 2: block size \"1'6\" is not a number (decimal, hexadecimal after 0x, or octal "
                           "after 0)"},
      {"0 + 1\n0 16u +\n", "line 2: block size \"16u\" is not a number (decimal, hexadecimal after 0x, or octal "
                           "after 0)"},
      {"0 + 1\n0x +\n0 0x +\n", "line 2: a block line needs a position, a size and a status character, as in "
                                "\"0x00000000  0x00117000  +\""},
      {"0 + 1\n0 0x +\n", "line 2: block size \"0x\" is not a number (decimal, hexadecimal after 0x, or octal "
                          "after 0)"},
      {"0 + 1\n0 0x10000000000000000 +\n", "line 2: block size \"0x10000000000000000\" is larger than "
                                           "0x7FFFFFFFFFFFFFFF, the largest position ddrescue handles"},
      {"0 + 1\n0 99999999999999999999999999999999999999999999 +\n",
       "line 2: block size \"9999999999999999999999999999999999999...\" is larger than 0x7FFFFFFFFFFFFFFF, the "
       "largest position ddrescue handles"},
      {"0 + 1\n0x10 0x7FFFFFFFFFFFFFFF +\n", "line 2: block at 0x00000010 of size 0x7FFFFFFFFFFFFFFF ends past "
                                             "0x7FFFFFFFFFFFFFFF, the largest position ddrescue handles"},
      // What ddrescue itself requires of the list.
      {"# c\n0 + 1\n0 16 +\n32 16 +\n", "line 4: block at 0x00000020 does not follow on from the block before, "
                                        "which ends at 0x00000010 (blocks must be contiguous)"},
      {"0 + 1\n0 32 +\n16 16 -\n", "line 3: block at 0x00000010 overlaps the block before, which ends at "
                                   "0x00000020 (blocks must be in order and apart)"},
      {"0 + 1\n16 16 +\n0 16 -\n", "line 3: block at 0x00000000 overlaps the block before, which ends at "
                                   "0x00000020 (blocks must be in order and apart)"},
      {"0 + 1\n0 16 +\n16 0 ?\n", "line 3: block at 0x00000010 has size 0 (only a first block at 0 may be "
                                  "empty)"},
      {"0 + 1\n16 0 ?\n", "line 2: block at 0x00000010 has size 0 (only a first block at 0 may be empty)"},
      {"0 + 1\n0 0 ?\n0 0 ?\n", "line 3: block at 0x00000000 has size 0 (only a first block at 0 may be "
                                "empty)"},
      {"0 + 1\n0 0 ?\n16 16 +\n", "line 3: block at 0x00000010 does not follow on from the empty block at 0 "
                                  "(blocks must be contiguous)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), std::string("error: ") + c.err);
  }
}

TEST(ddrescue_map_queries, answer_by_position) {
  // [0x10,0x20) +, [0x20,0x30) -, [0x30,0x40) +, [0x40,0x50) ?
  ddrescue_map m = parse_or_fail("0 + 1\n0x10 0x10 +\n0x20 0x10 -\n0x30 0x10 +\n0x40 0x10 ?\n");
  EXPECT_EQ(image::domain_begin(m), 0x10u);
  EXPECT_EQ(image::domain_end(m), 0x50u);
  const struct {
    std::uint64_t pos;
    std::int64_t block;
    std::uint64_t run;
  } cases[] = {
      {0, -1, 0},       {0xF, -1, 0},     {0x10, 0, 0x10}, {0x1F, 0, 1}, {0x20, 1, 0},
      {0x2F, 1, 0},     {0x30, 2, 0x10},  {0x3F, 2, 1},    {0x40, 3, 0}, {0x4F, 3, 0},
      {0x50, -1, 0},    {~0ull, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pos);
    EXPECT_EQ(image::block_at(m, c.pos), c.block);
    EXPECT_EQ(image::finished_run(m, c.pos), c.run);
  }
  const struct {
    std::uint64_t pos, n;
    bool all;
  } ranges[] = {
      {0x10, 0x10, true}, {0x10, 0x11, false}, {0x18, 8, true},   {0x0F, 2, false}, {0x30, 0x10, true},
      {0x30, 0x11, false}, {0x28, 0x10, false}, {0x50, 1, false}, {0x20, 0, true},  {0x18, ~0ull, false},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.pos);
    EXPECT_EQ(image::all_finished(m, r.pos, r.n), r.all) << r.n;
  }
  // Blocks built by hand may leave finished neighbours apart: the run goes on across them.
  ddrescue_map split;
  split.blocks = {{0, 8, '+'}, {8, 8, '+'}, {16, 8, '-'}};
  EXPECT_EQ(image::finished_run(split, 4), 12u);
  EXPECT_TRUE(image::all_finished(split, 0, 16));
  EXPECT_EQ(image::domain_end(ddrescue_map{}), 0u);
  EXPECT_EQ(image::finished_run(ddrescue_map{}, 0), 0u);
}

TEST(ddrescue_map_queries, agree_with_a_linear_scan_on_a_map_of_300000_blocks) {
  // The size of a long rescue's map: blocks of 1 to 4 sectors in turn finished and not.
  std::string text = "0 + 1\n";
  std::vector<map_block> blocks;
  std::uint64_t at = 0;
  const char states[] = "+-+?+*+/";
  for (int i = 0; i < 300000; ++i) {
    map_block b{at, 512u * (1 + i % 4), states[i % 8]};
    blocks.push_back(b);
    text += std::to_string(b.pos) + " " + std::to_string(b.size) + " " + b.status + "\n";
    at += b.size;
  }
  ddrescue_map m = parse_or_fail(text);
  ASSERT_EQ(m.blocks, blocks);
  for (std::size_t i = 0; i < blocks.size(); i += 997) {
    const map_block& b = blocks[i];
    for (std::uint64_t pos : {b.pos, b.pos + 100, b.pos + b.size - 1}) {
      SCOPED_TRACE(pos);
      EXPECT_EQ(image::block_at(m, pos), static_cast<std::int64_t>(i));
      EXPECT_EQ(image::finished_run(m, pos), b.status == '+' ? b.pos + b.size - pos : 0);
      EXPECT_EQ(image::all_finished(m, pos, b.pos + b.size - pos), b.status == '+');
      EXPECT_FALSE(image::all_finished(m, pos, b.pos + b.size - pos + 1));
    }
  }
  EXPECT_EQ(image::domain_end(m), at);
  EXPECT_EQ(image::block_at(m, at), -1);
}

TEST(format_ddrescue_map, writes_ddrescues_layout) {
  std::vector<map_block> blocks = {{0, 0x117000, '+'}, {0x117000, 0x200, '-'}, {0x117200, 0x123456789AB, '?'}};
  EXPECT_EQ(image::format_ddrescue_map(0x120000, '?', 1, blocks, "Mapfile. Made here\n\nsecond line"),
            "# Mapfile. Made here\n"
            "#\n"
            "# second line\n"
            "# current_pos  current_status  current_pass\n"
            "0x00120000     ?               1\n"
            "#      pos        size  status\n"
            "0x00000000  0x00117000  +\n"
            "0x00117000  0x00000200  -\n"
            "0x00117200  0x123456789AB  ?\n");
  // A map read from a status line without a pass is written without one, as read.
  ddrescue_map old = parse_or_fail("0x10 -\n0 0x20 +\n");
  EXPECT_EQ(image::format_ddrescue_map(old, ""),
            "# current_pos  current_status\n"
            "0x00000010     -\n"
            "#      pos        size  status\n"
            "0x00000000  0x00000020  +\n");
  // The manual's example, read and written, is its own text again (less the header).
  ddrescue_map m = parse_or_fail(manual_example);
  std::string text = image::format_ddrescue_map(m, "Copying non-tried blocks... Pass 1 (forwards)");
  EXPECT_EQ(text, std::string(manual_example).erase(0, std::strlen(manual_example) - text.size()));
  EXPECT_EQ(parse_or_fail(text), m);
}

TEST(format_ddrescue_map, writes_the_rescue_map_as_it_always_was) {
  // --rescue-map's text, byte for byte as it was written before it used the writer here.
  harness::scratch_dir dir;
  rescue_totals = rescue_counts{};
  rescue_totals.unread = {{1, 0x3000, 0x400, false}, {1, 0x1000, 0x200, true}, {0, 0x800, 0x200, true},
                          {1, 0x1000, 0x400, false}, {1, 0x3400, 0x200, false}};
  ASSERT_TRUE(write_rescue_map(dir.file("m").c_str(), 1, 0x5000));
  rescue_totals = rescue_counts{};
  std::string want =
      "# Mapfile. Created by spindig --rescue-map: bytes of drive 2 that the rescue\n"
      "# left unread (\"-\" failed, \"?\" given up untried); \"+\" was read or not needed.\n"
      "# current_pos  current_status  current_pass\n"
      "0x00000000     ?               1\n"
      "#      pos        size  status\n"
      "0x00000000  0x00001000  +\n"
      "0x00001000  0x00000200  -\n"
      "0x00001200  0x00000200  ?\n"
      "0x00001400  0x00001C00  +\n"
      "0x00003000  0x00000600  ?\n"
      "0x00003600  0x00001A00  +\n";
#ifdef _WIN32
  // Written in text mode, as always: CR LF line ends, which ddrescue reads as well.
  for (std::size_t at = 0; (at = want.find('\n', at)) != std::string::npos; at += 2) want.insert(at, "\r");
#endif
  EXPECT_EQ(harness::read_file(dir.file("m")), want);
}

TEST(check_map_fits, refuses_a_map_of_another_image) {
  ddrescue_map m = parse_or_fail("0 + 1\n0 0x1000 +\n0x1000 0x1000 -\n0x2000 0x1000 +\n0x3000 0x5000 ?\n");
  const struct {
    std::int64_t size;
    const char* err;
  } cases[] = {
      // Shorter than the domain: ddrescue wrote no further than the last byte it read.
      {0x3000, ""},
      {0x5000, ""},
      {0x8000, ""},
      // A drive, not an image file: the map alone is checked.
      {-1, ""},
      {0x2FFF, "the mapfile has bytes 8192 to 12287 rescued, but the image holds only 12287 bytes: the image "
               "was cut short, or the mapfile is of another image"},
      {0, "the mapfile has bytes 8192 to 12287 rescued, but the image holds only 0 bytes: the image was cut "
          "short, or the mapfile is of another image"},
      {0x8001, "the image holds 32769 bytes but the mapfile covers only 32768: the mapfile is of another drive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(image::check_map_fits(m, c.size), c.err);
  }
  EXPECT_EQ(image::check_map_fits(parse_or_fail("0 + 1\n"), 100), "the mapfile lists no blocks: it describes no drive");
  EXPECT_EQ(image::check_map_fits(parse_or_fail("0 + 1\n0 0 ?\n"), -1), "the mapfile lists no blocks: it describes no drive");
  // Nothing finished: it fits any image up to the domain's size.
  EXPECT_EQ(image::check_map_fits(parse_or_fail("0 ? 1\n0 0x100 ?\n"), 0), "");
}

// ---------------------------------------------------------------------------------
// The partial image.

namespace {

/// A drive in memory that counts what reaches it; a view is there once map_view asks.
class memory_drive : public image::drive {
 public:
  explicit memory_drive(std::string bytes, bool regular_file = true)
      : bytes_(std::move(bytes)), regular_file_(regular_file) {}
  std::int64_t size() override { return static_cast<std::int64_t>(bytes_.size()); }
  std::int64_t file_size() override { return regular_file_ ? size() : -1; }
  std::int64_t read_at(std::uint64_t pos, void* buf, std::size_t n) override {
    ++reads;
    return copy(pos, buf, n);
  }
  std::int64_t read_at_unbuffered(std::uint64_t pos, void* buf, std::size_t n) override {
    ++unbuffered_reads;
    return copy(pos, buf, n);
  }
  std::int64_t seek(std::uint64_t pos) override {
    at_ = pos;
    return static_cast<std::int64_t>(pos);
  }
  std::int64_t position() override { return static_cast<std::int64_t>(at_); }
  std::int64_t read(void* buf, std::size_t n) override {
    ++reads;
    std::int64_t got = copy(at_, buf, n);
    at_ += static_cast<std::uint64_t>(got);
    return got;
  }
  void read_batch(std::span<image::read_request> requests) override {
    ++batches;
    batched += requests.size();
    for (image::read_request& r : requests) r.result = copy(r.pos, r.buf, r.len);
  }
  std::int64_t write(const void*, std::size_t n) override {
    ++writes;
    return static_cast<std::int64_t>(n);
  }
  bool map_view() override { return viewed_ = true; }
  bool view_copy(std::uint64_t pos, void* buf, std::size_t n) override {
    ++view_copies;
    if (!viewed_ || pos > bytes_.size() || n > bytes_.size() - pos) return false;
    std::memcpy(buf, bytes_.data() + pos, n);
    return true;
  }
  int handle() const override { return 7; }

  int reads = 0, unbuffered_reads = 0, batches = 0, view_copies = 0, writes = 0;
  std::size_t batched = 0;

 private:
  std::int64_t copy(std::uint64_t pos, void* buf, std::size_t n) {
    if (pos >= bytes_.size()) return 0;
    std::size_t m = std::min<std::size_t>(n, bytes_.size() - pos);
    std::memcpy(buf, bytes_.data() + pos, m);
    return static_cast<std::int64_t>(m);
  }
  std::string bytes_;
  bool regular_file_;
  bool viewed_ = false;
  std::uint64_t at_ = 0;
};

/// Bytes whose value at i is (i * 7 + i / 251) & 0xFF: no two neighbouring sectors alike.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

/// A partial image over memory, with the memory drive still in reach for its counters.
struct partial {
  explicit partial(const std::string& bytes, const std::string& map_text, bool regular_file = true) {
    auto inner = std::make_unique<memory_drive>(bytes, regular_file);
    mem = inner.get();
    d = image::partial_image(std::move(inner), parse_or_fail(map_text));
  }
  memory_drive* mem;
  std::unique_ptr<image::drive> d;
};

/// Each read path of `d` over [pos, pos + n): the bytes, or "EIO" (errno checked) when
/// the path fails, with its position unmoved.
std::vector<std::string> read_every_way(image::drive& d, std::uint64_t pos, std::size_t n) {
  std::vector<std::string> got;
  auto take = [&](std::int64_t r, const std::string& buf) {
    if (r >= 0) return buf.substr(0, static_cast<std::size_t>(r));
    EXPECT_EQ(errno, EIO);
    return std::string("EIO");
  };
  std::string buf(n, '\xEE');
  errno = 0;
  got.push_back(take(d.read_at(pos, buf.data(), n), buf));
  errno = 0;
  got.push_back(take(d.read_at_unbuffered(pos, buf.data(), n), buf));
  EXPECT_EQ(d.seek(pos), static_cast<std::int64_t>(pos));
  errno = 0;
  std::int64_t r = d.read(buf.data(), n);
  got.push_back(take(r, buf));
  EXPECT_EQ(d.position(), static_cast<std::int64_t>(pos + (r > 0 ? r : 0)));
  image::read_request req{pos, buf.data(), static_cast<std::uint32_t>(n)};
  d.read_batch(std::span(&req, 1));
  got.push_back(req.result < 0 ? "EIO" : buf.substr(0, static_cast<std::size_t>(req.result)));
  d.map_view();
  bool viewed = d.view_copy(pos, buf.data(), n);
  got.push_back(viewed ? buf.substr(0, n) : "EIO");
  return got;
}

}  // namespace

TEST(partial_image, finished_bytes_read_through_and_others_fail_as_bad_sectors) {
  std::string bytes = pattern(0x3000);
  // [0,0x1000) +, [0x1000,0x1200) -, [0x1200,0x1400) ?, [0x1400,0x2000) +, [0x2000,0x3000) *
  partial p(bytes, "0 + 1\n0 0x1000 +\n0x1000 0x200 -\n0x1200 0x200 ?\n0x1400 0xC00 +\n0x2000 0x1000 *\n");
  const struct {
    std::uint64_t pos;
    std::size_t n;
    bool ok;
  } cases[] = {
      {0, 0x1000, true},     {0x800, 0x800, true},  {0xFFF, 1, true},      {0xFFF, 2, false},
      {0x1000, 1, false},    {0x1100, 0x200, false}, {0x13FF, 1, false},   {0x13FF, 2, false},
      {0x1400, 0xC00, true}, {0x1400, 0xC01, false}, {0x1FFF, 1, true},    {0x2000, 0x10, false},
      {0x0, 0x3000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pos);
    std::string want = c.ok ? bytes.substr(c.pos, c.n) : "EIO";
    EXPECT_EQ(read_every_way(*p.d, c.pos, c.n), std::vector<std::string>(5, want)) << c.n;
  }
}

TEST(partial_image, nothing_unfinished_reaches_the_image) {
  partial p(pattern(0x2000), "0 + 1\n0 0x1000 -\n0x1000 0x1000 +\n");
  read_every_way(*p.d, 0x800, 0x1000);
  EXPECT_EQ(p.mem->reads + p.mem->unbuffered_reads + p.mem->batches + p.mem->view_copies, 0);
  read_every_way(*p.d, 0x1000, 0x1000);
  EXPECT_EQ(p.mem->reads, 2);  // read_at and read
  EXPECT_EQ(p.mem->unbuffered_reads, 1);
  EXPECT_EQ(p.mem->batches, 1);
  EXPECT_EQ(p.mem->view_copies, 1);
}

TEST(partial_image, a_batch_marks_its_unfinished_requests_and_performs_the_rest_as_one_batch) {
  std::string bytes = pattern(0x4000);
  partial p(bytes, "0 + 1\n0 0x1000 +\n0x1000 0x1000 -\n0x2000 0x1000 +\n0x3000 0x1000 ?\n");
  std::vector<std::string> bufs(6, std::string(0x800, '\xEE'));
  std::vector<image::read_request> reqs = {
      {0x0, bufs[0].data(), 0x800},    {0x1000, bufs[1].data(), 0x800}, {0x2800, bufs[2].data(), 0x800},
      {0x0C00, bufs[3].data(), 0x800}, {0x2000, bufs[4].data(), 0x800}, {0x3800, bufs[5].data(), 0x800},
  };
  p.d->read_batch(reqs);
  const std::int64_t want[] = {0x800, -1, 0x800, -1, 0x800, -1};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].result, want[i]);
    if (want[i] > 0) EXPECT_EQ(bufs[i], bytes.substr(reqs[i].pos, 0x800));
    else EXPECT_EQ(bufs[i], std::string(0x800, '\xEE'));  // not performed
  }
  EXPECT_EQ(p.mem->batches, 1);
  EXPECT_EQ(p.mem->batched, 3u);
  // A batch with nothing to read leaves the image alone.
  image::read_request bad{0x1000, bufs[1].data(), 16};
  p.d->read_batch(std::span(&bad, 1));
  EXPECT_EQ(bad.result, -1);
  EXPECT_EQ(p.mem->batches, 1);
}

TEST(partial_image, an_image_shorter_than_the_domain_reads_as_the_domain_with_an_unfinished_tail) {
  // ddrescue -s: the output file ends at the last byte read; the map goes on with '?'.
  std::string bytes = pattern(0x1000);
  partial p(bytes, "0 + 1\n0 0x1000 +\n0x1000 0x3000 ?\n");
  EXPECT_EQ(p.d->size(), 0x4000);
  EXPECT_EQ(p.d->file_size(), 0x4000);
  EXPECT_EQ(read_every_way(*p.d, 0xF00, 0x100), std::vector<std::string>(5, bytes.substr(0xF00)));
  EXPECT_EQ(read_every_way(*p.d, 0xF00, 0x101), std::vector<std::string>(5, "EIO"));
  EXPECT_EQ(read_every_way(*p.d, 0x3FFF, 1), std::vector<std::string>(5, "EIO"));
  // At the end of the domain the drive ends: short reads before it, nothing at it.
  char buf[16];
  EXPECT_EQ(p.d->read_at(0x4000, buf, 16), 0);
  EXPECT_EQ(p.d->read_at(0x5000, buf, 16), 0);
  image::read_request r{0x4000, buf, 16};
  p.d->read_batch(std::span(&r, 1));
  EXPECT_EQ(r.result, 0);
}

TEST(partial_image, reads_stop_at_the_end_and_a_longer_image_fails_past_the_domain) {
  std::string bytes = pattern(0x2000);
  // A map of 0x1800 bytes over a 0x2000-byte image (check_map_fits refuses it; the
  // layer still never serves a byte the map does not call finished).
  partial p(bytes, "0 + 1\n0 0x1800 +\n");
  EXPECT_EQ(p.d->size(), 0x2000);
  EXPECT_EQ(read_every_way(*p.d, 0x1700, 0x100), std::vector<std::string>(5, bytes.substr(0x1700, 0x100)));
  EXPECT_EQ(read_every_way(*p.d, 0x1700, 0x101), std::vector<std::string>(5, "EIO"));
  // A read across the end of a fully finished drive is short, as a drive's is.
  partial q(bytes, "0 + 1\n0 0x2000 +\n");
  std::vector<std::string> got = read_every_way(*q.d, 0x1F00, 0x200);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            std::vector<std::string>(4, bytes.substr(0x1F00)));
  EXPECT_EQ(got[4], "EIO");  // view_copy serves whole requests only
}

TEST(partial_image, a_finished_block_the_image_lacks_fails_too) {
  // The image was cut short (check_map_fits says so): its missing finished bytes fail.
  std::string bytes = pattern(0x1800);
  partial p(bytes, "0 + 1\n0 0x2000 +\n");
  EXPECT_EQ(p.d->size(), 0x2000);
  EXPECT_EQ(read_every_way(*p.d, 0x1000, 0x800), std::vector<std::string>(5, bytes.substr(0x1000)));
  EXPECT_EQ(read_every_way(*p.d, 0x1000, 0x801), std::vector<std::string>(5, "EIO"));
}

TEST(partial_image, is_read_only_and_hides_the_handle) {
  partial p(pattern(0x1000), "0 + 1\n0 0x1000 +\n");
  errno = 0;
  EXPECT_EQ(p.d->write("x", 1), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(p.mem->writes, 0);
  EXPECT_EQ(p.d->handle(), -1);
  EXPECT_EQ(p.d->next_data(0x10), 0x10);
  // Not an image file (a drive rescued onto another): file_size stays -1.
  partial dev(pattern(0x1000), "0 + 1\n0 0x2000 +\n", false);
  EXPECT_EQ(dev.d->file_size(), -1);
  EXPECT_EQ(dev.d->size(), 0x2000);
}

// ---------------------------------------------------------------------------------
// GNU ddrescue itself: real mapfiles, and its own reading of what is written here.

namespace {

bool have_ddrescue() {
  return harness::shell("command -v ddrescue >/dev/null 2>&1 && command -v ddrescuelog >/dev/null 2>&1") == 0;
}

#define NEED_DDRESCUE()                                                                          \
  SKIP_ON_WINDOWS("GNU ddrescue");                                                               \
  if (!have_ddrescue()) GTEST_SKIP() << "GNU ddrescue is not installed (Debian: gddrescue)"

std::string q(const std::string& path) { return "'" + path + "'"; }

/// Sector numbers (512 bytes) of the blocks of the given types, as ddrescuelog -l lists them.
std::string listed(const std::string& map, const char* types) {
  return harness::shell_output("ddrescuelog -b512 -l" + std::string(types) + " " + q(map) + " 2>&1");
}

/// The same list from the queries: sectors whose bytes are all finished ("+") or none.
std::string finished_sectors(const ddrescue_map& m) {
  std::string s;
  for (std::uint64_t k = image::domain_begin(m) / 512; k * 512 < image::domain_end(m); ++k)
    if (image::all_finished(m, k * 512, 512)) s += std::to_string(k) + "\n";
  return s;
}

/// Reads every sector of `d` with read_at: the bytes where it reads, 'X' * 512 where it fails.
std::string sectors_of(image::drive& d) {
  std::string s;
  char buf[512];
  for (std::uint64_t pos = 0; pos < static_cast<std::uint64_t>(d.size()); pos += 512) {
    std::int64_t r = d.read_at(pos, buf, 512);
    if (r < 0) {
      EXPECT_EQ(errno, EIO);
      s.append(512, 'X');
    } else {
      s.append(buf, static_cast<std::size_t>(r));
    }
  }
  return s;
}

/// What a partial image of `in` read through `m` must read: finished sectors from `in`.
std::string expected_sectors(const std::string& in, const ddrescue_map& m) {
  std::string s;
  for (std::uint64_t pos = 0; pos < in.size(); pos += 512)
    s += image::all_finished(m, pos, 512) ? in.substr(pos, 512) : std::string(512, 'X');
  return s;
}

}  // namespace

TEST(ddrescue_map_real, a_whole_rescue) {
  NEED_DDRESCUE();
  harness::scratch_dir dir;
  std::string in = pattern(65536);
  harness::write_file(dir.file("in.bin"), in);
  ASSERT_EQ(harness::shell("ddrescue -q " + q(dir.file("in.bin")) + " " + q(dir.file("out.bin")) + " " +
                           q(dir.file("out.map"))),
            0);
  std::string text = harness::read_file(dir.file("out.map"));
  EXPECT_NE(text.find("# Mapfile. Created by GNU ddrescue"), std::string::npos) << text;
  ddrescue_map m = parse_or_fail(text);
  EXPECT_EQ(describe(m), "0x0 + 1 | 0x0 0x10000 +") << text;
  std::string out = harness::read_file(dir.file("out.bin"));
  EXPECT_EQ(image::check_map_fits(m, static_cast<std::int64_t>(out.size())), "");
  std::unique_ptr<image::drive> d = image::partial_image(std::make_unique<memory_drive>(out), m);
  EXPECT_EQ(sectors_of(*d), in);
}

TEST(ddrescue_map_real, rescues_of_a_failing_drive) {
  // ddrescue's test mode (-H) fails the reads its map marks bad, as a failing drive
  // would. Cut short, the rescues leave every kind of block: bad sectors; after -s an
  // untried tail and an output file that ends where the reading stopped; after -n
  // (no scraping) non-scraped blocks; after -N -n (no trimming either) nothing read.
  NEED_DDRESCUE();
  std::string in = pattern(65536);
  const struct {
    const char* options;
    std::size_t out_size;
    const char* blocks;  // as describe() writes them, past the status line
  } cases[] = {
      {"-s 0xC000", 0xC000,
       "| 0x0 0x4000 + | 0x4000 0x1000 - | 0x5000 0x5000 + | 0xA000 0x400 - | 0xA400 0x1C00 + | 0xC000 0x4000 ?"},
      {"-n", 0x10000,
       "| 0x0 0x4000 + | 0x4000 0x200 - | 0x4200 0x6000 / | 0xA200 0x200 - | 0xA400 0x5C00 +"},
      {"-N -n", 0, "| 0x0 0x10000 *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    harness::scratch_dir dir;
    harness::write_file(dir.file("in.bin"), in);
    harness::write_file(dir.file("bad.map"),
                        "0 + 1\n0 0x4000 +\n0x4000 0x1000 -\n0x5000 0x5000 +\n0xA000 0x400 -\n0xA400 0x5C00 +\n");
    ASSERT_EQ(harness::shell("ddrescue -q " + std::string(c.options) + " -H " + q(dir.file("bad.map")) + " " +
                             q(dir.file("in.bin")) + " " + q(dir.file("out.bin")) + " " + q(dir.file("out.map"))),
              0);
    std::string text = harness::read_file(dir.file("out.map"));
    ddrescue_map m = parse_or_fail(text);
    std::string got = describe(m);
    EXPECT_EQ(got.substr(got.find('|')), c.blocks) << text;
    std::string out = harness::read_file(dir.file("out.bin"));
    EXPECT_EQ(out.size(), c.out_size);
    EXPECT_EQ(image::check_map_fits(m, static_cast<std::int64_t>(out.size())), "");
    // ddrescuelog and the queries agree, sector by sector.
    EXPECT_EQ(listed(dir.file("out.map"), "+"), finished_sectors(m));
    // Read through the map, the image gives the input's finished sectors and fails the rest.
    std::unique_ptr<image::drive> d = image::partial_image(std::make_unique<memory_drive>(out), m);
    EXPECT_EQ(d->size(), 65536);
    EXPECT_EQ(sectors_of(*d), expected_sectors(in, m));
    // The sectors whose reads fail are those ddrescuelog lists as not finished.
    std::string failing;
    char buf[512];
    for (std::uint64_t k = 0; k < 128; ++k)
      if (d->read_at(k * 512, buf, 512) < 0) failing += std::to_string(k) + "\n";
    EXPECT_EQ(failing, listed(dir.file("out.map"), "?*/-"));
    EXPECT_NE(failing, "");
  }
}

TEST(ddrescue_map_real, a_map_from_ddrescuelogs_list_of_blocks) {
  NEED_DDRESCUE();
  harness::scratch_dir dir;
  // -c makes a map of the listed sectors ("+") in a domain of -s bytes, the rest "-".
  ASSERT_EQ(harness::shell("printf '1\\n2\\n5\\n' | ddrescuelog -b512 -s 4096 -c+- " + q(dir.file("c.map")) +
                           " 2>/dev/null"),
            0);
  std::string text = harness::read_file(dir.file("c.map"));
  ddrescue_map m = parse_or_fail(text);
  EXPECT_EQ(describe(m).substr(describe(m).find('|')),
            "| 0x0 0x200 - | 0x200 0x400 + | 0x600 0x400 - | 0xA00 0x200 + | 0xC00 0x400 -")
      << text;
  EXPECT_EQ(finished_sectors(m), "1\n2\n5\n");
}

TEST(ddrescue_map_real, ddrescue_reads_back_what_is_written_here) {
  NEED_DDRESCUE();
  harness::scratch_dir dir;
  ddrescue_map m;
  m.current_pos = 0x3000;
  m.current_status = '?';
  m.current_pass = 2;
  m.blocks = {{0, 0x1000, '+'}, {0x1000, 0x600, '-'}, {0x1600, 0xA00, '*'}, {0x2000, 0x200, '/'},
              {0x2200, 0xE00, '+'}, {0x3000, 0x1000, '?'}};
  std::string text = image::format_ddrescue_map(m, "Mapfile. Written by spindig's test\nsecond line");
  harness::write_file(dir.file("w.map"), text);
  // ddrescuelog takes it as a mapfile (exit 0) and lists what the queries say.
  EXPECT_EQ(harness::shell("ddrescuelog -t " + q(dir.file("w.map")) + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(listed(dir.file("w.map"), "+"), finished_sectors(m));
  EXPECT_EQ(listed(dir.file("w.map"), "-"), "8\n9\n10\n");
  EXPECT_EQ(listed(dir.file("w.map"), "?"), "24\n25\n26\n27\n28\n29\n30\n31\n");
  // ddrescuelog's own mapfile out of ours (-C: completed to the largest position with
  // "?") is the same map but for the end, and reads here too.
  std::string back = harness::shell_output("ddrescuelog -C " + q(dir.file("w.map")) + " 2>&1");
  ddrescue_map completed = parse_or_fail(back);
  ddrescue_map want = m;
  want.blocks.back().size = image::map_position_limit - 0x3000;
  EXPECT_EQ(completed, want) << back;
  // ddrescue resumes from it: it reads the blocks not finished (those the input has) and
  // leaves the finished ones, which the output does not hold, alone.
  std::string in = pattern(0x4000);
  harness::write_file(dir.file("in.bin"), in);
  ASSERT_EQ(harness::shell("ddrescue -q " + q(dir.file("in.bin")) + " " + q(dir.file("out.bin")) + " " +
                           q(dir.file("w.map"))),
            0);
  std::string out = harness::read_file(dir.file("out.bin"));
  ASSERT_EQ(out.size(), in.size());
  for (const map_block& b : m.blocks) {
    SCOPED_TRACE(b.pos);
    // Finished blocks are left alone, bad sectors are not retried without -r.
    bool read = b.status != '+' && b.status != '-';
    EXPECT_EQ(out.substr(b.pos, b.size), read ? in.substr(b.pos, b.size) : std::string(b.size, '\0'));
  }
  // What ddrescue left: the bad sectors (not retried without -r), all else finished.
  EXPECT_EQ(describe(parse_or_fail(harness::read_file(dir.file("w.map")))),
            "0x2000 + 1 | 0x0 0x1000 + | 0x1000 0x600 - | 0x1600 0x2A00 +");
}
