// Extraction of single files through the real binary: local names, the overwrite
// prompt, lengths against extents, the extent-table messages, the bound check, the end
// of the drive, two-drive sets and a full local disk.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <thread>

#include <filesystem>
#include <string>
#include <vector>

#include "ops/ops.h"
#include "platform/fatal.h"
#include "support/harness.h"
#include "support/image_builder.h"
#include "volume/byte_order.h"
#include "volume/volume.h"

namespace {

using img::bytes;
using img::extent;

constexpr std::uint64_t all_ones = ~std::uint64_t{0};

std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }
std::string text(const bytes& b, std::size_t from, std::size_t n) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(from),
                     b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

/// A whole-drive image (partition at sector 2048, 4 KiB clusters, 1024 clusters) in a
/// scratch directory that is also the working directory of the runs.
class disk {
 public:
  explicit disk(img::layout l = {}) : im(dir.file("disk.img"), l) {}

  /// spindig disk.img -p1 -e <remote> [<local>], in the scratch directory.
  harness::result extract(const std::string& remote, const std::string& local = "",
                          const char* input = "") {
    std::vector<std::string> args = {im.path(), "-p1", "-e", remote};
    if (!local.empty()) args.push_back(local);
    return harness::run_tool(args, dir.path(), input);
  }
  std::string local(const std::string& name) const { return harness::read_file(dir.file(name)); }

  harness::scratch_dir dir;
  img::image im;
};

}  // namespace

TEST(extract_file, writes_the_file_under_its_local_name) {
  disk d;
  bytes data = img::pattern(9000, 3);
  std::uint64_t video = d.im.mkdir(d.im.root(), "video");
  d.im.add_file(video, "a.bin", data);
  d.im.add_file(d.im.root(), "win\\b.bin", data);
  const struct {
    std::vector<std::string> names;  // remote [local]
    const char* written;
  } cases[] = {
      {{"video/a.bin"}, "a.bin"},
      {{"/video/a.bin", "copy.bin"}, "copy.bin"},
      {{"win\\b.bin"}, "b.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    harness::result r = d.extract(c.names[0], c.names.size() > 1 ? c.names[1] : "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Extracting file " + std::string(c.names[0][0] == '/' ? c.names[0].substr(1)
                                                                           : c.names[0]) +
                         "\n");
    EXPECT_EQ(d.local(c.written), text(data));
  }
}

TEST(extract_file, asks_before_overwriting_an_existing_file) {
  disk d;
  bytes data = img::pattern(700, 4);
  d.im.add_file(d.im.root(), "a.bin", data);
  const struct {
    const char* input;  // null: standard input closed
    bool overwrites;
  } cases[] = {
      {"y\n", true}, {"Y\n", true}, {"yes\n", true},
      {"n\n", false}, {"\n", false}, {"", false}, {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input ? c.input : "(closed)");
    harness::write_file(d.dir.file("a.bin"), "old contents");
    harness::result r = d.extract("a.bin", "", c.input);
    EXPECT_EQ(r.out, "File 'a.bin' exists.  Overwrite? ");
    if (c.overwrites) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "Extracting file a.bin\n");
      EXPECT_EQ(d.local("a.bin"), text(data));
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, "Extracting file a.bin\nError writing file a.bin\n");
      EXPECT_EQ(d.local("a.bin"), "old contents");
    }
  }
}

TEST(extract_file, skips_existing_files_while_extracting_everything) {
  harness::scratch_dir dir;
  harness::captured_console con;
  volume_state v;
  std::string existing = dir.file("kept"), fresh = dir.file("fresh");
  harness::write_file(existing, "mine");
  const extract_options skip{existing_file::skip, false, nullptr};
  EXPECT_FALSE(extract_file(v, nullptr, 0, 0, existing.c_str(), skip));
  EXPECT_TRUE(extract_file(v, nullptr, 0, 0, fresh.c_str(), skip));
  EXPECT_EQ(con.err(), "File '" + existing + "' already exists.  Skipping.\n");
  EXPECT_EQ(con.out(), "");
  EXPECT_EQ(harness::read_file(existing), "mine");
  EXPECT_TRUE(harness::file_exists(fresh));
  EXPECT_EQ(harness::read_file(fresh), "");
}

TEST(extract_file, refuses_a_local_file_it_cannot_create) {
  disk d;
  d.im.add_file(d.im.root(), "a.bin", img::pattern(10));
  harness::result r = d.extract("a.bin", "missing/a.bin");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Extracting file a.bin\nError writing file missing/a.bin\n");

  // An empty local name: refused as it is, with no partial file made for it.
  r = harness::run_tool({d.im.path(), "-p1", "-e", "a.bin", ""}, d.dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Extracting file a.bin\nError writing file \n");
  EXPECT_FALSE(harness::file_exists(d.dir.file(".partial")));
}

TEST(extract_file, length_zero_creates_an_empty_file_without_reading) {
  disk d;
  // The extent lies far past the volume: reading it would end the run.
  d.im.add_file_extents(d.im.root(), "empty", 0, {{5000, 1}});
  harness::write_file(d.dir.file("old"), "old contents");
  harness::result r = d.extract("empty");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Extracting file empty\n");
  EXPECT_TRUE(harness::file_exists(d.dir.file("empty")));
  EXPECT_EQ(d.local("empty"), "");

  r = d.extract("empty", "old", "y\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(d.local("old"), "");
}

TEST(extract_file, copies_extents_in_order_and_cuts_at_the_length) {
  disk d;
  // Three runs out of order on the disk, one of them empty; the clusters hold 3 x 4096
  // bytes of which the length keeps only part.
  std::vector<extent> ext = {{300, 2}, {100, 0}, {200, 1}};
  bytes data = img::pattern(3 * 4096, 5);
  d.im.write_extents(ext, data);
  const struct {
    const char* name;
    std::uint64_t length;
  } cases[] = {
      {"one_partial_block", 1000},
      {"whole_block", 512},
      {"into_the_last_extent", 2 * 4096 + 1},
      {"every_byte", 3 * 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<extent> e = ext;
    d.im.add_file_extents(d.im.root(), c.name, c.length, e);
    harness::result r = d.extract(c.name);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Extracting file " + std::string(c.name) + "\n");
    EXPECT_EQ(d.local(c.name), text(data, 0, c.length));
  }
}

TEST(extract_file, stops_at_the_end_of_the_extent_table) {
  disk d;
  std::vector<extent> ext = {{300, 1}, {310, 1}};
  bytes data = img::pattern(2 * 4096, 6);
  d.im.write_extents(ext, data);
  const struct {
    const char* name;
    std::uint64_t length;
    std::uint64_t terminator_start;  // the terminator's start field, never tested otherwise
    const char* message;             // after "Extracting file <name>\n"
  } cases[] = {
      // Exactly the extents' space: the terminator is never looked at.
      {"exact", 2 * 4096, all_ones, ""},
      {"longer", 2 * 4096 + 1, 0, "Error: Reached end of extent table for longer\n"},
      {"longer_ones", 3 * 4096, all_ones, "Error: Found (-1)'s in the extent table for longer_ones\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inode n = img::make_file_inode(ext, c.length, c.name);
    store_be64(&n.raw[inode_off::extents + 16 * 2], c.terminator_start);
    reseal(n);
    std::uint64_t at = d.im.alloc(2);
    d.im.write_inode(at, n);
    d.im.link(d.im.root(), at);
    harness::result r = d.extract(c.name);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Extracting file " + std::string(c.name) + "\n" + c.message);
    EXPECT_EQ(d.local(c.name), text(data));
  }
}

TEST(extract_file, reports_all_ones_in_a_real_extent) {
  disk d;
  d.im.write_extents({{300, 1}}, img::pattern(4096, 7));
  // Counts of all ones and 0 still add up to a valid terminator.
  d.im.add_file_extents(d.im.root(), "f", 3 * 4096, {{300, 1}, {all_ones, 0}, {400, 1}});
  d.im.add_file_extents(d.im.root(), "g", 3 * 4096, {{300, 1}, {400, all_ones}});
  for (const char* name : {"f", "g"}) {
    SCOPED_TRACE(name);
    harness::result r = d.extract(name);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Extracting file " + std::string(name) +
                         "\nError: Found (-1)'s in the extent table for " + name + "\n");
    EXPECT_EQ(d.local(name), text(img::pattern(4096, 7)));
  }
}

TEST(extract_file, refuses_extents_past_the_last_cluster) {
  disk d;  // 1024 clusters
  const struct {
    const char* name;
    extent e;
    const char* message;  // empty: the extent passes the check
  } cases[] = {
      {"ends_on_limit", {1022, 2}, ""},
      {"past_limit", {1022, 4}, "Tried to read clusters 1022 to 1025, but the limit is 1024\n"},
      {"count_zero_at_zero", {0, 0}, "Tried to read clusters 0 to 18446744073709551615, but the limit is 1024\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.im.add_file_extents(d.im.root(), c.name, 2 * 4096, {c.e, {300, 2}});
    harness::result r = d.extract(c.name);
    std::string head = "Extracting file " + std::string(c.name) + "\n";
    if (*c.message) {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, head + c.message);
      EXPECT_FALSE(harness::file_exists(d.dir.file(c.name)));
      EXPECT_EQ(d.local(std::string(c.name) + ".partial"), "");
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, head);
    }
  }
}

TEST(extract_file, keeps_what_arrived_under_the_partial_name_when_the_drive_ends) {
  disk d;
  // The image ends 100 bytes before the end of cluster 1023, inside the file's
  // second extent.
  bytes data = img::pattern(3 * 4096, 8);
  std::vector<extent> ext = {{500, 1}, {1022, 2}};
  d.im.write_extents(ext, data);
  d.im.add_file_extents(d.im.root(), "cut", data.size(), ext);
  std::uint64_t end = d.im.cluster_pos(1024) - 100;
  std::filesystem::resize_file(d.im.path(), end);
  harness::result r = d.extract("cut");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Extracting file cut\nEOF reading file cut\n");
  EXPECT_FALSE(harness::file_exists(d.dir.file("cut")));
  EXPECT_EQ(d.local("cut.partial"), text(data, 0, 3 * 4096 - 100));
}

TEST(extract_file, reports_a_full_local_disk) {
  SKIP_ON_WINDOWS("/dev/full");
  disk d;
  d.im.add_file(d.im.root(), "a.bin", img::pattern(5000, 9));
  d.im.add_file(d.im.root(), "empty", {});
  harness::result r = d.extract("a.bin", "/dev/full", "y\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "File '/dev/full' exists.  Overwrite? ");
  EXPECT_EQ(r.err, "Extracting file a.bin\nError writing file /dev/full  (Disk full?)\n");
  // Nothing to write, nothing lost.
  r = d.extract("empty", "/dev/full", "y\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Extracting file empty\n");
}

namespace {

/// A two-drive set: drive 1 ends at span_start, drive 2 continues the volume at its
/// byte 1024. Clusters 0..63 (headers and inodes) always lie on drive 1.
class drive_pair {
 public:
  explicit drive_pair(std::uint64_t span_offset)  // span_start - cluster_pos(0)
      : im(dir.file("d1.img"), geometry(span_offset), dir.file("d2.img")) {}

  harness::result extract(const std::string& remote) {
    return harness::run_tool({im.path(), im.second_path(), "-p1", "-e", remote}, dir.path());
  }
  std::string local(const std::string& name) const { return harness::read_file(dir.file(name)); }

  static img::layout geometry(std::uint64_t span_offset) {
    img::layout l;
    l.cluster_count = 4096;
    l.span_start = 2048 * 512 + span_offset;
    return l;
  }

  harness::scratch_dir dir;
  img::image im;
};

}  // namespace

TEST(extract_file, switches_drives_after_the_block_that_reaches_span_start) {
  // One 4 MiB extent from cluster 16. Drive 1 holds pattern 11 from the extent's start
  // (also past span_start), drive 2 pattern 22 from byte 1024. Reading switches after
  // the 512-byte block, counted from the extent's start, that reaches span_start.
  const std::uint64_t extent_bytes = 1024 * 4096;
  const struct {
    const char* name;
    std::uint64_t span_in_extent;  // span_start - position of the extent
    std::uint64_t from_drive1;     // bytes of the file that come from drive 1
  } cases[] = {
      {"span_on_block", 40960, 40960},
      {"span_inside_block", 41060, 41472},
      {"span_inside_second_megabyte", 1048576 + 1536 + 100, 1048576 + 2048},
      {"span_on_megabyte", 2 * 1048576, 2 * 1048576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive_pair d(16 * 4096 + c.span_in_extent);
    std::uint64_t pos = d.im.cluster_pos(16);
    bytes one = img::pattern(extent_bytes, 11), two = img::pattern(extent_bytes, 22);
    d.im.write_drive(0, pos, one.data(), one.size());
    d.im.write_drive(1, 1024, two.data(), two.size());
    std::uint64_t length = extent_bytes - 7;
    d.im.add_file_extents(d.im.root(), "f", length, {{16, 1024}});

    harness::result r = d.extract("f");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Extracting file f\n");
    std::uint64_t skipped = c.from_drive1 - c.span_in_extent;  // drive 2 bytes passed over
    std::string want = text(one, 0, c.from_drive1) +
                       text(two, skipped, length - c.from_drive1);
    std::string got = d.local("f");
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

TEST(extract_file, chooses_the_drive_anew_for_each_extent) {
  drive_pair d(100 * 4096);  // clusters from 100 on lie on drive 2
  bytes on2 = img::pattern(2 * 4096, 31), on1 = img::pattern(4096, 32);
  bytes decoy = img::pattern(2 * 4096, 33);
  d.im.write_volume(d.im.cluster_pos(200), on2.data(), on2.size());
  d.im.write_volume(d.im.cluster_pos(20), on1.data(), on1.size());
  // Where a reader that forgot the drive split would look instead.
  d.im.write_drive(0, d.im.cluster_pos(200), decoy.data(), decoy.size());
  d.im.write_drive(1, d.im.cluster_pos(20), decoy.data(), 4096);
  d.im.add_file_extents(d.im.root(), "f", 3 * 4096, {{200, 2}, {20, 1}});
  harness::result r = d.extract("f");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Extracting file f\n");
  EXPECT_TRUE(d.local("f") == text(on2) + text(on1));
}

TEST(extract_file, reports_a_failing_drive_read) {
  // A directory as the second drive: positioning works, reading fails.
  harness::scratch_dir dir;
  std::string second = dir.file("d2");
  img::layout l = drive_pair::geometry(100 * 4096);
  {
    img::image im(dir.file("d1.img"), l, second);
    im.add_file_extents(im.root(), "f", 4096, {{200, 1}});
  }
  std::filesystem::remove(second);
  std::filesystem::create_directory(second);
  harness::result r =
      harness::run_tool({dir.file("d1.img"), second, "-p1", "-e", "f"}, dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err,
            "WARNING: Second drive does not contain a ReplayTV signature!\n"
            "Extracting file f\nDisk image read error: " + harness::system_text(EISDIR) + "\n");
}

namespace {

/// A small tmpfs mounted for one test, unmounted again at its end. Empty path() when
/// the system does not let this process mount (not root, no tmpfs, in a jail).
class small_tmpfs {
 public:
  explicit small_tmpfs(const std::string& at) : path_(at) {
    std::filesystem::create_directories(at);
    if (harness::shell("mount -t tmpfs -o size=256k tmpfs '" + at + "' 2>/dev/null") != 0)
      path_.clear();
  }
  ~small_tmpfs() {
    if (!path_.empty()) harness::shell("umount '" + path_ + "'");
  }
  const std::string& path() const { return path_; }
  bool grow() { return harness::shell("mount -o remount,size=4m '" + path_ + "'") == 0; }

 private:
  std::string path_;
};

}  // namespace

TEST(extract_file, a_full_local_disk_leaves_only_the_partial_file_and_a_rerun_completes_it) {
  disk d;
  small_tmpfs fs(d.dir.file("small"));
  if (fs.path().empty()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  bytes small = img::pattern(10000, 3);
  bytes rec = img::mpeg_data(600 * 1024);  // more than the file system holds
  d.im.add_file(d.im.root(), "small", small);
  d.im.add_file(d.im.mkdir(d.im.root(), "video"), "2.mpg", rec);
  std::vector<std::string> all = {d.im.path(), "-p1", "-e"};

  harness::result r = harness::run_tool(all, fs.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Error writing file ./video/2.mpg  (Disk full?)\n"), std::string::npos);
  EXPECT_FALSE(harness::file_exists(fs.path() + "/video/2.mpg"));
  // What was written stays under the partial name: the start of the framed recording.
  std::string partial = harness::read_file(fs.path() + "/video/2.mpg.partial");
  EXPECT_GT(partial.size(), 56u);
  EXPECT_TRUE(partial.size() > 56 && partial.substr(56) == text(rec).substr(0, partial.size() - 56));
  EXPECT_EQ(harness::read_file(fs.path() + "/small"), text(small));  // finished files stay

  ASSERT_TRUE(fs.grow());
  r = harness::run_tool(all, fs.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("File './small' already exists.  Skipping.\n"), std::string::npos);
  EXPECT_EQ(r.err.find("2.mpg' already exists"), std::string::npos);
  std::string got = harness::read_file(fs.path() + "/video/2.mpg");
  ASSERT_EQ(got.size(), rec.size() + 60);  // stream headers and end code around the data
  EXPECT_TRUE(got.substr(56, rec.size()) == text(rec));
  EXPECT_FALSE(harness::file_exists(fs.path() + "/video/2.mpg.partial"));
}

TEST(extract_file, a_full_device_is_never_removed) {
  SKIP_ON_WINDOWS("/dev/full");
  // The local "file" is a device that refuses every write: it stays a device.
  disk d;
  d.im.add_file(d.im.root(), "a.bin", img::pattern(5000, 9));
  harness::result r = d.extract("a.bin", "/dev/full", "y\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(harness::shell("test -c /dev/full"), 0);
}

TEST(extract_file, a_copy_cut_short_never_takes_the_final_name_and_the_next_run_replaces_it) {
  // The image ends inside each file's second extent: the run ends at "EOF reading file",
  // with the bytes before it under the partial name (a long name cut to make room for
  // the suffix). Once the image is whole again, extract-all copies the file instead of
  // skipping it, and a single extraction neither asks nor finds a stale partial file.
  const struct {
    std::string name, partial;
  } cases[] = {
      {"b", "b.partial"},
#ifndef _WIN32  // a whole path there has at most 260 characters
      {std::string(255, 'n'), std::string(247, 'n') + ".partial"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partial);
    disk d;
    bytes small = img::pattern(3000, 1), data = img::pattern(3 * 4096, 8);
    std::vector<extent> ext = {{500, 1}, {1022, 2}};
    d.im.add_file(d.im.root(), "a", small, 1);
    d.im.write_extents(ext, data);
    d.im.add_file_extents(d.im.root(), c.name, data.size(), ext, 2);
    std::uint64_t size = d.im.cluster_pos(1024);
    ASSERT_TRUE(harness::resize_file(d.im.path(), size - 100));
    std::vector<std::string> all = {d.im.path(), "-p1", "-e"};

    harness::result r = harness::run_tool(all, d.dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(r.err.ends_with("EOF reading file ./" + c.name + "\n")) << r.err;
    EXPECT_EQ(d.local("a"), text(small));
    EXPECT_FALSE(harness::file_exists(d.dir.file(c.name)));
    EXPECT_EQ(d.local(c.partial), text(data, 0, 3 * 4096 - 100));

    ASSERT_TRUE(harness::resize_file(d.im.path(), size));
    d.im.write_extents(ext, data);
    r = harness::run_tool(all, d.dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("File './a' already exists.  Skipping.\n"), std::string::npos);
    EXPECT_EQ(r.err.find(c.name.substr(0, 20) + "' already exists"), std::string::npos) << r.err;
    EXPECT_EQ(d.local(c.name), text(data));
    EXPECT_FALSE(harness::file_exists(d.dir.file(c.partial)));

    harness::write_file(d.dir.file(c.partial), "stale");
    r = d.extract(c.name, "single");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(d.local("single"), text(data));
    EXPECT_EQ(d.local(c.partial), "stale");  // another name's partial file is left alone
  }
}

TEST(extract_file, a_confirmed_overwrite_that_fails_keeps_the_old_file) {
  disk d;
  bytes data = img::pattern(3 * 4096, 8);
  std::vector<extent> ext = {{500, 1}, {1022, 2}};
  d.im.write_extents(ext, data);
  d.im.add_file_extents(d.im.root(), "f", data.size(), ext);
  ASSERT_TRUE(harness::resize_file(d.im.path(), d.im.cluster_pos(1024) - 100));
  harness::write_file(d.dir.file("f"), "old contents");
  harness::write_file(d.dir.file("f.partial"), "from an earlier run");
  harness::result r = d.extract("f", "", "y\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "File 'f' exists.  Overwrite? ");
  EXPECT_EQ(r.err, "Extracting file f\nEOF reading file f\n");
  EXPECT_EQ(d.local("f"), "old contents");
  EXPECT_EQ(d.local("f.partial"), text(data, 0, 3 * 4096 - 100));
}

TEST(extract_file, devices_are_written_in_place) {
  SKIP_ON_WINDOWS("/dev/null and /dev/stdout");
  // Only a regular file gets a partial name: a device, or a link such as /dev/stdout
  // (here to the file the output is captured in), is written directly, and no
  // "<name>.partial" is made beside it (as root, that would be a file in /dev that is
  // then renamed over the device or the link).
  disk d;
  bytes data = img::pattern(5000, 9);
  d.im.add_file(d.im.root(), "a.bin", data);
  const struct {
    const char* device;
    std::string out;  // what the captured output ends with
  } cases[] = {
      {"/dev/null", "File '/dev/null' exists.  Overwrite? "},
      {"/dev/stdout", text(data)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    harness::result r = d.extract("a.bin", c.device, "y\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Extracting file a.bin\n");
    EXPECT_TRUE(r.out.ends_with(c.out));
    EXPECT_FALSE(harness::file_exists(std::string(c.device) + ".partial"));
    EXPECT_NE(std::filesystem::symlink_status(c.device).type(), std::filesystem::file_type::regular);
  }
}

TEST(extract_file, a_run_ended_by_a_signal_leaves_only_the_partial_file) {
#ifdef _WIN32
  SKIP_ON_WINDOWS("POSIX signals");
#else
  // A recording of 1 GiB (a sparse image), and the run is stopped as soon as its copy
  // has begun: Ctrl-C, or a kill.
  img::layout l;
  l.cluster_count = 300000;
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    disk d(l);
    std::uint64_t n = 262144;
    d.im.add_file_extents(d.im.root(), "big", n * 4096, {{1000, n}});
    std::string partial = d.dir.file("big.partial");
    std::vector<std::string> cmd = harness::tool_command();
    cmd.insert(cmd.end(), {d.im.path(), "-p1", "-e", "big"});
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::chdir(d.dir.path().c_str()) != 0) ::_exit(127);
      std::FILE* null = std::fopen("/dev/null", "r+");
      ::dup2(::fileno(null), 0);
      ::dup2(::fileno(null), 1);
      ::dup2(::fileno(null), 2);
      std::vector<char*> argv;
      for (std::string& a : cmd) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto begun = [&] {  // under either name, so that a copy into the final one fails fast
      std::error_code e1, e2;
      return (std::filesystem::file_size(partial, e1) > 0 && !e1) ||
             (std::filesystem::file_size(d.dir.file("big"), e2) > 0 && !e2);
    };
    while (!begun() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(pid, sig);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the copy ended before the signal; status " << st;
    EXPECT_EQ(WTERMSIG(st), sig);
    EXPECT_FALSE(harness::file_exists(d.dir.file("big")));
    EXPECT_TRUE(harness::file_exists(partial));
  }
#endif
}
