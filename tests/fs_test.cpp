// The cluster map and path lookup, in-process on images from the builder; and the
// builder's own output read back through the tool's validation.
#include <gtest/gtest.h>

#include <string>

#include "fs/cluster_map.h"
#include "fs/crc16.h"
#include "fs/lookup.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "image/drive.h"
#include "support/harness.h"
#include "support/image_builder.h"
#include "volume/volume.h"

namespace {

/// Opens a partition-only image as the run would and reads its root inode.
class opened_volume {
 public:
  // Mirrors a run's start-up order: drive 0 is opened from the image, the CRC table is set up,
  // then check_volume_header reads the header and fills root. with_map is passed straight to
  // check_volume_header. The destructor releases any cluster map a test asked for.
  explicit opened_volume(const std::string& path, bool with_map = false) {
    volume.drives[0] = image::open_drive(path.c_str());
    crc_init();
    check_volume_header(volume, with_map, true, 0, root.raw.data());
  }
  ~opened_volume() { release_cluster_map(volume); }
  volume_state volume;
  inode root;
};

// 1000 clusters of 1024 bytes on an image with no partition table, which is enough room for the
// small trees the lookup tests build.
img::layout small_layout() {
  img::layout l;
  l.partition_only = true;
  l.cluster_size = 1024;
  l.cluster_count = 1000;
  return l;
}

}  // namespace

// No create_cluster_map call was made, so mark_clusters is expected to do nothing. The range
// 5000..5009 lies far past cluster_count 100 and would otherwise be reported as invalid.
TEST(cluster_map, does_nothing_without_a_map) {
  harness::captured_console con;
  volume_state v;
  v.cluster_count = 100;
  mark_clusters(v, 5000, 10, "label");
  EXPECT_EQ(con.err(), "");
}

TEST(cluster_map, counts_and_reports) {
  harness::captured_console con;
  volume_state v;
  v.cluster_count = 100;
  create_cluster_map(v);
  // The range covers start to start+count-1: clusters 0, 1 and 2 are counted once and cluster 3 is
  // left alone.
  mark_clusters(v, 0, 3, "Superblock");
  EXPECT_EQ(v.cluster_map[0], 1);
  EXPECT_EQ(v.cluster_map[2], 1);
  EXPECT_EQ(v.cluster_map[3], 0);
  // A count of zero marks nothing, not even the start cluster.
  mark_clusters(v, 7, 0, "nothing");
  EXPECT_EQ(v.cluster_map[7], 0);

  mark_clusters(v, 40, 1, "./a");
  // This covers 39 and 40. Cluster 40 was already counted for ./a, so the report names cluster 40
  // under the later label, ./b.
  mark_clusters(v, 39, 2, "./b");
  EXPECT_EQ(con.err(), "Crosslinked cluster in (./b): 40\n");
  // A 150-byte label is cut to its first 100 bytes in the report, as the expected text below
  // shows.
  std::string label(150, 'x');
  mark_clusters(v, 40, 1, label.c_str());
  mark_clusters(v, 40, 1, "./d");
  // This is the fourth crosslink on cluster 40 (./b, the long label, ./d, ./e). Its line is still
  // printed, then the abort message follows and fatal_exit is thrown.
  EXPECT_THROW(mark_clusters(v, 40, 1, "./e"), fatal_exit);
  EXPECT_EQ(con.err(), "Crosslinked cluster in (./b): 40\n"
                       "Crosslinked cluster in (" + std::string(100, 'x') + "): 40\n"
                       "Crosslinked cluster in (./d): 40\n"
                       "Crosslinked cluster in (./e): 40\n"
                       "Too many crosslinks.  Aborting.\n");
  // Releasing the map also resets the pointer, so a second release or a later check sees no map.
  release_cluster_map(v);
  EXPECT_EQ(v.cluster_map, nullptr);
}

TEST(cluster_map, bound_is_greater_or_equal) {
  harness::captured_console con;
  volume_state v;
  v.cluster_count = 100;
  create_cluster_map(v);
  // The range 98..100 reaches cluster 100, which equals cluster_count and is therefore out of
  // range. Only the first bad cluster is named before the throw.
  EXPECT_THROW(mark_clusters(v, 98, 3, "./f"), fatal_exit);
  EXPECT_EQ(con.err(), "Invalid cluster in (./f): 100\n");
  EXPECT_EQ(v.cluster_map[98], 1);  // clusters before the bad one stay counted
  EXPECT_EQ(v.cluster_map[99], 1);
  release_cluster_map(v);
}

TEST(cluster_map, refuses_volumes_beyond_32_bit_clusters) {
  harness::captured_console con;
  volume_state v;
  // 2^32 clusters is one more than a 32-bit count can index, so creating the map is refused with
  // the allocation message.
  v.cluster_count = 0x100000000ull;
  EXPECT_THROW(create_cluster_map(v), fatal_exit);
  EXPECT_EQ(con.err(), "Memory allocation error while allocating FAT\n");
}

TEST(find_path, resolves_through_the_chains) {
  harness::scratch_dir dir;
  img::image d(dir.file("v.img"), small_layout());
  // The last argument picks the parent's hash bucket, as bucket(sub, 2) == f in
  // image_builder.writes_what_the_tool_reads confirms.
  std::uint64_t user = d.mkdir(d.root(), "user", 5);
  std::uint64_t rc = d.mkdir(user, "ReplayChannels", 0);
  std::uint64_t two = d.mkdir(rc, "2", 72);
  std::uint64_t list = d.mkdir(two, "ReplayChannels", 10);
  std::uint64_t file = d.add_file(user, "File", img::pattern(10), 5);
  std::uint64_t empty = d.add_file_extents(d.root(), "", 0, {}, 9);
  std::string long_name(255, 'n');
  std::uint64_t longest = d.add_file(user, long_name, img::pattern(1), 1);
  // A name that fills all 256 bytes has no NUL: no component reaches its end.
  inode unended = img::make_file_inode({}, 0);
  // The whole name field is filled with 'm', and reseal then recomputes the checksums. The inode
  // still validates, and only the missing NUL sets it apart.
  for (std::size_t i = 0; i < 256; ++i) unended.raw[inode_off::name + i] = 'm';
  reseal(unended);
  // alloc(2) reserves two clusters: one for the inode and one for its copy at the next cluster.
  std::uint64_t unended_at = d.alloc(2);
  d.write_inode(unended_at, unended);
  d.link(d.root(), unended_at, 11);

  // The volume is opened only after all builder writes, so the lookups read the finished image.
  opened_volume v(d.path());
  harness::captured_console con;
  const struct {
    std::string path;
    std::uint64_t cluster;
  } cases[] = {
      {"user/ReplayChannels/2/ReplayChannels", list},
      {"user", user},
      {"user/File", file},
      {"user/file", 0},          // case matters
      {"user/File/x", 0},        // a file in the middle
      {"", empty},               // the entry with an empty name
      {"user/", 0},              // empty last component, no such entry in user
      {"user//File", 0},
      {"nothing", 0},
      {"user/" + long_name, 0},  // 260 bytes: cut to 255, so the name is cut too
      {"user/" + long_name.substr(0, 250), 0},
      {std::string(255, 'm'), 0},
      {std::string(256, 'm'), 0},  // cut to 255 as well
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Zero means "not found". It also covers the cases where a file sits in the middle of the path
    // and the unended name that can never match.
    EXPECT_EQ(find_path(v.volume, v.root, c.path.c_str()), c.cluster);
  }
  inode ud = d.read_inode(user);
  // The same 255-byte name that failed behind "user/" resolves from user's own inode. The 255-byte
  // cut applies to the whole path string, not to each component.
  EXPECT_EQ(find_path(v.volume, ud, long_name.c_str()), longest);  // exactly 255 bytes
  // Lookups are silent, whether they succeed or fail.
  EXPECT_EQ(con.err(), "");
  EXPECT_EQ(con.out(), "");
}

TEST(find_path, first_match_in_chain_order_wins) {
  harness::scratch_dir dir;
  img::image d(dir.file("v.img"), small_layout());
  std::uint64_t late = d.mkdir(d.root(), "x", 10);
  std::uint64_t early = d.add_file(d.root(), "x", img::pattern(5), 3);
  std::uint64_t head = d.add_file(d.root(), "y", img::pattern(5), 20);
  d.add_file(d.root(), "y", img::pattern(5), 20);
  opened_volume v(d.path());
  // "x" sits in bucket 3 as a file and in bucket 10 as a directory. The test expects the bucket-3
  // file to be found first.
  EXPECT_EQ(find_path(v.volume, v.root, "x"), early);
  EXPECT_EQ(find_path(v.volume, v.root, "x/anything"), 0u);  // the file x hides the directory x
  // Both "y" entries share bucket 20. The builder appends to the chain tail, so the first one
  // added is the head, and the head is the match.
  EXPECT_EQ(find_path(v.volume, v.root, "y"), head);
  (void)late;
}

TEST(find_path, bad_inode_hides_the_rest_of_its_chain_only) {
  harness::scratch_dir dir;
  img::image d(dir.file("v.img"), small_layout());
  d.add_file(d.root(), "a", img::pattern(5), 4);
  std::uint64_t bad = d.add_file(d.root(), "b", img::pattern(5), 4);
  d.add_file(d.root(), "c", img::pattern(5), 4);
  std::uint64_t later = d.add_file(d.root(), "d", img::pattern(5), 5);
  // Flipping byte 200 without resealing breaks only b's CRC. a, b and c share bucket 4, in that
  // order.
  d.edit_inode(bad, [](inode& n) { n.raw[200] ^= 1; }, false);  // CRC mismatch
  opened_volume v(d.path());
  harness::captured_console con;
  EXPECT_NE(find_path(v.volume, v.root, "a"), 0u);
  // Lookup stops at the first invalid inode in a chain: c comes after b in bucket 4, so it is
  // unreachable too. d sits in bucket 5 and is unaffected.
  EXPECT_EQ(find_path(v.volume, v.root, "b"), 0u);
  EXPECT_EQ(find_path(v.volume, v.root, "c"), 0u);
  EXPECT_EQ(find_path(v.volume, v.root, "d"), later);
  EXPECT_EQ(con.err(), "");  // quiet validation
}

TEST(find_path, chains_that_loop_end) {
  harness::scratch_dir dir;
  img::image d(dir.file("v.img"), small_layout());
  std::uint64_t a = d.add_file(d.root(), "a", img::pattern(5), 4);
  d.add_file(d.root(), "b", img::pattern(5), 4);
  std::uint64_t c = d.add_file(d.root(), "c", img::pattern(5), 4);
  std::uint64_t other = d.add_file(d.root(), "z", img::pattern(5), 6);
  // c -> a: the chain a, b, c, a, ... never ends on its own.
  d.edit_inode(c, [&](inode& n) { store_be64(&n.raw[inode_off::chain_next], a); });
  std::uint64_t self = d.add_file(d.root(), "s", img::pattern(5), 7);
  d.edit_inode(self, [&](inode& n) { store_be64(&n.raw[inode_off::chain_next], self); });
  opened_volume v(d.path());
  // "missing" walks bucket 4's cycle and bucket 7's self-loop. It must still return 0 instead of
  // hanging.
  EXPECT_EQ(find_path(v.volume, v.root, "missing"), 0u);
  EXPECT_EQ(find_path(v.volume, v.root, "z"), other);
  // c is reached on the first pass through a, b, c, before the cycle would repeat a.
  EXPECT_EQ(find_path(v.volume, v.root, "c"), c);
}

TEST(image_builder, writes_what_the_tool_reads) {
  harness::scratch_dir dir;
  img::layout l;
  l.cluster_size = 4096;
  l.cluster_count = 4096;
  l.span_start = 2048 * 512 + 2048 * 4096;  // drive 2 from cluster 2048 on
  img::image d(dir.file("a.img"), l, dir.file("b.img"));
  std::uint64_t sub = d.mkdir(d.root(), "sub", 1);
  img::bytes data = img::pattern(10000, 9);
  std::uint64_t f = d.add_file(sub, "f", data, 2);
  std::uint64_t g = d.add_file_extents(sub, "g", 3 * 4096, {{3000, 1}, {100, 2}}, 2);
  d.write_extents({{3000, 1}, {100, 2}}, img::pattern(3 * 4096, 4));

  // Partition entry, signatures and the sizes of both drive files.
  EXPECT_EQ(d.get_partition_entry(0).type, 0x4D);
  EXPECT_EQ(d.get_partition_entry(0).first_sector, 2048u);
  // 4096 clusters of 4096 bytes are 8 sectors of 512 bytes each, giving 32768 sectors.
  EXPECT_EQ(d.get_partition_entry(0).sectors, 4096u * 8);
  EXPECT_EQ(be32(d.read_drive(0, 512, 4).data()), 0xD69EF5A0u);
  EXPECT_EQ(be64(d.read_drive(1, 512 + 8, 8).data()), 1u);
  // The first drive file holds exactly the bytes before span_start. Everything from cluster 2048
  // on is in b.img.
  EXPECT_EQ(harness::read_file(dir.file("a.img")).size(), l.span_start);
  // Cluster 3000 lies on drive 2 at (pos - span_start + 1024).
  img::bytes g_data = img::pattern(3 * 4096, 4);
  // Cluster 3000 is g's first extent, so it holds the first 4096 bytes of the pattern written by
  // write_extents.
  EXPECT_EQ(d.read_drive(1, d.cluster_pos(3000) - l.span_start + 1024, 4096),
            img::bytes(g_data.begin(), g_data.begin() + 4096));

  crc_init();
  for (std::uint64_t c : {d.root(), sub, f, g}) {
    SCOPED_TRACE(c);
    inode n = d.read_inode(c);
    EXPECT_EQ(validate_inode(n, true), 1);
    // Each inode and its copy at the next cluster must be byte for byte equal.
    EXPECT_EQ(d.read_inode(c + 1).raw, n.raw);  // the copy
  }
  inode fi = d.read_inode(f);
  EXPECT_EQ(file_length(fi), 10000u);
  EXPECT_EQ(extent_total(fi), 1);
  // 10000 bytes round up to three 4096-byte clusters (12288 bytes) in one extent.
  EXPECT_EQ(extent_count(fi, 0), 3u);
  EXPECT_EQ(d.read_volume(d.cluster_pos(extent_start(fi, 0)), 10000), data);
  // f and g were both added to sub's bucket 2, f first, so f links to g.
  EXPECT_EQ(chain_next(d.read_inode(f)), g);  // appended to the chain tail
  EXPECT_EQ(bucket(d.read_inode(sub), 2), f);
}

TEST(image_builder, show_records) {
  img::show s;
  s.file_number = 42;
  s.title_prefix = {0x01, 0x02, 0x03, 0x04};
  s.title = "T";
  s.description = "D";
  s.zero_words_before = 2;
  img::bytes f = img::replay_channel_file({s, s}, 5);
  // A 16-byte header, then two records of 8 + 404 bytes each. The first record's 404 bytes start
  // at offset 24.
  ASSERT_EQ(f.size(), 16u + 2 * (8 + 404));
  EXPECT_EQ(be32(&f[8]), 5u);
  EXPECT_EQ(be32(&f[16]), 0u);
  const std::uint8_t* r = &f[24];
  EXPECT_EQ(be32(&r[4]), 42u);
  // The title "T" and its NUL take bytes 160 and 161, so the description starts right after them
  // at 162.
  EXPECT_EQ(r[160], 'T');
  EXPECT_EQ(r[161], 0);
  EXPECT_EQ(r[162], 'D');
  EXPECT_EQ(be32(&r[384]), 1800u);
}

TEST(image_builder, mpeg_data_begins_with_a_pack_header) {
  img::bytes b = img::mpeg_data(600);
  // The first four bytes are the MPEG pack start code.
  EXPECT_EQ(be32(b.data()), 0x000001BAu);
  EXPECT_EQ(b[10], 0x01);
  EXPECT_EQ(b[11], 0x89);
  EXPECT_EQ(b[12], 0xC3);
}
