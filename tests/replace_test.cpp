// -w end to end: the confirmation, every refusal leaving the image byte-identical, and
// a successful replacement changing exactly the written blocks and the first inode copy.
#include <fcntl.h>
#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "fs/crc16.h"
#include "fs/inode.h"
#include "ops/ops.h"
#include "platform/platform.h"
#include "image/drive.h"
#include "support/harness.h"
#include "support/image_builder.h"
#include "volume/byte_order.h"
#include "volume/volume.h"

namespace {

using harness::read_file;
using harness::run_tool;
using harness::write_file;

// Every -w run writes this to standard error before it reads the answer, so each expected message,
// refusals included, begins with it.
const std::string prompt =
    "Overwriting a file on the ReplayTV drive is VERY RISKY!\nAre you sure you want to do this? ";
// Bytes per cluster for the default layout; extent counts times cs give the byte spans that
// expected_after and the two-drive cases copy into.
constexpr std::uint64_t cs = 4096;

std::string text(const img::bytes& b) { return std::string(b.begin(), b.end()); }

/// "" when equal, else where the first difference lies (keeps failures readable for
/// images of several MiB).
std::string difference(const std::string& want, const std::string& got) {
  // Sizes are compared first because std::mismatch with three iterators reads `got` as far as
  // `want` is long; once the sizes are equal it stays in range.
  if (want.size() != got.size())
    return "sizes differ: " + std::to_string(want.size()) + " vs " + std::to_string(got.size());
  auto m = std::mismatch(want.begin(), want.end(), got.begin());
  if (m.first == want.end()) return "";
  std::size_t at = static_cast<std::size_t>(m.first - want.begin());
  // end moves forward while the bytes still differ, so the message gives the first differing byte
  // and where that run of differences stops: want "abcd" and got "aXYd" give 1 and 3.
  std::size_t end = at;
  while (end < want.size() && want[end] != got[end]) ++end;
  return "first difference at byte " + std::to_string(at) + ", differing run to " +
         std::to_string(end);
}

/// A whole-drive image with one directory "video" and whatever the test adds.
struct disk {
  // Members are initialized in declaration order: path needs dir, d writes the image at path, and
  // video is made in d. Reordering them would use a member before it exists.
  harness::scratch_dir dir;
  std::string path = dir.file("disk.img");
  img::image d;
  std::uint64_t video;
  explicit disk(img::layout l = {}) : d(path, l), video(d.mkdir(d.root(), "video")) {}

  // Returns the full path, which is what the tool receives and what its messages repeat.
  std::string local(const std::string& name, const img::bytes& data) {
    write_file(dir.file(name), text(data));
    return dir.file(name);
  }
  // Runs the tool in the scratch directory and feeds `answer` as standard input; the default "y\n"
  // confirms.
  harness::result overwrite(const std::string& remote, const std::string& local,
                            const char* answer = "y\n") {
    return run_tool({path, "-p1", "-w", remote, local}, dir.path(), answer);
  }
  /// The image as it must look after `data` went into the extents of the file whose
  /// inode is at `cluster`: whole blocks, the last one zero-filled, and the first
  /// inode copy with the new length.
  std::string expected_after(const std::string& before, std::uint64_t cluster,
                             const img::bytes& data) {
    // Starts from the bytes before the run, so any byte the tool changes outside the data blocks
    // and the first inode copy shows up as a difference.
    std::string want = before;
    inode n = d.read_inode(cluster);
    std::size_t done = 0;
    // Stops once all of `data` is placed, so later extents stay untouched. An empty file skips the
    // loop and changes only the inode; an extent of count 0 has take 0 and changes nothing.
    for (std::int32_t k = 0; done < data.size(); ++k) {
      std::uint64_t pos = d.cluster_pos(extent_start(n, static_cast<unsigned>(k)));
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(
          extent_count(n, static_cast<unsigned>(k)) * cs, data.size() - done));
      // Rounds up to whole 512-byte blocks. 1000 bytes give 1024, so 24 zeros follow the data and
      // the rest of the cluster keeps its old bytes.
      std::size_t blocks = (take + 511) / 512 * 512;
      std::memcpy(&want[pos], data.data() + done, take);
      std::memset(&want[pos + take], 0, blocks - take);
      done += take;
    }
    // Only the length changes. After reseal the 1024 bytes go to the inode's own cluster; the copy
    // in the next cluster keeps the old inode.
    store_be64(&n.raw[inode_off::length], data.size());
    reseal(n);
    std::memcpy(&want[d.cluster_pos(cluster)], n.raw.data(), 1024);
    return want;
  }
};

// y, Y and yes confirm. n, an empty line and closed input refuse with status 255 and leave the
// image as it was. Nothing goes to standard output in any case.
TEST(overwrite_confirmation, yes_answers_replace_and_others_refuse_leaving_the_image) {
  const struct {
    const char* answer;  // null: standard input closed
    bool confirms;
  } cases[] = {{"y\n", true},  {"Y\n", true},  {"yes\n", true},
               {"n\n", false}, {"\n", false},  {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "(closed)");
    // A fresh disk for each case, so a confirmed write does not change what the next case starts
    // from.
    disk t;
    std::uint64_t f = t.d.add_file(t.video, "a.mpg", img::pattern(5000));
    std::string local = t.local("new", img::pattern(3000, 9));
    std::string before = read_file(t.path);
    harness::result r = t.overwrite("video/a.mpg", local, c.answer);
    EXPECT_EQ(r.out, "");
    if (c.confirms) {
      EXPECT_EQ(r.err, prompt + "Replaced file video/a.mpg with " + local + "\n");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(difference(t.expected_after(before, f, img::pattern(3000, 9)), read_file(t.path)), "");
    } else {
      EXPECT_EQ(r.err, prompt + "Confirmation failed.  Aborting.\n");
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(difference(before, read_file(t.path)), "");
    }
  }
}

TEST(replace_file, changes_only_the_written_blocks_and_the_first_inode_copy) {
  // Worked case "across extents": 3*cs-100 = 12188 bytes. Extent 40 takes 4096, extent 60 takes 0,
  // and extent 50 takes 8092, padded to 8192; extent 70 is not written. In the 1 MiB case the
  // second extent takes 869129 bytes, padded to 869376.
  const struct {
    const char* name;
    std::vector<img::extent> extents;
    std::size_t old_size, new_size;
  } cases[] = {
      {"1000 bytes into one cluster", {{40, 1}}, 4096, 1000},
      {"empty local file", {{40, 1}}, 4096, 0},
      {"exactly the allocated space", {{40, 2}}, 5000, 2 * cs},
      {"shorter than the old contents", {{40, 3}}, 3 * cs, 513},
      {"across extents, one of them empty", {{40, 1}, {60, 0}, {50, 2}, {70, 1}}, 100, 3 * cs - 100},
      {"several 1 MiB requests", {{100, 300}, {500, 400}}, 10, 2 * 1024 * 1024 + 777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk t;
    std::uint64_t total = 0;
    for (const auto& e : c.extents) total += e.count;
    // Every allocated cluster holds old pattern bytes, so a byte the tool zeroes or leaves wrongly
    // differs from the expected image.
    img::bytes old = img::pattern(static_cast<std::size_t>(total * cs), 3);
    t.d.write_extents(c.extents, old);
    std::uint64_t f = t.d.add_file_extents(t.video, "f", c.old_size, c.extents);
    img::bytes fresh = img::pattern(c.new_size, 4);
    std::string local = t.local("new", fresh);
    std::string before = read_file(t.path);
    // Read before the run, so the copy at f+1 can be compared with it afterwards.
    inode old_inode = t.d.read_inode(f);

    harness::result r = t.overwrite("video/f", local);
    EXPECT_EQ(r.err, prompt + "Replaced file video/f with " + local + "\n");
    EXPECT_EQ(r.status, 0);
    std::string after = read_file(t.path);
    EXPECT_EQ(difference(t.expected_after(before, f, fresh), after), "");

    inode now = t.d.read_inode(f);
    EXPECT_EQ(file_length(now), c.new_size);
    EXPECT_EQ(validate_inode(now, false), 1);
    EXPECT_EQ(text(t.d.read_volume(t.d.cluster_pos(f + 1), 1024)),
              std::string(old_inode.raw.begin(), old_inode.raw.end()));  // copy left alone
  }
}

TEST(replace_file, the_replaced_file_verifies_and_extracts_to_the_new_contents) {
  disk t;
  t.d.add_file(t.video, "a.mpg", img::pattern(3 * cs + 5, 1));
  t.d.add_file(t.video, "b.txt", img::pattern(100, 2));
  img::bytes fresh = img::pattern(2 * cs + 1000, 8);
  std::string local = t.local("new", fresh);
  ASSERT_EQ(t.overwrite("video/a.mpg", local).status, 0);

  // Verification is expected to report neither a duplicate mismatch nor an inode error, although
  // the second copy still has the old length.
  harness::result v = run_tool({t.path, "-p1", "-v"}, t.dir.path(), "");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.err.find("Inode duplicates don't match"), std::string::npos) << v.err;
  EXPECT_EQ(v.err.find("Inode has"), std::string::npos) << v.err;
  EXPECT_NE(v.err.find("Filesystem integrity check complete.\n"), std::string::npos);

  // Extraction uses the new length, so out.bin has exactly the new bytes and not the zero padding
  // of the last block.
  harness::result e = run_tool({t.path, "-p1", "-e", "video/a.mpg", "out.bin"}, t.dir.path(), "");
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(read_file(t.dir.file("out.bin")), text(fresh));
}

// Each refusal ends with status 1 and an unchanged image. Wrap cases: start 2^64-2 with count 3
// has its last cluster at 0; start 40 with count 2^64-39 ends at 1.
TEST(replace_file, every_refusal_leaves_the_image_byte_identical) {
  const struct {
    const char* name;
    std::string remote;
    std::vector<img::extent> extents;  // the destination "video/f"
    std::size_t local_size;            // SIZE_MAX: no local file
    std::string message;               // before "File replacement failed\n"; %L = local path
  } cases[] = {
      {"local file missing", "video/f", {{40, 1}}, SIZE_MAX, "Local file '%L' does not exist.\n"},
      {"destination is a directory", "video", {{40, 1}}, 10,
       "Destination is a directory.  Can't insert files (yet)\n"},
      {"path not found", "video/nope", {{40, 1}}, 10, ""},
      {"one byte more than allocated", "video/f", {{40, 2}}, 2 * cs + 1,
       "Not enough allocated space in destination inode.\n  (Can't allocate new space yet)\n"},
      {"extent past the last cluster", "video/f", {{1020, 10}}, 10,
       "Destination extents lie outside the volume.  Aborting\n"},
      {"second extent past the last cluster", "video/f", {{40, 1}, {1024, 2}}, cs + 1,
       "Destination extents lie outside the volume.  Aborting\n"},
      {"extent whose end wraps to cluster 0", "video/f", {{~std::uint64_t{0} - 1, 3}}, 10,
       "Destination extents lie outside the volume.  Aborting\n"},
      {"extent that starts inside but wraps past 2^64", "video/f", {{40, ~std::uint64_t{0} - 38}}, 10,
       "Destination extents lie outside the volume.  Aborting\n"},
      {"all-ones start", "video/f", {{40, 1}, {~std::uint64_t{0}, 1}}, cs + 1,
       "Error while writing to ReplayTV image:\n Found (-1)'s in the extent table\n"},
      {"all-ones count", "video/f", {{40, 1}, {50, ~std::uint64_t{0}}, {60, 2}}, cs + 1,
       "Error while writing to ReplayTV image:\n Found (-1)'s in the extent table\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk t;
    // The length of 7 is small on purpose, so the refusals come from the extents or the local file
    // and not from the old length.
    t.d.add_file_extents(t.video, "f", 7, c.extents);
    std::string local = c.local_size == SIZE_MAX ? t.dir.file("missing")
                                                 : t.local("new", img::pattern(c.local_size, 5));
    std::string before = read_file(t.path);
    harness::result r = t.overwrite(c.remote, local);
    std::string message = c.message;
    // Replaces only the first %L, which is enough because each message has at most one.
    if (auto at = message.find("%L"); at != std::string::npos) message.replace(at, 2, local);
    EXPECT_EQ(r.err, prompt + message + "File replacement failed\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(difference(before, read_file(t.path)), "");
  }
}

// Extent 1015 with count 10 ends exactly at cluster_count 1024. 9*cs fills clusters 1015 to 1023
// with no padding, because it is a multiple of 512.
TEST(replace_file, extents_that_reach_exactly_the_cluster_limit_are_written) {
  disk t;  // 1024 clusters: an extent may end at cluster 1024, as extraction allows
  std::uint64_t f = t.d.add_file_extents(t.video, "f", 0, {{1015, 10}});
  img::bytes fresh = img::pattern(9 * cs, 6);  // stays inside the image file
  std::string local = t.local("new", fresh);
  std::string before = read_file(t.path);
  harness::result r = t.overwrite("video/f", local);
  EXPECT_EQ(r.err, prompt + "Replaced file video/f with " + local + "\n");
  EXPECT_EQ(difference(t.expected_after(before, f, fresh), read_file(t.path)), "");
}

// 2^31-1 bytes passes the size check and then fails the space check, since two clusters hold only
// 8192 bytes; from 2^31 on the size check refuses it.
TEST(replace_file, local_files_of_2_gib_or_more_and_non_files_are_refused) {
  const struct {
    const char* name;
    std::uint64_t size;  // 0: the local path is a directory
    std::string message;
  } cases[] = {
      {"2 GiB - 1", (std::uint64_t{1} << 31) - 1,
       "Not enough allocated space in destination inode.\n  (Can't allocate new space yet)\n"},
      {"2 GiB", std::uint64_t{1} << 31, "Local file '%L' is 2 GiB or larger.  Can't write it.\n"},
      {"4 GiB + 10", (std::uint64_t{1} << 32) + 10,
       "Local file '%L' is 2 GiB or larger.  Can't write it.\n"},
      {"a directory", 0, "Local file '%L' is not a regular file.  Can't write it.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk t;
    t.d.add_file_extents(t.video, "f", 7, {{40, 2}});
    std::string local = t.dir.file("big");
    if (c.size == 0) {
      ASSERT_TRUE(platform::make_directory(local.c_str()));
    } else {
      write_file(local, "");
      ASSERT_TRUE(harness::resize_file(local, c.size));  // sparse where the system can
    }
    std::string before = read_file(t.path);
    harness::result r = t.overwrite("video/f", local);
    std::string message = c.message;
    if (auto at = message.find("%L"); at != std::string::npos) message.replace(at, 2, local);
    EXPECT_EQ(r.err, prompt + message + "File replacement failed\n");
    EXPECT_EQ(difference(before, read_file(t.path)), "");
  }
}

// Builds the volume by hand: partition offset, cs, 1024 clusters and the drive. crc_init runs
// before replace_file, and a result of 0 means the write was refused.
TEST(replace_file, an_invalid_destination_inode_is_refused_before_anything_is_written) {
  // The lookup hands over only inodes it validated, so this is reached in-process.
  const struct {
    const char* name;
    void (*brk)(inode&);
    bool seal;
    std::string message;
  } cases[] = {
      {"xor", [](inode& n) { n.raw[0] ^= 0x85; }, false, "Inode has XOR mismatch (0x85)\n"},
      {"terminator",
       [](inode& n) { store_be64(&n.raw[488 + 16], be64(&n.raw[488 + 16]) + 1); }, true,
       "Inode has an invalid extents table\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    disk t;
    std::uint64_t f = t.d.add_file(t.video, "a", img::pattern(100));
    t.d.edit_inode(f, c.brk, c.seal);
    std::string local = t.local("new", img::pattern(10));
    std::string before = read_file(t.path);
    int result;
    std::string err;
    {
      harness::captured_console con;
      volume_state v;
      v.partition_offset = t.d.partition_offset();
      v.cluster_size = cs;
      v.cluster_count = 1024;
      v.drives[0] = image::open_drive(t.path.c_str(), true);
      ASSERT_TRUE(v.drives[0]);
      crc_init();
      result = replace_file(v, f, local.c_str());
      err = con.err();
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, c.message + "Inode for destination file in invalid.  Aborting\n");
    EXPECT_EQ(difference(before, read_file(t.path)), "");
  }
}

// With -w, -l prints nothing, but -v still runs: its completion line comes after the prompt and
// before the replacement message.
TEST(overwrite_modes, list_is_switched_off_and_verify_still_runs) {
  disk t;
  t.d.add_file(t.video, "a.mpg", img::pattern(5000));
  std::string local = t.local("new", img::pattern(100, 3));
  std::string done = "Replaced file video/a.mpg with " + local + "\n";

  harness::result listing = run_tool({t.path, "-p1", "-l"}, t.dir.path(), "");
  ASSERT_NE(listing.out, "");  // the same image lists when -w is absent

  harness::result l = run_tool({t.path, "-p1", "-l", "-w", "video/a.mpg", local}, t.dir.path(), "y\n");
  EXPECT_EQ(l.out, "");
  EXPECT_EQ(l.err, prompt + done);
  EXPECT_EQ(l.status, 0);

  harness::result v = run_tool({t.path, "-p1", "-v", "-w", "video/a.mpg", local}, t.dir.path(), "y\n");
  EXPECT_EQ(v.out, "");
  // rfind at position 0 checks that standard error starts with the prompt.
  EXPECT_EQ(v.err.rfind(prompt, 0), 0u) << v.err;
  const std::string tail = "\nFilesystem integrity check complete.\n" + done;
  ASSERT_GE(v.err.size(), tail.size());
  EXPECT_EQ(v.err.substr(v.err.size() - tail.size()), tail) << v.err;
  EXPECT_EQ(v.status, 0);
}

/// A two-drive set: clusters from 512 on lie on the second drive.
struct two_drives {
  harness::scratch_dir dir;
  std::string first = dir.file("d1.img"), second = dir.file("d2.img");
  img::image d;
  std::uint64_t video;
  static img::layout geometry(int slot) {
    img::layout l;
    l.partition_slot = slot;
    // The partition starts at byte 2048*512, and 512 clusters after it cluster 512 is the first on
    // the second drive. Extent 510 with 2*cs bytes fills clusters 510 and 511; one byte more
    // reaches cluster 512.
    l.span_start = std::uint64_t{2048} * 512 + 512 * cs;
    return l;
  }
  explicit two_drives(int slot = 0)
      : d(first, geometry(slot), second), video(d.mkdir(d.root(), "video")) {}
};

TEST(replace_file, nothing_of_the_destination_may_lie_on_the_read_only_second_drive) {
  const std::string refusal =
      "Destination file lies partly on the second drive, which is read-only.  Aborting\n";
  const struct {
    const char* name;
    std::uint64_t inode_cluster;  // 0: allocated on the first drive
    std::vector<img::extent> extents;
    std::size_t local_size;
    bool written;
  } cases[] = {
      {"wholly on the first drive", 0, {{40, 2}}, cs + 7, true},
      {"extent on the second drive", 0, {{520, 2}}, 10, false},
      {"writing stops exactly at the split", 0, {{510, 4}}, 2 * cs, true},
      {"one byte across the split", 0, {{510, 4}}, 2 * cs + 1, false},
      {"second extent on the second drive", 0, {{40, 1}, {600, 1}}, cs + 1, false},
      {"unused extent on the second drive", 0, {{40, 1}, {600, 1}}, cs, true},
      {"inode on the second drive", 700, {{40, 1}}, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    two_drives t;
    // inode_cluster 0 means allocate on the first drive. 700 lies past the split, so the inode is
    // written there and linked by hand.
    std::uint64_t f = c.inode_cluster;
    if (f == 0) {
      f = t.d.add_file_extents(t.video, "f", 3, c.extents);
    } else {
      t.d.write_inode(f, img::make_file_inode(c.extents, 3, "f"));
      t.d.link(t.video, f);
    }
    img::bytes fresh = img::pattern(c.local_size, 11);
    write_file(t.dir.file("new"), text(fresh));
    std::string local = t.dir.file("new");
    std::string before1 = read_file(t.first), before2 = read_file(t.second);

    harness::result r =
        run_tool({t.first, t.second, "-p1", "-w", "video/f", local}, t.dir.path(), "y\n");
    EXPECT_EQ(r.status, c.written ? 0 : 1);
    // The second drive never changes, whether the write happens or is refused.
    EXPECT_EQ(difference(before2, read_file(t.second)), "");
    if (c.written) {
      EXPECT_EQ(r.err, prompt + "Replaced file video/f with " + local + "\n");
      std::string want = before1;
      std::size_t done = 0;
      for (const auto& e : c.extents) {
        // A take of 0 (the unused extent on drive 2) copies and pads nothing, which is why that
        // case is written.
        std::size_t take = std::min<std::size_t>(e.count * cs, fresh.size() - done);
        std::memcpy(&want[t.d.cluster_pos(e.start)], fresh.data() + done, take);
        std::memset(&want[t.d.cluster_pos(e.start) + take], 0, (take + 511) / 512 * 512 - take);
        done += take;
      }
      inode n = t.d.read_inode(f);
      EXPECT_EQ(file_length(n), c.local_size);
      std::memcpy(&want[t.d.cluster_pos(f)], n.raw.data(), 1024);
      EXPECT_EQ(difference(want, read_file(t.first)), "");
    } else {
      EXPECT_EQ(r.err, prompt + refusal + "File replacement failed\n");
      EXPECT_EQ(difference(before1, read_file(t.first)), "");
    }
  }
}

// On -p2 of a two-drive set the warning comes first and the refusal still leaves both drives
// unchanged, with status 255.
TEST(overwrite_confirmation, the_second_partition_warning_comes_before_the_prompt) {
  two_drives t(1);  // the volume in partition 2 of a two-drive set
  t.d.add_file(t.video, "a.mpg", img::pattern(100));
  write_file(t.dir.file("new"), "abc");
  std::string before1 = read_file(t.first), before2 = read_file(t.second);
  harness::result r = run_tool({t.first, t.second, "-p2", "-w", "video/a.mpg", t.dir.file("new")},
                               t.dir.path(), "n\n");
  EXPECT_EQ(r.err,
            "WARNING: Overwriting files on the second partition of multi-drive systems\n"
            "         will only work if the file is entirely on the first drive!!!\n" +
                prompt + "Confirmation failed.  Aborting.\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(difference(before1, read_file(t.first)), "");
  EXPECT_EQ(difference(before2, read_file(t.second)), "");
}

/// Clears the immutable flag again so the scratch directory can be removed.
struct immutable_file {
  std::string path;
  // Records whether chattr succeeded, so the destructor clears the flag only when it was set and
  // the scratch directory can then be removed.
  bool set;
  explicit immutable_file(std::string p)
      : path(std::move(p)), set(harness::shell("chattr +i '" + path + "' 2>/dev/null") == 0) {}
  ~immutable_file() {
    if (set) harness::shell("chattr -i '" + path + "'");
  }
};

TEST(overwrite_reopen, an_image_that_cannot_be_opened_for_writing_is_left_alone) {
  disk t;
  t.d.add_file(t.video, "a.mpg", img::pattern(5000));
  std::string local = t.local("new", img::pattern(100));
  std::string before = read_file(t.path);
  SKIP_ON_WINDOWS("chattr +i");
  // Root ignores permission bits, but not the immutable flag.
  immutable_file lock(t.path);
  if (!lock.set) GTEST_SKIP() << "chattr +i is not supported on this file system";
  // If the flag does not stop a read-write open here, the tool's failure path cannot be reached,
  // so the case is skipped.
  if (int fd = platform::open_read_write(t.path.c_str()); fd >= 0) {
    platform::close_handle(fd);
    GTEST_SKIP() << "the immutable image still opens for writing";
  }
  harness::result r = t.overwrite("video/a.mpg", local);
  // The message quotes the system error for EPERM, which is what opening an immutable file gives.
  EXPECT_EQ(r.err, prompt + "Unable to open drive image file in read/write mode: " +
                       std::strerror(EPERM) + "\nDo you have write permissions for " + t.path +
                       " ?\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(difference(before, read_file(t.path)), "");
}

/// A tiny tmpfs, unmounted at the end. `ok` is false where mounting is not allowed.
struct small_tmpfs {
  // dir is built before ok, so the mount point exists when mounting. The destructor body unmounts
  // before dir is destroyed.
  harness::scratch_dir dir;
  bool ok;
#ifdef _WIN32
  small_tmpfs() : ok(false) {}
#else
  small_tmpfs() : ok(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") == 0) {}
  ~small_tmpfs() {
    if (ok) ::umount(dir.path().c_str());
  }
#endif
};

TEST(replace_file, a_failing_data_write_reports_the_system_error_and_keeps_the_old_inode) {
  SKIP_ON_WINDOWS("a small tmpfs mount");
  small_tmpfs fs;
  if (!fs.ok) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
  std::string path = fs.dir.file("disk.img");
  std::uint64_t f;
  {
    // The inner scope ends the image object's life before the filler is written.
    img::image d(path, img::layout{});  // sparse: the file's clusters are holes
    f = d.add_file_extents(d.root(), "f", 3, {{100, 64}});
  }
  // Fill the file system so that writing into the holes fails.
  harness::shell("dd if=/dev/zero of='" + fs.dir.file("filler") + "' bs=4k 2>/dev/null");
  // The local file and the working directory are outside the full tmpfs, so only writes into the
  // image's holes can fail.
  harness::scratch_dir other;
  std::string local = other.file("new");
  write_file(local, text(img::pattern(200 * 1024, 2)));
  // Partition start (2048*512) plus the inode's cluster times cs: the byte where the first inode
  // copy lies.
  const std::uint64_t inode_pos = 2048 * 512 + f * cs;
  std::string inode_before = read_file(path).substr(inode_pos, 1024);
  ASSERT_EQ(inode_before.size(), 1024u);

  harness::result r = run_tool({path, "-p1", "-w", "f", local}, other.path(), "y\n");
  EXPECT_EQ(r.err, prompt + "Writing to ReplayTV partition: " + std::strerror(ENOSPC) +
                       "\nFile replacement failed\n");
  EXPECT_EQ(r.status, 1);
  // The data write fails first, so the first inode copy still has its old length.
  EXPECT_EQ(read_file(path).substr(inode_pos, 1024), inode_before);
}

}  // namespace
