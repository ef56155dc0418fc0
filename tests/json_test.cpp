// The long options and --json through the real binary. JSON output is read back by
// Python's json module (tests/support/json_to_text.py), checked against the schema and
// turned back into the text the same run prints without --json: listing, show list and
// unlinked report byte for byte, and the problem lines of standard error. Standard
// error itself must not change with --json.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cli/build_info.h"
#include "support/harness.h"
#include "support/image_builder.h"
#include "volume/byte_order.h"

namespace {

using img::bytes;
using nlohmann::json;

bool have(const char* tool) {
  // Uses the shell's command -v. An exit status of 0 means the tool is on PATH.
  return harness::shell(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0;
}

/// The problem lines of a standard error text, each cut to what JSON can restore: a
/// bad inode's message without its values, the reports of the walk and the cluster map.
std::string problem_lines(const std::string& err) {
  // Splits at both \r and \n, so a CRLF ending gives an empty piece. Empty pieces match no prefix
  // and are dropped.
  std::string kept;
  std::size_t start = 0;
  // Uses <= so that a last line without a newline is still examined.
  while (start <= err.size()) {
    std::size_t end = err.find_first_of("\r\n", start);
    if (end == std::string::npos) end = err.size();
    std::string piece = err.substr(start, end - start);
    start = end + 1;
    if (piece.rfind("Inode has ", 0) == 0) {
      // "Inode has ..." lines are cut at the first '(' or ':', and trailing spaces are trimmed.
      // Other lines starting with "Inode ", " at cluster " or "Crosslinked cluster in " are kept
      // whole. Everything else is dropped.
      piece = piece.substr(0, piece.find_first_of("(:"));  // the values are not in JSON
      while (!piece.empty() && piece.back() == ' ') piece.pop_back();
    } else if (piece.rfind("Inode ", 0) != 0 && piece.rfind(" at cluster ", 0) != 0 &&
               piece.rfind("Crosslinked cluster in ", 0) != 0) {
      continue;
    }
    kept += piece + "\n";
  }
  return kept;
}

struct json_run {
  harness::result text, json;
  std::string restored_out, restored_problems, complaint;
  // Stays -1 until the script has run, so a run that never reached the check cannot pass.
  int check_status = -1;
};

/// Runs `args` without and with --json in `cwd` and reads the JSON back through Python.
json_run run_both(const std::vector<std::string>& args, const std::string& cwd, bool unlinked_scan) {
  json_run r;
  r.text = harness::run_tool(args, cwd);
  std::vector<std::string> with = args;
  with.push_back("--json");
  r.json = harness::run_tool(with, cwd);
  harness::scratch_dir io;
  harness::write_file(io.file("out.json"), r.json.out);
  // The script reads the JSON and writes the restored text and problem lines to two files. With
  // --unlinked-scan it also handles -u output. Its stderr goes to "complaint" for the failure
  // message. Paths are single-quoted for the shell.
  std::string cmd = "python3 " SPINDIG_SOURCE_DIR "/tests/support/json_to_text.py '" +
                    io.file("out.json") + "' '" + io.file("text") + "' '" + io.file("problems") +
                    "'" + (unlinked_scan ? " --unlinked-scan" : "") + " 2>'" + io.file("complaint") + "'";
  // A nonzero status means the script rejected the JSON, for example against the schema.
  // expect_same_as_text then prints the complaint and the raw JSON.
  r.check_status = harness::shell(cmd);
  r.restored_out = harness::read_file(io.file("text"));
  r.restored_problems = harness::read_file(io.file("problems"));
  r.complaint = harness::read_file(io.file("complaint"));
  return r;
}

/// --json changes nothing but standard output, and that says what the text says.
void expect_same_as_text(const json_run& r) {
  EXPECT_EQ(r.check_status, 0) << r.complaint << r.json.out;
  // Exit status and standard error must be byte for byte those of the plain-text run.
  EXPECT_EQ(r.json.status, r.text.status);
  EXPECT_EQ(r.json.err, r.text.err);
  EXPECT_EQ(r.restored_out, r.text.out);
  // Both sides go through problem_lines, so the restored stderr is compared only in the reduced
  // form that JSON can carry.
  EXPECT_EQ(problem_lines(r.restored_problems), problem_lines(r.text.err));
}

std::vector<json> parse_lines(const std::string& out) {
  std::vector<json> all;
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
    all.push_back(json::parse(out.substr(start, end - start)));
  // If the output's last bytes have no newline, the loop stops short of them and start stays below
  // the size.
  EXPECT_EQ(start, out.size()) << "output ends inside a line";
  return all;
}

// Keeps the input order, so indices into the result follow the order of the output lines.
std::vector<json> of_type(const std::vector<json>& all, const std::string& type) {
  std::vector<json> some;
  for (const auto& j : all)
    if (j["type"] == type) some.push_back(j);
  return some;
}

// Names that a recorder's disk may hold and a consumer of JSON must still get exactly.
const char* const hostile_names[] = {
    "a|b:c", "..", ".", "x/y", "back\\slash", "tab\there", "new\nline", "quote\"q",
    "\x01" "ctl\x7f", "caf\xe9", "\xff\xfe", "cut\xe2\x82", "over\xc0\xaf", "sur\xed\xa0\x80",
    "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80", "%s%n",
};

class json_output : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole fixture needs python3 and the POSIX TZ rule below, so it is skipped where those
    // are missing.
    SKIP_ON_WINDOWS("python3 and POSIX time zone rules");
    if (!have("python3")) GTEST_SKIP() << "python3 is not installed";
#ifndef _WIN32
    // Not UTC, so that the UTC and the local recording time differ.
    ::setenv("TZ", "PST8PDT", 1);
#endif
  }
  // Removes TZ so later tests in the same process do not inherit PST8PDT.
  void TearDown() override {
#ifndef _WIN32
    ::unsetenv("TZ");
#endif
  }
};

}  // namespace

TEST_F(json_output, listing_unlinked_scan_and_shows_of_a_whole_drive) {
  harness::scratch_dir dir;
  img::layout l;
  l.cluster_size = 1024;
  l.cluster_count = 4096;
  img::image d(dir.file("disk.img"), l);
  std::uint64_t video = d.mkdir(d.root(), "video");
  d.add_file(video, "1.mpg", img::mpeg_data(5000));
  // The stated size, 123456789012, far exceeds the 9 clusters of its two extents. JSON reports
  // both as stored.
  d.add_file_extents(video, "sparse", 123456789012, {{3000, 2}, {3100, 7}});
  d.add_file_extents(d.root(), "empty", 999, {});  // listed as 0 whatever its length
  std::uint64_t odd = d.mkdir(d.root(), "odd");
  for (const char* name : hostile_names) d.add_file(odd, name, img::pattern(7));
  // The two components have 200 and 250 bytes, and a 255-byte file name goes below them. The full
  // path runs well past what the text shows.
  std::uint64_t deep = d.make_dirs(std::string(200, 'p') + "/" + std::string(250, 'q'));
  d.add_file(deep, std::string(255, 'n'), img::pattern(1));

  std::uint64_t channels = d.make_dirs("user/ReplayChannels/2/ReplayChannels");
  img::show news;
  news.file_number = 12;
  news.title = "The Evening News";
  news.recorded_time = 1000000000;
  img::show odd_show = news;
  odd_show.file_number = -3;
  // The title byte 0xE9 is not valid UTF-8 on its own, so the title needs a base64 form in JSON.
  odd_show.title = "Caf\xe9 Society";  // Latin-1, as old guide data may be
  odd_show.description = "";
  odd_show.source_name = "K\xc4TV";
  odd_show.source_detail = "\"9\"";
  odd_show.recorded_time = -1;  // stored 0xFFFFFFFF
  odd_show.duration_seconds = 0xFFFFFFF0u;
  odd_show.quality = 7;
  odd_show.type = 9;
  img::show edges = news;
  edges.recorded_time = 0x7FFFFFFF;
  edges.quality = 2;
  edges.type = 3;
  img::show first = edges;
  // The lowest signed 32-bit value, the other end from edges' 0x7FFFFFFF.
  first.recorded_time = -0x7FFFFFFF - 1;
  d.add_file(channels, "Channel1", img::replay_channel_file({news, odd_show, edges, first}));

  // Each unlinked inode takes a fresh pair of clusters, so the scan finds both the inode and its
  // copy.
  d.place_unlinked(d.alloc(2), img::make_file_inode({{2000, 3}}, 3000, "gone\xe9.mpg"));
  d.place_unlinked(d.alloc(2), img::make_file_inode({}, 0, std::string(150, 'u')));
  d.place_unlinked(d.alloc(2), img::make_dir_inode("olddir"));

  // -p1 selects partition 1. -l, -u and -d give the listing, unlinked scan and show list. The scan
  // flag lets the script restore the -u report.
  json_run r = run_both({d.path(), "-p1", "-l", "-u", "-d"}, dir.path(), true);
  expect_same_as_text(r);
  EXPECT_EQ(r.json.status, 0);

  std::vector<json> all = parse_lines(r.json.out);
  ASSERT_FALSE(all.empty());
  // Fields the text cannot show, and the rule for names that are not UTF-8.
  std::vector<json> files = of_type(all, "file");
  bool saw_latin1 = false, saw_utf8 = false, saw_sparse = false;
  for (const auto& f : files) {
    if (f["path"] == "./video/sparse") {
      saw_sparse = true;
      EXPECT_EQ(f["size"], 123456789012u);
      EXPECT_EQ(f["clusters"], 9u);
      EXPECT_EQ(f["extents"], json::parse(R"([{"start":3000,"count":2},{"start":3100,"count":7}])"));
  // Holds the number of extents alongside the array itself.
  EXPECT_EQ(f["extent_count"], 2);
    }
    if (f.contains("path_b64") && f["path_b64"] == "Li9vZGQvY2Fm6Q==") {  // ./odd/caf\xe9
      saw_latin1 = true;
      // The invalid byte becomes U+FFFD (EF BF BD) in "path", while path_b64 keeps the raw bytes.
      EXPECT_EQ(f["path"], "./odd/caf\xef\xbf\xbd");
    }
    if (f["path"] == "./odd/\xc3\xa9t\xc3\xa9") {
      saw_utf8 = true;
      // A name that is already valid UTF-8 gets no base64 twin.
      EXPECT_FALSE(f.contains("path_b64"));
    }
  }
  EXPECT_TRUE(saw_latin1 && saw_utf8 && saw_sparse);

  std::vector<json> shows = of_type(all, "show");
  ASSERT_EQ(shows.size(), 4u);
  // 1000000000 seconds after the epoch. The local form is seven hours behind UTC because PST8PDT
  // is on daylight time then.
  EXPECT_EQ(shows[0]["recorded"], "2001-09-09T01:46:40Z");
  EXPECT_EQ(shows[0]["recorded_local"], "Sat Sep 08 18:46:40 2001");
  // The file name comes from file_number, and a negative number keeps its sign, as in "-3.mpg".
  EXPECT_EQ(shows[0]["file"], "12.mpg");
  // recorded_time -1 is read as a signed 32-bit value: one second before the epoch, not a date far
  // in the future.
  EXPECT_EQ(shows[1]["recorded"], "1969-12-31T23:59:59Z");
  EXPECT_EQ(shows[1]["title_b64"], "Q2Fm6SBTb2NpZXR5");
  EXPECT_EQ(shows[1]["file"], "-3.mpg");
  // Quality and type values with no known name are shown as "Quality N" and "Show type N".
  EXPECT_EQ(shows[1]["quality"], "Quality 7");
  EXPECT_EQ(shows[1]["show_type"], "Show type 9");
  // 0x7FFFFFFF and -2^31 are the two ends of the signed 32-bit range.
  EXPECT_EQ(shows[2]["recorded"], "2038-01-19T03:14:07Z");
  EXPECT_EQ(shows[3]["recorded"], "1901-12-13T20:45:52Z");

  std::vector<json> gone = of_type(all, "unlinked");
  ASSERT_EQ(gone.size(), 6u);  // each inode and its copy
  // Entries come in inode/copy pairs, so indices 0, 2 and 4 are the three distinct inodes.
  EXPECT_EQ(gone[0]["name_b64"], "Z29uZekubXBn");
  EXPECT_EQ(gone[0]["size"], 3000u);
  EXPECT_EQ(gone[0]["extent_count"], 1);  // the same shape as a listed file's
  EXPECT_EQ(gone[0]["extents"], json::parse(R"([{"start":2000,"count":3}])"));
  EXPECT_EQ(gone[2]["extent_count"], 0);
  EXPECT_EQ(gone[2]["extents"], json::array());
  EXPECT_EQ(gone[2]["name"], std::string(150, 'u'));  // the text shows 100 bytes of it
  EXPECT_EQ(gone[4]["kind"], "directory");
  // A directory entry carries no size field.
  EXPECT_FALSE(gone[4].contains("size"));
  std::uint64_t sizes = 0;
  for (const auto& f : files) sizes += f["size"].get<std::uint64_t>();
  // The sparse file's 123456789012 bytes alone reach this bound, and the other files add to it.
  EXPECT_GT(sizes, 123456789012u);
  // The summary is the last line. It holds 4 shows, 6 unlinked entries (three inodes and their
  // copies) and no problems.
  EXPECT_EQ(all.back(), json::parse(R"({"type":"summary","files":)" + std::to_string(files.size()) +
                                    R"(,"bytes":)" + std::to_string(sizes) +
                                    R"(,"shows":4,"unlinked":6,"problems":0})"));
}

TEST_F(json_output, two_drive_set_with_data_and_show_list_on_the_second_drive) {
  harness::scratch_dir dir;
  img::layout l;
  l.cluster_count = 2048;
  // The first MiB plus 1024 clusters of 4096 bytes lies on drive 1.
  l.span_start = (1u << 20) + 1024 * 4096;  // cluster 1024 is the first on drive 2
  img::image d(dir.file("d1.img"), l, dir.file("d2.img"));
  std::uint64_t video = d.mkdir(d.root(), "video");
  bytes data = img::mpeg_data(3 * 4096 + 5);
  // Clusters 1022..1025 straddle the split: the first two are on drive 1 and the last two on drive
  // 2.
  std::vector<img::extent> across = {{1022, 4}};
  d.write_extents(across, data);
  d.add_file_extents(video, "across.mpg", data.size(), across);
  // Both extents lie wholly on drive 2, with a gap between them.
  std::vector<img::extent> on_two = {{1500, 1}, {1600, 2}};
  d.write_extents(on_two, img::pattern(3 * 4096));
  d.add_file_extents(video, "two.bin", 3 * 4096, on_two);
  std::uint64_t channels = d.make_dirs("user/ReplayChannels/2/ReplayChannels");
  img::show s;
  s.title = "Over the split";
  bytes list = img::replay_channel_file({s});
  std::vector<img::extent> list_at = {{1700, 1}};
  d.write_extents(list_at, list);
  d.add_file_extents(channels, "Channel1", list.size(), list_at);

  // Both drive files are passed, and -v verifies across the pair.
  json_run r = run_both({d.path(), d.second_path(), "-p1", "-l", "-v", "-d"}, dir.path(), false);
  expect_same_as_text(r);
  EXPECT_EQ(r.json.status, 0);
  std::vector<json> all = parse_lines(r.json.out);
  EXPECT_EQ(of_type(all, "show").size(), 1u);
  // across.mpg, two.bin and Channel1.
  EXPECT_EQ(of_type(all, "file").size(), 3u);
}

TEST_F(json_output, every_problem_the_checks_report) {
  harness::scratch_dir dir;
  img::layout l;
  l.partition_only = true;
  l.cluster_count = 4096;
  img::image d(dir.file("volume.img"), l);
  // Unlike a direct edit_inode call, this helper makes each edit state explicitly whether it
  // reseals.
  auto edit = [&](std::uint64_t c, auto change, bool seal) { d.edit_inode(c, change, seal); };
  std::uint64_t x = d.add_file(d.root(), "xor", img::pattern(3), 1);
  // Each file is named for the problem kind its edit is meant to cause. Unsealed edits leave the
  // checksums stale.
  edit(x, [](inode& n) { n.raw[16] ^= 1; }, false);
  std::uint64_t c = d.add_file(d.root(), "crc", img::pattern(3), 2);
  edit(c, [](inode& n) { n.raw[200] ^= 1; }, false);  // behind the name's NUL
  std::uint64_t e = d.add_file(d.root(), "endptr", img::pattern(3), 3);
  // Resealed, so the checksums match and only the endptr value is out of place.
  edit(e, [](inode& n) { store_be32(&n.raw[inode_off::endptr], 0x1234); }, true);
  std::uint64_t t = d.add_file(d.root(), "extents", img::pattern(3), 4);
  edit(t, [](inode& n) { store_be64(&n.raw[inode_off::extents + 24], 5); }, true);
  std::uint64_t u = d.add_file(d.root(), "dup", img::pattern(3), 5);
  inode copy = d.read_inode(u);
  copy.raw[0] ^= 0xFF;
  // The copy differs from the primary in its first byte and is written without resealing.
  d.write_inode(u + 1, copy, false);
  std::uint64_t f = d.add_file(d.root(), "fields", img::pattern(3), 6);
  edit(f, [](inode& n) {
    // Sets values in fields the tool does not expect to hold anything, then reseals.
    n.raw[inode_off::unknown3 + 1] = 2;
    store_be64(&n.raw[inode_off::unknown9], 0x0102030405060708);
  }, true);
  std::uint64_t shared = extent_start(d.read_inode(f), 0);
  // "shares" claims the first cluster of "fields", which the cluster map under -v counts twice.
  d.add_file_extents(d.root(), "shares", 10, {{shared, 1}}, 7);
  // A bad entry below a path longer than the 100 bytes that the text shows.
  std::uint64_t longdir = d.make_dirs(std::string(120, 'L'));
  std::uint64_t b = d.add_file(longdir, "bad\xe9", img::pattern(3));
  edit(b, [](inode& n) { n.raw[16] ^= 2; }, false);
  // A directory too deep to walk into.
  std::string deep;
  // 258 nested "d" directories, built from the string minus its trailing slash.
  for (int i = 0; i < 258; ++i) deep += "d/";
  d.make_dirs(deep.substr(0, deep.size() - 1));

  json_run r = run_both({d.path(), "-p", "-v", "-l"}, dir.path(), false);
  expect_same_as_text(r);
  std::vector<json> problems = of_type(parse_lines(r.json.out), "problem");
  std::vector<std::string> kinds;
  for (const auto& p : problems) kinds.push_back(p["problem"]);
  for (const char* k : {"xor_mismatch", "crc_mismatch", "invalid_endptr", "invalid_extents",
                        "duplicate_mismatch", "unknown_field", "crosslink", "too_deep"})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << k;
  bool saw_long = false;
  for (const auto& p : problems)
    if (p["cluster"] == b) {
      saw_long = true;
      // "./" + 120 'L' + "/" + "bad" + a 3-byte U+FFFD gives 129 bytes. The JSON path is not cut
      // to the text's 100 bytes.
      EXPECT_EQ(p["path"].get<std::string>().size(), 2 + 120 + 1 + 3 + 3);  // U+FFFD is 3 bytes
      EXPECT_TRUE(p.contains("path_b64"));
    }
  EXPECT_TRUE(saw_long);

  // Without a cluster map, a chain that leads back is the walk's own report.
  std::uint64_t a1 = d.add_file(d.root(), "a1", img::pattern(3), 41);
  std::uint64_t a2 = d.add_file(d.root(), "a2", img::pattern(3), 41);
  // a2 now points back to a1 in bucket 41, so the chain revisits a1.
  d.edit_inode(a2, [&](inode& n) { store_be64(&n.raw[inode_off::chain_next], a1); });
  // Without -v there is no cluster map. The test expects the loop to be reported by the walk
  // itself, with cluster a1 and path ".".
  r = run_both({d.path(), "-p", "-l"}, dir.path(), false);
  expect_same_as_text(r);
  EXPECT_NE(r.json.out.find(R"({"type":"problem","problem":"loop","cluster":)" + std::to_string(a1) +
                            R"(,"path":"."})"),
            std::string::npos)
      << r.json.out;
}

TEST_F(json_output, a_run_that_ends_fatally_has_no_summary) {
  harness::scratch_dir dir;
  img::layout l;
  l.partition_only = true;
  l.cluster_count = 256;
  img::image d(dir.file("volume.img"), l);
  // All five files claim cluster 100. The second to fifth claims are crosslinks, and the fourth
  // crosslink aborts the run.
  for (int i = 0; i < 5; ++i) d.add_file_extents(d.root(), "f" + std::to_string(i), 1, {{100, 1}});
  json_run r = run_both({d.path(), "-p", "-v"}, dir.path(), false);
  EXPECT_EQ(r.json.status, 255);
  EXPECT_EQ(r.json.err, r.text.err);
  std::vector<json> all = parse_lines(r.json.out);
  // The crosslink lines written before the abort reach standard output, but no summary does.
  ASSERT_EQ(all.size(), 4u);  // the four cross-links, the last before the end
  for (const auto& j : all) EXPECT_EQ(j["problem"], "crosslink");
}

TEST_F(json_output, the_summary_bytes_never_wrap) {
  // Three listed files of 2^63 + 1 bytes each: the sum passes 2^64 and is written whole,
  // as the text's sizes are; Python's json reads such numbers exactly.
  harness::scratch_dir dir;
  img::layout l;
  l.partition_only = true;
  l.cluster_count = 256;
  img::image d(dir.file("volume.img"), l);
  const std::uint64_t big = (std::uint64_t{1} << 63) + 1;
  for (int i = 0; i < 3; ++i) d.add_file_extents(d.root(), "f" + std::to_string(i), big, {{100, 1}});
  json_run r = run_both({d.path(), "-p", "-l"}, dir.path(), false);
  expect_same_as_text(r);
  // 3 × (2^63 + 1) = 27670116110564327424 + 3, which passes 2^64 = 18446744073709551616.
  EXPECT_TRUE(r.json.out.ends_with(R"({"type":"summary","files":3,"bytes":27670116110564327427,)"
                                   R"("shows":0,"unlinked":0,"problems":0})" "\n"))
      << r.json.out;
}

TEST_F(json_output, runs_without_listing_operations_print_only_the_summary) {
  harness::scratch_dir dir;
  img::layout l;
  l.partition_only = true;
  l.cluster_count = 256;
  img::image d(dir.file("volume.img"), l);
  d.add_file(d.root(), "x", img::pattern(10));
  const char* summary = R"({"type":"summary","files":0,"bytes":0,"shows":0,"unlinked":0,"problems":0})"
                        "\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {d.path(), "-p", "--json", "-e", "x"}, {d.path(), "-p", "--json", "-v"}}) {
    // A fresh directory per run, so the extraction by -e x writes into its own place.
    harness::scratch_dir cwd;
    harness::result r = harness::run_tool(args, cwd.path());
    // Extraction and verification on their own list nothing, so only a summary with all zeros
    // appears.
    EXPECT_EQ(r.out, summary);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(long_options, help_version_and_unknown_names) {
  const std::string usage =
      "spindig built on May 11 2001 23:46:11\n\n"
      "USAGE: spindig <devicename> <options>\n"
      "  -l            directory listing\n"
      "  -d            show program descriptions\n"
      "  -e            extract all files\n"
      "  -e filename   extract single file or subdirectory\n"
      "  -p            device file is a partition\n"
      "  -pN           use partition N (N=1,2,3,4)\n"
      "  -u            look for unlinked (deleted) files\n"
      "  -v            verify drive integrity\n"
      "  -w filename localfile\n"
      "                overwrite filename with localfile\n\n"
      "If you omit <devicename>, spindig will attempt to\n"
      "autodetect the ReplayTV device connected to your system.\n\n";
  // --help prints the usage text followed by the long options.
  const std::string help = usage +
                           "Long options:\n"
                           "  --help        print this text and the long options, then exit\n"
                           "  --version     print the version and build date, then exit\n"
                           "  --json        -l, -d, -u and -v write JSON Lines on standard output\n"
                           "  --recover     with -u: copy the deleted files found into recovered/\n"
                           "  --rescue      -e and the walk go past unreadable sectors; exit status 2\n"
                           "  --damage-report\n"
                           "                with --rescue: a line per damaged file: share read, gaps, playing time\n"
                           "  --retry-budget N\n"
                           "                with --rescue: failed reads the come-back passes may make per file (64)\n"
                           "  --rescue-map FILE\n"
                           "                with --rescue: write what was left unread as a GNU ddrescue mapfile\n"
                           "  --map FILE    the GNU ddrescue mapfile of a partial image: bytes it does not call\n"
                           "                finished read as unreadable (give it twice for a two-drive set)\n"
                           "  --image OUT   read only what the filesystem needs from the drive into the image\n"
                           "                OUT, with its ddrescue mapfile OUT.map and the domain mapfiles\n"
                           "                OUT.recordings.map and OUT.files.map for ddrescue -m\n";
  const std::string version =
      std::string("spindig ") + spindig_version + " (built " + spindig_build_date + ")\n";
  // The version must be three dotted numbers, and the build date must be given in UTC to the
  // second.
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(spindig \d+\.\d+\.\d+ \(built )"
                                                   R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\)\n)")))
      << version;
  const struct {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"--help"}, help, "", 0},
      {{"--version"}, version, "", 0},
      // Nothing is opened or run once help or version is asked for.
      {{"/nonexistent.img", "-l", "--help", "-v"}, help, "", 0},
      {{"-x", "--version", "-w", "a", "b", "-e"}, version, "Ignored command line option: -x\n", 0},
      {{"--version", "--help"}, help, "", 0},
      // Only whole names count; a long option that is not close to a known one is
      // ignored as before (close ones: cli.mistyped_long_options_stop_the_run).
      {{"/nonexistent.img", "--json=1", "--", "--output", "--jsonlines", "---helpme"}, "",
       "Ignored command line option: --json=1\nIgnored command line option: --\n"
       "Ignored command line option: --output\nIgnored command line option: --jsonlines\n"
       "Ignored command line option: ---helpme\n"
       "Unable to open drive image file: No such file or directory\n",
       255},
      // --retry-budget takes a count of failed reads.
      {{"/nonexistent.img", "--retry-budget", "x"}, "",
       "--retry-budget needs a number of failed reads from 0 to 1000000\n", 255},
      {{"/nonexistent.img", "--retry-budget", "1000001"}, "",
       "--retry-budget needs a number of failed reads from 0 to 1000000\n", 255},
      {{"/nonexistent.img", "--retry-budget"}, "",
       "--retry-budget needs a number of failed reads from 0 to 1000000\n", 255},
      {{"/nonexistent.img", "--retry-budget", "5"}, "",
       "Unable to open drive image file: No such file or directory\n", 255},
      // A long option is no name after -w.
      {{"/nonexistent.img", "-w", "a", "--json"}, "",
       "-w option requires both remote and local filenames\n", 255},
  };
  for (const auto& c : cases) {
    // The first and last arguments are enough to tell the cases apart in a failure.
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    harness::result r = harness::run_tool(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(long_options, build_date_follows_source_date_epoch) {
  SKIP_ON_WINDOWS("a POSIX shell to run cmake in");
  if (!have("cmake")) GTEST_SKIP() << "cmake is not installed";
  // Two configurations with the same SOURCE_DATE_EPOCH write the same date; a
  // configuration writes no build output, so this stays quick.
  std::string seen[2];
  // Each pass configures into its own scratch build directory with the same epoch, so any
  // difference must come from the build date logic.
  for (auto& s : seen) {
    harness::scratch_dir b;
    int status = harness::shell("SOURCE_DATE_EPOCH=1000000000 cmake -S " SPINDIG_SOURCE_DIR " -B '" +
                                b.path() + "' -DSPINDIG_TESTS=OFF >/dev/null 2>&1");
    ASSERT_EQ(status, 0);
    s = harness::read_file(b.file("generated/cli/build_info.h"));
  }
  // 1000000000 seconds is the same instant used for the first show in the JSON test, written here
  // as a UTC date.
  EXPECT_NE(seen[0].find("spindig_build_date = \"2001-09-09 01:46:40 UTC\";"), std::string::npos)
      << seen[0];
  EXPECT_NE(seen[0].find(std::string("spindig_version = \"") + spindig_version + "\";"),
            std::string::npos);
  EXPECT_EQ(seen[0], seen[1]);
}

TEST_F(json_output, readme_example_renames_recordings_by_their_titles) {
  if (!have("jq")) GTEST_SKIP() << "jq is not installed";
  harness::scratch_dir dir;
  img::write_demo_image(dir.file("disk.img"));
  // Extracts the recordings from "video" into the scratch directory, where the script will rename
  // them.
  ASSERT_EQ(harness::run_tool({"disk.img", "-p1", "-e", "video"}, dir.path()).status, 0);
  // The README's example, word for word but for the program's path.
  std::string example =
      "cd '" + dir.path() + "'\nspindig() { '" + harness::tool_path() + "' \"$@\"; }\n" +
      R"(spindig disk.img -d --json |
  jq -r 'select(.type == "show") | [.file, (.title | gsub("/"; "_"))] | @tsv' |
  while IFS=$'\t' read -r file title; do
    [ -e "$file" ] && mv -n -- "$file" "$title - $file"
  done)";
  harness::write_file(dir.file("example.sh"), example + "\n");
  // Run with bash, because the loop reads with $'\t'.
  ASSERT_EQ(harness::shell("bash '" + dir.file("example.sh") + "'"), 0);
  for (const char* renamed : {"The Evening News - 1.mpg", "Nature Hour - 2.mpg", "Late Movie - 3.mpg"})
    EXPECT_TRUE(harness::file_exists(dir.file(renamed))) << renamed;
  // The recording was moved, not copied.
  EXPECT_FALSE(harness::file_exists(dir.file("1.mpg")));
}
