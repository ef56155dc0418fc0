// --image: the filesystem's metadata read first into an image with its ddrescue mapfile,
// and the domains that ddrescue then continues with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <filesystem>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "image/ddrescue_map.h"
#include "support/fault_drive.h"
#include "support/fault_mount.h"
#include "support/harness.h"
#include "support/image_builder.h"

namespace {

/// The demo disk (one drive, or a two-drive set) in a scratch directory that is the
/// working directory of the runs. Runs name the drives relative to it, as the fault
// reader and the read log know them.
struct demo_disk {
  // Sets the second drive's path before the single write call, so both drives of the set are
  // written together; `drives` then names both, relative to the scratch directory.
  explicit demo_disk(bool two_drives = false) {
    img::demo_options o;
    if (two_drives) o.second_drive = dir.file("demo2.img");
    img::write_demo_image(dir.file("demo.img"), o);
    if (two_drives) drives.push_back("demo2.img");
  }
  // Runs in process with the scratch directory as working directory, so drive, image and map names
  // in `args` resolve inside it.
  harness::result run(std::vector<std::string> args) { return harness::run_in_process(args, dir.path(), ""); }
  // A mapfile that fails to parse records a non-fatal failure with the parser's reason and yields
  // an empty map, so later comparisons fail instead of the test stopping here.
  image::ddrescue_map map(const std::string& name) {
    std::string why;
    auto m = image::parse_ddrescue_map(harness::read_file(dir.file(name)), why);
    EXPECT_TRUE(m) << name << ": " << why;
    return m ? *m : image::ddrescue_map{};
  }
  harness::scratch_dir dir;
  std::vector<std::string> drives = {"demo.img"};
};

// Sums the sizes of the blocks whose status character matches; for blocks '+' 1024, '-' 512, '+'
// 2048, `bytes_with(m, '+')` is 3072. In ddrescue mapfiles '+' marks finished bytes and '-' bad
// sectors.
std::uint64_t bytes_with(const image::ddrescue_map& m, char status) {
  std::uint64_t n = 0;
  for (const image::map_block& b : m.blocks)
    if (b.status == status) n += b.size;
  return n;
}

}  // namespace

TEST(metadata_image, the_image_answers_every_operation_on_metadata_as_the_drive_does) {
  for (bool two : {false, true}) {
    SCOPED_TRACE(two ? "two drives" : "one drive");
    demo_disk d(two);
    std::vector<std::string> make = {"demo.img"};
    if (two) make.push_back("demo2.img");
    for (const char* a : {"-p1", "--image", "out.img"}) make.push_back(a);
    harness::result made = d.run(make);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "");
    image::ddrescue_map first = d.map("out.img.map");
    // A sound drive leaves no bad-sector bytes, and the map's domain ends at the first drive's
    // size.
    EXPECT_EQ(bytes_with(first, '-'), 0u);
    EXPECT_EQ(image::domain_end(first), std::filesystem::file_size(d.dir.file("demo.img")));
    EXPECT_EQ(std::filesystem::file_size(d.dir.file("out.img")), std::filesystem::file_size(d.dir.file("demo.img")));
    // A second mapfile is written only when a second drive is given.
    EXPECT_EQ(two, harness::file_exists(d.dir.file("out.img.drive2.map")));
    for (const char* op : {"-l", "-v", "-d"}) {
      SCOPED_TRACE(op);
      // The plain runs read the drives; the imaged runs read the image files, each with its own
      // mapfile, in the same order as the drives.
      std::vector<std::string> plain = {"demo.img"}, imaged = {"out.img", "--map", "out.img.map"};
      if (two) {
        plain.push_back("demo2.img");
        imaged.insert(imaged.end(), {"out.img.drive2", "--map", "out.img.drive2.map"});
      }
      // Both argument lists end with the same partition and operation, so only the source of the
      // bytes differs between the two runs.
      for (auto* args : {&plain, &imaged}) args->insert(args->end(), {"-p1", op});
      harness::result want = d.run(plain), got = d.run(imaged);
      if (std::string(op) == "-v") {
        // Through the map -v also tells every file whose data the image does not hold yet:
        // all four files with data, none of it read.
        static const std::regex damage_line(R"(\./[^\r\n]*: 0\.0% readable, 1 damaged ranges, [0-9,]+ bytes lost; first at byte 0\n)");
        // The distance between the iterators counts the non-overlapping matches of the damage line
        // in stderr.
        std::ptrdiff_t told = std::distance(std::sregex_iterator(got.err.begin(), got.err.end(), damage_line),
                                            std::sregex_iterator());
        EXPECT_EQ(told, 4) << got.err;
        // Once those lines are removed, the rest of stderr must match the plain run byte for byte.
        got.err = std::regex_replace(got.err, damage_line, "");
      }
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.out, want.out);
      EXPECT_EQ(got.err, want.err);
    }
    {
      SCOPED_TRACE("a rerun reads nothing the map calls finished");
      std::vector<harness::logged_read> reads;
      // The log is unhooked right after the run because `reads` lives only in this block.
      harness::set_read_log("demo.img", &reads);
      harness::result again = d.run(make);
      harness::set_read_log("demo.img", nullptr);
      EXPECT_EQ(again.status, 0) << again.err;
      // With every block already finished, the rerun reads no byte from the drive and leaves the
      // map as it was.
      EXPECT_EQ(reads.size(), 0u);
      EXPECT_EQ(d.map("out.img.map"), first);
    }
  }
}

TEST(metadata_image, each_sector_is_read_from_the_drive_once_and_only_metadata_is_read) {
  demo_disk d;
  std::vector<harness::logged_read> reads;
  harness::set_read_log("demo.img", &reads);
  harness::result made = d.run({"demo.img", "-p1", "--image", "out.img"});
  harness::set_read_log("demo.img", nullptr);
  ASSERT_EQ(made.status, 0) << made.err;
  std::set<std::uint64_t> sectors;
  std::uint64_t read_bytes = 0;
  for (const harness::logged_read& r : reads) {
    read_bytes += r.n;
    // A read covers sectors pos/512 through (pos+n-1)/512. For pos 1000 and n 100 that is sectors
    // 1 and 2, and each of them must be new to the set.
    for (std::uint64_t s = r.pos / 512; s <= (r.pos + r.n - 1) / 512; ++s)
      EXPECT_TRUE(sectors.insert(s).second) << "sector " << s << " read twice";
  }
  image::ddrescue_map m = d.map("out.img.map");
  // Together with no sector being read twice, this means every byte read is marked finished and
  // nothing beyond the finished bytes is read.
  EXPECT_EQ(read_bytes, bytes_with(m, '+'));
  // Metadata only: far less than the files, whose bytes the domain holds.
  EXPECT_LT(read_bytes * 20, bytes_with(d.map("out.img.files.map"), '+'));
}

TEST(metadata_image, a_sector_that_fails_is_marked_bad_and_everything_else_is_still_imaged) {
  demo_disk d;
  harness::result sound = d.run({"demo.img", "-p1", "--image", "sound.img"});
  ASSERT_EQ(sound.status, 0);
  image::ddrescue_map whole = d.map("sound.img.map");
  // The last finished sector of the sound run: the show list's data, read last.
  const image::map_block* last = nullptr;
  for (const image::map_block& b : whole.blocks)
    if (b.status == '+') last = &b;
  ASSERT_NE(last, nullptr);
  // This is the last sector of the last finished block. For a block at 40960 of size 1024, the end
  // is 41984, 41984/512 is 82, and the sector is 81.
  std::uint64_t bad = (last->pos + last->size) / 512 - 1;
  // The fault covers exactly that sector's 512 bytes.
  harness::set_read_faults("demo.img", {{bad * 512, bad * 512 + 512}});
  harness::result made = d.run({"demo.img", "-p1", "--image", "out.img"});
  harness::set_read_faults("demo.img", {});
  // Exit status 2 is what a run with an unreadable sector ends with.
  EXPECT_EQ(made.status, 2);
  image::ddrescue_map m = d.map("out.img.map");
  EXPECT_EQ(bytes_with(m, '-'), 512u);
  // The finished state of the bytes before the bad sector must be the same with and without the
  // fault.
  EXPECT_TRUE(image::all_finished(m, 0, bad * 512) == image::all_finished(whole, 0, bad * 512));
  // `block_at` gives an index into `blocks`, which is checked to be non-negative before it is cast
  // and used.
  std::int64_t at = image::block_at(m, bad * 512);
  ASSERT_GE(at, 0);
  EXPECT_EQ(m.blocks[static_cast<std::size_t>(at)].status, '-');
  EXPECT_EQ(bytes_with(m, '+'), bytes_with(whole, '+') - 512);
  // The rerun, with the drive sound again, reads just that sector and completes the map.
  std::vector<harness::logged_read> reads;
  harness::set_read_log("demo.img", &reads);
  harness::result again = d.run({"demo.img", "-p1", "--image", "out.img"});
  harness::set_read_log("demo.img", nullptr);
  EXPECT_EQ(again.status, 0) << again.err;
  // The rerun reads one 512-byte request at the bad sector and nothing else, and its map and image
  // then equal the sound run's.
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].pos, bad * 512);
  EXPECT_EQ(reads[0].n, 512u);
  EXPECT_EQ(d.map("out.img.map").blocks, whole.blocks);
  EXPECT_EQ(harness::read_file(d.dir.file("out.img")), harness::read_file(d.dir.file("sound.img")));
}

TEST(metadata_image, ddrescue_over_the_domains_completes_what_the_recordings_need) {
  SKIP_ON_WINDOWS("GNU ddrescue");
  // `command -v` fails when ddrescue is not on the PATH.
  if (harness::shell("command -v ddrescue >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs GNU ddrescue";
  demo_disk d;
  ASSERT_EQ(d.run({"demo.img", "-p1", "--image", "out.img"}).status, 0);
  // With `-m`, ddrescue works only on the blocks the recordings mapfile marks finished. It uses
  // out.img.map as its own mapfile, so it continues from what --image recorded.
  ASSERT_EQ(harness::shell("cd '" + d.dir.path() +
                           "' && ddrescue -q -m out.img.recordings.map demo.img out.img out.img.map"),
            0);
  // Nothing outside the metadata and the recordings was read.
  image::ddrescue_map m = d.map("out.img.map"), rec = d.map("out.img.recordings.map");
  for (const image::map_block& b : rec.blocks)
    if (b.status == '+') {
      EXPECT_TRUE(image::all_finished(m, b.pos, b.size)) << b.pos;
    }
  // The map may hold only the recordings plus less than 1 MiB of metadata.
  EXPECT_LT(bytes_with(m, '+'), bytes_with(rec, '+') + 1024 * 1024);
  for (const char* name : {"1.mpg", "2.mpg", "3.mpg"}) {
    SCOPED_TRACE(name);
    std::string remote = std::string("video/") + name;
    harness::result plain = d.run({"demo.img", "-p1", "-e", remote, std::string("plain-") + name});
    harness::result imaged = d.run({"out.img", "--map", "out.img.map", "-p1", "-e", remote, std::string("imaged-") + name});
    EXPECT_EQ(imaged.status, 0) << imaged.err;
    // Each recording extracted through the image and its map must equal the one extracted from the
    // drive.
    EXPECT_EQ(harness::read_file(d.dir.file(std::string("imaged-") + name)),
              harness::read_file(d.dir.file(std::string("plain-") + name)));
  }
}

TEST(metadata_image, what_cannot_be_imaged_is_refused_with_its_reason) {
  demo_disk d;
  struct refusal {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  // The file has no mapfile, so --image must not treat it as an image to continue.
  harness::write_file(d.dir.file("mine.img"), "somebody's file");
  const std::vector<refusal> cases = {
      {"with another operation", {"demo.img", "-p1", "-l", "--image", "x.img"},
       "--image runs alone: give it no other operation and no --map\n"},
      {"an existing file without its map", {"demo.img", "-p1", "--image", "mine.img"},
       "Image mine.img exists without its mapfile mine.img.map; give another name\n"},
      {"no name", {"demo.img", "-p1", "--image"}, "--image needs the name of the image to write\n"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    harness::result r = d.run(c.args);
    // Each refusal exits with 255 and prints only its reason.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
  }
  // Refusing leaves the existing file untouched.
  EXPECT_EQ(harness::read_file(d.dir.file("mine.img")), "somebody's file");
}

TEST(metadata_image, a_run_killed_half_way_is_continued_to_the_same_image) {
  SKIP_ON_WINDOWS("a FUSE mount");
  demo_disk d;
  ASSERT_EQ(d.run({"demo.img", "-p1", "--image", "whole.img"}).status, 0);
  std::string cut_map;
  {
    // A slow drive, and the run killed while it reads.
    harness::fault_mount slow(d.dir.file("demo.img"), {"--delay-ms=200"});
    if (!slow.skip_reason().empty()) GTEST_SKIP() << slow.skip_reason();
    // `timeout -s KILL 1` kills the run after one second, mid-read on the slow drive. Its exit
    // status is ignored because the kill is intended.
    harness::shell("cd '" + d.dir.path() + "' && timeout -s KILL 1 '" SPINDIG_BINARY "' '" + slow.path() +
                   "' -p1 --image cut.img >/dev/null 2>&1");
    // The map is read while the slow mount still exists, before the block ends.
    cut_map = harness::read_file(d.dir.file("cut.img.map"));
  }
  std::string why;
  auto left = image::parse_ddrescue_map(cut_map, why);
  ASSERT_TRUE(left) << why;
  image::ddrescue_map whole = d.map("whole.img.map");
  // If the killed run had finished everything, the resume below would prove nothing.
  EXPECT_LT(bytes_with(*left, '+'), bytes_with(whole, '+')) << "the run was not stopped half-way";
  // The resumed run uses the sound drive and the same image name, so it continues from
  // cut.img.map.
  harness::result resumed = d.run({"demo.img", "-p1", "--image", "cut.img"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(d.map("cut.img.map").blocks, whole.blocks);
  EXPECT_TRUE(harness::read_file(d.dir.file("cut.img")) == harness::read_file(d.dir.file("whole.img")));
}

namespace {

/// "Unreadable sectors A-B of drive 1: bytes X-Y of NAME" lines of `err`: sectors and bytes.
struct reported {
  // `first` and `last` are sectors and `from` and `to` are bytes, all as printed in the line.
  std::uint64_t first, last, from, to;
};
std::vector<reported> unreadable_lines(const std::string& err) {
  std::vector<reported> out;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    reported r;
    // `sscanf` returns 4 only when all four numbers parse; other lines, including those for other
    // drives, are skipped.
    if (std::sscanf(line.c_str(), "Unreadable sectors %" SCNu64 "-%" SCNu64 " of drive 1: bytes %" SCNu64 "-%" SCNu64,
                    &r.first, &r.last, &r.from, &r.to) == 4)
      out.push_back(r);
  }
  return out;
}

}  // namespace

TEST(metadata_image, the_whole_path_on_a_failing_drive_with_the_real_tools) {
  SKIP_ON_WINDOWS("GNU ddrescue");
  // A failing drive served by spindig-faultfs: spindig --image, then ddrescue over the
  // recordings' domain, then extraction through the map. What could be read is the sound
  // drive's bytes; zeros lie exactly over the sectors ddrescue could not read, and the
  // report names exactly those.
  if (harness::shell("command -v ddrescue >/dev/null && command -v ddrescuelog >/dev/null") != 0)
    GTEST_SKIP() << "needs GNU ddrescue";
  demo_disk d;
  ASSERT_EQ(d.run({"demo.img", "-p1", "--image", "probe.img"}).status, 0);
  // The probe run on the sound drive gives the recordings' domain, from which the bad sectors are
  // chosen.
  image::ddrescue_map rec = d.map("probe.img.recordings.map");
  std::vector<image::map_block> recordings;
  for (const image::map_block& b : rec.blocks)
    if (b.status == '+') recordings.push_back(b);
  ASSERT_GE(recordings.size(), 2u);
  // Three bad sectors inside the first recording, one inside the second.
  std::uint64_t a = recordings[0].pos / 512 + 300, b = recordings[1].pos / 512 + 1000;
  std::set<std::uint64_t> bad = {a, a + 1, a + 2, b};
  // The `--fail` ranges are inclusive: a to a+2 is three sectors and b to b is one, matching
  // `bad`.
  harness::fault_mount drive(d.dir.file("demo.img"),
                             {"--fail=" + std::to_string(a) + "-" + std::to_string(a + 2),
                              "--fail=" + std::to_string(b) + "-" + std::to_string(b)});
  if (!drive.skip_reason().empty()) GTEST_SKIP() << drive.skip_reason();

  harness::result imaged = harness::run_tool({drive.path(), "-p1", "--image", "out.img"}, d.dir.path());
  // Status 0 is expected because the failing sectors lie inside recordings, which --image does not
  // read.
  ASSERT_EQ(imaged.status, 0) << imaged.err;
  {
    SCOPED_TRACE("--image read each sector once, metadata only");
    std::set<std::uint64_t> seen;
    for (auto [pos, n] : drive.reads())
      for (std::uint64_t s = pos / 512; s <= (pos + n - 1) / 512; ++s) EXPECT_TRUE(seen.insert(s).second) << s;
    // The number of distinct sectors times 512 must equal the finished bytes, so nothing was read
    // that went unrecorded.
    EXPECT_EQ(seen.size() * 512, bytes_with(d.map("out.img.map"), '+'));
  }
  // This marks where the reads of --image end, so the next check looks only at ddrescue's reads.
  std::size_t reads_before = drive.reads().size();
  ASSERT_EQ(harness::shell("cd '" + d.dir.path() + "' && ddrescue -q -m out.img.recordings.map '" + drive.path() +
                           "' out.img out.img.map"),
            0);
  {
    SCOPED_TRACE("ddrescue over the domain read no sector of free space");
    image::ddrescue_map meta = d.map("probe.img.map");
    auto reads = drive.reads();
    for (std::size_t i = reads_before; i < reads.size(); ++i) {
      auto [pos, n] = reads[i];
      // Every ddrescue read must lie wholly in a recording or in the metadata of the sound probe.
      EXPECT_TRUE(image::all_finished(rec, pos, n) || image::all_finished(meta, pos, n)) << pos << " " << n;
    }
  }
  // `ddrescuelog -b512 -l-` lists the bad-sector blocks as 512-byte sector numbers separated by
  // whitespace.
  std::string listed = harness::shell_output("ddrescuelog -b512 -l- '" + d.dir.file("out.img.map") + "'");
  std::set<std::uint64_t> ddrescue_bad;
  std::istringstream in(listed);
  // Reading stops at the first token that is not a number, or at the end of the output.
  for (std::uint64_t s; in >> s;) ddrescue_bad.insert(s);
  EXPECT_EQ(ddrescue_bad, bad);

  std::set<std::uint64_t> reported_sectors;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    std::string remote = "video/" + std::to_string(n) + ".mpg", name = std::to_string(n) + ".mpg";
    ASSERT_EQ(d.run({"demo.img", "-p1", "-e", remote, "sound-" + name}).status, 0);
    harness::result r = harness::run_tool({"out.img", "--map", "out.img.map", "-p1", "--rescue", "-e", remote,
                                           "imaged-" + name},
                                          d.dir.path());
    std::vector<reported> lines = unreadable_lines(r.err);
    // Exit status 2 is expected exactly when unreadable lines were printed.
    EXPECT_EQ(r.status, lines.empty() ? 0 : 2) << r.err;
    std::string sound = harness::read_file(d.dir.file("sound-" + name));
    std::string got = harness::read_file(d.dir.file("imaged-" + name));
    ASSERT_EQ(got.size(), sound.size());
    std::vector<bool> zeroed(got.size(), false);
    for (const reported& l : lines) {
      // Both ranges are inclusive, so sectors 10 to 12 must match a byte range of 1536 bytes.
      EXPECT_EQ((l.to - l.from + 1), (l.last - l.first + 1) * 512);
      for (std::uint64_t s = l.first; s <= l.last; ++s) reported_sectors.insert(s);
      // Bytes at or past the file's end are skipped, so a reported range beyond it marks nothing.
      for (std::uint64_t k = l.from; k <= l.to && k < got.size(); ++k) zeroed[k] = true;
    }
    for (std::size_t k = 0; k < got.size(); ++k) {
      if (zeroed[k]) {
        ASSERT_EQ(got[k], '\0') << "byte " << k;
      } else {
        ASSERT_EQ(got[k], sound[k]) << "byte " << k;
      }
    }
  }
  // Across the three recordings, the reported sectors must be exactly the four failing ones.
  EXPECT_EQ(reported_sectors, bad);
}
