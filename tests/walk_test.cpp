// The tree walk through the real binary: listing text and order, the entry checks and
// their reports, progress lines, cluster accounting in -v runs, path building, local
// directories and extraction, and the guards for hostile names, loops and deep trees.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/image_builder.h"
#include "volume/byte_order.h"

namespace {

using img::bytes;
using img::image;
namespace fs = std::filesystem;

// A partition-only image (no prompt with -p) in a scratch directory of its own.
struct volume {
  // Declared before the image so it is constructed first: `d` is built from a path inside this
  // scratch directory, and members initialise in declaration order.
  harness::scratch_dir dir;
  image d;
  // The default of 1024 clusters is the limit named in the "limit is 1024" messages expected
  // further down.
  explicit volume(std::uint64_t clusters = 1024) : d(dir.file("volume.img"), layout(clusters)) {}

  // `partition_only` makes an image that `run` opens with "-p".
  static img::layout layout(std::uint64_t clusters) {
    img::layout l;
    l.partition_only = true;
    l.cluster_count = clusters;
    return l;
  }
  // Argument order is fixed: image path, then "-p", then the caller's options. `cwd` decides where
  // an extraction run writes its files.
  harness::result run(const std::vector<std::string>& opts, const std::string& cwd = ".") {
    std::vector<std::string> args = {d.path(), "-p"};
    args.insert(args.end(), opts.begin(), opts.end());
    return harness::run_tool(args, cwd);
  }
  std::uint64_t root() const { return d.root(); }
  /// Writes `n` and its copy into fresh clusters and links it into `bucket` of `parent`.
  std::uint64_t place(std::uint64_t parent, const inode& n, int bucket) {
    // The copy goes into the second of the two clusters, at `c + 1`. Other tests rely on this when
    // they rewrite `a + 1` or `b + 1` on their own.
    std::uint64_t c = d.alloc(2);
    d.write_inode(c, n);
    d.link(parent, c, bucket);
    return c;
  }
  // This uses `edit_inode` without `seal=false`, so the entry still passes its checks and only its
  // chain link changes. The field is stored big-endian.
  void set_chain_next(std::uint64_t entry, std::uint64_t next) {
    d.edit_inode(entry, [&](inode& n) { store_be64(&n.raw[inode_off::chain_next], next); });
  }
  // Each bucket head is an 8-byte big-endian cluster number at `buckets + 8*i`. Writing all ones
  // (~0) marks the bucket empty, as the empty-directory test relies on.
  void set_bucket(std::uint64_t dir_cluster, int i, std::uint64_t head) {
    d.edit_inode(dir_cluster, [&](inode& n) {
      store_be64(&n.raw[inode_off::buckets + 8 * static_cast<std::size_t>(i)], head);
    });
  }
};

// Turns text into the byte vector used for file contents.
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// The expected lines are built by hand, not with printf, so a wrong format shows.
std::string fit(const std::string& s, std::size_t width) {
  // Cuts to `width`, then pads with spaces, so the result is always exactly `width` bytes. For
  // example, `fit("./a", 6)` is "./a   ". The subtraction cannot underflow because `t` is never
  // longer than `width`.
  std::string t = s.substr(0, std::min(s.size(), width));
  return t + std::string(width - t.size(), ' ');
}
// "Scan: " is 6 bytes, so with the 70-byte field the line fills 76 columns, plus "\r": 77 bytes in
// all.
std::string scan_line(const std::string& path) { return "Scan: " + fit(path, 70) + "\r"; }
// The line printed for each directory during extraction: 76 columns and "\r", with no prefix.
std::string dir_line(const std::string& path) { return fit(path, 76) + "\r"; }
// Right-aligns the length in 12 columns and pads nothing when it is wider. So 42 gets ten spaces,
// while a 13-digit length is printed as is.
std::string listed(std::uint64_t length, const std::string& path) {
  std::string n = std::to_string(length);
  return std::string(n.size() < 12 ? 12 - n.size() : 0, ' ') + n + "  " + path + "\n";
}
// The form expected for an entry whose length is not shown: "0", a tab, then the path.
std::string listed_empty(const std::string& path) { return "0\t" + path + "\n"; }
// Paths in cluster reports are cut to their first 100 bytes.
std::string at_cluster(std::uint64_t c, const std::string& path) {
  return " at cluster " + std::to_string(c) + " (" + path.substr(0, 100) + ")\n";
}
// The report a -l or -e run prints when a chain reaches a cluster it has already walked. `parent`
// is the path of the directory being walked.
std::string visited_line(std::uint64_t c, const std::string& parent) {
  return "Inode at cluster " + std::to_string(c) + " (" + parent +
         ") was already visited; skipping the rest of the chain\n";
}
// The closing text of a -v run. A run without -v ends its stderr with a lone "\n" instead.
const std::string verified = "\nFilesystem integrity check complete.\n";

/// Every path below `root`, relative to it, with "/" separators.
std::set<std::string> tree_of(const std::string& root) {
  // Holds both directories and files. Relative generic paths let the sets be compared the same way
  // on every platform.
  std::set<std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(root))
    all.insert(fs::relative(e.path(), root).generic_string());
  return all;
}

}  // namespace

// The root's bucket 1 (d) is walked before bucket 2, and d's contents are listed before anything
// that follows d in the root. Inside d, bucket 0 (x) comes before bucket 3 (e and y), which comes
// before bucket 5 (z). Directories themselves get no line.
TEST(walk_listing, buckets_then_chains_in_pre_order) {
  volume v;
  std::uint64_t d = v.d.mkdir(v.root(), "d", 1);
  v.d.add_file(d, "x", bytes(10, 'x'), 0);
  std::uint64_t e = v.d.mkdir(d, "e", 3);
  v.d.add_file(e, "y", bytes(5, 'y'), 0);
  // An empty extent list gives an entry printed with `listed_empty`, whatever length is stored.
  v.d.add_file_extents(d, "z", 0, {}, 5);  // after e and all that e holds
  v.d.add_file(v.root(), "a", bytes(42, 'a'), 2);
  v.d.add_file(v.root(), "c", bytes(1, 'c'), 2);  // behind a in chain 2
  // Its 13 digits overflow the 12-column field, so the line has no leading spaces.
  v.d.add_file_extents(v.root(), "big", 1234567890123, {{900, 1}}, 50);
  v.d.add_file_extents(v.root(), "last", 77, {}, 72);  // no extents: length not shown

  // Only entries are printed on stdout. A plain -l run writes just a final "\n" to stderr.
  harness::result r = v.run({"-l"});
  EXPECT_EQ(r.out, listed(10, "./d/x") + listed(5, "./d/e/y") + listed_empty("./d/z") +
                       listed(42, "./a") + listed(1, "./c") + "1234567890123  ./big\n" +
                       listed_empty("./last"));
  // Pins the helper's own format, so a padding mistake in `listed` cannot hide one in the tool.
  EXPECT_EQ(listed(42, "./a"), "          42  ./a\n");
  EXPECT_EQ(r.err, "\n");
  EXPECT_EQ(r.status, 0);
}

TEST(walk_listing, directory_without_entries_prints_nothing) {
  volume v;
  // Sets the even buckets 0 to 72 to all ones and leaves the odd ones as the fresh image has them.
  // Neither form yields a line or a report.
  for (int i = 0; i < 73; i += 2) v.set_bucket(v.root(), i, ~std::uint64_t{0});
  harness::result r = v.run({"-v"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, verified);
  EXPECT_EQ(r.status, 0);
}

// one, two and three form bucket 0's chain in that order, and four is alone in bucket 1.
TEST(walk_checks, bad_entry_ends_its_chain_and_the_next_bucket_is_walked) {
  volume v;
  std::uint64_t four = v.d.add_file(v.root(), "four", bytes(100, '4'), 1);
  std::uint64_t shared = extent_start(v.d.read_inode(four), 0);
  v.d.add_file(v.root(), "one", bytes(3, '1'), 0);
  // `add_file` appends to the end of a chain, so two sits behind one and ahead of three.
  std::uint64_t two = v.d.add_file(v.root(), "two", bytes(3, '2'), 0);
  // The third entry shares four's data cluster: were it marked, -v would say so.
  v.d.add_file_extents(v.root(), "three", 100, {{shared, 1}}, 0);
  // Flipping a bit in byte 16 without resealing makes the entry fail with the flipped bits
  // reported as the mismatch.
  v.d.edit_inode(two, [](inode& n) { n.raw[16] ^= 0x01; }, /*seal=*/false);

  harness::result r = v.run({"-v"});
  // The bad entry gets its report instead of a scan line. Nothing behind it in bucket 0 is walked,
  // and no crosslink report about three's shared cluster appears. The walk then resumes with
  // bucket 1.
  EXPECT_EQ(r.err, scan_line("./one") + "Inode has XOR mismatch (0x01)\n" + at_cluster(two, "./two") +
                       scan_line("./four") + verified);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);

  // The listing shows the same thing: three, behind the bad entry, is missing.
  r = v.run({"-l"});
  EXPECT_EQ(r.out, listed(3, "./one") + listed(100, "./four"));
}

// a's copy differs from a only past byte 0, so it is accepted. b's copy differs at byte 0, so b is
// rejected with the duplicate report alone.
TEST(walk_checks, only_byte_0_of_the_duplicate_is_compared) {
  volume v;
  std::uint64_t a = v.d.add_file_extents(v.root(), "a", 0, {}, 0);
  std::uint64_t b = v.d.add_file_extents(v.root(), "b", 0, {}, 1);
  v.d.add_file_extents(v.root(), "c", 0, {}, 1);  // behind the bad b: never visited
  inode copy = v.d.read_inode(a);
  // Written with `seal=false` so the altered copy is stored exactly as changed.
  copy.raw[100] ^= 0xFF;  // differs behind byte 0 only: no report
  v.d.write_inode(a + 1, copy, false);
  inode nb = v.d.read_inode(b);
  nb.raw[16] ^= 0x01;  // also fails validation, whose message must not appear
  copy = nb;
  copy.raw[0] ^= 0x55;
  // The primary keeps its byte-16 fault and the copy adds a byte-0 difference. The duplicate
  // report takes the place of the XOR one.
  v.d.write_inode(b, nb, false);
  v.d.write_inode(b + 1, copy, false);

  harness::result r = v.run({"-l"});
  EXPECT_EQ(r.out, listed_empty("./a"));
  // c, behind b in bucket 1, never appears, so the rejected entry also ends its chain here.
  EXPECT_EQ(r.err, "Inode duplicates don't match\n" + at_cluster(b, "./b") + "\n");
  EXPECT_EQ(r.status, 0);
}

TEST(walk_checks, a_bad_entry_is_reported_under_its_stored_name) {
  // Its path is only shown, never used as a local name, so no safe form is made of it;
  // a cluster of zeros has the empty name.
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {{"", "./"}, {".", "./."}, {"..", "./.."}, {"a/..\\b", "./a/..\\b"}, {"p|q:", "./p!q."}};
  // In shown paths the reserved characters are still mapped ("|" to "!", ":" to "."). The empty
  // name, ".", ".." and slashes stay as stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    volume v;
    std::uint64_t bad = v.d.add_file_extents(v.root(), c.name, 0, {}, 0);
    // Byte 16 is flipped without resealing, so each case fails with mismatch 0x02 before its name
    // is used.
    v.d.edit_inode(bad, [](inode& n) { n.raw[16] ^= 0x02; }, /*seal=*/false);
    harness::result r = v.run({"-l"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Inode has XOR mismatch (0x02)\n" + at_cluster(bad, c.shown) + "\n");
    EXPECT_EQ(r.status, 0);
  }
  // A chain that leads into a pair of zeroed clusters. a is still listed, then the zero cluster is
  // rejected by its end pointer check, with the empty name giving "./".
  volume v;
  std::uint64_t a = v.d.add_file_extents(v.root(), "a", 0, {}, 0);
  std::uint64_t zeros = v.d.alloc(2);
  v.set_chain_next(a, zeros);
  harness::result r = v.run({"-l"});
  EXPECT_EQ(r.out, listed_empty("./a"));
  // The zeroed fields print as 0x00000000, start=0 and length=0.
  EXPECT_EQ(r.err, "Inode has an invalid endptr: 0x00000000, start=0, length=0\n" +
                       at_cluster(zeros, "./") + "\n");
}

TEST(walk_checks, unusual_header_fields_are_reported_in_field_order) {
  // Fields are read big-endian: u3 is 2 bytes at 14, u4 is 4 bytes at 20, and u7, u8 and u9 are 8
  // bytes at 416, 424 and 432. So {0x01,0x02} is 258, and 0xFF followed by seven zeros is
  // 18374686479671623680. For u3, u4 and u7, an all-ones value draws no report.
  const struct {
    const char* name;
    std::size_t offset;
    std::vector<std::uint8_t> stored;
    const char* report;  // "" for none
  } cases[] = {
      {"u3_ones", 14, {0xFF, 0xFF}, ""},
      {"u3", 14, {0x01, 0x02}, "unknown3: 258"},
      {"u4_ones", 20, {0xFF, 0xFF, 0xFF, 0xFF}, ""},
      {"u4", 20, {0x00, 0x00, 0x00, 0x05}, "unknown4: 5"},
      {"u4_high", 20, {0xFF, 0xFF, 0xFF, 0xFE}, "unknown4: 4294967294"},
      {"u7", 416, {0, 0, 0, 0, 0, 0, 0, 1}, "unknown7: 1"},
      {"u7_ones", 416, std::vector<std::uint8_t>(8, 0xFF), ""},
      {"u8", 424, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, "unknown8: 18446744073709551614"},
      {"u9", 432, {0xFF, 0, 0, 0, 0, 0, 0, 0}, "unknown9: 18374686479671623680"},
  };
  volume v;
  std::string want;
  int bucket = 0;
  // Each case is placed in its own bucket, in table order, so the expected reports accumulate in
  // walk order.
  for (const auto& c : cases) {
    inode n = img::make_file_inode({}, 0, c.name);
    std::copy(c.stored.begin(), c.stored.end(), n.raw.begin() + static_cast<long>(c.offset));
    // Resealing keeps the entry valid, so only the field report, if any, is printed.
    reseal(n);
    // An empty `report` string means the case expects no line.
    std::uint64_t at = v.place(v.root(), n, bucket++);
    if (*c.report)
      want += "Inode at cluster " + std::to_string(at) + " (./" + c.name + ") has a " + c.report + "\n";
  }
  // All five on one entry come in field order.
  inode all = img::make_file_inode({}, 0, "all");
  // Byte off+1 set to 3 gives u3 = 0x0003 = 3 and u4 = 0x00030000 = 196608. Each 8-byte field
  // becomes 3·2^48 = 844424930131968.
  for (std::size_t off : {14, 20, 416, 424, 432}) all.raw[off + 1] = 0x03;
  reseal(all);
  std::uint64_t at = v.place(v.root(), all, bucket);
  std::string prefix = "Inode at cluster " + std::to_string(at) + " (./all) has a ";
  // All five reports for one entry appear in the order u3, u4, u7, u8, u9.
  want += prefix + "unknown3: 3\n" + prefix + "unknown4: 196608\n" + prefix +
          "unknown7: 844424930131968\n" + prefix + "unknown8: 844424930131968\n" + prefix +
          "unknown9: 844424930131968\n";

  harness::result r = v.run({"-l"});
  // These reports are printed in a -l run as well, ahead of its closing "\n".
  EXPECT_EQ(r.err, want + "\n");
  EXPECT_EQ(r.status, 0);
}

// -v prints a scan line for each file but none for directories. The 80-byte name makes "./dir/"
// plus the name longer than the 70-byte field, so it is cut.
TEST(walk_progress, verify_shows_76_column_scan_lines_for_files_only) {
  volume v;
  std::string long_name(80, 'n');
  v.d.add_file(v.root(), "short", bytes(1, 's'), 0);
  std::uint64_t dir = v.d.mkdir(v.root(), "dir", 1);
  // The path is 86 bytes, so its last 16 bytes are dropped from the scan line.
  v.d.add_file(dir, long_name, bytes(1, 'l'), 0);
  // A file with no extents still gets a scan line.
  v.d.add_file_extents(v.root(), "empty", 9, {}, 2);

  harness::result r = v.run({"-v"});
  EXPECT_EQ(r.err, scan_line("./short") + scan_line("./dir/" + long_name) + scan_line("./empty") +
                       verified);
  // 6 + 70 + 1 = 77 bytes, however long the path is.
  EXPECT_EQ(scan_line("./dir/" + long_name).size(), 77u);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
}

// f1 owns x and x+1, so f2's claim on x+1 is reported under f2, the entry met later. x+2 stays
// unused.
TEST(walk_verify, cross_links_are_reported_with_the_later_owner) {
  volume v;
  std::uint64_t x = v.d.alloc(4);
  v.d.add_file_extents(v.root(), "f1", 8192, {{x, 2}}, 0);
  // The crosslink report comes before the scan line of the entry that made it.
  v.d.add_file_extents(v.root(), "f2", 4096, {{x + 1, 1}}, 1);
  // g sits in two chains: handled twice, its inode and its data counted twice.
  std::uint64_t d = v.d.mkdir(v.root(), "d", 2);
  // g is linked from two places: the root's bucket 3 and d's bucket 0.
  std::uint64_t g = v.d.add_file_extents(v.root(), "g", 4096, {{x + 3, 1}}, 3);
  v.d.link(d, g, 0);

  // On the second meeting, g's two inode clusters are reported under the parent "(.)", and its
  // data cluster x+3 under "(./g)".
  harness::result r = v.run({"-v"});
  // g is met first inside d (bucket 2), then again in the root's bucket 3.
  EXPECT_EQ(r.err, scan_line("./f1") + "Crosslinked cluster in (./f2): " + std::to_string(x + 1) +
                       "\n" + scan_line("./f2") + scan_line("./d/g") +
                       "Crosslinked cluster in (.): " + std::to_string(g) +
                       "\nCrosslinked cluster in (.): " + std::to_string(g + 1) +
                       "\nCrosslinked cluster in (./g): " + std::to_string(x + 3) + "\n" +
                       scan_line("./g") + verified);
  EXPECT_EQ(r.status, 0);
}

TEST(walk_verify, chain_back_to_its_head_is_walked_until_the_fifth_reference) {
  volume v;
  std::uint64_t a = v.d.add_file_extents(v.root(), "a", 0, {}, 0);
  std::uint64_t b = v.d.add_file_extents(v.root(), "b", 0, {}, 0);
  // Bucket 0 now loops: a, b, a, b, and so on.
  v.set_chain_next(b, a);

  // In -v mode the loop is ended by the crosslink limit, with status 255.
  harness::result r = v.run({"-v"});
  std::string again = "Crosslinked cluster in (.): " + std::to_string(a) + "\n";
  std::string tail = again + "Too many crosslinks.  Aborting.\n";
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
  std::size_t crosslinks = 0;
  for (std::size_t p = 0; (p = r.err.find("Crosslinked", p)) != std::string::npos; ++p) ++crosslinks;
  EXPECT_EQ(crosslinks, 13u);  // passes 2 to 4 count both inodes of a and b, pass 5 ends at a
  // The visited-cluster guard seen in -l runs does not act in this -v run; the crosslink limit
  // ends it instead.
  EXPECT_EQ(r.err.find("already visited"), std::string::npos);
  EXPECT_EQ(r.status, 255);
}

// Each case ends the run with status 255 and prints only the first bad cluster.
TEST(walk_verify, clusters_outside_the_volume_end_the_run) {
  const struct {
    const char* option;
    bool bad_extent;  // else a chain that leads outside the volume
    const char* message;
  } cases[] = {
      {"-v", false, "Invalid cluster in (.): 5000\n"},
      {"-l", false, "Tried to read cluster 5000, but the limit is 1024\n"},
      {"-v", true, "Invalid cluster in (./big): 1024\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + (c.bad_extent ? " extent" : " chain"));
    volume v;
    std::uint64_t a = v.d.add_file_extents(v.root(), "a", 0, {}, 0);
    // With the extent case, "big" covers clusters 1020 to 1029 on a 1024-cluster volume. 1024 is
    // the first one out of range and the only one reported.
    if (c.bad_extent)
      v.d.add_file_extents(v.root(), "big", 40960, {{1020, 10}}, 1);
    else
      v.set_chain_next(a, 5000);
    harness::result r = v.run({c.option});
    // Only -v prints a scan line for a. In -l mode a chain to 5000 fails on the read of cluster
    // 5000 instead of the range check.
    std::string first = c.option[1] == 'v' ? scan_line("./a") : "";
    EXPECT_EQ(r.err, first + c.message);
    EXPECT_EQ(r.status, 255);
  }
}

// Marking uses only the low 32 bits of each cluster number and count, but reading uses the full
// value.
TEST(walk_verify, clusters_are_counted_by_their_low_32_bits) {
  volume v;
  const std::uint64_t high = std::uint64_t{1} << 32;
  std::uint64_t x = v.d.alloc(1), y = v.d.alloc(1);
  std::uint64_t f1 = v.d.add_file_extents(v.root(), "f1", 4096, {{x, 1}}, 0);
  // Extent starts and counts lose their high half: g's first extent lands on x, and a
  // count of 2^32 marks nothing.
  v.d.add_file_extents(v.root(), "g", 4096, {{high + x, 1}, {y, high}}, 1);
  // A chain that leads to 2^32 + f1 counts f1's clusters again, then cannot be read.
  std::uint64_t h = v.d.add_file_extents(v.root(), "h", 0, {}, 2);
  // Marking 2^32 + f1 counts f1's two inode clusters again, under "(.)". The read of the full
  // number then fails against the 1024 limit and ends the run.
  v.set_chain_next(h, high + f1);

  harness::result r = v.run({"-v"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, scan_line("./f1") + "Crosslinked cluster in (./g): " + std::to_string(x) + "\n" +
                       scan_line("./g") + scan_line("./h") + "Crosslinked cluster in (.): " +
                       std::to_string(f1) + "\nCrosslinked cluster in (.): " +
                       std::to_string(f1 + 1) + "\nTried to read cluster " +
                       std::to_string(high + f1) + ", but the limit is 1024\n");
  EXPECT_EQ(r.status, 255);
}

// The entry's inode is at cluster 1022 and its copy at 1023.
TEST(walk_verify, an_inode_or_copy_that_runs_past_the_image_ends_the_run) {
  // The entry's inode sits in the volume's last two clusters; the image is cut behind
  // `keep` bytes of them. Whatever part of the 2048 bytes is missing, the end of the
  // image is met at the cluster whose read it falls in, before any report of the entry.
  const struct {
    std::uint64_t keep;
    bool second;  // the copy's read meets the end, else the inode's
  } cases[] = {{0, false}, {100, false}, {600, false}, {1023, false},
               {4096, true}, {4097, true}, {4096 + 1023, true}};
  // Both modes stop at the same point, so neither prints anything for the entry.
  for (const char* option : {"-l", "-v"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(option) + " " + std::to_string(c.keep));
      volume v;
      inode n = img::make_file_inode({}, 0, "last");
      // Once resealed, this would give an unknown3 report if the entry got as far as its checks.
      n.raw[inode_off::unknown3] = 1;  // would be reported, were the entry handled
      reseal(n);
      // Written to a fixed cluster rather than allocated, so the pair is the volume's last two
      // clusters.
      std::uint64_t last = 1022;
      v.d.write_inode(last, n);
      v.d.link(v.root(), last, 0);
      // The multiplication assumes 4096-byte clusters. keep below 4096 cuts into cluster 1022, and
      // keep of 4096 or more cuts into 1023.
      ASSERT_TRUE(harness::resize_file(v.d.path(), last * 4096 + c.keep));
      harness::result r = v.run({option});
      EXPECT_EQ(r.out, "");
      // For example, keep = 4097 leaves 1022 whole, so the EOF report names 1023.
      EXPECT_EQ(r.err, "EOF reading cluster " + std::to_string(last + (c.second ? 1 : 0)) + "\n");
      EXPECT_EQ(r.status, 255);
    }
  }
}

// c's path is 769 bytes. An entry path is cut at 1023 bytes and a parent path at 1022.
TEST(walk_paths, parent_cut_at_1022_and_entry_path_at_1023) {
  volume v;
  std::uint64_t c = v.d.make_dirs(std::string(255, 'a') + "/" + std::string(255, 'b') + "/" +
                                  std::string(255, 'c'));
  std::string c_path = "./" + std::string(255, 'a') + "/" + std::string(255, 'b') + "/" +
                       std::string(255, 'c');
  ASSERT_EQ(c_path.size(), 769u);
  v.d.add_file_extents(c, std::string(255, 'f'), 0, {}, 0);
  std::uint64_t d = v.d.mkdir(c, std::string(255, 'd'), 1);
  v.d.add_file_extents(d, "x", 0, {}, 0);

  // 769 + 1 + 255 = 1025, so only 253 of f's bytes fit in 1023.
  std::string f_path = c_path + "/" + std::string(253, 'f');
  std::string d_path = c_path + "/" + std::string(253, 'd');
  harness::result r = v.run({"-l"});
  // d's path is cut to 1022 bytes (769 + 1 + 252 d's). The "/" then reaches 1023, which leaves no
  // room for x's name at all.
  EXPECT_EQ(r.out, listed_empty(f_path) + listed_empty(d_path.substr(0, 1022) + "/"));
  EXPECT_EQ(f_path.size(), 1023u);
  EXPECT_EQ(r.status, 0);
}

// A name that fills all 256 bytes with no NUL is read as its first 255 bytes.
TEST(walk_paths, a_name_without_its_nul_is_cut_at_255_bytes) {
  volume v;
  inode d = img::make_dir_inode("");
  inode f = img::make_file_inode({}, 0);
  for (std::size_t i = 0; i < 256; ++i) {
    d.raw[inode_off::name + i] = 'd';
    f.raw[inode_off::name + i] = 'f';
  }
  reseal(d);
  reseal(f);
  // The directory keeps its 255-byte name when the walk goes into it, as "in"'s path shows.
  std::uint64_t dc = v.place(v.root(), d, 0);
  v.place(v.root(), f, 1);
  v.d.add_file_extents(dc, "in", 0, {}, 0);
  // The same file inode is placed a second time in bucket 2, where only its primary is then
  // altered.
  std::uint64_t bad = v.place(v.root(), f, 2);
  // `duplicate=false` leaves the copy as it was, so the pair differs at byte 0 and gives the
  // duplicate report.
  v.d.edit_inode(bad, [](inode& n) { n.raw[0] ^= 0x04; }, /*seal=*/false, /*duplicate=*/false);

  harness::result r = v.run({"-l"});
  EXPECT_EQ(r.out, listed_empty("./" + std::string(255, 'd') + "/in") +
                       listed_empty("./" + std::string(255, 'f')));
  EXPECT_EQ(r.err, "Inode duplicates don't match\n" + at_cluster(bad, "./" + std::string(255, 'f')) +
                       "\n");
  EXPECT_EQ(r.status, 0);
}

// "|" becomes "!" and ":" becomes "." in listed paths and in the local names extraction makes.
TEST(walk_paths, reserved_characters_are_mapped) {
  volume v;
  v.d.add_file(v.root(), "a|b:c", text("abc"), 0);
  std::uint64_t p = v.d.mkdir(v.root(), "p|q", 1);
  v.d.add_file(p, "r:s", text("rs"), 0);

  harness::result r = v.run({"-l"});
  // The mapping also applies to a directory name inside a path ("p|q" becomes "p!q").
  EXPECT_EQ(r.out, listed(3, "./a!b.c") + listed(2, "./p!q/r.s"));

  harness::scratch_dir out;
  r = v.run({"-e"}, out.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::is_directory(out.file("p!q")));
  EXPECT_EQ(harness::read_file(out.file("a!b.c")), "abc");
  EXPECT_EQ(harness::read_file(out.file("p!q/r.s")), "rs");
}

// Names on the disk are outside input; as local paths they must stay below the
// current directory, also when ":" turns into "." on the way. Windows drops a name's
// trailing dots, so there such a name gets a "_" behind them.
struct hostile_case {
  // The entry's stored name, which may contain slashes, backslashes or colons.
  const char* name;
  const char* local;    // where the entry lands below its t<i> directory
  const char* windows = nullptr;  // where it lands on Windows, when that differs
};
// "/" and "\" become "_", ":" becomes ".", and a name that ends up as "", "." or ".." gets a
// leading "_". So "::" becomes ".." and then "_..". "..." is left alone.
const hostile_case hostile_cases[] = {
    {"..", "_..", "_.._"},      {"../../x", ".._.._x"}, {"a/../../b", "a_.._.._b"},
    {"::", "_..", "_.._"},      {":.", "_..", "_.._"},  {"", "_"},
    {".", "_.", "_._"},         {"x\\..\\y", "x_.._y"}, {".:", "_..", "_.._"},
    {"...", "...", "..._"},
};
#ifdef _WIN32
constexpr bool on_windows = true;
#else
constexpr bool on_windows = false;
#endif
// The Windows form is used only when running there and the case gives one.
std::string local_of(const hostile_case& c) { return on_windows && c.windows ? c.windows : c.local; }
// The directory named ".." that holds "inner".
const std::string up_local = on_windows ? "_.._" : "_..";

// Each hostile name sits alone in directory t<i>, placed in root bucket i and holding "data i".
// One more t<N> holds a directory named "..".
void build_hostile_tree(volume& v) {
  int i = 0;
  for (const auto& c : hostile_cases) {
    std::uint64_t t = v.d.mkdir(v.root(), "t" + std::to_string(i), i);
    v.d.add_file(t, c.name, text(std::string("data ") + std::to_string(i)), 0);
    ++i;
  }
  std::uint64_t t = v.d.mkdir(v.root(), "t" + std::to_string(i), i);
  std::uint64_t up = v.d.mkdir(t, "..", 0);  // a directory named ".." with a file inside
  v.d.add_file(up, "inner", text("inner"), 0);
}

TEST(walk_safety, hostile_names_are_listed_under_their_safe_paths) {
  volume v;
  build_hostile_tree(v);
  std::string want;
  int i = 0;
  for (const auto& c : hostile_cases) {
    std::string data = "data " + std::to_string(i);
    // "data i" is 6 bytes for every one of the 10 cases, since i stays a single digit.
    want += listed(data.size(), "./t" + std::to_string(i) + "/" + local_of(c));
    ++i;
  }
  want += listed(5, "./t" + std::to_string(i) + "/" + up_local + "/inner");
  harness::result r = v.run({"-l"});
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "\n");
  EXPECT_EQ(r.status, 0);
}

TEST(walk_safety, extract_all_writes_nothing_outside_the_current_directory) {
  volume v;
  build_hostile_tree(v);
  harness::scratch_dir top;
  // Extracting two levels below the scratch top means a step up via "../.." would land inside
  // `top`, where `tree_of` sees it.
  std::string cwd = top.file("one/two");
  fs::create_directories(cwd);

  harness::result r = v.run({"-e"}, cwd);
  EXPECT_EQ(r.status, 0);

  std::set<std::string> want = {"one", "one/two"};
  int i = 0;
  for (const auto& c : hostile_cases) {
    std::string t = "one/two/t" + std::to_string(i);
    want.insert(t);
    want.insert(t + "/" + local_of(c));
    EXPECT_EQ(harness::read_file(top.file(t + "/" + local_of(c))), "data " + std::to_string(i))
        << c.name;
    ++i;
  }
  std::string t = "one/two/t" + std::to_string(i);
  // Each name ends up under its own t<i>.
  want.insert({t, t + "/" + up_local, t + "/" + up_local + "/inner"});
  EXPECT_EQ(harness::read_file(top.file(t + "/" + up_local + "/inner")), "inner");
  std::set<std::string> got = tree_of(top.path());
  // `rfind(prefix, 0) == 0` is a starts-with test.
  for (const std::string& p : got)
    EXPECT_TRUE(p == "one" || p.rfind("one/two", 0) == 0) << "written outside: " << p;
  EXPECT_EQ(got, want);
}

// Names that Windows would not keep as written: there they get a "_", so that every
// entry lands in a file of its own (NUL would swallow the data, "show." would
// overwrite "show"). Elsewhere they stay as they are.
TEST(walk_safety, names_windows_would_change_land_in_files_of_their_own) {
  // The stored name to be written, and what it becomes on Windows.
  struct name_case {
    const char* name;
    const char* windows;
  };
  // Device names (with or without an extension, in any case, even "nul .txt") get a leading "_".
  // COM10 and "auxiliary" are left alone. A trailing dot or space gets a "_" added behind it, and
  // ?, *, <, >, " and tab each become "_".
  const name_case cases[] = {
      {"NUL", "_NUL"},           {"con.txt", "_con.txt"},   {"Com1", "_Com1"},
      {"lpt9.mpg", "_lpt9.mpg"}, {"nul .txt", "_nul .txt"}, {"COM10", "COM10"},
      {"auxiliary", "auxiliary"}, {"show", "show"},         {"show.", "show._"},
      {"show ", "show _"},       {"a?b*c", "a_b_c"},        {"x<y>\"z", "x_y__z"},
      {"tab\there", "tab_here"},
  };
  volume v;
  int bucket = 0;
  // Each file's content is its own name, so two entries written into one file would show up as
  // wrong contents.
  for (const name_case& c : cases) v.d.add_file(v.root(), c.name, text(c.name), bucket++);
  std::string want;
  for (const name_case& c : cases)
    want += listed(std::strlen(c.name), std::string("./") + (on_windows ? c.windows : c.name));
  harness::result r = v.run({"-l"});
  EXPECT_EQ(r.out, want);

  harness::scratch_dir out;
  r = v.run({"-e"}, out.path());
  EXPECT_EQ(r.status, 0);
  for (const name_case& c : cases)
    EXPECT_EQ(harness::read_file(out.file(on_windows ? c.windows : c.name)), c.name) << c.name;
}

TEST(walk_safety, a_name_changed_for_windows_stays_within_the_path_limit) {
  // The names fill the path to its 1023 bytes, so the "_" takes the place of a byte.
  volume v;
  // With the 249-byte directory, the path up to the last "/" is 1020 bytes, leaving 3 bytes for
  // the name.
  std::string abc = std::string(255, 'a') + "/" + std::string(255, 'b') + "/" + std::string(255, 'c');
  std::uint64_t d = v.d.make_dirs(abc + "/" + std::string(249, 'e'));
  v.d.add_file_extents(d, "ab.", 0, {}, 0);
  v.d.add_file_extents(d, "nul", 0, {}, 1);
  std::string d_path = "./" + abc + "/" + std::string(249, 'e') + "/";
  ASSERT_EQ(d_path.size() + 3, 1023u);

  harness::result r = v.run({"-l"});
  // Within the 1023-byte limit, "ab." becomes "ab_" and "nul" becomes "_nu".
  EXPECT_EQ(r.out, listed_empty(d_path + (on_windows ? "ab_" : "ab.")) +
                       listed_empty(d_path + (on_windows ? "_nu" : "nul")));
  EXPECT_EQ(r.status, 0);
}

TEST(walk_safety, a_dot_dot_left_by_the_parent_cut_is_defused) {
  // The 1022-byte cut of a long parent path ends inside the name "..zz": the ".." it
  // leaves must not become a step up for the entries below.
  volume v;
  std::string abc = std::string(255, 'a') + "/" + std::string(255, 'b') + "/" + std::string(255, 'c');
  std::uint64_t d = v.d.make_dirs(abc + "/" + std::string(249, 'e'));
  std::uint64_t e = v.d.mkdir(d, "..zz", 0);
  v.d.add_file_extents(e, "y", 0, {}, 0);
  // d_path is 1019 bytes. y's parent path is d_path + "/..zz", 1024 bytes, which is cut to 1022
  // and so ends in "/..".
  std::string d_path = "./" + abc + "/" + std::string(249, 'e');
  ASSERT_EQ(d_path.size(), 1019u);

  harness::result r = v.run({"-l"});
  // The trailing ".." becomes "._". With "/" the path reaches 1023 bytes, so y's own name is
  // dropped.
  EXPECT_EQ(r.out, listed_empty(d_path + "/._/"));
  EXPECT_EQ(r.status, 0);
}

TEST(walk_loops, runs_without_a_map_list_each_entry_once) {
  {
    volume v;  // a chain back to its head; the next bucket is still walked
    std::uint64_t a = v.d.add_file(v.root(), "a", text("a"), 0);
    std::uint64_t b = v.d.add_file(v.root(), "b", text("bb"), 0);
    // a, b, a forms a loop inside bucket 0.
    v.set_chain_next(b, a);
    v.d.add_file(v.root(), "c", text("ccc"), 1);
    harness::result r = v.run({"-l"});
    EXPECT_EQ(r.status, 0);
    // Each entry appears once. The report names the cluster met again and the directory being
    // walked, and bucket 1 is still walked after it.
    EXPECT_EQ(r.out, listed(1, "./a") + listed(2, "./b") + listed(3, "./c"));
    EXPECT_EQ(r.err, visited_line(a, ".") + "\n");
  }
  {
    volume v;  // a directory that holds itself
    std::uint64_t d = v.d.mkdir(v.root(), "d", 0);
    v.d.add_file(d, "f", text("f"), 1);
    // d's empty bucket 0 now points at d itself. The loop is reported and bucket 1 is walked after
    // it.
    v.set_bucket(d, 0, d);
    harness::result r = v.run({"-l"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, listed(1, "./d/f"));
    EXPECT_EQ(r.err, visited_line(d, "./d") + "\n");
  }
  {
    volume v;  // a subdirectory whose chain leads back to its parent
    std::uint64_t p = v.d.mkdir(v.root(), "p", 0);
    v.d.add_file(p, "pf", text("pf"), 0);
    std::uint64_t s = v.d.mkdir(p, "s", 1);
    v.d.add_file(s, "sf", text("sf"), 2);
    // s's empty bucket 0 now points at its own parent p.
    v.set_bucket(s, 0, p);
    harness::result r = v.run({"-l"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, listed(2, "./p/pf") + listed(2, "./p/s/sf"));
    // The report names the directory being walked, "./p/s", not the path where p was first met.
    EXPECT_EQ(r.err, visited_line(p, "./p/s") + "\n");

    harness::scratch_dir out;  // extraction ends as well
    r = v.run({"-e"}, out.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(visited_line(p, "./p/s")), std::string::npos);
    // No second copy of p appears below s.
    EXPECT_EQ(tree_of(out.path()), (std::set<std::string>{"p", "p/pf", "p/s", "p/s/sf"}));
  }
}

// The directory at level 257 is reported and skipped, so its file and level 258 are never reached.
// The level-256 directory is still walked.
TEST(walk_depth, directories_below_256_levels_are_not_walked) {
  // 2048 clusters leave room for 258 directories and their copies.
  volume v(2048);
  std::uint64_t dir = v.root();
  std::string path = ".";
  std::uint64_t too_deep = 0;
  for (int level = 1; level <= 258; ++level) {
    dir = v.d.mkdir(dir, "d", 0);
    path += "/d";
    if (level == 257) too_deep = dir;
    if (level == 256 || level == 257) v.d.add_file_extents(dir, "f", 0, {}, 1);
  }
  std::string deepest = ".";
  for (int level = 1; level <= 256; ++level) deepest += "/d";
  std::string p257 = deepest + "/d";
  // Like the other cluster reports, this cuts the path to its first 100 bytes.
  std::string message = "Inode at cluster " + std::to_string(too_deep) + " (" + p257.substr(0, 100) +
                        ") is a directory more than 256 levels deep; not walking into it\n";

  harness::result r = v.run({"-l"});
  EXPECT_EQ(r.out, listed_empty(deepest + "/f"));
  EXPECT_EQ(r.err, message + "\n");
  EXPECT_EQ(r.status, 0);

  r = v.run({"-v"});
  // The level-257 directory sits in bucket 0 of level 256, ahead of f in bucket 1, so its report
  // comes before f's scan line.
  EXPECT_EQ(r.err, message + scan_line(deepest + "/f") + verified);
  EXPECT_EQ(r.status, 0);
}

// Extraction prints a directory line for each directory and a scan line for each file, both ending
// in "\r", then a final "\n".
TEST(walk_extract, extract_all_recreates_the_tree) {
  volume v;
  // 70000 bytes of generated data for a file that spans several extents' worth of content.
  bytes video = img::mpeg_data(70000);
  std::uint64_t d = v.d.mkdir(v.root(), "log", 0);
  v.d.add_file(d, "boot.txt", text("boot ok\n"), 0);
  std::uint64_t e = v.d.mkdir(d, "old", 1);
  v.d.add_file_extents(e, "empty", 55, {}, 0);
  v.d.add_file(v.root(), "clip.bin", video, 1);

  harness::scratch_dir out;
  harness::result r = v.run({"-e"}, out.path());
  // An entry with length 55 but no extents is written as an empty file.
  EXPECT_EQ(r.err, dir_line("./log") + scan_line("./log/boot.txt") + dir_line("./log/old") +
                       scan_line("./log/old/empty") + scan_line("./clip.bin") + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(tree_of(out.path()),
            (std::set<std::string>{"log", "log/boot.txt", "log/old", "log/old/empty", "clip.bin"}));
  EXPECT_EQ(harness::read_file(out.file("log/boot.txt")), "boot ok\n");
  EXPECT_EQ(harness::read_file(out.file("log/old/empty")), "");
  EXPECT_EQ(harness::read_file(out.file("clip.bin")), std::string(video.begin(), video.end()));
}

// When a directory cannot be created, the message follows its directory line. Its entries are
// still written into the directory that already exists.
TEST(walk_extract, existing_directories_are_reported_and_still_filled) {
  volume v;
  std::uint64_t d = v.d.mkdir(v.root(), "d", 0);
  v.d.add_file(d, "x", text("hello"), 0);
  std::uint64_t e = v.d.mkdir(d, "e", 1);
  v.d.add_file(e, "y", text("world"), 0);
  harness::scratch_dir out;
  fs::create_directories(out.file("d/e"));

  harness::result r = v.run({"-e"}, out.path());
  EXPECT_EQ(r.err, dir_line("./d") + "Unable to create directory ./d\n" + scan_line("./d/x") +
                       dir_line("./d/e") + "Unable to create directory ./d/e\n" +
                       scan_line("./d/e/y") + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(harness::read_file(out.file("d/x")), "hello");
  EXPECT_EQ(harness::read_file(out.file("d/e/y")), "world");
}

// With -l the file gets a listing line on stdout and no scan line on stderr. The directory line
// from -e still appears.
TEST(walk_extract, listing_and_extraction_in_one_run) {
  volume v;
  std::uint64_t d = v.d.mkdir(v.root(), "d", 0);
  v.d.add_file(d, "x", text("hello"), 0);
  harness::scratch_dir out;
  harness::result r = v.run({"-l", "-e"}, out.path());
  EXPECT_EQ(r.out, listed(5, "./d/x"));
  EXPECT_EQ(r.err, dir_line("./d") + "\n");
  EXPECT_EQ(harness::read_file(out.file("d/x")), "hello");
}

// A separate image with 4096-byte clusters and 256 of them. a, in root bucket 2, chains back to
// the root, and g, in sub's bucket 3, chains back to sub.
TEST(walk_loops, a_chain_back_to_the_starting_directory_ends_there) {
  harness::scratch_dir dir;
  img::layout l;
  l.partition_only = true;
  l.cluster_size = 4096;
  l.cluster_count = 256;
  img::image d(dir.file("d.img"), l);
  std::uint64_t sub = d.mkdir(d.root(), "sub", 1);
  d.add_file(sub, "f", img::pattern(10), 0);
  std::uint64_t a = d.add_file(d.root(), "a", img::pattern(5), 2);
  // The chain's next pointer is set to the root's own cluster.
  d.edit_inode(a, [&](inode& n) { store_be64(&n.raw[inode_off::chain_next], d.root()); });
  std::uint64_t g = d.add_file(sub, "g", img::pattern(6), 3);
  d.edit_inode(g, [&](inode& n) { store_be64(&n.raw[inode_off::chain_next], sub); });

  auto root_run = harness::run_tool({d.path(), "-p", "-l"}, dir.path());
  // sub (bucket 1) is walked first, its loop is reported after g, and then a is listed.
  EXPECT_EQ(root_run.out,
            "          10  ./sub/f\n"
            "           6  ./sub/g\n"
            "           5  ./a\n");
  // Each loop is reported with the directory being walked and the cluster that closes it.
  EXPECT_EQ(root_run.err,
            "Inode at cluster " + std::to_string(sub) +
                " (./sub) was already visited; skipping the rest of the chain\n"
                "Inode at cluster " + std::to_string(d.root()) +
                " (.) was already visited; skipping the rest of the chain\n\n");
  EXPECT_EQ(root_run.status, 0);

  // A directory extracted by name starts the walk at its own cluster.
  auto dir_run = harness::run_tool({d.path(), "-p", "-e", "sub"}, dir.path());
  // No path starting "./_" may appear anywhere in stderr.
  EXPECT_EQ(dir_run.err.find("./_"), std::string::npos) << dir_run.err;
  EXPECT_NE(dir_run.err.find("Inode at cluster " + std::to_string(sub) + " (.) was already visited"),
            std::string::npos)
      << dir_run.err;
  img::bytes f = img::pattern(10);
  // The walk starts inside sub, so f is written straight into the working directory rather than
  // below a "sub" directory.
  EXPECT_EQ(harness::read_file(dir.file("f")), std::string(f.begin(), f.end()));
}
