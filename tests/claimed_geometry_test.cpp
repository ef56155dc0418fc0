// Headers and extents that claim far more clusters than the drives hold: the cluster
// map keeps one counter per cluster only where the drives have bytes, and every count,
// message and end stays what one counter per claimed cluster gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fs/cluster_map.h"
#include "fs/crc16.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "image/drive.h"
#include "support/harness.h"
#include "support/image_builder.h"
#include "volume/byte_order.h"
#include "volume/volume.h"

namespace {

struct mark {
  std::uint32_t first, count;
  const char* label;
};

/// One counter per claimed cluster, as the map behaves by definition.
struct reference_map {
  explicit reference_map(std::uint64_t clusters) : refs(clusters, 0) {}
  /// Applies one mark; the messages it prints, and whether it ends the run.
  std::pair<std::string, bool> apply(const mark& m) {
    std::string out;
    char line[200];
    for (std::uint32_t i = 0; i < m.count; ++i) {
      std::uint32_t k = m.first + i;
      if (k >= refs.size()) {
        std::snprintf(line, sizeof line, "Invalid cluster in (%.100s): %u\n", m.label, k);
        return {out + line, true};
      }
      if (++refs[k] > 1) {
        std::snprintf(line, sizeof line, "Crosslinked cluster in (%.100s): %u\n", m.label, k);
        out += line;
        if (refs[k] >= 5) return {out + "Too many crosslinks.  Aborting.\n", true};
      }
    }
    return {out, false};
  }
  std::vector<std::uint8_t> refs;
};

/// A volume of `claimed` 1024-byte clusters on an image file that holds `held` bytes.
class claimed_volume {
 public:
  claimed_volume(std::uint64_t claimed, std::uint64_t held) {
    harness::write_file(dir.file("v.img"), std::string(held, '\0'));
    volume.drives[0] = image::open_drive(dir.file("v.img").c_str());
    volume.cluster_size = 1024;
    volume.cluster_count = claimed;
    create_cluster_map(volume);
  }
  ~claimed_volume() { release_cluster_map(volume); }
  harness::scratch_dir dir;
  volume_state volume;
};

}  // namespace

TEST(claimed_geometry, counters_behind_the_drives_act_as_one_per_cluster) {
  // 100 clusters claimed, 20 and a bit held: clusters 0..20 have counters of their own.
  const struct {
    const char* name;
    std::vector<mark> marks;
  } cases[] = {
      {"runs across the end of the drive", {{0, 3, "Superblock"}, {15, 10, "./a"}, {18, 4, "./b"}}},
      {"cross-links behind the end",
       {{30, 5, "./a"}, {28, 10, "./b"}, {31, 1, "./c"}, {27, 20, "./d"}, {40, 2, "./e"}}},
      {"fifth reference behind the end",
       {{50, 3, "./a"}, {51, 1, "./b"}, {49, 4, "./c"}, {51, 2, "./d"}, {51, 1, "./e"}}},
      {"fifth reference on the drive", {{5, 1, "./a"}, {5, 1, "b"}, {5, 1, "c"}, {5, 1, "d"}, {4, 3, "e"}}},
      {"invalid after counting", {{90, 5, "./a"}, {98, 5, "./b"}}},
      {"invalid at once", {{100, 1, "./a"}}},
      {"far beyond the claim", {{10, 0xFFFFFFF0u, "./huge"}}},
      {"claim up to its last cluster", {{21, 79, "./a"}, {0, 100, "./b"}, {60, 3, "./c"}}},
      {"empty runs", {{40, 0, "./a"}, {40, 1, "./b"}, {41, 0, "./c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::captured_console con;
    claimed_volume v(100, 20 * 1024 + 100);
    ASSERT_EQ(cluster_map_bytes(), 21u);
    reference_map want(100);
    std::string want_err;
    for (const mark& m : c.marks) {
      auto [text, ends] = want.apply(m);
      want_err += text;
      bool ended = false;
      try {
        mark_clusters(v.volume, m.first, m.count, m.label);
      } catch (const fatal_exit&) {
        ended = true;
      }
      ASSERT_EQ(ended, ends);
      if (ended) break;
    }
    EXPECT_EQ(con.err(), want_err);
    for (std::uint64_t k = 0; k < 100; ++k)
      ASSERT_EQ(cluster_references(v.volume, k), want.refs[k]) << k;
    std::uint64_t free_k = 0;
    while (free_k < 100 && want.refs[free_k] != 0) ++free_k;
    EXPECT_EQ(next_unreferenced(v.volume, 0), free_k);
    std::uint64_t after = 30;
    while (after < 100 && want.refs[after] != 0) ++after;
    EXPECT_EQ(next_unreferenced(v.volume, 30), after);
  }
}

TEST(claimed_geometry, map_has_counters_only_for_clusters_the_drives_hold) {
  const struct {
    std::uint64_t claimed, held, cluster_size, dense;
  } cases[] = {
      {0xFFFFFFFFull, 64 * 1024, 1024, 64},
      {0xFFFFFFFFull, 64 * 1024 + 1, 1024, 65},  // a cluster that begins on the drive
      {10, 64 * 1024, 1024, 10},
      {0xFFFFFFFFull, 1024, 0, 1},  // every cluster is the same one
      {0xFFFFFFFFull, 0, 1024, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    harness::scratch_dir dir;
    harness::write_file(dir.file("v.img"), std::string(c.held, '\0'));
    volume_state v;
    v.drives[0] = image::open_drive(dir.file("v.img").c_str());
    v.cluster_size = c.cluster_size;
    v.cluster_count = c.claimed;
    create_cluster_map(v);
    EXPECT_EQ(cluster_map_bytes(), c.dense);
    release_cluster_map(v);
  }
}

TEST(claimed_geometry, a_two_drive_set_counts_both_drives_unless_the_first_ends_short) {
  const struct {
    std::uint64_t first_size, span_start, expected;
  } cases[] = {
      // Drive one's bytes behind span_start are never a cluster's start.
      {8192, 6144, (6144 - 1024 + 4096) / 1024},
      {6144, 6144, (6144 - 1024 + 4096) / 1024},
      // Drive one ends before the span: the second drive's clusters do not follow on.
      {4096, 6144, (4096 - 1024) / 1024},
      {4096, 0x4500000000000000ull, (4096 - 1024) / 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_size);
    harness::scratch_dir dir;
    harness::write_file(dir.file("a.img"), std::string(c.first_size, '\0'));
    harness::write_file(dir.file("b.img"), std::string(1024 + 4096, '\0'));
    volume_state v;
    v.drives[0] = image::open_drive(dir.file("a.img").c_str());
    v.drives[1] = image::open_drive(dir.file("b.img").c_str());
    v.span_start = c.span_start;
    v.partition_offset = 1024;
    v.cluster_size = 1024;
    EXPECT_EQ(clusters_on_drives(v), c.expected);
  }
}

namespace {

/// A partition image of 64 clusters of 1024 bytes whose first sector and superblock
/// claim `claimed` clusters.
struct claimed_image {
  explicit claimed_image(std::uint64_t claimed) : im(dir.file("p.img"), geometry()) {
    im.write_first_sector(claimed, 1024);
    im.write_superblock(claimed, im.root());
  }
  static img::layout geometry() {
    img::layout l;
    l.partition_only = true;
    l.cluster_size = 1024;
    l.cluster_count = 64;
    return l;
  }
  harness::result run(const char* op) { return harness::run_tool({im.path(), "-p", op}, dir.path()); }
  harness::scratch_dir dir;
  img::image im;
};

}  // namespace

TEST(claimed_geometry, an_extent_of_almost_2_to_the_32_clusters_is_verified_at_once) {
  claimed_image c(0xFFFFFFFFull);
  c.im.add_file_extents(c.im.root(), "big", 4096, {{10, 0xFFFFFFF0ull}});
  harness::result r = c.run("-v");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Scan: ./big" + std::string(70 - 5, ' ') + "\r\nFilesystem integrity check complete.\n");
  // The scan reads every free cluster on the drive, then the first one behind the
  // extent, where the image has long ended.
  r = c.run("-u");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Scanning partition for deleted files.\n\n");
  EXPECT_EQ(r.err, "Scan: ./big" + std::string(70 - 5, ' ') +
                       "\r\nFilesystem integrity check complete.\nScanning for unlinked inodes.\n"
                       "EOF reading cluster 4294967290\n");
}

TEST(claimed_geometry, overlapping_extents_behind_the_drive_are_cross_linked) {
  claimed_image c(1000);
  c.im.add_file_extents(c.im.root(), "a", 4096, {{100, 3}});
  c.im.add_file_extents(c.im.root(), "b", 4096, {{101, 3}});
  harness::result r = c.run("-v");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Crosslinked cluster in (./b): 101\nCrosslinked cluster in (./b): 102\n"),
            std::string::npos);
  EXPECT_EQ(r.err.find(": 103\n"), std::string::npos);
}

namespace {

/// A 1 KiB partition image whose first sector claims cluster size 0 and `claimed`
/// clusters; with cluster size 0 the superblock and the root directory are the same
/// bytes. With `inode_too`, those bytes also make a valid directory inode named zero.
std::string zero_size_image(const harness::scratch_dir& dir, std::uint64_t claimed, bool inode_too) {
  inode n = inode_too ? img::make_dir_inode("zero") : inode{};
  store_be64(&n.raw[0x20], claimed);  // superblock: clusters
  store_be64(&n.raw[0x28], 5);        // superblock: root directory cluster
  store_be64(&n.raw[0x108], claimed);
  store_be32(&n.raw[0x114], 0);
  if (inode_too) {
    crc_init();
    reseal(n);
  }
  harness::write_file(dir.file("z.img"), std::string(n.raw.begin(), n.raw.end()));
  return dir.file("z.img");
}

}  // namespace

TEST(claimed_geometry, cluster_size_zero_reads_its_one_cluster_once) {
  harness::scratch_dir dir;
  harness::result r = harness::run_tool({zero_size_image(dir, 0xFFFFFFFFull, false), "-p", "-u"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Scanning partition for deleted files.\n\n");
  EXPECT_EQ(r.err, "\nFilesystem integrity check complete.\nScanning for unlinked inodes.\n");

  // When the bytes are an inode, every free cluster reports it.
  r = harness::run_tool({zero_size_image(dir, 40, true), "-p", "-u"}, dir.path());
  EXPECT_EQ(r.status, 0);
  std::string want = "Scanning partition for deleted files.\n\n";
  for (int k = 3; k < 40; ++k)
    if (k != 5 && k != 6)
      want += "Valid inode (0x03e8) found at cluster " + std::to_string(k) + " (zero)\n";
  EXPECT_EQ(r.out, want);
}

TEST(claimed_geometry, endless_reports_about_clusters_the_drives_lack_are_refused) {
  constexpr std::size_t limit = std::size_t{1} << 20;
  {
    // Two extents that claim the same 2^32 clusters behind a 64 KiB image: the cross-link
    // lines come as they would, up to the limit, then the refusal ends the run.
    harness::captured_console con;
    claimed_volume v(0xFFFFFFFFull, 64 * 1024);
    mark_clusters(v.volume, 100, 0xFFFFFF00u, "./a");
    EXPECT_THROW(mark_clusters(v.volume, 100, 0xFFFFFF00u, "./b"), fatal_exit);
    std::string err = con.err();
    std::string refusal = "Too many crosslinked clusters beyond the end of the drive.  Aborting.\n";
    ASSERT_GT(err.size(), refusal.size());
    EXPECT_EQ(err.substr(err.size() - refusal.size()), refusal);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<std::ptrdiff_t>(limit + 1));
    EXPECT_EQ(err.substr(0, 36), "Crosslinked cluster in (./b): 100\nCr");
    EXPECT_NE(err.find("Crosslinked cluster in (./b): " + std::to_string(100 + limit - 1) + "\n"),
              std::string::npos);
  }
  {
    // Cluster size 0 and an inode in the one cluster: reported for each free cluster up
    // to the limit, then refused.
    harness::scratch_dir dir;
    harness::result r = harness::run_tool({zero_size_image(dir, 0xFFFFFFFFull, true), "-p", "-u"},
                                          dir.path(), "", 120);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<std::ptrdiff_t>(limit + 2));
    EXPECT_NE(r.out.find("Valid inode (0x03e8) found at cluster " + std::to_string(limit + 4) + " (zero)\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("Scanning for unlinked inodes.\n"
                         "Too many clusters of size 0 hold the same inode.  Aborting.\n"),
              std::string::npos);
  }
}

TEST(claimed_geometry, replacement_never_writes_behind_the_end_of_the_drive) {
  claimed_image c(0xFFFFFFFFull);
  c.im.add_file_extents(c.im.root(), "big", 4096, {{10, 0xFFFFFFF0ull}});
  const struct {
    std::size_t local_size;
    const char* err;
    int status;
  } cases[] = {
      {54 * 1024, "Replaced file big with ", 0},  // clusters 10..63: the rest of the image
      {54 * 1024 + 1, "Destination extents lie beyond the end of the drive.  Aborting\n"
                      "File replacement failed\n", 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.local_size);
    std::string local = c.dir.file("local.bin");
    harness::write_file(local, std::string(k.local_size, 'L'));
    std::string before = harness::read_file(c.im.path());
    harness::result r = harness::run_tool({c.im.path(), "-p", "-w", "big", local}, c.dir.path(), "y\n");
    EXPECT_EQ(r.status, k.status);
    EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    EXPECT_EQ(harness::read_file(c.im.path()).size(), 64u * 1024);  // never grown
    if (k.local_size > 54 * 1024) {
      EXPECT_TRUE(harness::read_file(c.im.path()) == before);
    }
  }
}
