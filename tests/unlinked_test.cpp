// -u: the report of valid inodes in unreferenced clusters, through the real binary; and
// the windowed scan in-process against one read_cluster per free cluster.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "fs/cluster_map.h"
#include "fs/crc16.h"
#include "ops/ops.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/mapped_view.h"
#include "platform/platform.h"
#include "image/drive.h"
#include "support/harness.h"
#include "support/image_builder.h"
#include "volume/byte_order.h"
#include "volume/volume.h"

namespace {

using img::bytes;

const std::string heading = "Scanning partition for deleted files.\n\n";

std::string found(const char* endptr_hex, std::uint64_t cluster, const std::string& name) {
  return std::string("Valid inode (") + endptr_hex + ") found at cluster " +
         std::to_string(cluster) + " (" + name + ")\n";
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(unlinked, reports_valid_inodes_in_unreferenced_clusters) {
  harness::scratch_dir dir;
  img::layout l;
  l.cluster_count = 4096;
  img::image im(dir.file("disk.img"), l);
  std::uint64_t video = im.mkdir(im.root(), "video");
  im.add_file(video, "1.mpg", img::mpeg_data(20000));
  std::uint64_t logs = im.mkdir(im.root(), "log");
  im.add_file(logs, "a.log", img::pattern(100));

  // Entry b is hidden behind a bad entry in its chain: the walk never reaches it.
  std::uint64_t bad = im.add_file(logs, "bad", img::pattern(10), 7);
  std::uint64_t hidden = im.add_file(logs, "hidden", img::pattern(10), 7);
  im.edit_inode(bad, [](inode& n) { n.raw[inode_off::crc] ^= 0xFF; }, false);

  // Deleted: a directory, a file with two extents whose copy is intact, a file with a
  // long name and a single copy, and a damaged inode that is no longer valid.
  im.place_unlinked(3000, img::make_dir_inode("old"));
  im.place_unlinked(2000, img::make_file_inode({{500, 4}, {900, 1}}, 20000, "2.mpg"));
  std::string long_name(180, 'n');
  long_name[99] = 'X';
  long_name[100] = 'Y';
  im.write_inode(3500, img::make_file_inode({}, 0, long_name), false);
  inode broken = img::make_file_inode({{600, 1}}, 100, "broken");
  broken.raw[400] ^= 1;  // inside the CRC area
  im.place_unlinked(3600, broken);

  harness::result r = harness::run_tool({im.path(), "-p1", "-u"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, heading + found("0x01e8", hidden, "hidden") +
                       found("0x01e8", hidden + 1, "hidden") +
                       found("0x01f8", 2000, "2.mpg") + found("0x01f8", 2001, "2.mpg") +
                       found("0x03e8", 3000, "old") + found("0x03e8", 3001, "old") +
                       found("0x01d8", 3500, long_name.substr(0, 100)));
  EXPECT_TRUE(ends_with(r.err, "Filesystem integrity check complete.\n"
                               "Scanning for unlinked inodes.\n"))
      << r.err;
}

TEST(unlinked, prints_the_heading_alone_when_nothing_is_found) {
  harness::scratch_dir dir;
  img::layout l;
  l.partition_only = true;
  img::image im(dir.file("part.img"), l);
  im.add_file(im.mkdir(im.root(), "video"), "1.mpg", img::mpeg_data(50000));
  harness::result r = harness::run_tool({im.path(), "-p", "-u"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, heading);
}

TEST(unlinked, ends_at_the_first_cluster_that_runs_past_the_image) {
  // Deleted inodes at 900 and 1000; the image is cut near cluster 1010, so the scan
  // reports both and then ends with the cluster whose 1024 bytes are not all there.
  const struct {
    std::uint64_t cut;  // bytes kept of cluster 1010
    std::uint64_t failing;
  } cases[] = {{0, 1010}, {1023, 1010}, {1024, 1011}, {4096, 1011}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    harness::scratch_dir dir;
    img::layout l;
    l.cluster_count = 1024;
    img::image im(dir.file("disk.img"), l);
    im.place_unlinked(900, img::make_dir_inode("old"));
    im.place_unlinked(1000, img::make_file_inode({}, 0, "x"));
    ASSERT_TRUE(harness::resize_file(im.path(), im.cluster_pos(1010) + c.cut));
    harness::result r = harness::run_tool({im.path(), "-p1", "-u"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, heading + found("0x03e8", 900, "old") + found("0x03e8", 901, "old") +
                         found("0x01d8", 1000, "x") + found("0x01d8", 1001, "x"));
    EXPECT_TRUE(ends_with(r.err, "Scanning for unlinked inodes.\nEOF reading cluster " +
                                     std::to_string(c.failing) + "\n"))
        << r.err;
  }
}

TEST(unlinked, reads_clusters_past_the_split_from_the_second_drive) {
  harness::scratch_dir dir;
  img::layout l;
  l.cluster_count = 2048;
  l.span_start = (1u << 20) + 1024 * 4096;
  img::image im(dir.file("one.img"), l, dir.file("two.img"));
  im.add_file(im.mkdir(im.root(), "video"), "1.mpg", img::mpeg_data(30000));
  im.place_unlinked(1022, img::make_file_inode({}, 0, "last on one"));
  im.place_unlinked(1024, img::make_file_inode({}, 0, "first on two"));
  im.place_unlinked(2046, img::make_dir_inode("at the end"));
  // What drive 1 would hold at those positions, had it any, must not be read.
  const inode decoy_inode = img::make_dir_inode("decoy");
  bytes decoy(decoy_inode.raw.begin(), decoy_inode.raw.end());
  im.write_drive(0, im.cluster_pos(1030), decoy.data(), decoy.size());

  harness::result r = harness::run_tool({im.path(), im.second_path(), "-p1", "-u"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, heading + found("0x01d8", 1022, "last on one") +
                       found("0x01d8", 1023, "last on one") +
                       found("0x01d8", 1024, "first on two") +
                       found("0x01d8", 1025, "first on two") +
                       found("0x03e8", 2046, "at the end") + found("0x03e8", 2047, "at the end"));
}

namespace {

/// Runs `scan` with the console captured; what it printed and whether it ended the
/// process.
struct scan_result {
  std::string out, err;
  bool ended = false;
};

template <class F>
scan_result capture(F scan) {
  harness::captured_console con;
  scan_result r;
  try {
    scan();
  } catch (const fatal_exit&) {
    r.ended = true;
  }
  r.out = con.out();
  r.err = con.err();
  return r;
}

/// The scan of `v` as one read_cluster per free cluster.
void reference_scan(const volume_state& v) {
  console::out("Scanning partition for deleted files.\n\n");
  for (std::uint64_t k = 0; k < v.cluster_count; ++k) {
    if (cluster_references(v, k) != 0) continue;
    inode n;
    read_cluster(v, n.raw.data(), 1024, k);
    if (!validate_inode(n, false)) continue;
    n.raw[252] = 0;
    console::out("Valid inode (0x%04x) found at cluster %" PRIu64 " (%s)\n", endptr(n), k,
                 name_of(n));
  }
}

/// Opens the image's drives into `v` and sets up its geometry and a map in which every
/// cluster whose number is a multiple of `used_every` is referenced.
void open_volume(volume_state& v, const img::image& im, std::uint64_t used_every) {
  v = volume_state{};
  v.drives[0] = image::open_drive(im.path().c_str());
  if (!im.second_path().empty()) {
    v.drives[1] = image::open_drive(im.second_path().c_str());
    v.span_start = im.geometry().span_start;
  }
  v.partition_offset = im.partition_offset();
  v.cluster_size = im.geometry().cluster_size;
  v.cluster_count = im.geometry().cluster_count;
  crc_init();
  create_cluster_map(v);
  for (std::uint64_t k = 0; k < v.cluster_count; k += used_every) mark_clusters(v, static_cast<std::uint32_t>(k), 1, "used");
}

void close_volume(volume_state& v) {
  release_cluster_map(v);
  v = volume_state{};
}

/// Scatters inodes (single copies, so neighbours differ) and, when `dense`, junk over
/// the free space.
void fill(img::image& im, bool dense) {
  const img::layout& l = im.geometry();
  if (dense) {
    bytes junk = img::pattern(l.cluster_count * l.cluster_size, 5);
    for (std::size_t i = 0; i < junk.size(); i += 4096) junk[i + 8] = 0x55;  // no valid endptr
    im.write_volume(im.cluster_pos(5), junk.data(),
                    static_cast<std::size_t>((l.cluster_count - 5) * l.cluster_size));
  }
  for (std::uint64_t k = 7; k + 2 < l.cluster_count; k += 37 + k % 11) {
    inode n = k % 3 ? img::make_file_inode({{k, 1}}, 10, "f" + std::to_string(k))
                    : img::make_dir_inode("d" + std::to_string(k));
    im.write_inode(k, n, false);
  }
}

}  // namespace

TEST(unlinked_scan, matches_one_read_per_free_cluster) {
  const struct {
    const char* name;
    std::uint32_t cluster_size;
    std::uint64_t cluster_count;
    bool dense;
    std::uint64_t used_every;
    std::uint64_t span_cluster;  // 0: one drive
    std::uint64_t span_shift;    // bytes behind that cluster's start
    std::int64_t cut;            // bytes cut from the end of the last drive file
    bool partition_only = false;
  } cases[] = {
      {"sparse", 4096, 2000, false, 5, 0, 0, 0},
      {"dense", 4096, 2000, true, 5, 0, 0, 0},
      {"dense, nothing referenced", 4096, 1200, true, 1u << 30, 0, 0, 0},
      {"512-byte clusters", 512, 6001, true, 4, 0, 0, 0},  // the last one is in use
      // Clusters shorter than an inode: each read runs into the next cluster.
      {"700-byte clusters", 700, 5002, true, 3, 0, 0, 0},  // the last one is in use
      {"700-byte clusters, cut short", 700, 5002, false, 3, 0, 0, 700 * 40 + 300},
      {"sparse, cut short", 4096, 1500, false, 7, 0, 0, 4096 * 100 + 3000},
      {"dense, cut short", 4096, 1500, true, 7, 0, 0, 4096 * 100 + 3000},
      {"dense, cut inside the bytes of a cluster", 4096, 1500, true, 1u << 30, 0, 0, 4096 + 3500},
      {"two drives", 4096, 1500, true, 3, 700, 0, 0},
      {"two drives, split inside a cluster", 4096, 1500, true, 3, 700, 512, 0},
      {"two drives, sparse, cut short", 4096, 1500, false, 3, 700, 0, 4096 * 50},
      // The second drive's offsets of the first clusters behind the split equal the
      // first drive's offsets of the clusters just before it.
      {"two drives, offsets that meet", 512, 600, true, 599, 3, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::scratch_dir dir;
    img::layout l;
    l.partition_only = c.partition_only;
    l.cluster_size = c.cluster_size;
    l.cluster_count = c.cluster_count;
    std::string second;
    if (c.span_cluster) {
      l.span_start = (c.partition_only ? 0 : 1u << 20) + c.span_cluster * c.cluster_size + c.span_shift;
      second = dir.file("two.img");
    }
    img::image im(dir.file("one.img"), l, second);
    fill(im, c.dense);
    if (c.span_cluster) {
      // The first drive has bytes of its own behind the split: a cluster that starts
      // before the split reads them, one that starts behind it never does.
      inode n = img::make_dir_inode("straddling");
      im.write_drive(0, im.cluster_pos(c.span_cluster), n.raw.data(), 1024);
    }
    if (c.cut) {
      const std::string& last = c.span_cluster ? second : im.path();
      std::int64_t size = static_cast<std::int64_t>(harness::read_file(last).size());
      ASSERT_TRUE(harness::resize_file(last, size - c.cut));
    }

    volume_state v;
    open_volume(v, im, c.used_every);
    scan_result expected = capture([&] { reference_scan(v); });
    close_volume(v);
    open_volume(v, im, c.used_every);
    scan_result got = capture([&] { scan_unlinked_into(v, text_report()); });
    close_volume(v);

    EXPECT_GT(expected.out.size(), heading.size());  // the case finds inodes at all
    EXPECT_EQ(got.ended, expected.ended);
    EXPECT_EQ(got.err, expected.err);
    EXPECT_EQ(got.out, expected.out);
    EXPECT_EQ(got.ended, c.cut != 0);
    if (c.span_shift) {
      EXPECT_NE(got.out.find(found("0x03e8", c.span_cluster, "straddling")), std::string::npos);
    } else {
      EXPECT_EQ(got.out.find("straddling"), std::string::npos);
    }
  }
}

TEST(unlinked_scan, empty_volume_prints_the_heading_only) {
  harness::captured_console con;
  volume_state v;
  v.cluster_count = 0;
  create_cluster_map(v);
  scan_unlinked_into(v, text_report());
  release_cluster_map(v);
  EXPECT_EQ(con.out(), heading);
  EXPECT_EQ(con.err(), "");
}

TEST(mapped_view, bytes_the_file_no_longer_has_are_reported_not_fatal) {
  harness::scratch_dir dir;
  std::string path = dir.file("f");
  harness::write_file(path, std::string(3 * 4096, 'a'));
  int fd = platform::open_read(path.c_str());
  ASSERT_GE(fd, 0);
  {
    platform::mapped_view view;
    ASSERT_TRUE(view.map(fd, 100, 3 * 4096 - 100));
    char got[8] = {};
    EXPECT_TRUE(platform::copy_from_view(got, view.at(4096), sizeof got));
    EXPECT_EQ(std::string(got, sizeof got), std::string(8, 'a'));
    // The view now reaches past the end. Windows refuses to cut short a file that has
    // a view; under wine the host can.
    bool cut = harness::cut_file_behind_the_systems_back(path, 4096);
    if (!cut) {
      view.unmap();
      platform::close_handle(fd);
      SKIP_ON_WINDOWS("a file with a view that can be cut short");
    }
    ASSERT_TRUE(cut);
    EXPECT_FALSE(platform::copy_from_view(got, view.at(2 * 4096 + 10), sizeof got));
    EXPECT_TRUE(platform::copy_from_view(got, view.at(100), sizeof got));  // still armed
    EXPECT_FALSE(platform::copy_from_view(got, view.at(2 * 4096), sizeof got));
  }
  platform::close_handle(fd);
}
