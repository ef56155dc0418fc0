// -d: the show list, through the real binary on built images (TZ fixed to UTC), and
// the loading of a show file in-process against a 512-byte block model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "fs/crc16.h"
#include "ops/ops.h"
#include "ops/show_list.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "image/drive.h"
#include "support/harness.h"
#include "support/image_builder.h"
#include "volume/byte_order.h"
#include "volume/volume.h"

namespace {

using img::bytes;

const char* const channels_path = "user/ReplayChannels/2/ReplayChannels";

/// Every test sees local time as UTC, here and in the spawned binary.
class utc : public ::testing::Test {
 protected:
  // Runs before every test, so both this process and the spawned binary, which inherits the
  // environment, format recorded times in UTC; tzset makes the C library re-read TZ after it
  // changes.
  void SetUp() override {
#ifdef _WIN32
    ::_putenv_s("TZ", "UTC");
    ::_tzset();
#else
    ::setenv("TZ", "UTC", 1);
    ::tzset();
#endif
  }
};

/// A disk with the ReplayChannels directory and nothing in it yet.
struct show_disk {
  // An empty second path gives a one-drive image; with two_drives the image also writes disk2.img
  // in the same scratch directory.
  explicit show_disk(img::layout l = {}, bool two_drives = false)
      : im(dir.file("disk.img"), l, two_drives ? dir.file("disk2.img") : ""),
        channels(im.make_dirs(channels_path)) {}

  // Runs the tool as `image [second image] -d` with the scratch directory as working directory,
  // and returns its status, stdout and stderr.
  harness::result run() {
    std::vector<std::string> args = {im.path()};
    if (!im.second_path().empty()) args.push_back(im.second_path());
    args.push_back("-d");
    return harness::run_tool(args, dir.path());
  }

  // Declared before im on purpose: members are built in declaration order and im's initializer
  // calls dir.file, so moving this field below im would use dir before it exists.
  harness::scratch_dir dir;
  img::image im;
  // The handle make_dirs returns for the innermost ReplayChannels directory, used as the parent of
  // every file a test adds.
  std::uint64_t channels;
};

/// The seven lines of one printed record.
std::string listing(int number, const std::string& title, const std::string& description,
                    const std::string& source, const std::string& recorded,
                    const std::string& last_line) {
  // Each record prints as "<number>.mpg" followed by five lines indented four spaces and a blank
  // line, e.g. listing(5, "Show 5", ...) begins "5.mpg\n    Show 5\n".
  return std::to_string(number) + ".mpg\n    " + title + "\n    " + description +
         "\n    Source: " + source + "\n    Recorded: " + recorded + "\n    " + last_line +
         "\n\n";
}

// How a recorded time of 0 prints under UTC; the default record prints this date.
const std::string epoch = "Thu Jan 01 00:00:00 1970";
// The last line the default record prints: its 1800 seconds show as 30 minutes, followed by the
// names of its quality and type.
const std::string half_hour_high_single = "30 minutes at High Quality - Single record show";

/// The default show record with file number n.
img::show numbered(int n) {
  // Only file_number and title differ from the default, so default_listing(n) is exactly what this
  // record prints.
  img::show s;
  s.file_number = n;
  s.title = "Show " + std::to_string(n);
  return s;
}

std::string default_listing(int n) {
  // The source line joins source_name and source_detail as "name (detail)".
  return listing(n, "Show " + std::to_string(n), "Description", "KTVU (2)", epoch,
                 half_hour_high_single);
}

/// The file with its record_count field set to `count` (the builder takes a negative
/// count as "all records").
bytes with_count(bytes file, std::int32_t count) {
  // record_count is the big-endian 32-bit word at file offset 8 of the 16-byte header; a negative
  // count is stored as its two's-complement bits, e.g. -1 as 0xFFFFFFFF.
  store_be32(&file[8], static_cast<std::uint32_t>(count));
  return file;
}

}  // namespace

// Files print by bucket in ascending order, whatever order they were added in, then in chain order
// inside a bucket, then record by record inside a file: 12 and 7 (First), 5 (Second), then 3 from
// bucket 9.
TEST_F(utc, descriptions_print_every_file_in_bucket_and_chain_order) {
  show_disk d;
  img::show news;
  news.file_number = 12;
  news.title = "The Evening News";
  news.description = "Headlines, weather and sports.";
  news.source_name = "KTVU";
  news.source_detail = "2";
  // 1000000000 prints as Sun Sep 09 01:46:40 2001 UTC; nature's time is 86400 seconds, one day,
  // later.
  news.recorded_time = 1000000000;
  news.duration_seconds = 1800;
  img::show nature = news;
  nature.file_number = 7;
  nature.title = "Nature Hour";
  nature.description = "Wolves of the far north.";
  nature.source_name = "KQED";
  nature.source_detail = "9";
  nature.recorded_time = 1000086400;
  // Durations round to the nearest minute, half up, as (seconds + 30) / 60: 3570 gives 60, 7215
  // gives 120, 89 gives 1 and 90 gives 2.
  nature.duration_seconds = 3570;
  // Quality 1 prints as Medium and 2 as Low; type 3 prints as Repeating show and type 2 as Zone
  // show.
  nature.quality = 1;
  nature.type = 3;
  // Zero words placed before a record are skipped and do not change what is printed.
  nature.zero_words_before = 2;
  img::show movie = news;
  movie.file_number = 3;
  movie.title = "Late Movie";
  movie.description = "A classic, in black and white.";
  movie.duration_seconds = 7215;
  movie.quality = 2;
  movie.type = 2;

  // Bucket 9 holds one file; bucket 2 holds two, in chain order.
  d.im.add_file(d.channels, "Later", img::replay_channel_file({movie}), 9);
  // Two records in one file print in file order, before the next file in the same bucket.
  d.im.add_file(d.channels, "First", img::replay_channel_file({news, nature}), 2);
  d.im.add_file(d.channels, "Second", img::replay_channel_file({numbered(5)}), 2);

  harness::result r = d.run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "12.mpg\n"
            "    The Evening News\n"
            "    Headlines, weather and sports.\n"
            "    Source: KTVU (2)\n"
            "    Recorded: Sun Sep 09 01:46:40 2001\n"
            "    30 minutes at High Quality - Single record show\n"
            "\n"
            "7.mpg\n"
            "    Nature Hour\n"
            "    Wolves of the far north.\n"
            "    Source: KQED (9)\n"
            "    Recorded: Mon Sep 10 01:46:40 2001\n"
            "    60 minutes at Medium Quality - Repeating show\n"
            "\n"
            "5.mpg\n"
            "    Show 5\n"
            "    Description\n"
            "    Source: KTVU (2)\n"
            "    Recorded: Thu Jan 01 00:00:00 1970\n"
            "    30 minutes at High Quality - Single record show\n"
            "\n"
            "3.mpg\n"
            "    Late Movie\n"
            "    A classic, in black and white.\n"
            "    Source: KTVU (2)\n"
            "    Recorded: Sun Sep 09 01:46:40 2001\n"
            "    120 minutes at Low Quality - Zone show\n"
            "\n");
}

// Each case builds one Channels file on a fresh disk and compares the tool's whole stdout; every
// case must exit 0 with nothing on stderr.
TEST_F(utc, descriptions_parse_records_by_their_rules) {
  img::show unused = numbered(2);
  // A record that is not in use prints nothing but still counts toward record_count: with a count
  // of 2 over unused, 3 and 4, only 3 is printed.
  unused.in_use = 0;
  img::show short89 = numbered(1);
  short89.duration_seconds = 89;
  img::show short90 = numbered(1);
  short90.duration_seconds = 90;
  img::show odd = numbered(1);
  // Qualities and types without a name fall back to "Quality N" and "Show type N", with negative
  // numbers printed signed.
  odd.quality = 7;
  odd.type = 0;
  img::show odd_negative = numbered(1);
  odd_negative.quality = -3;
  odd_negative.type = 4;
  img::show prefixed = numbered(1);
  // The title still prints as "Show 1", so the control bytes are passed over before it.
  prefixed.title_prefix = {0x05, 'x', 'x', 'x', 0x80, 'y', 'y', 'y'};  // steps of 4
  img::show high_byte = numbered(1);
  high_byte.title_prefix = {0xFF, 0, 0, 0};
  img::show before_1970 = numbered(1);
  // The time is read as a signed 32-bit value: -1 prints one second before the epoch, in 1969.
  before_1970.recorded_time = -1;
  img::show earliest = numbered(1);
  // The most negative value prints as Fri Dec 13 20:45:52 1901.
  earliest.recorded_time = INT32_MIN;  // 2^31 as stored
  img::show spaced = numbered(1);
  spaced.zero_words_before = 3;

  // A title that reaches record offset 400 without a NUL: the description starts at 401.
  bytes no_nul = img::replay_channel_file({numbered(1)});
  // The fill covers the duration field too: 0x54545454 seconds.
  std::fill(no_nul.begin() + 16 + 156, no_nul.begin() + 16 + 400, 'T');
  // Records start after the 16-byte header and the title starts at record offset 156; byte 400
  // ends the title in place of a NUL and is not printed.
  no_nul[16 + 400] = 'a';
  no_nul[16 + 401] = 'b';
  no_nul[16 + 402] = 'c';
  no_nul[16 + 403] = 'd';  // no NUL before the record ends: cut there

  // Source texts that fill their fields without a NUL stop at the field's end.
  bytes full_fields = img::replay_channel_file({numbered(1)});
  // Record offsets 52..67 hold the 16-byte source detail and 68..131 the 64-byte source name;
  // filled with no NUL, each prints at its full length.
  std::fill(full_fields.begin() + 16 + 52, full_fields.begin() + 16 + 68, 'd');
  std::fill(full_fields.begin() + 16 + 68, full_fields.begin() + 16 + 132, 'n');

  // 244 = 400 - 156, the title's length from its offset to offset 400. The duration 0x54545454 =
  // 1414812756 seconds, and (1414812756 + 30) / 60 gives 23580213 minutes.
  const std::string title_400(244, 'T');
  const struct {
    const char* name;
    bytes file;
    std::string out;
  } cases[] = {
      {"count zero", img::replay_channel_file({numbered(1)}, 0), ""},
      {"count negative", with_count(img::replay_channel_file({numbered(1)}), -1), ""},
      {"count most negative", with_count(img::replay_channel_file({numbered(1)}), INT32_MIN), ""},
      {"count beyond the records", img::replay_channel_file({numbered(1), numbered(2)}, 9),
       default_listing(1) + default_listing(2)},
      {"count below the records", img::replay_channel_file({numbered(1), numbered(2)}, 1),
       default_listing(1)},
      {"zero words skipped", img::replay_channel_file({spaced, numbered(2)}),
       default_listing(1) + default_listing(2)},
      {"unused record counts", img::replay_channel_file({unused, numbered(3), numbered(4)}, 2),
       default_listing(3)},
      {"89 seconds", img::replay_channel_file({short89}),
       listing(1, "Show 1", "Description", "KTVU (2)", epoch,
               "1 minutes at High Quality - Single record show")},
      {"90 seconds", img::replay_channel_file({short90}),
       listing(1, "Show 1", "Description", "KTVU (2)", epoch,
               "2 minutes at High Quality - Single record show")},
      {"other quality and type", img::replay_channel_file({odd}),
       listing(1, "Show 1", "Description", "KTVU (2)", epoch,
               "30 minutes at Quality 7 - Show type 0")},
      {"negative quality and type 4", img::replay_channel_file({odd_negative}),
       listing(1, "Show 1", "Description", "KTVU (2)", epoch,
               "30 minutes at Quality -3 - Show type 4")},
      {"title after control bytes", img::replay_channel_file({prefixed}), default_listing(1)},
      {"byte 0xFF before the title", img::replay_channel_file({high_byte}), default_listing(1)},
      {"time -1", img::replay_channel_file({before_1970}),
       listing(1, "Show 1", "Description", "KTVU (2)", "Wed Dec 31 23:59:59 1969",
               half_hour_high_single)},
      {"time 2^31", img::replay_channel_file({earliest}),
       listing(1, "Show 1", "Description", "KTVU (2)", "Fri Dec 13 20:45:52 1901",
               half_hour_high_single)},
      {"title without NUL", no_nul,
       listing(1, title_400, "bcd", "KTVU (2)", epoch,
               "23580213 minutes at High Quality - Single record show")},
      {"source fields without NUL", full_fields,
       listing(1, "Show 1", "Description", std::string(64, 'n') + " (" + std::string(16, 'd') + ")",
               epoch, half_hour_high_single)},
  };
  // A fresh disk for each case, so one case's file can never show up in another case's listing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    show_disk d;
    d.im.add_file(d.channels, "Channels", c.file);
    harness::result r = d.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
}

// Each record takes 404 bytes after the 16-byte header. A record prints only when the file length
// covers all of it: 16 + 2 * 404 - 1 drops the second record, while 16 + 2 * 404 prints it.
TEST_F(utc, descriptions_never_read_past_the_file_length) {
  // The file's cluster holds a whole second record and more, but the length ends inside
  // it: the second record is not printed, and nothing behind the length is used.
  bytes whole = img::replay_channel_file({numbered(1), numbered(2), numbered(3)});
  const struct {
    const char* name;
    bool zero_word;  // a zero word between the first and the second record
    // The length stored for the file; the written cluster holds the full record data behind it.
    std::size_t length;
    std::string out;
  } cases[] = {
      {"length ends inside the second record", false, 16 + 404 + 200, default_listing(1)},
      {"length ends one byte short of the second record's end", false, 16 + 2 * 404 - 1,
       default_listing(1)},
      {"length ends with the second record", false, 16 + 2 * 404,
       default_listing(1) + default_listing(2)},
      {"length ends inside a zero word", true, 16 + 404 + 2, default_listing(1)},
      {"length ends behind a zero word", true, 16 + 404 + 4, default_listing(1)},
      {"header only", false, 16, ""},
      {"shorter than the header", false, 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    show_disk d;
    bytes file = whole;
    // Four zero bytes go in at offset 420, the end of the first record, and shift the later
    // records back by one word.
    if (c.zero_word) file.insert(file.begin() + 16 + 404, 4, 0);
    std::uint64_t first = d.im.alloc(1);
    // The file is written into one freshly allocated cluster, and the file entry gets c.length as
    // its length.
    d.im.write_extents({{first, 1}}, file);  // the whole cluster is written
    d.im.add_file_extents(d.channels, "Channels", c.length, {{first, 1}});
    harness::result r = d.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
  }
}

// With 1024-byte clusters, the third record spans bytes 824..1227, so its offsets 200..403 lie
// past the extent; the bytes that are loaded still hold its title and description.
TEST_F(utc, descriptions_read_bytes_that_no_extent_loads_as_zero_in_the_first_file) {
  // The length claims three records, the one extent holds 1024 bytes. The third
  // record's tail, its duration among it, is never loaded: it reads as zero bytes,
  // never as whatever the allocation held.
  img::layout l;
  l.cluster_size = 1024;
  l.cluster_count = 256;
  show_disk d(l);
  bytes file = img::replay_channel_file({numbered(1), numbered(2), numbered(3)});
  // 16 + 3 * 404 = 1228 bytes, more than the one 1024-byte cluster holds.
  ASSERT_EQ(file.size(), 16u + 3 * 404);
  std::uint64_t first = d.im.alloc(1);
  d.im.write_extents({{first, 1}}, file);  // bytes 0..1023 only
  d.im.add_file_extents(d.channels, "Channels", file.size(), {{first, 1}});
  harness::result r = d.run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, default_listing(1) + default_listing(2) +
                       listing(3, "Show 3", "Description", "KTVU (2)", epoch,
                               "0 minutes at High Quality - Single record show"));
}

// A file of exactly 1048576 bytes is read, with its zero padding skipped like zero words; one byte
// more is rejected. The two stderr lines come from "b" and from the subdirectory; the other files
// in the bucket still print.
TEST_F(utc, descriptions_take_files_of_up_to_one_mebibyte) {
  show_disk d;
  bytes big = img::replay_channel_file({numbered(1)});
  bytes at_limit = big;
  at_limit.resize(1048576, 0);
  bytes past_limit = big;
  past_limit.resize(1048577, 0);
  d.im.add_file(d.channels, "a", at_limit, 0);
  d.im.add_file(d.channels, "b", past_limit, 0);
  d.im.add_file(d.channels, "c", img::replay_channel_file({numbered(3)}), 0);
  d.im.mkdir(d.channels, "subdir", 0);  // a directory: 33 extents by the count rule
  // No extents but a length: skipped silently. A length of 0: its extent, which lies
  // past the end of the image, is never read.
  d.im.add_file_extents(d.channels, "no extents", 500, {}, 0);
  // Cluster cluster_count + 50 lies past the image, so any read of it would fail; a length of 0
  // means it is never read.
  d.im.add_file_extents(d.channels, "empty", 0, {{d.im.geometry().cluster_count + 50, 1}}, 0);
  d.im.add_file(d.channels, "d", img::replay_channel_file({numbered(4)}), 0);

  harness::result r = d.run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Invalid ReplayChannel file.  Skipping ...\n"
            "Invalid ReplayChannel file.  Skipping ...\n");
  EXPECT_EQ(r.out, default_listing(1) + default_listing(3) + default_listing(4));
}

// Both failures end with status 1 and no stdout: a path whose last directory is missing, and a
// plain file where the list directory should be.
TEST_F(utc, descriptions_report_a_missing_or_wrong_channel_list) {
  {
    SCOPED_TRACE("path not found");
    harness::scratch_dir dir;
    img::image bare(dir.file("bare.img"), {});
    bare.make_dirs("user/ReplayChannels/2");
    harness::result r = harness::run_tool({bare.path(), "-d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Couldn't find the ReplayChannels list\n");
    EXPECT_EQ(r.out, "");
  }
  {
    SCOPED_TRACE("a file at the path");
    harness::scratch_dir dir;
    img::image im(dir.file("file.img"), {});
    std::uint64_t parent = im.make_dirs("user/ReplayChannels/2");
    im.add_file(parent, "ReplayChannels", img::replay_channel_file({numbered(1)}));
    harness::result r = harness::run_tool({im.path(), "-d"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Invalid inode entry for ReplayChannels\n");
    EXPECT_EQ(r.out, "");
  }
}

// Bucket 4 holds a then b, and b's chain link is set back to a, so the chain loops. Each file
// still prints once, and the listing goes on to bucket 5.
TEST_F(utc, descriptions_leave_a_chain_that_loops) {
  show_disk d;
  std::uint64_t a = d.im.add_file(d.channels, "a", img::replay_channel_file({numbered(1)}), 4);
  std::uint64_t b = d.im.add_file(d.channels, "b", img::replay_channel_file({numbered(2)}), 4);
  d.im.add_file(d.channels, "c", img::replay_channel_file({numbered(3)}), 5);
  // The chain link is a big-endian 64-bit field in the raw inode.
  d.im.edit_inode(b, [&](inode& n) { store_be64(&n.raw[inode_off::chain_next], a); });

  harness::result r = d.run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, default_listing(1) + default_listing(2) + default_listing(3));
}

// Output is written as records are read, so when the read fails on the cut image, bucket 1's
// record has already reached stdout while the tool exits with 255.
TEST_F(utc, descriptions_end_at_the_end_of_the_image) {
  // The file lies in the last cluster; the image is cut inside its data.
  const std::size_t length = 16 + 404 + 300;  // not a multiple of 512
  for (std::size_t cut_before_end : {0, 1}) {
    SCOPED_TRACE(cut_before_end);
    show_disk d;
    d.im.add_file(d.channels, "a", img::replay_channel_file({numbered(1)}), 1);
    std::uint64_t last = d.im.geometry().cluster_count - 1;
    bytes file = img::replay_channel_file({numbered(2), numbered(3)});
    file.resize(length);
    d.im.write_extents({{last, 1}}, file);
    d.im.add_file_extents(d.channels, "b", length, {{last, 1}}, 2);
    // The image ends exactly at the file's last byte, or one byte before it.
    ASSERT_TRUE(harness::resize_file(d.im.path(), d.im.cluster_pos(last) + length - cut_before_end));
    harness::result r = d.run();
    if (cut_before_end == 0) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      // Only record 2 prints from "b": the 720-byte length ends inside record 3.
      EXPECT_EQ(r.out, default_listing(1) + default_listing(2));
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, "EOF reading ReplayChannel files\n");
      EXPECT_EQ(r.out, default_listing(1));
    }
  }
}

TEST_F(utc, descriptions_follow_the_volume_onto_the_second_drive) {
  img::layout l;
  l.cluster_count = 2048;
  // Drive 1's clusters start 1 MiB into the volume, so span_start marks the volume position where
  // cluster 1024 begins on drive 2.
  l.span_start = (1u << 20) + 1024 * 4096;  // cluster 1024 is the first on drive 2
  show_disk d(l, true);
  // One file wholly on drive 2, one that crosses from drive 1 to drive 2 mid-extent,
  // in several extents, one of them across the split.
  bytes two = img::replay_channel_file({numbered(1), numbered(2)});
  // Cluster 1500 is at or past 1024, so this file lies wholly on drive 2.
  std::vector<img::extent> on_two = {{1500, 1}};
  d.im.write_extents(on_two, two);
  d.im.add_file_extents(d.channels, "on drive 2", two.size(), on_two, 1);

  std::vector<img::show> many;
  for (int i = 10; i < 40; ++i) many.push_back(numbered(i));
  // 16 + 30 * 404 = 12136.
  bytes crossing = img::replay_channel_file(many);  // 12136 bytes
  std::vector<img::extent> across = {{1020, 1}, {1022, 3}, {1100, 1}};
  d.im.write_extents(across, crossing);
  d.im.add_file_extents(d.channels, "across", crossing.size(), across, 2);

  harness::result r = d.run();
  std::string expected = default_listing(1) + default_listing(2);
  for (int i = 10; i < 40; ++i) expected += default_listing(i);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);
}

namespace {

/// The load as a loop of 512-byte reads on the drive files: each extent from its
/// drive; on the first drive, after the block that brings the position to or past
/// span_start, on the second at position - span_start + 1024. "EOF" when a read
/// returns nothing.
std::string reference_load(const img::image& im, const std::vector<img::extent>& extents,
                           std::uint64_t len, bytes& out) {
  // span_start 0 means a single drive, and no position ever moves to drive 2.
  const std::uint64_t span = im.geometry().span_start;
  // The output is zero-filled first, so bytes that no read reaches stay zero.
  out.assign(len, 0);
  std::uint64_t off = 0;
  for (const img::extent& e : extents) {
    std::uint64_t pos = im.cluster_pos(e.start);
    int drive = 0;
    // An extent that starts at or past the split is read from drive 2, where volume position
    // span_start sits at byte 1024.
    if (span && pos >= span) {
      drive = 1;
      pos = pos - span + 1024;
    }
    // The length caps each extent, so once off reaches len every later extent reads nothing; e.g.
    // {60,1},{61,1},{200,5} with len 4196 takes 4096 bytes, then 100, then none.
    std::uint64_t want = std::min<std::uint64_t>(e.count * im.geometry().cluster_size, len - off);
    while (want > 0) {
      bytes block = im.read_drive(drive, pos, 512);
      // Only a read that returns nothing ends the load; a short block is used as it is, and the
      // next read starts right after it.
      if (block.empty()) return "EOF";
      std::uint64_t take = std::min<std::uint64_t>(block.size(), want);
      std::copy(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take),
                out.begin() + static_cast<std::ptrdiff_t>(off));
      off += take;
      want -= take;
      pos += take;
      // The drive switch is checked after each block, not before. A block that starts before the
      // split reads all 512 bytes from drive 1, including bytes behind span_start, and only the
      // next block comes from drive 2.
      if (drive == 0 && span && pos >= span) {
        drive = 1;
        pos = pos - span + 1024;
      }
    }
  }
  return "";
}

}  // namespace

// The loader runs in-process on both drive files, and its buffer must match reference_load byte
// for byte, case by case.
TEST(descriptions_load, matches_512_byte_reads_across_the_split) {
  harness::scratch_dir dir;
  img::layout l;
  l.cluster_count = 256;
  // The split lies 1000 bytes into cluster 100, so the 512-byte blocks of most extents
  // do not end on it.
  l.span_start = (1u << 20) + 100 * 4096 + 1000;
  img::image im(dir.file("one.img"), l, dir.file("two.img"));
  // Patterned data fills clusters 60..209, on both sides of the split.
  im.write_volume(im.cluster_pos(60), img::pattern(150 * 4096, 3).data(), 150 * 4096);
  // The first drive holds bytes of its own behind the split, which a block that
  // started before the split reads.
  bytes tail = img::pattern(8192, 9);
  // Different bytes sit on drive 1 behind the split, so a loader that switched drives at the exact
  // split would not match the reference.
  im.write_drive(0, l.span_start, tail.data(), tail.size());

  const struct {
    const char* name;
    std::vector<img::extent> extents;
    std::uint64_t len;
  } cases[] = {
      {"first drive only", {{60, 2}}, 8192},
      {"second drive only", {{120, 3}}, 3 * 4096 - 7},
      {"across, from a cluster start", {{99, 3}}, 3 * 4096},
      {"across, cut before the split", {{99, 3}}, 4096 + 900},
      {"across, cut inside the crossing block", {{99, 3}}, 4096 + 1010},
      {"across, from an odd position", {{97, 4}}, 4 * 4096 - 333},
      {"back to the first drive", {{101, 2}, {70, 1}, {100, 1}, {130, 1}}, 5 * 4096 - 1},
      {"extents behind the length", {{60, 1}, {61, 1}, {200, 5}}, 4096 + 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes expected;
    // The reference must read each case to the end with no EOF.
    ASSERT_EQ(reference_load(im, c.extents, c.len, expected), "");
    inode file = img::make_file_inode(c.extents, c.len);

    harness::captured_console con;
    // The volume is described by hand from the same layout the image was built with.
    volume_state v;
    v.drives[0] = image::open_drive(im.path().c_str());
    v.drives[1] = image::open_drive(im.second_path().c_str());
    v.span_start = l.span_start;
    v.partition_offset = im.partition_offset();
    v.cluster_size = l.cluster_size;
    v.cluster_count = l.cluster_count;
    // Filled with 0xEE so any write past the length shows up.
    std::vector<std::uint8_t> buf(1 << 20, 0xEE);
    load_replay_channel_file(v, file, static_cast<std::int32_t>(c.extents.size()), c.len,
                             buf.data());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buf.begin()));
    EXPECT_EQ(buf[c.len], 0xEE);  // nothing stored behind the length
    EXPECT_EQ(con.err(), "");
  }
}

// A single partition image cut 700 bytes into cluster 40; for each case the loader must end with
// an EOF exactly when the 512-byte reference runs out of data.
TEST(descriptions_load, ends_where_512_byte_reads_meet_the_end) {
  harness::scratch_dir dir;
  img::layout l;
  l.partition_only = true;
  l.cluster_count = 64;
  img::image im(dir.file("p.img"), l);
  const std::uint64_t end = 40 * 4096 + 700;  // the image ends 700 bytes into cluster 40
  ASSERT_TRUE(harness::resize_file(im.path(), end));
  const struct {
    std::vector<img::extent> extents;
    std::uint64_t len;
  } cases[] = {
      {{{39, 2}}, 4096 + 700},
      {{{39, 2}}, 4096 + 701},
      {{{40, 1}}, 700},
      {{{40, 1}}, 701},
      {{{41, 1}}, 1},
      {{{30, 1}, {40, 1}}, 4096 + 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    bytes expected;
    // The reference's verdict decides what the loader must do for this case.
    bool eof = reference_load(im, c.extents, c.len, expected) == "EOF";
    inode file = img::make_file_inode(c.extents, c.len);
    harness::captured_console con;
    volume_state v;
    v.drives[0] = image::open_drive(im.path().c_str());
    v.cluster_size = l.cluster_size;
    v.cluster_count = l.cluster_count;
    std::vector<std::uint8_t> buf(1 << 20);
    bool ended = false;
    // In-process, the loader ends by throwing fatal_exit, and it prints the EOF message to stderr
    // first.
    try {
      load_replay_channel_file(v, file, static_cast<std::int32_t>(c.extents.size()), c.len,
                               buf.data());
    } catch (const fatal_exit&) {
      ended = true;
    }
    EXPECT_EQ(ended, eof);
    EXPECT_EQ(con.err(), eof ? "EOF reading ReplayChannel files\n" : "");
    if (!eof) {
      // The buffer is compared only when the load finished.
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buf.begin()));
    }
  }
}

// The ReplayChannels directory inode fails its CRC check, and listing it prints the CRC detail and
// then the invalid-entry message.
TEST(descriptions_inode, invalid_directory_inode_is_reported_verbosely) {
  harness::scratch_dir dir;
  img::layout l;
  l.partition_only = true;
  img::image im(dir.file("p.img"), l);
  std::uint64_t channels = im.mkdir(im.root(), "ReplayChannels");
  // The same bit is flipped in both the CRC byte and the xor_check byte.
  im.edit_inode(channels, [](inode& n) { n.raw[inode_off::crc] ^= 0x01; n.raw[inode_off::xor_check] ^= 0x01; },
                false);

  harness::captured_console con;
  volume_state v;
  v.drives[0] = image::open_drive(im.path().c_str());
  v.cluster_size = l.cluster_size;
  v.cluster_count = l.cluster_count;
  // Called before the listing, which checks the directory inode's CRC.
  crc_init();
  print_program_descriptions(v, channels);
  std::string err = con.err();
  // The message must start stderr; the hexadecimal values after "0x" are not checked.
  EXPECT_EQ(err.rfind("Inode has CRC mismatch (0x", 0), 0u) << err;
  EXPECT_NE(err.find(")\nInvalid inode entry for ReplayChannels\n"), std::string::npos) << err;
  EXPECT_EQ(con.out(), "");
}
