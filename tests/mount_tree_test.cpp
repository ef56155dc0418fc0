// spindig-mount's logic without a mount: the file map (extents to drive pieces, the
// span cut, framing at any offset), the tree against what extract-all writes, show
// names, and the command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mount/file_map.h"
#include "mount/options.h"
#include "mount/setup.h"
#include "mount/tree.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "support/harness.h"
#include "support/image_builder.h"
#include "volume/byte_order.h"
#include "volume/volume.h"

namespace {

using img::bytes;
namespace fs = std::filesystem;

/// Extents as the inode stores them: big-endian start and count pairs, then the
/// terminator entry that a copy past the last extent looks at.
bytes table_of(const std::vector<img::extent>& e) {
  // Each extent takes 16 bytes, so the table gets 16 more bytes after the last pair as the
  // terminator entry; two extents give a 48-byte table, with the pairs at 0 and 16 and the
  // terminator at 32.
  bytes t(16 * e.size() + 16);
  for (std::size_t k = 0; k < e.size(); ++k) {
    // Entry k holds its start cluster at byte 16k and its cluster count at 16k+8, both stored
    // big-endian.
    store_be64(&t[16 * k], e[k].start);
    store_be64(&t[16 * k + 8], e[k].count);
  }
  return t;
}

/// Volume state for map_file alone: it reads nothing, so no drive is open.
volume_state fake_volume(std::uint64_t span_start = 0) {
  // With these numbers, the expectations below put cluster c at drive position 1048576 + 4096c, so
  // cluster 10 is at 1089536. A volume has 1000 clusters.
  volume_state v;
  v.cluster_size = 4096;
  v.cluster_count = 1000;
  v.partition_offset = 1048576;
  // The default span_start of 0 gives pieces that all lie on drive 0 in the first test, so the cut
  // to the second drive only happens when a test passes a position.
  v.span_start = span_start;
  return v;
}

// One expected piece of the map. The file offset is left out because expect_pieces works it out as
// the running sum of the sizes before it.
struct piece_want {
  std::uint64_t size;
  int drive;
  std::uint64_t drive_offset;
};

// Checks that the pieces follow each other with no gap from file offset 0 and that data_size is
// their total. For sizes 4096 and 8192, the offsets must be 0 and 4096 and data_size must be
// 12288.
void expect_pieces(const file_map& f, const std::vector<piece_want>& want) {
  // This is an ASSERT so that a count mismatch stops here, before the loop indexes f.pieces with
  // want's indices.
  ASSERT_EQ(f.pieces.size(), want.size());
  std::uint64_t at = 0;
  for (std::size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(f.pieces[k].file_offset, at);
    EXPECT_EQ(f.pieces[k].size, want[k].size);
    EXPECT_EQ(f.pieces[k].drive, want[k].drive);
    EXPECT_EQ(f.pieces[k].drive_offset, want[k].drive_offset);
    at += want[k].size;
  }
  EXPECT_EQ(f.data_size, at);
}

}  // namespace

// Each case gives a table and a file length, and states the pieces map_file must give. For
// example, extent {10, 3} spans 12288 bytes but length 10000 keeps one 10000-byte piece at p0 +
// 10*4096. Also, {999, 3} runs past cluster 1000, so broken is set and only the earlier extent is
// kept. complete is false when the table ends, or hits the all-ones start, before the length is
// covered.
TEST(mount_file_map, extents_become_pieces_as_extraction_reads_them) {
  volume_state v = fake_volume();
  const std::uint64_t p0 = 1048576;  // cluster 0
  // complete says whether the table covered the whole length, and broken says whether an extent
  // was refused as out of range.
  const struct {
    const char* name;
    std::vector<img::extent> extents;
    std::uint64_t length;
    std::vector<piece_want> pieces;
    bool complete, broken;
  } cases[] = {
      {"one extent cut at the length", {{10, 3}}, 10000, {{10000, 0, p0 + 40960}}, true, false},
      {"extents in table order", {{20, 1}, {10, 2}}, 12288,
       {{4096, 0, p0 + 81920}, {8192, 0, p0 + 40960}}, true, false},
      {"adjacent extents join", {{10, 1}, {11, 1}}, 8192, {{8192, 0, p0 + 40960}}, true, false},
      {"an empty extent adds nothing", {{10, 0}, {30, 1}}, 4096, {{4096, 0, p0 + 122880}}, true,
       false},
      {"length past the table", {{10, 1}}, 5000, {{4096, 0, p0 + 40960}}, false, false},
      {"all ones ends the copy", {{10, 1}, {~std::uint64_t{0}, 1}}, 8192,
       {{4096, 0, p0 + 40960}}, false, false},
      {"extent past the last cluster", {{10, 1}, {999, 3}}, 8192, {{4096, 0, p0 + 40960}}, true,
       true},
      {"last cluster itself passes", {{1000, 1}}, 4096, {{4096, 0, p0 + 4096000}}, true, false},
      {"start 0 count 0 is past the limit", {{0, 0}}, 1, {}, true, true},
      {"length 0 reads no table", {}, 0, {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes t = table_of(c.extents);
    // table_of always returns at least the 16-byte terminator, so even the empty case passes a
    // pointer along with an extent count of 0.
    file_map f = map_file(v, t.empty() ? nullptr : t.data(),
                          static_cast<std::int32_t>(c.extents.size()), c.length);
    expect_pieces(f, c.pieces);
    EXPECT_EQ(f.complete, c.complete);
    EXPECT_EQ(f.broken, c.broken);
  }
}

// A worked case is "span inside a block" with span 4196. The first drive's part ends at 4608,
// which is 9 * 512 and the first block end at or past 4196. Drive 2 then starts at 4608 - 4196 +
// 1024 = 1436. A span at the extent start puts everything on drive 1 at 1024, and a span behind
// the extent leaves everything on drive 0.
TEST(mount_file_map, a_request_that_reaches_span_start_moves_to_the_second_drive) {
  // One extent at cluster 16 (first drive position p) of 64 KiB; the first drive's
  // part ends with the 512-byte block, counted from the extent start, that reaches
  // span_start; drive 2 goes on at the position that block ends on.
  const std::uint64_t p = 1048576 + 16 * 4096, extent = 16 * 4096;
  const struct {
    const char* name;
    std::uint64_t span_in_extent;
    std::uint64_t from_drive1;
  } cases[] = {
      {"span on a block boundary", 4096, 4096},
      {"span inside a block", 4196, 4608},
      {"span at the extent start", 0, 0},
      {"span behind the extent", extent + 100, extent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // span_start is an absolute drive position, so it is the extent's position p plus the offset
    // into the extent.
    volume_state v = fake_volume(p + c.span_in_extent);
    bytes t = table_of({{16, 16}});
    file_map f = map_file(v, t.data(), 1, extent);
    std::vector<piece_want> want;
    // The drive-0 part is expected only if it is non-empty, and the drive-1 part only if the first
    // part stops short of the extent's end.
    if (c.from_drive1 > 0) want.push_back({c.from_drive1, 0, p});
    if (c.from_drive1 < extent)
      want.push_back({extent - c.from_drive1, 1, c.from_drive1 - c.span_in_extent + 1024});
    expect_pieces(f, want);
  }
}

// The 8000-byte file becomes 56 header bytes, the data, then 4 end-code bytes, for 8060 in all.
// The offsets tried sit on each edge: 55/56 ends the header, 4151/4152 is 56 + 4096 where the
// second extent starts, 8055/8056 ends the data, and 8059/8060 ends the file. A count such as 9000
// that runs past the end must come back cut to 8060 - off.
TEST(mount_file_map, map_range_puts_the_framing_around_the_data_at_any_offset) {
  volume_state v = fake_volume();
  bytes t = table_of({{10, 1}, {20, 1}});
  file_map f = map_file(v, t.data(), 2, 8000);
  // framed is set directly, and the header gets the bytes 0..55, so that header parts can be told
  // apart by pointer.
  f.framed = true;
  for (std::size_t k = 0; k < stream_header_size; ++k) f.header[k] = static_cast<std::uint8_t>(k);
  ASSERT_EQ(f.size(), 56u + 8000 + 4);
  // The expected source of every byte: -1 framing, else the drive position.
  std::vector<std::int64_t> src;
  for (int k = 0; k < 56; ++k) src.push_back(-1);
  for (std::uint64_t k = 0; k < 8000; ++k)
    src.push_back(static_cast<std::int64_t>(k < 4096 ? 1048576 + 40960 + k : 1048576 + 81920 + k - 4096));
  for (int k = 0; k < 4; ++k) src.push_back(-2);
  std::vector<range_part> parts;
  for (std::uint64_t off : {0ul, 1ul, 55ul, 56ul, 57ul, 4151ul, 4152ul, 8055ul, 8056ul, 8059ul, 8060ul}) {
    for (std::size_t count : {1ul, 3ul, 56ul, 4097ul, 9000ul}) {
      SCOPED_TRACE(std::to_string(off) + "+" + std::to_string(count));
      // The check below walks only the parts of this call, and at must end at off + want. This
      // holds only if map_range leaves in parts just this request's pieces, even though the vector
      // is reused across calls.
      std::int64_t got = map_range(f, off, count, parts);
      std::uint64_t want = off >= 8060 ? 0 : std::min<std::uint64_t>(count, 8060 - off);
      ASSERT_EQ(got, static_cast<std::int64_t>(want));
      std::uint64_t at = off;
      for (const range_part& p : parts) {
        for (std::size_t i = 0; i < p.size; ++i, ++at) {
          if (src[at] == -1) {
            // A header part must point into f.header at the file offset where the part starts,
            // which is at - i.
            ASSERT_EQ(p.mem, f.header + at - i);
          } else if (src[at] == -2) {
            // An end-code part must point into program_end_code at the byte matching its start,
            // counted from file offset 8056.
            ASSERT_EQ(p.mem, program_end_code + (at - 8056) - i);
          } else {
            // Data parts carry no memory pointer; instead they name drive 0 and a position that
            // advances one byte per file byte.
            ASSERT_EQ(p.mem, nullptr);
            ASSERT_EQ(p.drive, 0);
            ASSERT_EQ(static_cast<std::int64_t>(p.drive_offset + i), src[at]);
          }
        }
      }
      EXPECT_EQ(at, off + want);
    }
  }
}

// The second extent, cluster 5000, lies past the 1000-cluster limit. The file still reports its
// full size, and the first cluster reads normally. Any request that reaches beyond 4096 fails as a
// whole with -EIO, even one starting at 4000 that is mostly readable. A read at the size returns
// 0.
TEST(mount_file_map, reads_behind_a_failed_copy_are_errors) {
  volume_state v = fake_volume();
  bytes t = table_of({{10, 1}, {5000, 1}});  // the second extent is past the limit
  file_map f = map_file(v, t.data(), 2, 8192);
  ASSERT_TRUE(f.broken);
  EXPECT_EQ(f.size(), 8192u);  // the size a good copy would have
  std::vector<range_part> parts;
  EXPECT_EQ(map_range(f, 0, 4096, parts), 4096);
  EXPECT_EQ(map_range(f, 4000, 200, parts), -EIO);
  EXPECT_EQ(map_range(f, 5000, 10, parts), -EIO);
  EXPECT_EQ(map_range(f, 8192, 10, parts), 0);
}

namespace {

/// An image, its extract-all tree, and the mount's tree of the same image, built in
/// this process as spindig-mount builds it.
class mounted_and_extracted {
 public:
  // dir is declared before im, so it is constructed first and dir.file can be used in im's
  // initializer.
  explicit mounted_and_extracted(img::layout l = layout()) : im(dir.file("disk.img"), l) {}
  // 4096 clusters give the tests room for several files and directories.
  static img::layout layout() {
    img::layout l;
    l.cluster_count = 4096;
    return l;
  }

  /// Runs extract-all and builds the tree; the messages of the build in `build_err`.
  void build(const std::vector<std::string>& extra = {}) {
    fs::create_directories(dir.file("x"));
    std::vector<std::string> args = {im.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    // Any extra arguments go between the image and "-p1 -e".
    args.insert(args.end(), {"-p1", "-e"});
    extracted = harness::run_tool(args, dir.file("x"));
    mount_options opt;
    opt.device_name = im.path().c_str();
    harness::captured_console c;
    // A failed ASSERT here returns from build only, before build_err is set.
    ASSERT_EQ(open_volume(volume, opt, tree), 0);
    build_err = c.err();
  }

  /// "path/" for directories, "path size" for files, below `node`, skipping `skip`.
  void list_tree(std::uint32_t node, const std::string& prefix, std::uint32_t skip,
                 std::map<std::string, std::string>& out) const {
    // The keys are paths relative to node, and directories carry a trailing "/" with an empty
    // value, matching extracted_tree's keys so the two maps compare directly. skip keeps out the
    // shows directory, which extract-all does not write.
    for (const dir_entry& e : tree.node(node).entries) {
      if (e.node == skip) continue;
      const tree_node& n = tree.node(e.node);
      if (n.is_dir) {
        out[prefix + e.name + "/"] = "";
        list_tree(e.node, prefix + e.name + "/", skip, out);
      } else {
        out[prefix + e.name] = std::to_string(n.file.size());
      }
    }
  }
  // Builds the same path-to-size map from the files extract-all wrote under x.
  std::map<std::string, std::string> extracted_tree() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.file("x"))) {
      std::string rel = fs::relative(e.path(), dir.file("x")).string();
      if (e.is_directory())
        out[rel + "/"] = "";
      else
        out[rel] = std::to_string(e.file_size());
    }
    return out;
  }
  /// The file as the mount reads it, in requests of `step` bytes.
  std::string read_all(std::uint32_t node, std::size_t step) const {
    const file_map& f = tree.node(node).file;
    std::string s;
    std::vector<std::uint8_t> buf(step);
    // The loop reads step bytes at a time from offset 0 until read_file returns 0 at the end or a
    // negative error. EXPECT_GE flags the error case.
    for (std::uint64_t off = 0;; off += step) {
      std::int64_t got = read_file(f, off, step, buf.data());
      EXPECT_GE(got, 0);
      if (got <= 0) break;
      s.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(got));
    }
    return s;
  }

  harness::scratch_dir dir;
  img::image im;
  harness::result extracted;
  volume_state volume;  // the drives the tree's files read from
  mount_tree tree;
  std::string build_err;
};

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

}  // namespace

// Covers framed and unframed .mpg files, a file whose table ends early, an empty file, names that
// extract-all rewrites, skips or merges, and a damaged inode. It checks that the mount shows the
// same paths and sizes and reads the same bytes.
TEST(mount_tree, names_sizes_and_bytes_match_extract_all) {
  mounted_and_extracted m;
  img::image& d = m.im;
  std::uint64_t video = d.mkdir(d.root(), "video");
  d.add_file(video, "1.mpg", img::mpeg_data(70000));                 // framed
  d.add_file(video, "plain.mpg", img::pattern(5000));                // .mpg, no pack header
  d.add_file(video, "1.MPG", img::mpeg_data(3000));                  // no ".mpg"
  d.add_file(video, "tiny.mpg", img::mpeg_data(5));                  // framed, shorter than a block
  // Fragmented, and the table ends before the length: headers, no end code.
  bytes frag = img::mpeg_data(3 * 4096);
  // The two extents cover 3 clusters, while the file's length is 4 clusters, so the table ends
  // before the length.
  std::vector<img::extent> ext = {{d.alloc(1), 1}, {d.alloc(2) + 0, 2}};
  d.write_extents(ext, frag);
  d.add_file_extents(video, "cut.mpg", 4 * 4096, ext);
  std::uint64_t odd = d.mkdir(d.root(), "a.mpg dir");                 // ".mpg" in a directory part
  d.add_file(odd, "x", img::mpeg_data(100));
  d.add_file_extents(d.root(), "empty", 0, {});
  std::uint64_t names = d.mkdir(d.root(), "names");
  d.add_file(names, "a|b:c", text("reserved"), 0);
  d.add_file(names, "..", text("dots"), 1);
  d.add_file(names, "x/y", text("slash"), 2);
  d.add_file(names, "same", text("first"), 3);
  d.add_file(names, "same", text("second"), 4);                       // skipped by extract-all
  d.mkdir(names, "dup", 5);
  std::uint64_t dup2 = d.mkdir(names, "dup", 6);                      // merged by extract-all
  d.add_file(dup2, "inside", text("in the second dup"), 0);
  // A damaged entry: left out, reported.
  std::uint64_t bad = d.add_file(d.root(), "bad", text("bad"), 7);
  // Flipping one bit of the stored crc makes the inode fail its check. The build must then report
  // it with " at cluster " and leave "bad" out of the tree.
  d.edit_inode(bad, [](inode& n) { n.raw[inode_off::crc] ^= 1; }, false);

  m.build();
  ASSERT_EQ(m.extracted.status, 0) << m.extracted.err;
  std::map<std::string, std::string> mounted;
  // The shows directory is one the mount adds itself, so it is skipped before comparing with
  // extract-all's output.
  m.list_tree(0, "", static_cast<std::uint32_t>(m.tree.find(0, "shows")), mounted);
  EXPECT_EQ(mounted, m.extracted_tree());
  EXPECT_NE(m.build_err.find(" at cluster "), std::string::npos) << m.build_err;
  EXPECT_EQ(m.tree.find(0, "bad"), -1);

  for (const auto& [path, size] : mounted) {
    // Directories carry an empty size string and have no bytes to compare.
    if (size.empty()) continue;
    SCOPED_TRACE(path);
    std::int64_t node = m.tree.find_path(path);
    ASSERT_GE(node, 0);
    std::string want = harness::read_file(m.dir.file("x/" + path));
    // The step sizes range from one large request down to 7 bytes, which crosses every block,
    // extent and framing edge. Step 7 is only used on files up to 20000 bytes.
    for (std::size_t step : {1u << 20, 4096u, 1000u, 7u}) {
      if (step < 100 && want.size() > 20000) continue;
      EXPECT_TRUE(m.read_all(static_cast<std::uint32_t>(node), step) == want) << step;
    }
  }
  // The framed cases really are framed, and the others not.
  EXPECT_TRUE(m.tree.node(m.tree.find_path("video/1.mpg")).file.framed);
  EXPECT_TRUE(m.tree.node(m.tree.find_path("video/tiny.mpg")).file.framed);
  EXPECT_TRUE(m.tree.node(m.tree.find_path("a.mpg dir/x")).file.framed);
  EXPECT_FALSE(m.tree.node(m.tree.find_path("video/plain.mpg")).file.framed);
  EXPECT_FALSE(m.tree.node(m.tree.find_path("video/1.MPG")).file.framed);
  // cut.mpg is framed but only gets the 56-byte header on its 3 clusters of data, with no 4-byte
  // end code.
  EXPECT_EQ(m.tree.node(m.tree.find_path("video/cut.mpg")).file.size(), 56u + 3 * 4096);
}

// span_start lies 1000 bytes into cluster 200 (the partition starts at sector 2048), so the
// 7-cluster extent from 198 splits into two pieces. Drive 2's data is written at 1024, where the
// second drive's part begins. The inode edit points s back at p, and the build must report "was
// already visited" and not nest p again under s.
TEST(mount_tree, loops_end_and_a_file_across_the_second_drive_reads_as_extracted) {
  img::layout l = mounted_and_extracted::layout();
  l.span_start = 2048 * 512 + 200 * 4096 + 1000;  // inside cluster 200
  harness::scratch_dir dir;
  img::image d(dir.file("d1.img"), l, dir.file("d2.img"));
  bytes one = img::pattern(8 * 4096, 5), two = img::pattern(8 * 4096, 6);
  d.write_drive(0, d.cluster_pos(198), one.data(), one.size());
  d.write_drive(1, 1024, two.data(), two.size());
  d.add_file_extents(d.root(), "across", 6 * 4096 + 11, {{198, 7}});
  std::uint64_t p = d.mkdir(d.root(), "p", 0);
  std::uint64_t s = d.mkdir(p, "s", 1);
  d.add_file(s, "f", text("f"), 2);
  d.edit_inode(s, [&](inode& n) { store_be64(&n.raw[inode_off::buckets], p); });  // s leads back to p

  fs::create_directories(dir.file("x"));
  harness::result r = harness::run_tool({d.path(), d.second_path(), "-p1", "-e"}, dir.file("x"));
  ASSERT_EQ(r.status, 0) << r.err;
  mount_options opt;
  opt.device_name = d.path().c_str();
  opt.second_device_name = d.second_path().c_str();
  volume_state volume;
  mount_tree tree;
  {
    harness::captured_console c;
    ASSERT_EQ(open_volume(volume, opt, tree), 0);
    EXPECT_NE(c.err().find("was already visited"), std::string::npos) << c.err();
  }
  EXPECT_GE(tree.find_path("p/s/f"), 0);
  EXPECT_EQ(tree.find_path("p/s/p"), -1);
  std::int64_t across = tree.find_path("across");
  ASSERT_GE(across, 0);
  const file_map& f = tree.node(static_cast<std::uint32_t>(across)).file;
  ASSERT_EQ(f.pieces.size(), 2u);
  std::string want = harness::read_file(dir.file("x/across"));
  // got is sized from the mount's file size, and a single read of all of it must return exactly as
  // many bytes as extract-all wrote.
  std::string got(f.size(), '\0');
  ASSERT_EQ(read_file(f, 0, got.size(), reinterpret_cast<std::uint8_t*>(got.data())),
            static_cast<std::int64_t>(want.size()));
  EXPECT_TRUE(got == want);
}

// Here d1.img is cut to end exactly at span_start. Both extraction and the mount must then take
// the rest of that block from the second drive and give the full 6*4096 + 11 bytes.
TEST(mount_tree, a_first_drive_that_ends_at_span_start_goes_on_on_the_second_as_extraction_does) {
  // The split lies inside a block and the first drive ends right there: extraction's
  // read comes short at span_start and the second drive gives the rest of the block.
  img::layout l = mounted_and_extracted::layout();
  l.span_start = 2048 * 512 + 200 * 4096 + 1000;
  harness::scratch_dir dir;
  {
    img::image d(dir.file("d1.img"), l, dir.file("d2.img"));
    bytes one = img::pattern(8 * 4096, 5), two = img::pattern(8 * 4096, 6);
    d.write_drive(0, d.cluster_pos(198), one.data(), one.size());
    d.write_drive(1, 1024, two.data(), two.size());
    d.add_file_extents(d.root(), "across", 6 * 4096 + 11, {{198, 7}});
  }
  ASSERT_TRUE(harness::resize_file(dir.file("d1.img"), l.span_start));
  fs::create_directories(dir.file("x"));
  harness::result r = harness::run_tool({dir.file("d1.img"), dir.file("d2.img"), "-p1", "-e"}, dir.file("x"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want = harness::read_file(dir.file("x/across"));
  ASSERT_EQ(want.size(), 6 * 4096 + 11u);

  mount_options opt;
  std::string d1 = dir.file("d1.img"), d2 = dir.file("d2.img");
  opt.device_name = d1.c_str();
  opt.second_device_name = d2.c_str();
  volume_state volume;
  mount_tree tree;
  ASSERT_EQ(open_volume(volume, opt, tree), 0);
  std::int64_t across = tree.find_path("across");
  ASSERT_GE(across, 0);
  const file_map& f = tree.node(static_cast<std::uint32_t>(across)).file;
  std::string got(f.size(), '\0');
  EXPECT_EQ(read_file(f, 0, got.size(), reinterpret_cast<std::uint8_t*>(got.data())),
            static_cast<std::int64_t>(want.size()));
  EXPECT_TRUE(got == want);
}

// The tree is built from the whole image, and the file is cut afterwards. A read within the part
// that is left still succeeds, but a read of the cluster that was cut fails with -EIO rather than
// returning a short count.
TEST(mount_tree, a_drive_that_ends_inside_a_file_reads_as_an_error) {
  mounted_and_extracted m;
  m.im.add_file(m.im.root(), "f", img::pattern(3 * 4096));
  m.build();
  const file_map& f = m.tree.node(static_cast<std::uint32_t>(m.tree.find(0, "f"))).file;
  ASSERT_EQ(f.pieces.size(), 1u);
  // Cut the image inside the file's last cluster, after the tree is built.
  off_t cut = static_cast<off_t>(f.pieces[0].drive_offset + 2 * 4096 + 100);
  ASSERT_EQ(::truncate(m.im.path().c_str(), cut), 0);
  std::uint8_t buf[8192];
  EXPECT_EQ(read_file(f, 0, 4096, buf), 4096);
  EXPECT_EQ(read_file(f, 2 * 4096, 4096, buf), -EIO);
}

namespace {
// Sets TZ to UTC0 for the scope, so show names format times the same on any machine. The
// destructor puts back the earlier value, or unsets TZ if it had none. tzset is called each time
// so the C library picks up the change.
struct utc_zone {
  utc_zone() {
    const char* tz = std::getenv("TZ");
    // had tells an unset TZ apart from one set to an empty string, so the destructor can restore
    // either.
    had = tz != nullptr;
    if (had) old = tz;
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  ~utc_zone() {
    if (had)
      setenv("TZ", old.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool had;
  std::string old;
};
}  // namespace

// Each refused character (/ : * ? " < > | \, tab and DEL) becomes "_", an empty title becomes
// "Untitled", and bytes above ASCII pass through. Time -1 formats as one minute before 1970. The
// suffix " (1970-01-01 00.00).mpg" is 23 characters, so a 300-character title is cut to 232 to
// keep the name at 255.
TEST(mount_show_names, title_and_time_with_refused_characters_replaced) {
  utc_zone utc;
  const struct {
    std::string title;
    std::int64_t time;
    std::string want;
  } cases[] = {
      {"The Evening News", 1000000000, "The Evening News (2001-09-09 01.46).mpg"},
      {"A/B: C*D?\"E\"<F>|G\\H", 0, "A_B_ C_D__E__F__G_H (1970-01-01 00.00).mpg"},
      {"Tab\there\x7f", 59, "Tab_here_ (1970-01-01 00.00).mpg"},
      {"", 1000000000, "Untitled (2001-09-09 01.46).mpg"},
      {"Caf\xc3\xa9", -1, "Caf\xc3\xa9 (1969-12-31 23.59).mpg"},
      {std::string(300, 'x'), 0, std::string(255 - 23, 'x') + " (1970-01-01 00.00).mpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(show_file_name(c.title, c.time), c.want);
  }
}

// A repeated name gets " (2)", " (3)" and so on before ".mpg". The long name is exactly 255
// characters (251 + 4), so its duplicate cuts the base to 247 to fit " (2).mpg" in the same 255.
// The file's link count is 6: one for its entry under the root, plus five add_link calls.
TEST(mount_show_names, duplicates_get_a_number_before_the_extension) {
  mount_tree t;
  std::uint32_t dir = t.add_node(0, "shows", true);
  std::uint32_t f = t.add_node(0, "1.mpg", false);
  EXPECT_EQ(t.add_link(dir, "News (x).mpg", f), "News (x).mpg");
  EXPECT_EQ(t.add_link(dir, "News (x).mpg", f), "News (x) (2).mpg");
  EXPECT_EQ(t.add_link(dir, "News (x).mpg", f), "News (x) (3).mpg");
  std::string long_name = std::string(251, 'n') + ".mpg";
  EXPECT_EQ(t.add_link(dir, long_name, f), long_name);
  EXPECT_EQ(t.add_link(dir, long_name, f), std::string(247, 'n') + " (2).mpg");
  EXPECT_EQ(t.node(f).links, 6u);
}

// Two records share a title and time, so the second gets " (2)". The record not in use is left
// out, and the one numbered 9 has no file, so it is reported in build_err. A record's file may lie
// outside video, and the record's time becomes the file node's time. The expected order is byte
// order, where " (2)" sorts before ".mpg" because a space comes before a dot.
TEST(mount_show_names, shows_directory_names_every_printed_record) {
  utc_zone utc;
  mounted_and_extracted m;
  img::image& d = m.im;
  std::uint64_t video = d.mkdir(d.root(), "video");
  d.add_file(video, "1.mpg", img::mpeg_data(5000));
  d.add_file(video, "2.mpg", img::mpeg_data(6000));
  d.add_file(d.mkdir(d.root(), "elsewhere"), "3.mpg", img::pattern(100));
  img::show a;
  a.file_number = 1;
  a.title = "News";
  a.recorded_time = 1000000000;
  img::show b = a;  // same title and time: a distinct name
  b.file_number = 2;
  img::show gone = a;  // not in use: -d does not print it
  gone.in_use = 0;
  gone.title = "Gone";
  img::show missing = a;  // no recording of that number
  missing.file_number = 9;
  missing.title = "Missing";
  img::show other = a;  // found outside the video directory
  other.file_number = 3;
  other.title = "Other";
  // 86400 seconds later, so the name shows the next day.
  other.recorded_time = 1000086400;
  d.add_file(d.make_dirs("user/ReplayChannels/2/ReplayChannels"), "Channel1",
             img::replay_channel_file({a, b, gone, missing, other}));
  m.build();

  std::int64_t shows = m.tree.find(0, "shows");
  ASSERT_GE(shows, 0);
  std::vector<std::string> names;
  std::vector<std::int64_t> targets;
  for (const dir_entry& e : m.tree.node(static_cast<std::uint32_t>(shows)).entries) {
    names.push_back(e.name);
    targets.push_back(e.node);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"News (2001-09-09 01.46) (2).mpg",
                                             "News (2001-09-09 01.46).mpg",
                                             "Other (2001-09-10 01.46).mpg"}));
  EXPECT_EQ(targets, (std::vector<std::int64_t>{m.tree.find_path("video/2.mpg"),
                                                m.tree.find_path("video/1.mpg"),
                                                m.tree.find_path("elsewhere/3.mpg")}));
  EXPECT_EQ(m.tree.node(m.tree.find_path("video/1.mpg")).time, 1000000000);
  EXPECT_EQ(m.tree.node(m.tree.find_path("elsewhere/3.mpg")).time, 1000086400);
  EXPECT_EQ(m.build_err, "No recording 9.mpg for the show \"Missing\"; not in shows/\n");
}

// When the image already has a root directory named shows, it keeps that name. The mount's own
// directory then becomes "shows (titles)", which is empty because the image has no show list, and
// nothing is reported.
TEST(mount_show_names, no_show_list_gives_an_empty_directory_and_a_taken_name_moves_aside) {
  mounted_and_extracted m;
  m.im.add_file(m.im.mkdir(m.im.root(), "shows"), "1.mpg", img::mpeg_data(100));
  m.build();
  std::int64_t own = m.tree.find(0, "shows"), titles = m.tree.find(0, "shows (titles)");
  ASSERT_GE(own, 0);
  ASSERT_GE(titles, 0);
  EXPECT_EQ(m.tree.node(static_cast<std::uint32_t>(own)).entries.size(), 1u);
  EXPECT_TRUE(m.tree.node(static_cast<std::uint32_t>(titles)).entries.empty());
  EXPECT_EQ(m.build_err, "");
}

// Each case spoils the image, once with a different partition type and once with a bad superblock.
// spindig -l runs on the spoiled image, and open_volume must throw fatal_exit with exactly the
// same stderr, while spindig exits with 255.
TEST(mount_setup, a_bad_volume_gets_spindigs_messages) {
  const struct {
    const char* name;
    std::vector<std::string> args;  // spindig-mount's partition options
    std::vector<std::string> spindig_args;
    void (*spoil)(img::image&);
  } cases[] = {
      {"not a recorder partition", {}, {"-p1", "-l"},
       [](img::image& d) { d.set_partition_entry(0, {0x83, 2048, 8192}); }},
      {"bad superblock", {}, {"-p1", "-l"},
       [](img::image& d) { d.write_superblock(5, 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mounted_and_extracted m;
    c.spoil(m.im);
    std::vector<std::string> args = {m.im.path()};
    args.insert(args.end(), c.spindig_args.begin(), c.spindig_args.end());
    harness::result want = harness::run_tool(args, ".", nullptr);

    std::vector<std::string> words = {"spindig-mount"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    words.insert(words.end(), {m.im.path(), "mnt"});
    std::vector<char*> argv;
    // argv points into the strings held by words, so words must stay alive while
    // parse_mount_options reads them.
    for (std::string& w : words) argv.push_back(w.data());
    mount_options opt;
    ASSERT_EQ(parse_mount_options(static_cast<int>(argv.size()), argv.data(), opt), 0);
    harness::captured_console con;
    bool ended = false;
    try {
      open_volume(m.volume, opt, m.tree);
    } catch (const fatal_exit&) {
      ended = true;
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(want.status, 255);
    // spindig's -l run prints the same checks; a prompt or listing it adds comes after.
    EXPECT_EQ(con.err(), want.err);
  }
}

// Each index is out of range, so open_volume must fail with one message. The "1\n" waiting on
// input must not be read, and nothing may be printed to stdout, which shows that no prompt was
// offered.
TEST(mount_setup, a_partition_number_out_of_range_is_refused_without_a_prompt) {
  for (int index : {-1, 4, 40}) {
    mounted_and_extracted m;
    mount_options opt;
    opt.device_name = m.im.path().c_str();
    opt.partition_index = index;
    harness::captured_console con("1\n");  // an answer that must not be read
    EXPECT_THROW(open_volume(m.volume, opt, m.tree), fatal_exit);
    EXPECT_EQ(con.err(), "Invalid partition selection.\n");
    EXPECT_EQ(con.out(), "");
  }
}

// The cases expect these rules: -p alone marks the device as a partition, and -pN picks partition
// N-1. -o values, split or joined, are collected as given. -s cancels an earlier -m. Unknown
// options and a fourth positional are reported as ignored but still parse. Three positionals are
// the device, the second device and the mount point. Missing positionals, or -o without a value,
// give status 1.
TEST(mount_options, parsed_like_other_fuse_mount_tools) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string device, second, mount_point;
    int partition;
    bool is_partition, foreground, threads, cache;
    std::vector<std::string> fuse;
    std::string err;
  } cases[] = {
      {{"d.img", "mnt"}, 0, "d.img", "", "mnt", 0, false, false, false, false, {}, ""},
      {{"-p", "d.img", "mnt"}, 0, "d.img", "", "mnt", 0, true, false, false, false, {}, ""},
      {{"d.img", "-p2", "two.img", "mnt", "-f"}, 0, "d.img", "two.img", "mnt", 1, false, true, false, false, {}, ""},
      {{"-o", "allow_other", "-oro,uid=5", "-s", "d.img", "mnt"}, 0, "d.img", "", "mnt", 0, false, false,
       false, false, {"allow_other", "ro,uid=5"}, ""},
      {{"-m", "d.img", "mnt"}, 0, "d.img", "", "mnt", 0, false, false, true, false, {}, ""},
      {{"-c", "d.img", "mnt"}, 0, "d.img", "", "mnt", 0, false, false, false, true, {}, ""},
      {{"-m", "d.img", "-s", "mnt"}, 0, "d.img", "", "mnt", 0, false, false, false, false, {}, ""},
      {{"-x", "--long", "d.img", "two", "mnt", "extra"}, 0, "d.img", "two", "mnt", 0, false, false, false, false,
       {},
       "Ignored command line option: -x\nIgnored command line option: --long\n"
       "Ignored command line option: extra\n"},
      {{"d.img"}, 1, "", "", "", 0, false, false, false, false, {}, "No mount point given\nTry 'spindig-mount --help'.\n"},
      {{}, 1, "", "", "", 0, false, false, false, false, {}, "No device and mount point given\nTry 'spindig-mount --help'.\n"},
      {{"-o"}, 1, "", "", "", 0, false, false, false, false, {}, "-o needs a value\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::vector<std::string> words = {"spindig-mount"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    mount_options opt;
    harness::captured_console con;
    EXPECT_EQ(parse_mount_options(static_cast<int>(argv.size()), argv.data(), opt), c.status);
    EXPECT_EQ(con.err(), c.err);
    // On a failed parse only the status and messages are checked, not the options.
    if (c.status != 0) continue;
    // Unset names are null pointers, so they are compared as empty strings.
    EXPECT_EQ(opt.device_name ? opt.device_name : "", c.device);
    EXPECT_EQ(opt.second_device_name ? opt.second_device_name : "", c.second);
    EXPECT_EQ(opt.mount_point ? opt.mount_point : "", c.mount_point);
    EXPECT_EQ(opt.partition_index, c.partition);
    EXPECT_EQ(opt.device_is_partition, c.is_partition);
    EXPECT_EQ(opt.foreground, c.foreground);
    EXPECT_EQ(opt.several_threads, c.threads);
    EXPECT_EQ(opt.cache_file_data, c.cache);
    EXPECT_EQ(opt.fuse_options, c.fuse);
  }
}
