// -u --recover through the real binary: deleted files copied back into recovered/ with
// the bytes they had, zeros where live files have taken their clusters, one file per
// inode and its copy, safe names, the second drive, and a disk that is never written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/image_builder.h"

namespace {

using img::bytes;
using img::extent;

constexpr std::uint32_t cs = 4096;

std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }

/// A whole-drive image in a scratch directory that is also the runs' working directory.
class disk {
 public:
  explicit disk(img::layout l = {}, bool second = false)
      : im(dir.file("disk.img"), l, second ? dir.file("d2.img") : "") {}

  /// spindig disk.img [d2.img] -p1 -u --recover [extra...]
  harness::result recover(std::vector<std::string> extra = {}, const char* input = "") {
    std::vector<std::string> args = {im.path()};
    if (!im.second_path().empty()) args.push_back(im.second_path());
    args.insert(args.end(), {"-p1", "-u", "--recover"});
    args.insert(args.end(), extra.begin(), extra.end());
    return harness::run_tool(args, dir.path(), input);
  }
  std::string local(const std::string& name) const { return harness::read_file(dir.file(name)); }
  /// Names in recovered/, sorted.
  std::vector<std::string> recovered() const {
    std::vector<std::string> names;
    std::filesystem::path p = dir.file("recovered");
    if (!std::filesystem::exists(p)) return names;
    for (const auto& e : std::filesystem::directory_iterator(p))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  /// Places a deleted file: data in fresh clusters, its inode and copy after them.
  std::uint64_t deleted_file(const std::string& name, const bytes& data) {
    std::uint64_t n = (data.size() + cs - 1) / cs;
    std::vector<extent> ext = {{im.alloc(n), n}};
    im.write_extents(ext, data);
    std::uint64_t at = im.alloc(2);
    im.place_unlinked(at, img::make_file_inode(ext, data.size(), name));
    return at;
  }

  harness::scratch_dir dir;
  img::image im;
};

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(recover, deleted_recording_comes_back_as_extraction_of_the_live_file_would_write_it) {
  disk d;
  bytes data = img::mpeg_data(5 * cs + 321);
  std::uint64_t video = d.im.mkdir(d.im.root(), "video");
  d.im.add_file(video, "1.mpg", data);  // the same bytes, alive, for comparison
  std::uint64_t gone = d.deleted_file("4.mpg", data);
  std::string image_before = harness::read_file(d.im.path());

  harness::result r = d.recover();
  ASSERT_EQ(r.status, 0) << r.err;
  std::string path = "recovered/" + std::to_string(gone) + "_4.mpg";
  EXPECT_TRUE(has(r.out, path + ": intact (cluster " + std::to_string(gone) + ", " +
                             std::to_string(data.size()) + " bytes)\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "Recovery: 1 intact, 0 partly reused, 0 lost, 0 deleted directories not recreated\n"));
  // One file for the inode and its copy, though the scan reports both.
  EXPECT_TRUE(has(r.out, "found at cluster " + std::to_string(gone + 1) + " (4.mpg)"));
  EXPECT_EQ(d.recovered(), std::vector<std::string>{std::to_string(gone) + "_4.mpg"});

  harness::result live = harness::run_tool({d.im.path(), "-p1", "-e", "video/1.mpg"}, d.dir.path());
  ASSERT_EQ(live.status, 0);
  std::string framed = d.local("1.mpg");
  EXPECT_EQ(framed.size(), data.size() + 60);  // 56 bytes in front, the end code behind
  EXPECT_EQ(d.local(path), framed);
  EXPECT_EQ(harness::read_file(d.im.path()), image_before);
}

TEST(recover, clusters_that_live_files_took_are_zeros_and_reported) {
  const struct {
    const char* name;
    std::vector<std::uint64_t> reused;  // clusters (0..3) of the deleted file now live
    const char* report;                 // what follows "<path>: "
    bool bigcount = false;              // also a live file that reads clusters 1..3
  } cases[] = {
      {"a.bin", {1, 2}, "partly reused (cluster %c, 16384 bytes; zeros at bytes 4096-12287)\n"},
      {"b.bin", {0, 3}, "partly reused (cluster %c, 16384 bytes; zeros at bytes 0-4095, 12288-16383)\n"},
      {"c.bin", {0, 1, 2, 3}, "lost (cluster %c, 16384 bytes; no cluster still holds its data)\n"},
      // A recording keeps its framing when its first block survives: ranges count it.
      {"d.mpg", {2}, "partly reused (cluster %c, 16384 bytes; zeros at bytes 8248-12343)\n"},
      {"e.bin", {}, "partly reused (cluster %c, 16384 bytes; zeros at bytes 4096-16383)\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk d;
    bytes data = std::string(c.name) == "d.mpg" ? img::mpeg_data(4 * cs) : img::pattern(4 * cs, 5);
    std::uint64_t first = d.im.alloc(4);
    std::vector<extent> ext = {{first, 4}};
    d.im.write_extents(ext, data);
    std::uint64_t at = d.im.alloc(2);
    d.im.place_unlinked(at, img::make_file_inode(ext, data.size(), c.name));
    // A live file now owns some of those clusters, with bytes of its own.
    std::vector<extent> live;
    for (std::uint64_t k : c.reused) live.push_back({first + k, 1});
    bytes other = img::pattern(live.size() * cs, 99);
    d.im.write_extents(live, other);
    d.im.add_file_extents(d.im.root(), "new", other.size(), live);
    if (c.bigcount) {
      // A live file whose count is above 2^32: the walk marks its low 32 bits (one
      // cluster), but its length reads three.
      d.im.add_file_extents(d.im.root(), "big", 3 * cs, {{first + 1, (std::uint64_t{1} << 32) + 1}});
    }

    harness::result r = d.recover();
    ASSERT_EQ(r.status, 0) << r.err;
    std::string path = "recovered/" + std::to_string(at) + "_" + c.name;
    std::string report = c.report;
    report.replace(report.find("%c"), 2, std::to_string(at));
    EXPECT_TRUE(has(r.out, path + ": " + report)) << r.out;

    if (c.reused.size() == 4) {
      EXPECT_TRUE(d.recovered().empty());
      continue;
    }
    std::string expected = text(data);
    for (std::uint64_t k : c.reused) expected.replace(k * cs, cs, std::string(cs, '\0'));
    if (c.bigcount) expected.replace(cs, 3 * cs, std::string(3 * cs, '\0'));
    std::string got = d.local(path);
    if (std::string(c.name) == "d.mpg") {
      ASSERT_EQ(got.size(), expected.size() + 60);
      got = got.substr(56, expected.size());
    }
    EXPECT_TRUE(got == expected);
  }
}

TEST(recover, a_copy_shorter_than_the_length_is_reported_short) {
  // Extents that hold less than the inode's length: the copy ends with them, and the
  // verdict says how much it holds instead of calling it intact.
  disk d;
  bytes one = img::pattern(cs, 3), two = img::pattern(2 * cs, 4);
  std::vector<extent> e1 = {{d.im.alloc(1), 1}};
  d.im.write_extents(e1, one);
  d.im.place_unlinked(600, img::make_file_inode(e1, 5 * cs, "one"));
  std::uint64_t first = d.im.alloc(2);
  std::vector<extent> e2 = {{first, 1}, {first + 1, 1}};
  d.im.write_extents(e2, two);
  d.im.place_unlinked(620, img::make_file_inode(e2, 5 * cs, "two"));
  d.im.add_file_extents(d.im.root(), "taker", cs, {{first + 1, 1}});  // a live file took one

  harness::result r = d.recover();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "recovered/600_one: short (cluster 600, 20480 bytes; only 4096 copied)\n")) << r.out;
  EXPECT_TRUE(has(r.out, "recovered/620_two: short (cluster 620, 20480 bytes; only 8192 copied; "
                         "zeros at bytes 4096-8191)\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "Recovery: 0 intact, 0 partly reused, 2 short, 0 lost, 0 deleted directories not recreated\n"))
      << r.out;
  EXPECT_TRUE(has(r.err, "Error: Reached end of extent table for recovered/600_one\n")) << r.err;
  EXPECT_TRUE(d.local("recovered/600_one") == text(one));
  EXPECT_TRUE(d.local("recovered/620_two") == text(two).substr(0, cs) + std::string(cs, '\0'));

  harness::result j = d.recover({"--json"}, "y\ny\n");
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_TRUE(has(j.out, "{\"type\":\"recovered\",\"cluster\":620,\"status\":\"short\",\"path\":"
                         "\"recovered/620_two\",\"size\":20480,\"copied\":8192,\"zeroed\":"
                         "[{\"from\":4096,\"to\":8191}]}\n"))
      << j.out;
  EXPECT_TRUE(has(j.out, "{\"type\":\"recovery_summary\",\"recovered\":2,\"intact\":0,"
                         "\"partly_reused\":0,\"short\":2,\"lost\":0,\"directories\":0}\n"))
      << j.out;
}

TEST(recover, a_deleted_file_on_the_second_drive_reads_from_it) {
  img::layout l;
  l.cluster_count = 2048;
  l.span_start = (1u << 20) + 1024 * cs;  // cluster 1024 is the first on drive 2
  disk d(l, true);
  // One deleted file wholly on drive 2, one that crosses the split.
  bytes two = img::pattern(3 * cs, 21), across = img::pattern(5 * cs + 7, 22);
  std::vector<extent> on_two = {{1500, 3}}, crossing = {{1021, 6}};
  d.im.write_extents(on_two, two);
  d.im.write_extents(crossing, across);
  d.im.place_unlinked(1600, img::make_file_inode(on_two, two.size(), "two"));
  d.im.place_unlinked(1700, img::make_file_inode(crossing, across.size(), "across"));

  harness::result r = d.recover();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(d.local("recovered/1600_two") == text(two));
  EXPECT_TRUE(d.local("recovered/1700_across") == text(across));
}

TEST(recover, stored_names_stay_inside_the_folder) {
  disk d;
  const struct {
    std::string stored;
    std::string local;  // after "<cluster>_"
  } cases[] = {
      {"../../escape", ".._.._escape"},
      {"/etc/passwd", "_etc_passwd"},
      {"a\\b", "a_b"},
      {"x|y:z", "x!y.z"},
      {"..", "_.."},
      {"", "_"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    std::uint64_t at = d.deleted_file(c.stored, img::pattern(100));
    std::string name = std::to_string(at) + "_" + c.local;
#ifdef _WIN32
    if (name.ends_with('.')) name += '_';  // Windows would drop the trailing dots
#endif
    expected.push_back(name);
  }
  // Run two levels down: nothing may appear anywhere but in recovered/ there.
  std::string work = d.dir.file("a/b");
  std::filesystem::create_directories(work);
  auto outside = [&] {
    auto all = harness::tree_contents(d.dir.path());
    std::erase_if(all, [](const auto& e) { return e.first.starts_with("a/b/recovered"); });
    return all;
  };
  auto before = outside();
  harness::result r = harness::run_tool({d.im.path(), "-p1", "-u", "--recover"}, work);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(outside(), before);
  std::vector<std::string> got;
  for (const auto& e : std::filesystem::directory_iterator(work + "/recovered"))
    got.push_back(e.path().filename().string());
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

TEST(recover, damaged_tables_and_deleted_directories_end_the_run_cleanly) {
  disk d;
  img::layout l = d.im.geometry();
  // An extent that leaves the volume: what lies inside comes back, the rest is zeros.
  std::uint64_t inside = d.im.alloc(2);
  bytes part = img::pattern(2 * cs, 7);
  d.im.write_cluster(inside, part);
  d.im.place_unlinked(600, img::make_file_inode({{inside, 2}, {l.cluster_count + 10, 3}},
                                                5 * cs, "outside"));
  // One wholly outside, with all-ones counts behind it.
  d.im.place_unlinked(620, img::make_file_inode({{~std::uint64_t{0} - 5, 4}}, 4 * cs, "far"));
  // One whose extent begins in the volume's last cluster and runs past its end, and one
  // after it that is whole: the run goes on to it.
  bytes last = img::pattern(cs, 8);
  d.im.write_cluster(l.cluster_count - 1, last);
  d.im.place_unlinked(680, img::make_file_inode({{l.cluster_count - 1, 4}}, 4 * cs, "end"));
  std::uint64_t later_data = d.im.alloc(1);
  d.im.write_cluster(later_data, img::pattern(cs, 9));
  d.im.place_unlinked(700, img::make_file_inode({{later_data, 1}}, cs, "later"));
  // Two deleted directories whose chains lead into each other.
  inode a = img::make_dir_inode("olda"), b = img::make_dir_inode("oldb");
  store_be64(&a.raw[inode_off::buckets], 660);
  store_be64(&b.raw[inode_off::buckets], 640);
  reseal(a);
  reseal(b);
  d.im.place_unlinked(640, a);
  d.im.place_unlinked(660, b);

  harness::result r = d.recover();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "recovered/600_outside: partly reused (cluster 600, 20480 bytes; zeros at bytes 8192-20479)\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "recovered/620_far: lost (cluster 620, 16384 bytes;")) << r.out;
  EXPECT_TRUE(has(r.out, "recovered/640_olda: deleted directory (cluster 640), not recreated\n"));
  EXPECT_TRUE(has(r.out, "recovered/660_oldb: deleted directory (cluster 660), not recreated\n"));
  EXPECT_TRUE(has(r.out, "recovered/680_end: partly reused (cluster 680, 16384 bytes; zeros at bytes 4096-16383)\n"))
      << r.out;
  std::string later_path = "700_later";  // found after 680 by the scan
  EXPECT_TRUE(has(r.out, "recovered/" + later_path + ": intact")) << r.out;
  EXPECT_TRUE(has(r.out, "Recovery: 1 intact, 2 partly reused, 1 lost, 2 deleted directories not recreated\n"));
  EXPECT_TRUE(d.local("recovered/600_outside") == text(part) + std::string(3 * cs, '\0'));
  EXPECT_TRUE(d.local("recovered/680_end") == text(last) + std::string(3 * cs, '\0'));
  EXPECT_TRUE(d.local("recovered/" + later_path) == text(img::pattern(cs, 9)));
  std::vector<std::string> files = {"600_outside", "680_end", later_path};
  std::sort(files.begin(), files.end());
  EXPECT_EQ(d.recovered(), files);
}

TEST(recover, asks_before_overwriting_and_needs_the_scan) {
  disk d;
  std::uint64_t at = d.deleted_file("x.bin", img::pattern(5000));
  std::string path = "recovered/" + std::to_string(at) + "_x.bin";
  ASSERT_EQ(d.recover().status, 0);
  harness::write_file(d.dir.file(path), "old");
  harness::result refused = d.recover({}, "n\n");
  EXPECT_EQ(refused.status, 255);
  EXPECT_TRUE(has(refused.out, "File '" + path + "' exists.  Overwrite? "));
  EXPECT_EQ(d.local(path), "old");
  EXPECT_EQ(d.recover({}, "y\n").status, 0);
  EXPECT_TRUE(d.local(path) == text(img::pattern(5000)));

  harness::result alone = harness::run_tool({d.im.path(), "-p1", "--recover"}, d.dir.path());
  EXPECT_EQ(alone.status, 255);
  EXPECT_EQ(alone.err, "--recover needs -u: it copies back what the scan for deleted files finds\n");
}

TEST(recover, json_gives_the_same_as_objects) {
  SKIP_ON_WINDOWS("python3 through a POSIX shell");
  disk d;
  std::uint64_t first = d.im.alloc(2);
  std::vector<extent> ext = {{first, 2}};
  d.im.write_extents(ext, img::pattern(2 * cs));
  d.im.place_unlinked(700, img::make_file_inode(ext, 2 * cs, "p.bin"));
  d.im.add_file_extents(d.im.root(), "taker", cs, {{first + 1, 1}});
  std::string json = d.dir.file("out.json");
  ASSERT_EQ(harness::shell("cd " + d.dir.path() + " && " + harness::tool_path() + " " + d.im.path() +
                           " -p1 -u --recover --json > " + json + " 2>/dev/null </dev/null"),
            0);
  std::string got = harness::shell_output(
      "cd " + d.dir.path() + " && python3 -c 'import json,sys\n"
      "for l in open(\"out.json\"):\n"
      "  o=json.loads(l)\n"
      "  if o[\"type\"] in (\"recovered\",\"recovery_summary\"): print(json.dumps(o,sort_keys=True))'");
  EXPECT_EQ(got,
            "{\"cluster\": 700, \"path\": \"recovered/700_p.bin\", \"size\": 8192, \"status\": "
            "\"partly reused\", \"type\": \"recovered\", \"zeroed\": [{\"from\": 4096, \"to\": 8191}]}\n"
            "{\"directories\": 0, \"intact\": 0, \"lost\": 0, \"partly_reused\": 1, \"recovered\": 1, "
            "\"type\": \"recovery_summary\"}\n");
}

TEST(recover, a_file_that_exists_already_is_skipped_and_said_to_be_skipped) {
  // Extract-all skips local files that exist, and its recovery does the same; a skipped
  // file was never copied, so it must not be called intact. Without -e the user is asked.
  disk d;
  bytes data = img::mpeg_data(2 * cs + 10);
  std::uint64_t gone = d.deleted_file("4.mpg", data);
  std::string path = "recovered/" + std::to_string(gone) + "_4.mpg";
  std::filesystem::create_directory(d.dir.file("recovered"));
  harness::write_file(d.dir.file(path), "mine");

  harness::result r = d.recover({"-e"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "File '" + path + "' already exists.  Skipping.\n")) << r.err;
  EXPECT_TRUE(has(r.out, path + ": skipped, the local file exists (cluster " +
                             std::to_string(gone) + ", " + std::to_string(data.size()) +
                             " bytes)\n"))
      << r.out;
  EXPECT_FALSE(has(r.out, "intact (")) << r.out;
  EXPECT_TRUE(has(r.out, "Recovery: 0 intact, 0 partly reused, 0 lost, 0 deleted directories "
                         "not recreated, 1 skipped\n"))
      << r.out;
  EXPECT_EQ(d.local(path), "mine");

  harness::result json = d.recover({"-e", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(has(json.out, "\"status\":\"skipped\"")) << json.out;
  EXPECT_TRUE(has(json.out, "\"skipped\":1}")) << json.out;

  harness::result asked = d.recover({}, "y\n");
  ASSERT_EQ(asked.status, 0) << asked.err;
  EXPECT_TRUE(has(asked.out, "File '" + path + "' exists.  Overwrite? ")) << asked.out;
  EXPECT_TRUE(has(asked.out, path + ": intact (")) << asked.out;
  EXPECT_EQ(d.local(path).size(), data.size() + 56 + 4);  // framed as a recording
}
