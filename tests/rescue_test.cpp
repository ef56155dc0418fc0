// Failing drives: --rescue and the read errors without it. Every case runs twice, once
// in process with the tests' fault reader around the drives and once through the real binary on
// a FUSE mount (spindig-faultfs) whose kernel reads fail with EIO, and must give the same
// output both ways. A mount through the page cache covers memory views.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <filesystem>
#include <memory>
#include <map>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ops/mpeg.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "support/fault_drive.h"
#include "support/fault_mount.h"
#include "support/harness.h"
#include "support/image_builder.h"
#include "support/loop_device.h"
#include "volume/rescue.h"
#include "volume/volume.h"

namespace {

using img::bytes;
using img::extent;

std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }

/// Equal contents, or where they first differ (the contents are too long to print).
testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size()
                                     << ", first difference at byte " << i;
}

using harness::format;

/// Failing 512-byte sectors first..last (both included) of one drive image; `times`
/// failures before they read again, or for good when negative.
struct bad_sectors {
  std::uint64_t first, last;
  int times = -1;
};

/// The damage line for sectors first..last of drive `drive` that land at local bytes
/// from..to (included) of `local`.
std::string damage(std::uint64_t first, std::uint64_t last, int drive, std::uint64_t from,
                   std::uint64_t to, const std::string& local) {
  return format("Unreadable sectors %" PRIu64 "-%" PRIu64 " of drive %d: bytes %" PRIu64
                "-%" PRIu64 " of %s\n",
                first, last, drive, from, to, local.c_str());
}

std::string summary(int complete, int damaged, std::uint64_t bytes_lost, int inodes) {
  return format("Rescue summary: %d files complete, %d files damaged, %" PRIu64
                " bytes unreadable, %d inodes unreadable\n",
                complete, damaged, bytes_lost, inodes);
}

const std::string read_error = "Disk image read error: Input/output error\n";

enum class through { seam, fuse };

struct outcome {
  int status = 0;  // as the shell sees it: 255 for -1
  std::string out, err;
  std::uint64_t failures = 0;  // reads made to fail
  std::string skipped;         // why the run could not be made
};

/// A recorder disk (one drive, or a two-drive set) in a scratch directory that is also
/// the working directory of the runs.
class failing_disk {
 public:
  explicit failing_disk(img::layout l = {}, bool two_drives = false)
      : im(dir.file("d1.img"), l, two_drives ? dir.file("d2.img") : "") {}

  /// Drive-1 sector that holds byte `k` of the data that starts at `cluster`.
  std::uint64_t sector_of(std::uint64_t cluster, std::uint64_t k) const {
    return (im.cluster_pos(cluster) + k) / 512;
  }
  /// First data cluster of the file whose inode is at `inode_cluster`.
  std::uint64_t data_of(std::uint64_t inode_cluster) const {
    return extent_start(im.read_inode(inode_cluster), 0);
  }

  /// Runs spindig with `args`, where "@1" and "@2" stand for the drives, while the drives
  /// fail `bad1` and `bad2`: in process through the fault reader, or through the binary on
  /// FUSE mounts (`cached`: through the page cache, where memory views work). A binary
  /// still running after `timeout` seconds is killed and fails the test.
  outcome run(through how, std::vector<std::string> args, const std::vector<bad_sectors>& bad1,
              const std::vector<bad_sectors>& bad2 = {}, bool cached = false, double timeout = 600) {
    const std::string drives[2] = {im.path(), im.second_path()};
    const std::vector<bad_sectors>* bad[2] = {&bad1, &bad2};
    outcome r;
    if (how == through::seam) {
      for (int d = 0; d < 2; ++d) {
        std::vector<harness::read_fault> faults;
        for (const bad_sectors& b : *bad[d]) faults.push_back({b.first * 512, (b.last + 1) * 512, b.times});
        harness::set_read_faults(drives[d], faults);
      }
      for (std::string& a : args)
        if (a == "@1" || a == "@2") a = drives[a[1] - '1'];
      harness::result run = harness::run_in_process(args, dir.path());
      r.status = run.status;
      r.out = run.out;
      r.err = run.err;
      r.failures = harness::injected_failures();
      for (const std::string& d : drives) harness::set_read_faults(d, {});
      return r;
    }

    std::unique_ptr<harness::fault_mount> mounts[2];
    for (int d = 0; d < 2; ++d) {
      if (drives[d].empty()) continue;
      std::vector<std::string> options;
      if (cached) options.push_back("--cached");
      for (const bad_sectors& b : *bad[d])
        options.push_back(format("--fail=%" PRIu64 "-%" PRIu64, b.first, b.last) +
                          (b.times >= 0 ? format(":%d", b.times) : ""));
      mounts[d] = std::make_unique<harness::fault_mount>(drives[d], options);
      if (!mounts[d]->skip_reason().empty()) {
        r.skipped = mounts[d]->skip_reason();
        return r;
      }
    }
    for (std::string& a : args)
      if (a == "@1" || a == "@2") a = mounts[a[1] - '1']->path();
    harness::result h = harness::run_tool(args, dir.path(), "", timeout);
    r.status = h.status;
    r.out = h.out;
    r.err = h.err;
    for (auto& m : mounts)
      if (m) r.failures += m->failures();
    return r;
  }

  std::string local(const std::string& name) const { return harness::read_file(dir.file(name)); }

  harness::scratch_dir dir;
  img::image im;
};

#define RUN_OR_SKIP(var, call)               \
  outcome var = (call);                      \
  if (!var.skipped.empty()) GTEST_SKIP() << var.skipped

/// The local copy of a framed recording: headers, data, end code.
std::string framed(const bytes& data) {
  std::uint8_t headers[stream_header_size];
  build_stream_headers(data.data(), headers);
  return std::string(headers, headers + stream_header_size) + text(data) +
         std::string(program_end_code, program_end_code + 4);
}

/// `data` with bytes [from, from + n) zeroed.
bytes zeroed(bytes data, std::uint64_t from, std::uint64_t n) {
  std::fill(data.begin() + static_cast<std::ptrdiff_t>(from),
            data.begin() + static_cast<std::ptrdiff_t>(from + n), 0);
  return data;
}

class rescue : public testing::TestWithParam<through> {};

INSTANTIATE_TEST_SUITE_P(both_ways, rescue, testing::Values(through::seam, through::fuse),
                         [](const testing::TestParamInfo<through>& i) {
                           return i.param == through::seam ? "fault_seam" : "fuse";
                         });

}  // namespace

TEST_P(rescue, one_bad_sector_in_the_middle_of_a_recording) {
  failing_disk d;
  bytes data = img::mpeg_data(300000);
  std::uint64_t video = d.im.mkdir(d.im.root(), "video");
  std::uint64_t start = d.data_of(d.im.add_file(video, "1.mpg", data));
  std::uint64_t bad = d.sector_of(start, 150000);
  std::uint64_t at = bad * 512 - d.im.cluster_pos(start);  // data offset of the bad sector

  {
    SCOPED_TRACE("with --rescue");
    RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "-p1", "--rescue", "-e", "video/1.mpg"}, {{bad, bad}}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Extracting file video/1.mpg\n" +
                         damage(bad, bad, 1, 56 + at, 56 + at + 511, "1.mpg") +
                         summary(0, 1, 512, 0));
    EXPECT_TRUE(same_bytes(d.local("1.mpg"), framed(zeroed(data, at, 512))));
  }
  {
    SCOPED_TRACE("without --rescue: the run ends behind the last good block, under the partial name");
    RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "-p1", "-e", "video/1.mpg", "plain.mpg"}, {{bad, bad}}));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Extracting file video/1.mpg\n" + read_error);
    EXPECT_FALSE(harness::file_exists(d.dir.file("plain.mpg")));
    EXPECT_TRUE(same_bytes(d.local("plain.mpg.partial"), framed(data).substr(0, 56 + at)));
  }
  {
    SCOPED_TRACE("--rescue after that run: the file is not skipped, and its partial file goes");
    RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "-p1", "--rescue", "-e", "video/1.mpg", "plain.mpg"},
                         {{bad, bad}}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(same_bytes(d.local("plain.mpg"), framed(zeroed(data, at, 512))));
    EXPECT_FALSE(harness::file_exists(d.dir.file("plain.mpg.partial")));
  }
}

TEST_P(rescue, a_bad_range_across_the_split_onto_the_second_drive) {
  // Clusters 100..107 hold the file; the second drive takes over at cluster 104. The last
  // two sectors before the split and the first three behind it fail.
  img::layout l;
  l.cluster_count = 4096;
  l.span_start = 2048 * 512 + 104 * 4096;
  failing_disk d(l, true);
  bytes data = img::pattern(32768, 7);
  d.im.add_file_extents(d.im.root(), "f.bin", data.size(), {{100, 8}});
  d.im.write_extents({{100, 8}}, data);
  std::uint64_t last1 = l.span_start / 512 - 1;

  {
    SCOPED_TRACE("with --rescue");
    RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "@2", "-p1", "--rescue", "-e", "f.bin"},
                         {{last1 - 1, last1}}, {{2, 4}}));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Extracting file f.bin\n" + damage(last1 - 1, last1, 1, 15360, 16383, "f.bin") +
                         damage(2, 4, 2, 16384, 17919, "f.bin") + summary(0, 1, 2560, 0));
    EXPECT_TRUE(same_bytes(d.local("f.bin"), text(zeroed(data, 15360, 2560))));
  }
  {
    SCOPED_TRACE("without --rescue");
    RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "@2", "-p1", "-e", "f.bin", "plain.bin"},
                         {{last1 - 1, last1}}, {{2, 4}}));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Extracting file f.bin\n" + read_error);
    EXPECT_FALSE(harness::file_exists(d.dir.file("plain.bin")));
    EXPECT_TRUE(same_bytes(d.local("plain.bin.partial"), text(data).substr(0, 15360)));
  }
}

TEST_P(rescue, a_bad_sector_just_before_a_split_inside_a_block_costs_that_sector_alone) {
  // The first drive ends at span_start, 300 bytes into a 512-byte block of the file's
  // extent. A plain copy reads short there and goes on on the second drive; a rescue
  // must too, and not queue the bytes behind the end of the first drive for later,
  // which ended the run at "EOF reading file".
  img::layout l;
  l.cluster_count = 4096;
  l.span_start = 2048 * 512 + 104 * 4096 + 300;
  failing_disk d(l, true);
  bytes data = img::pattern(32768, 11);
  d.im.add_file_extents(d.im.root(), "f.bin", data.size(), {{100, 8}});
  d.im.write_extents({{100, 8}}, data);
  std::uint64_t bad = l.span_start / 512 - 1;  // the last whole sector of the first drive
  std::uint64_t at = bad * 512 - d.im.cluster_pos(100);

  RUN_OR_SKIP(sound, d.run(GetParam(), {"@1", "@2", "-p1", "-e", "f.bin", "sound.bin"}, {}));
  ASSERT_EQ(sound.status, 0) << sound.err;
  std::string want = d.local("sound.bin");
  ASSERT_EQ(want.size(), data.size());
  RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "@2", "-p1", "--rescue", "-e", "f.bin"}, {{bad, bad}}));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Extracting file f.bin\n" + damage(bad, bad, 1, at, at + 511, "f.bin") + summary(0, 1, 512, 0));
  std::fill(want.begin() + static_cast<std::ptrdiff_t>(at), want.begin() + static_cast<std::ptrdiff_t>(at + 512), '\0');
  EXPECT_TRUE(same_bytes(d.local("f.bin"), want));
}

TEST_P(rescue, a_queued_range_never_runs_into_the_next_extent) {
  // Clusters of 1500 bytes: the last request of an extent is rounded up to whole blocks
  // and reaches past its end. The first extent is read as its first block, three
  // requests of 128 KiB and one of 65272 bytes rounded up to 65536; the 64 KiB skipped
  // after the bad sector in the third request end 264 bytes behind the extent. Those
  // bytes of the cluster behind it (0xEE) must not be put over the start of the second
  // extent, which was read whole.
  img::layout l;
  l.cluster_size = 1500;
  l.cluster_count = 4096;
  failing_disk d(l);
  std::vector<extent> ext = {{100, 306}, {500, 2}};  // 459000 = 512 + 3 x 128 KiB + 65272
  bytes data = img::pattern(462000, 12);
  d.im.write_extents(ext, data);
  d.im.write_cluster(406, bytes(1500, 0xEE));
  d.im.add_file_extents(d.im.root(), "f.bin", data.size(), ext);
  std::uint64_t bad = d.sector_of(100, 300000);  // in the third request
  std::uint64_t at = bad * 512 - d.im.cluster_pos(100);
  RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "-p1", "--rescue", "-e", "f.bin"}, {{bad, bad}}));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Extracting file f.bin\n" + damage(bad, bad, 1, at, at + 511, "f.bin") +
                       summary(0, 1, 512, 0));
  EXPECT_TRUE(same_bytes(d.local("f.bin"), text(zeroed(data, at, 512))));
}

TEST_P(rescue, an_unreadable_first_block_leaves_a_recording_unframed) {
  // The framing is decided by the pack start code in the first block: that block is read
  // alone and tried twice at once. Lost for good, the recording is copied as it lies,
  // zeros in front; it cannot be framed without the first pack's header.
  failing_disk d;
  bytes data = img::mpeg_data(20000);
  std::uint64_t start = d.data_of(d.im.add_file(d.im.root(), "2.mpg", data));
  std::uint64_t first = d.sector_of(start, 0);
  const struct {
    const char* name;
    int times;
    int status;
    std::string err, local;
  } cases[] = {
      {"lost", -1, 2, damage(first, first, 1, 0, 511, "lost.mpg") + summary(0, 1, 512, 0),
       text(zeroed(data, 0, 512))},
      {"reads_on_the_second_try", 1, 0, summary(1, 0, 0, 0), framed(data)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string local = std::string(c.name) + ".mpg";
    RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "-p1", "--rescue", "-e", "2.mpg", local},
                         {{first, first, c.times}}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "Extracting file 2.mpg\n" + c.err);
    EXPECT_TRUE(same_bytes(d.local(local), c.local));
  }
  SCOPED_TRACE("without --rescue");
  RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "-p1", "-e", "2.mpg", "plain.mpg"}, {{first, first}}));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Extracting file 2.mpg\n" + read_error);
  EXPECT_FALSE(harness::file_exists(d.dir.file("plain.mpg")));
  EXPECT_TRUE(harness::file_exists(d.dir.file("plain.mpg.partial")));
  EXPECT_TRUE(same_bytes(d.local("plain.mpg.partial"), ""));
}

TEST_P(rescue, an_inode_is_taken_from_the_copy_that_reads_and_one_without_any_ends_its_chain) {
  // Bucket 5 holds a, b, c in this order; bucket 6 holds d, whose data has one bad
  // sector. b's inode, its copy, or both cannot be read. With one of them readable the
  // entry is taken from it and the message names the cluster that failed; with neither,
  // the rest of the chain is skipped and the walk goes on with the next.
  failing_disk d;
  bytes small = img::pattern(3000, 2), big = img::pattern(9000, 3);
  d.im.add_file(d.im.root(), "a", small, 5);
  std::uint64_t b = d.im.add_file(d.im.root(), "b", small, 5);
  d.im.add_file(d.im.root(), "c", small, 5);
  std::uint64_t d_start = d.data_of(d.im.add_file(d.im.root(), "d", big, 6));
  std::uint64_t d_bad = d.sector_of(d_start, 4096);
  auto scan = [](const char* path) { return format("Scan: %-70.70s\r", path); };
  auto using_copy = [](std::uint64_t failed, std::uint64_t used) {
    return format("Inode at cluster %" PRIu64 " (.) could not be read; using its copy at cluster %" PRIu64 "\n",
                  failed, used);
  };
  const std::string skipped = format(
      "Inode at cluster %" PRIu64 " (.) could not be read; skipping the rest of the chain\n", b);
  const std::string all_four = "        3000  ./a\n        3000  ./b\n        3000  ./c\n        9000  ./d\n";
  const struct {
    const char* name;
    std::vector<std::uint64_t> bad;  // clusters with a bad sector
    std::string listed, list_err, extract_err;
    bool b_and_c;  // extracted
  } cases[] = {
      {"inode", {b}, all_four, using_copy(b, b + 1) + "\n" + summary(0, 0, 0, 0),
       scan("./a") + using_copy(b, b + 1) + scan("./b") + scan("./c") + scan("./d") +
           damage(d_bad, d_bad, 1, 4096, 4607, "./d") + "\n" + summary(3, 1, 512, 0),
       true},
      {"its copy", {b + 1}, all_four, using_copy(b + 1, b) + "\n" + summary(0, 0, 0, 0),
       scan("./a") + using_copy(b + 1, b) + scan("./b") + scan("./c") + scan("./d") +
           damage(d_bad, d_bad, 1, 4096, 4607, "./d") + "\n" + summary(3, 1, 512, 0),
       true},
      {"both", {b, b + 1}, "        3000  ./a\n        9000  ./d\n", skipped + "\n" + summary(0, 0, 0, 1),
       scan("./a") + skipped + scan("./d") + damage(d_bad, d_bad, 1, 4096, 4607, "./d") + "\n" +
           summary(1, 1, 512, 1),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bad_sectors> bad;
    for (std::uint64_t k : c.bad) bad.push_back({d.sector_of(k, 512), d.sector_of(k, 512)});
    {
      SCOPED_TRACE("listing");
      RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "-p1", "--rescue", "-l"}, bad));
      EXPECT_EQ(r.status, 2);  // something could not be read, though nothing was lost
      EXPECT_EQ(r.out, c.listed);
      EXPECT_EQ(r.err, c.list_err);
    }
    {
      SCOPED_TRACE("extracting everything, past a damaged file");
      std::vector<bad_sectors> and_d = bad;
      and_d.push_back({d_bad, d_bad});
      RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "-p1", "--rescue", "-e"}, and_d));
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.extract_err);
      EXPECT_TRUE(same_bytes(d.local("a"), text(small)));
      EXPECT_EQ(harness::file_exists(d.dir.file("b")), c.b_and_c);
      EXPECT_EQ(harness::file_exists(d.dir.file("c")), c.b_and_c);
      if (c.b_and_c) {
        EXPECT_TRUE(same_bytes(d.local("b"), text(small)));
      }
      EXPECT_TRUE(same_bytes(d.local("d"), text(zeroed(big, 4096, 512))));
      for (const char* f : {"a", "b", "c", "d"}) std::filesystem::remove(d.dir.file(f));
    }
    {
      SCOPED_TRACE("without --rescue");
      RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "-p1", "-l"}, bad));
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out, "        3000  ./a\n");
      EXPECT_EQ(r.err, "Cluster read error: Input/output error\n");
    }
  }
}

TEST_P(rescue, a_path_lookup_takes_an_unreadable_inode_from_its_copy) {
  // -e video/1.mpg: the inode of video, or of 1.mpg, cannot be read, and its copy can.
  failing_disk d;
  bytes data = img::pattern(5000, 8);
  std::uint64_t video = d.im.mkdir(d.im.root(), "video");
  std::uint64_t rec = d.im.add_file(video, "1.mpg", data);
  const struct {
    const char* name;
    std::uint64_t cluster;
    const char* dir;  // that holds it
  } cases[] = {{"the file's", rec, "./video"}, {"its directory's", video, "."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(d.dir.file("1.mpg"));
    std::uint64_t bad = d.sector_of(c.cluster, 0);
    {
      RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "-p1", "--rescue", "-e", "video/1.mpg"}, {{bad, bad}}));
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, format("Inode at cluster %" PRIu64 " (%s) could not be read; using its copy at cluster %" PRIu64 "\n",
                              c.cluster, c.dir, c.cluster + 1) +
                           "Extracting file video/1.mpg\n" + summary(1, 0, 0, 0));
      EXPECT_TRUE(same_bytes(d.local("1.mpg"), text(data)));
    }
    {
      SCOPED_TRACE("without --rescue");
      RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "-p1", "-e", "video/1.mpg", "plain.mpg"}, {{bad, bad}}));
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.err, "Cluster read error: Input/output error\n");
    }
  }
}

namespace {

/// One damage line: "Unreadable sectors ..." (tried) or "Untried sectors ...".
struct damage_line {
  bool tried;
  std::uint64_t s0, s1, b0, b1;
};

/// The damage lines of `err` for `local` on drive 1, in their order; the rest is skipped.
std::vector<damage_line> damage_lines(const std::string& err, const std::string& local) {
  std::vector<damage_line> v;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    std::string line = err.substr(at, end - at);
    at = end == std::string::npos ? err.size() : end + 1;
    damage_line d{};
    char kind[16] = "", name[256] = "";
    int drive = 0;
    if (std::sscanf(line.c_str(), "%15s sectors %" SCNu64 "-%" SCNu64 " of drive %d: bytes %" SCNu64
                    "-%" SCNu64 " of %255s",
                    kind, &d.s0, &d.s1, &drive, &d.b0, &d.b1, name) != 7 ||
        drive != 1 || local != name)
      continue;
    d.tried = std::string(kind) == "Unreadable";
    if (d.tried || std::string(kind) == "Untried") v.push_back(d);
  }
  return v;
}

}  // namespace

TEST_P(rescue, the_retry_budget_bounds_the_reads_and_what_it_leaves_is_reported_untried) {
  // 101 bad sectors in the middle of a 256 KiB file. The come-back passes stop after the
  // budget of failed reads: the sectors they did not read on their own may be good and
  // are reported as untried, never as unreadable. Every byte is the file's or lies in a
  // reported range as zeros, and every bad sector is reported.
  failing_disk d;
  bytes data = img::pattern(262144, 5);
  std::uint64_t start = d.data_of(d.im.add_file(d.im.root(), "all.bin", data));
  std::uint64_t first = d.sector_of(start, 65536), last = first + 100;
  std::uint64_t pos0 = d.im.cluster_pos(start);
  const struct {
    std::vector<std::string> budget;  // the option, or none for the default of 64
    bool untried;                     // some sectors are left untried
  } cases[] = {{{}, true}, {{"--retry-budget", "1000"}, false}, {{"--retry-budget", "0"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget.empty() ? "default" : c.budget[1]);
    std::filesystem::remove(d.dir.file("all.bin"));
    std::vector<std::string> args = {"@1", "-p1", "--rescue", "-e", "all.bin"};
    args.insert(args.end(), c.budget.begin(), c.budget.end());
    RUN_OR_SKIP(r, d.run(GetParam(), args, {{first, last}}));
    EXPECT_EQ(r.status, 2);
    std::vector<damage_line> lines = damage_lines(r.err, "all.bin");
    bytes expected = data;
    std::uint64_t unreadable = 0, untried = 0;
    bool any_untried = false;
    for (const damage_line& l : lines) {
      EXPECT_EQ(l.b0, l.s0 * 512 - pos0);
      EXPECT_EQ(l.b1 + 1, (l.s1 + 1) * 512 - pos0);
      if (l.tried) {  // only bad sectors are called unreadable
        EXPECT_GE(l.s0, first);
        EXPECT_LE(l.s1, last);
      }
      any_untried = any_untried || !l.tried;
      (l.tried ? unreadable : untried) += l.b1 - l.b0 + 1;
      expected = zeroed(expected, l.b0, l.b1 - l.b0 + 1);
    }
    for (std::uint64_t k = first; k <= last; ++k)
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const damage_line& l) { return l.s0 <= k && k <= l.s1; }))
          << "sector " << k << " is not reported";
    EXPECT_EQ(any_untried, c.untried) << r.err;
    EXPECT_TRUE(same_bytes(d.local("all.bin"), text(expected)));
    std::string tail = format(", %" PRIu64 " bytes not tried", untried);
    EXPECT_TRUE(r.err.ends_with(format("Rescue summary: 0 files complete, 1 files damaged, %" PRIu64
                                       " bytes unreadable, 0 inodes unreadable%s\n",
                                       unreadable, untried ? tail.c_str() : "")))
        << r.err;
    if (!c.untried) {
      EXPECT_EQ(r.err, "Extracting file all.bin\n" +
                           damage(first, last, 1, first * 512 - pos0, (last + 1) * 512 - pos0 - 1, "all.bin") +
                           summary(0, 1, 101 * 512, 0));
    }
    // The forward pass fails once per growing skip; the come-back passes stop at the budget.
    int budget = c.budget.empty() ? rescue_retry_budget : std::stoi(c.budget[1]);
    EXPECT_LE(r.failures, static_cast<std::uint64_t>(std::min(budget, 101 * 2)) + 4);
  }
}

TEST_P(rescue, the_rescue_map_gives_ddrescue_exactly_what_was_left) {
  // A bad stretch longer than the budget leaves failed and untried sectors, and one
  // inode of the walk cannot be read (its copy can); the mapfile marks exactly those, "-"
  // and "?", and everything else of the drive "+", in blocks that follow each other.
  failing_disk d;
  bytes data = img::pattern(262144, 5);
  std::uint64_t start = d.data_of(d.im.add_file(d.im.root(), "all.bin", data));
  std::uint64_t lost = d.im.add_file(d.im.root(), "lost.bin", img::pattern(100, 6));
  std::uint64_t first = d.sector_of(start, 65536), last = first + 100;
  std::uint64_t inode_sector = d.im.cluster_pos(lost) / 512;
  std::vector<bad_sectors> bad = {{first, last}, {inode_sector, inode_sector + 3}};
  RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "-p1", "--rescue", "-e", "--rescue-map", "left.map"}, bad));
  EXPECT_EQ(r.status, 2);

  // What the lines report, sector by sector: 'f' failed, 'u' untried.
  std::map<std::uint64_t, char> want;
  std::string err = r.err;  // extract-all's progress lines end in \r
  std::replace(err.begin(), err.end(), '\r', '\n');
  for (const damage_line& l : damage_lines(err, "./all.bin"))
    for (std::uint64_t k = l.s0; k <= l.s1; ++k) want[k] = l.tried ? 'f' : 'u';
  ASSERT_FALSE(want.empty()) << r.err;
  // The inode's 1024 bytes: its copy in the next cluster reads and stands in for it.
  std::uint64_t inode_at = d.im.cluster_pos(lost) / 512;
  EXPECT_NE(r.err.find("could not be read; using its copy"), std::string::npos) << r.err;
  want[inode_at] = want[inode_at + 1] = 'f';

  std::string map = d.local("left.map");
  std::istringstream lines(map);
  std::map<std::uint64_t, char> got;
  std::uint64_t at = 0;
  bool status_line = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (!status_line) {
      status_line = true;
      continue;
    }
    unsigned long long pos, size;
    char status;
    ASSERT_EQ(std::sscanf(line.c_str(), "%llx %llx %c", &pos, &size, &status), 3) << line;
    EXPECT_EQ(pos, at) << line;
    at = pos + size;
    if (status == '+') continue;
    ASSERT_TRUE(status == '-' || status == '?') << line;
    EXPECT_EQ(pos % 512, 0u) << line;
    EXPECT_EQ(size % 512, 0u) << line;
    for (std::uint64_t k = pos / 512; k < (pos + size) / 512; ++k) got[k] = status == '-' ? 'f' : 'u';
  }
  EXPECT_EQ(at, harness::read_file(d.im.path()).size());
  EXPECT_EQ(got, want) << map << r.err;

  // ddrescue's own tool reads it and lists the failed sectors.
  if (harness::shell("command -v ddrescuelog >/dev/null 2>&1") == 0) {
    std::string listed = harness::shell_output("ddrescuelog -b512 -l- '" + d.dir.file("left.map") + "'");
    std::string failed;
    for (const auto& [k, c] : got)
      if (c == 'f') failed += std::to_string(k) + "\n";
    EXPECT_EQ(listed, failed);
  }
}

TEST(rescue_map, needs_rescue_and_a_name) {
  harness::scratch_dir dir;
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"x.img", "-p1", "-e", "--rescue-map", "m"}, "--rescue-map needs --rescue: it tells what a rescue left unread\n"},
      {{"x.img", "-p1", "--rescue", "--rescue-map"}, "--rescue-map needs the name of the mapfile to write\n"},
  };
  for (const auto& c : cases) {
    harness::result r = harness::run_tool(c.args, dir.path());
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(harness::file_exists(dir.file("m")));
  }
}

TEST_P(rescue, a_file_whose_every_sector_fails_costs_a_bounded_number_of_reads) {
  failing_disk d;
  bytes data = img::pattern(262144, 5);
  std::uint64_t start = d.data_of(d.im.add_file(d.im.root(), "all.bin", data));
  std::uint64_t first = d.sector_of(start, 0), last = d.sector_of(start, data.size() - 1);
  RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "-p1", "--rescue", "-e", "all.bin"}, {{first, last}}));
  EXPECT_EQ(r.status, 2);
  // The sectors the budget let the come-back passes read are unreadable; the rest were
  // given up untried.
  std::vector<damage_line> lines = damage_lines(r.err, "all.bin");
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_TRUE(lines[0].tried);
  EXPECT_FALSE(lines[1].tried);
  EXPECT_EQ(lines[0].s0, first);
  EXPECT_EQ(lines[1].s0, lines[0].s1 + 1);
  EXPECT_EQ(lines[1].s1, last);
  std::uint64_t unreadable = (lines[0].s1 - first + 1) * 512;
  EXPECT_EQ(r.err, "Extracting file all.bin\n" + damage(first, lines[0].s1, 1, 0, unreadable - 1, "all.bin") +
                       format("Untried sectors %" PRIu64 "-%" PRIu64 " of drive 1: bytes %" PRIu64
                              "-262143 of all.bin\n",
                              lines[0].s1 + 1, last, unreadable) +
                       format("Rescue summary: 0 files complete, 1 files damaged, %" PRIu64
                              " bytes unreadable, 0 inodes unreadable, %" PRIu64 " bytes not tried\n",
                              unreadable, 262144 - unreadable));
  EXPECT_TRUE(same_bytes(d.local("all.bin"), std::string(262144, '\0')));
  // 512 sectors, but the first block is tried twice, the forward pass fails once for each
  // growing skip, and the come-back passes stop at their budget.
  EXPECT_GE(r.failures, 3u);
  EXPECT_LE(r.failures, static_cast<std::uint64_t>(rescue_retry_budget) + 4);
}

TEST_P(rescue, a_drive_that_fails_and_then_reads_again) {
  // One sector in the middle that fails a number of reads: the forward pass meets it
  // once, the come-back pass reads its chunk, then the sector, then tries it once more.
  failing_disk d;
  bytes data = img::pattern(300000, 9);
  std::uint64_t start = d.data_of(d.im.add_file(d.im.root(), "x.bin", data));
  std::uint64_t bad = d.sector_of(start, 200000);
  std::uint64_t at = bad * 512 - d.im.cluster_pos(start);
  const struct {
    int times;
    bool recovered;
  } cases[] = {{1, true}, {2, true}, {3, true}, {4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.times);
    std::string local = format("x%d.bin", c.times);
    RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "-p1", "--rescue", "-e", "x.bin", local},
                         {{bad, bad, c.times}}));
    EXPECT_EQ(r.failures, static_cast<std::uint64_t>(c.recovered ? c.times : 4));
    if (c.recovered) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "Extracting file x.bin\n" + summary(1, 0, 0, 0));
      EXPECT_TRUE(same_bytes(d.local(local), text(data)));
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "Extracting file x.bin\n" + damage(bad, bad, 1, at, at + 511, local) +
                           summary(0, 1, 512, 0));
      EXPECT_TRUE(same_bytes(d.local(local), text(zeroed(data, at, 512))));
    }
  }
}

TEST_P(rescue, a_recovered_file_never_reads_the_clusters_live_files_took) {
  // -u --recover --rescue: the clusters of a deleted file that a live file now owns are
  // written as zeros without being read, so a bad sector there is neither met nor
  // reported; one in a cluster that still holds the file's data is. That one lies past
  // the 1024 bytes of its cluster that the scan looks at, which ends the run at a read
  // error even with --rescue.
  failing_disk d;
  const std::uint64_t cs = d.im.cluster_pos(1) - d.im.cluster_pos(0);
  bytes data = img::pattern(4 * cs, 5);
  std::uint64_t first = d.im.alloc(4);
  std::vector<extent> ext = {{first, 4}};
  d.im.write_extents(ext, data);
  std::uint64_t at = d.im.alloc(2);
  d.im.place_unlinked(at, img::make_file_inode(ext, data.size(), "a.bin"));
  std::vector<extent> live = {{first + 1, 1}};
  bytes other = img::pattern(cs, 99);
  d.im.write_extents(live, other);
  d.im.add_file_extents(d.im.root(), "new", other.size(), live);

  std::uint64_t in_reused = d.sector_of(first + 1, 100);
  std::uint64_t in_kept = d.sector_of(first + 2, 2000);
  std::uint64_t kept_at = in_kept * 512 - d.im.cluster_pos(first);  // data offset
  std::string path = "recovered/" + std::to_string(at) + "_a.bin";
  RUN_OR_SKIP(r, d.run(GetParam(), {"@1", "-p1", "-u", "--recover", "--rescue"},
                       {{in_reused, in_reused}, {in_kept, in_kept}}));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find(path + ": partly reused (cluster " + std::to_string(at) + ", " +
                       std::to_string(4 * cs) + " bytes; zeros at bytes " + std::to_string(cs) +
                       "-" + std::to_string(2 * cs - 1) + ")\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.err.ends_with("Scanning for unlinked inodes.\n" +
                              damage(in_kept, in_kept, 1, kept_at, kept_at + 511, path) +
                              summary(0, 1, 512, 0)))
      << r.err;
  EXPECT_TRUE(same_bytes(d.local(path), text(zeroed(zeroed(data, cs, cs), kept_at, 512))));

  SCOPED_TRACE("without --rescue: the run ends at the bad sector, the copy under its partial name");
  std::filesystem::remove(d.dir.file(path));
  RUN_OR_SKIP(w, d.run(GetParam(), {"@1", "-p1", "-u", "--recover"},
                       {{in_reused, in_reused}, {in_kept, in_kept}}));
  EXPECT_EQ(w.status, 255);
  EXPECT_TRUE(w.err.ends_with(read_error)) << w.err;
  EXPECT_FALSE(harness::file_exists(d.dir.file(path)));
  EXPECT_TRUE(same_bytes(d.local(path + ".partial"), text(zeroed(data, cs, cs)).substr(0, kept_at)));
}

TEST(rescue_views, a_drive_read_through_the_page_cache) {
  // Through the page cache a bad sector fails its whole page (or a larger folio) for
  // every cached read. The come-back passes read past the cache, so the data lose the
  // one sector and no more; the inode read from the image's memory view meets SIGBUS on
  // its page, and is taken from its copy.
  failing_disk d;
  bytes data = img::pattern(300000, 4);
  std::uint64_t start = d.data_of(d.im.add_file(d.im.root(), "v.bin", data));
  std::uint64_t bad = d.sector_of(start, 150000);
  std::uint64_t at = bad * 512 - d.im.cluster_pos(start);
  RUN_OR_SKIP(r, d.run(through::fuse, {"@1", "-p1", "--rescue", "-e", "v.bin"}, {{bad, bad}}, {}, true));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Extracting file v.bin\n" + damage(bad, bad, 1, at, at + 511, "v.bin") +
                       summary(0, 1, 512, 0));
  EXPECT_TRUE(same_bytes(d.local("v.bin"), text(zeroed(data, at, 512))));

  SCOPED_TRACE("an inode in a view: its page fails, its copy in the next cluster reads");
  std::uint64_t a = d.im.add_file(d.im.root(), "a", data, 3);
  std::uint64_t inode_sector = d.sector_of(a, 0);
  RUN_OR_SKIP(w, d.run(through::fuse, {"@1", "-p1", "--rescue", "-l"}, {{inode_sector, inode_sector}}, {}, true));
  EXPECT_EQ(w.status, 2);
  EXPECT_EQ(w.out, "      300000  ./a\n      300000  ./v.bin\n");
  EXPECT_EQ(w.err, format("Inode at cluster %" PRIu64
                          " (.) could not be read; using its copy at cluster %" PRIu64 "\n\n",
                          a, a + 1) +
                       summary(0, 0, 0, 0));
}

TEST(rescue_scan, an_unreadable_page_of_free_space_ends_the_scan_or_is_passed_over) {
  // -u reads free space through memory views of the image. Populated at once, a view
  // over a page the drive cannot deliver made the kernel retry without end; the scan
  // must end at the read error as always, or with --rescue report the cluster and go on
  // to the deleted inode behind it. Through a FUSE mount, and through the page cache,
  // where the views are used (the fault reader keeps the scan off its own views).
  failing_disk d;
  std::uint64_t bad_cluster = 300;
  std::uint64_t bad = d.sector_of(bad_cluster, 0);
  d.im.write_cluster(bad_cluster, img::pattern(4096, 3));  // data, not a hole of the image
  d.im.place_unlinked(400, img::make_file_inode({{500, 1}}, 100, "gone"));
  const std::string heading = "Filesystem integrity check complete.\nScanning for unlinked inodes.\n";
  const std::string found = "Scanning partition for deleted files.\n\n"
                            "Valid inode (0x01e8) found at cluster 400 (gone)\n"
                            "Valid inode (0x01e8) found at cluster 401 (gone)\n";
  const struct {
    const char* name;
    through how;
    bool cached;
  } ways[] = {{"fuse", through::fuse, false}, {"page cache", through::fuse, true}};
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    {
      RUN_OR_SKIP(r, d.run(w.how, {"@1", "-p1", "-u"}, {{bad, bad}}, {}, w.cached, 60));
      EXPECT_FALSE(r.status < 0) << "killed: the scan hung";
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out, "Scanning partition for deleted files.\n\n");
      EXPECT_EQ(r.err, "\n" + heading + "Cluster read error: Input/output error\n");
    }
    {
      RUN_OR_SKIP(r, d.run(w.how, {"@1", "-p1", "-u", "--rescue"}, {{bad, bad}}, {}, w.cached, 60));
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, found);
      EXPECT_EQ(r.err, "\n" + heading +
                           format("Free cluster %" PRIu64 " could not be read; not searched for an inode\n",
                                  bad_cluster) +
                           summary(0, 0, 0, 0));
    }
  }
}

TEST(rescue_block_device, one_bad_sector_costs_one_sector) {
  // A raw drive: a loop device over an image on faultfs with one failing sector. A
  // cached read of a block device fetches a whole page or larger folio and fails it
  // whole, so the come-back passes read past the cache, one sector at a time.
  SKIP_ON_WINDOWS("loop devices");
  failing_disk d;
  bytes data = img::pattern(400000, 6);
  std::uint64_t start = d.data_of(d.im.add_file(d.im.root(), "x.bin", data));
  std::uint64_t bad = d.sector_of(start, 200000);
  std::uint64_t at = bad * 512 - d.im.cluster_pos(start);
  harness::fault_mount m(d.im.path(), {format("--fail=%" PRIu64 "-%" PRIu64, bad, bad)});
  if (!m.skip_reason().empty()) GTEST_SKIP() << m.skip_reason();
  harness::loop_device dev(m.path());
  if (dev.name().empty()) GTEST_SKIP() << dev.why_not();
  harness::result r = harness::run_tool({dev.name(), "-p1", "--rescue", "-e", "x.bin"}, d.dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Extracting file x.bin\n" + damage(bad, bad, 1, at, at + 511, "x.bin") +
                       summary(0, 1, 512, 0));
  EXPECT_TRUE(same_bytes(d.local("x.bin"), text(zeroed(data, at, 512))));
}

TEST(rescue_run, a_good_disk_gives_the_same_run_and_a_clean_summary) {
  harness::scratch_dir dir;
  img::write_demo_image(dir.file("demo.img"));
  std::filesystem::create_directory(dir.file("plain"));
  std::filesystem::create_directory(dir.file("rescued"));
  harness::result plain = harness::run_tool({"../demo.img", "-p1", "-e"}, dir.file("plain"));
  harness::result rescued =
      harness::run_tool({"../demo.img", "-p1", "--rescue", "-e"}, dir.file("rescued"));
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(rescued.status, 0);
  EXPECT_EQ(rescued.out, plain.out);
  EXPECT_EQ(rescued.err, plain.err + summary(6, 0, 0, 0));
  auto extracted = harness::tree_contents(dir.file("plain"));
  EXPECT_EQ(extracted.size(), 12u);  // the demo's six files and the directories above them
  EXPECT_EQ(harness::tree_contents(dir.file("rescued")), extracted);
}

namespace {

/// A 1 MiB file read through a rescue_reader in 128 KiB requests, with the fault reader
/// failing `bad` (byte ranges).
struct reader_run {
  std::uint64_t forward_failures = 0;  // reads failed by the forward pass
  std::uint64_t all_failures = 0;
  bytes copy;                          // what the reader delivered and recovered
  rescue_reader::outcome left;
};

reader_run read_through(const bytes& data, const std::vector<harness::read_fault>& bad) {
  harness::scratch_dir dir;
  std::string path = dir.file("drive");
  harness::write_file(path, text(data));
  harness::set_read_faults(path, bad);
  std::unique_ptr<image::drive> d = image::open_drive(path.c_str());
  reader_run r;
  r.copy.resize(data.size());
  rescue_reader reader;
  for (std::uint64_t at = 0; at < data.size(); at += 131072)
    EXPECT_EQ(reader.read(d.get(), at, r.copy.data() + at, 131072, at), 131072u);
  r.forward_failures = harness::injected_failures();
  r.left = reader.finish([&](std::uint64_t tag, const std::uint8_t* p, std::size_t n) {
    std::copy(p, p + n, r.copy.begin() + static_cast<std::ptrdiff_t>(tag));
  });
  r.all_failures = harness::injected_failures();
  d.reset();
  harness::set_read_faults(path, {});
  return r;
}

}  // namespace

TEST(rescue_reader, skips_ahead_after_a_failure_and_comes_back_for_what_it_skipped) {
  // Sector 200 fails the first request; sector 300 lies in the 64 KiB skipped behind
  // it, so the forward pass never touches it. The come-back pass reads both chunks,
  // narrows them to the two sectors and tries each once more.
  bytes data = img::pattern(1 << 20, 8);
  reader_run r = read_through(data, {{200 * 512, 201 * 512}, {300 * 512, 301 * 512}});
  EXPECT_EQ(r.forward_failures, 1u);
  EXPECT_EQ(r.all_failures, 7u);
  EXPECT_FALSE(r.left.reached_end);
  ASSERT_EQ(r.left.lost.size(), 2u);
  EXPECT_EQ(r.left.lost[0].pos, 200u * 512);
  EXPECT_EQ(r.left.lost[0].n, 512u);
  EXPECT_EQ(r.left.lost[0].tag, 200u * 512);
  EXPECT_EQ(r.left.lost[1].pos, 300u * 512);
  EXPECT_EQ(r.left.lost[1].n, 512u);
  EXPECT_TRUE(same_bytes(text(r.copy), text(zeroed(zeroed(data, 200 * 512, 512), 300 * 512, 512))));
}

TEST(rescue_reader, skips_grow_over_a_long_bad_stretch_and_the_budget_ends_the_come_back) {
  // 800 KiB from 100 KiB on fail. Skips of 64, 128, 256 and 512 KiB meet the stretch four
  // times; skips of a fixed size would meet it seven times.
  bytes data = img::pattern(1 << 20, 9);
  const std::uint64_t from = 100 << 10, to = 900 << 10;
  reader_run r = read_through(data, {{from, to}});
  EXPECT_EQ(r.forward_failures, 4u);
  EXPECT_EQ(r.all_failures, 4u + rescue_retry_budget);
  // Whatever is not reported lost was read correctly, and the stretch is reported.
  bytes expected = data;
  std::uint64_t lost_in_stretch = 0;
  for (const lost_range& l : r.left.lost) {
    EXPECT_EQ(l.pos, l.tag);
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(l.tag),
              expected.begin() + static_cast<std::ptrdiff_t>(l.tag + l.n), 0);
    std::uint64_t lo = std::max(l.pos, from), hi = std::min(l.pos + l.n, to);
    if (hi > lo) lost_in_stretch += hi - lo;
  }
  EXPECT_EQ(lost_in_stretch, to - from);
  EXPECT_TRUE(same_bytes(text(r.copy), text(expected)));
}

namespace {

/// A ddrescue mapfile of a drive of `size` bytes whose sectors `bad` (first..last, both
/// included) are marked `status` and everything else finished.
std::string mapfile_of(std::uint64_t size, const std::vector<bad_sectors>& bad, char status = '-') {
  std::string m = "# Mapfile. Created by a test\n# current_pos  current_status  current_pass\n0x00000000     +               1\n";
  std::uint64_t at = 0;
  auto block = [&](std::uint64_t pos, std::uint64_t n, char s) {
    if (n > 0) m += format("0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", pos, n, s);
  };
  for (const bad_sectors& b : bad) {
    block(at, b.first * 512 - at, '+');
    block(b.first * 512, (b.last - b.first + 1) * 512, status);
    at = (b.last + 1) * 512;
  }
  block(at, size - at, '+');
  return m;
}

}  // namespace

TEST(map_option, bytes_the_mapfile_does_not_call_finished_read_as_the_failing_drive_does) {
  // The same runs over the sound image with a mapfile that marks sectors bad, and over
  // the image whose drive fails those sectors: the same output, status and files.
  failing_disk d;
  bytes data = img::mpeg_data(300000);
  std::uint64_t video = d.im.mkdir(d.im.root(), "video");
  std::uint64_t start = d.data_of(d.im.add_file(video, "1.mpg", data));
  std::uint64_t bad = d.sector_of(start, 150000);
  std::uint64_t size = std::filesystem::file_size(d.im.path());
  struct map_run {
    std::vector<std::string> args;
    std::string local;  // the file the run writes, or empty
  };
  const std::vector<map_run> runs = {
      {{"-p1", "-l"}, ""},
      {{"-p1", "-e", "video/1.mpg", "a.mpg"}, "a.mpg"},
      {{"-p1", "--rescue", "-e", "video/1.mpg", "b.mpg"}, "b.mpg"},
      {{"-p1", "-v"}, ""},
  };
  for (char status : {'-', '?', '*', '/'}) {
    harness::write_file(d.dir.file("d1.map"), mapfile_of(size, {{bad, bad + 2}}, status));
    for (const map_run& run : runs) {
      SCOPED_TRACE(std::string(1, status) + " " + run.args[1] + " " + run.local);
      std::vector<std::string> plain = {"@1"}, mapped = {"@1", "--map", "d1.map"};
      plain.insert(plain.end(), run.args.begin(), run.args.end());
      mapped.insert(mapped.end(), run.args.begin(), run.args.end());
      auto clean = [&] {
        for (const char* f : {"a.mpg", "b.mpg", "a.mpg.partial"}) std::filesystem::remove(d.dir.file(f));
      };
      clean();
      outcome want = d.run(through::seam, plain, {{bad, bad + 2}});
      std::string want_file = run.local.empty() ? "" : d.local(run.local);
      std::string want_partial = run.local == "a.mpg" ? d.local("a.mpg.partial") : "";
      clean();
      outcome got = d.run(through::seam, mapped, {});
      if (run.args[1] == "-v") {
        // Through the map, -v also tells the damaged file (its own test is below).
        std::size_t at = got.err.find("./video/1.mpg: ");
        ASSERT_NE(at, std::string::npos) << got.err;
        got.err.erase(at, got.err.find('\n', at) + 1 - at);
      }
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.out, want.out);
      EXPECT_EQ(got.err, want.err);
      if (!run.local.empty()) {
        EXPECT_TRUE(same_bytes(d.local(run.local), want_file));
      }
      if (!want_partial.empty()) {
        EXPECT_TRUE(same_bytes(d.local("a.mpg.partial"), want_partial));
      }
    }
  }
}

TEST(map_option, an_image_cut_short_reads_its_missing_tail_as_unreadable) {
  // ddrescue writes no further than the last byte it read: the image ends where the
  // mapfile's finished part does, and the rest of the domain is unread.
  failing_disk d;
  bytes data = img::mpeg_data(100000);
  std::uint64_t start = 900;  // behind every other cluster in use
  d.im.add_file_extents(d.im.root(), "last.mpg", data.size(), {{start, 25}});
  d.im.write_extents({{start, 25}}, data);
  std::uint64_t size = std::filesystem::file_size(d.im.path());
  std::uint64_t cut = d.sector_of(start, 50000);
  std::filesystem::copy_file(d.im.path(), d.dir.file("cut.img"));
  std::filesystem::resize_file(d.dir.file("cut.img"), cut * 512);
  harness::write_file(d.dir.file("cut.map"),
                      mapfile_of(size, {{cut, size / 512 - 1}}, '?'));
  outcome r = d.run(through::seam, {"cut.img", "--map", "cut.map", "-p1", "--rescue", "-e", "last.mpg"}, {});
  EXPECT_EQ(r.status, 2) << r.err;
  std::string local = d.local("last.mpg");
  ASSERT_EQ(local.size(), data.size() + 60);
  std::uint64_t kept = cut * 512 - d.im.cluster_pos(start);
  EXPECT_TRUE(same_bytes(local.substr(56, kept), text(data).substr(0, kept)));
  EXPECT_EQ(local.substr(56 + kept, data.size() - kept), std::string(data.size() - kept, '\0'));
}

TEST(map_option, a_mapfile_that_does_not_fit_or_parse_is_refused_before_anything_is_read) {
  failing_disk d;
  std::uint64_t size = std::filesystem::file_size(d.im.path());
  struct refusal {
    const char* name;
    std::string map;
    std::string message;
  };
  const std::vector<refusal> cases = {
      {"smaller domain than the image", mapfile_of(size - 512, {}),
       format("Mapfile m.map: the image holds %" PRIu64 " bytes but the mapfile covers only %" PRIu64
              ": the mapfile is of another drive\n",
              size, size - 512)},
      {"finished past the image's end", mapfile_of(size + 4096, {}),
       format("Mapfile m.map: the mapfile has bytes 0 to %" PRIu64 " rescued, but the image holds only %" PRIu64
              " bytes: the image was cut short, or the mapfile is of another image\n",
              size + 4095, size)},
      {"no blocks", "0x0 +\n", "Mapfile m.map: the mapfile lists no blocks: it describes no drive\n"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    harness::write_file(d.dir.file("m.map"), c.map);
    outcome r = d.run(through::seam, {"@1", "--map", "m.map", "-p1", "-l"}, {});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
  }
  {
    SCOPED_TRACE("a line that is no block");
    harness::write_file(d.dir.file("m.map"), "0 +\n0 512 +\nnonsense\n");
    outcome r = d.run(through::seam, {"@1", "--map", "m.map", "-p1", "-l"}, {});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Mapfile m.map: line 3: ", 0), 0u) << r.err;
  }
  {
    SCOPED_TRACE("no such mapfile");
    outcome r = d.run(through::seam, {"@1", "--map", "none.map", "-p1", "-l"}, {});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Mapfile none.map: cannot be read (" + harness::system_text(ENOENT) + ")\n");
  }
  {
    SCOPED_TRACE("options");
    harness::result twice = harness::run_in_process({"x.img", "--map", "a", "--map", "b", "-p1", "-l"}, d.dir.path(), "");
    EXPECT_EQ(twice.status, 255);
    EXPECT_EQ(twice.err, "--map is given twice, but only one drive is named\n");
    harness::result write = harness::run_in_process({"x.img", "--map", "a", "-p1", "-w", "a", "b"}, d.dir.path(), "");
    EXPECT_EQ(write.status, 255);
    EXPECT_EQ(write.err, "--map reads a partial image; -w cannot write through it\n");
  }
}

TEST(map_option, a_finished_ddrescue_copy_reads_as_the_drive_it_copied) {
  SKIP_ON_WINDOWS("GNU ddrescue");
  if (harness::shell("command -v ddrescue >/dev/null 2>&1") != 0) GTEST_SKIP() << "ddrescue is not installed";
  failing_disk d;
  bytes data = img::mpeg_data(200000);
  std::uint64_t video = d.im.mkdir(d.im.root(), "video");
  d.im.add_file(video, "1.mpg", data);
  ASSERT_EQ(harness::shell("cd '" + d.dir.path() + "' && ddrescue -q d1.img copy.img copy.map"), 0);
  outcome plain = d.run(through::seam, {"@1", "-p1", "-l"}, {});
  outcome mapped = d.run(through::seam, {"copy.img", "--map", "copy.map", "-p1", "-l"}, {});
  EXPECT_EQ(mapped.status, 0);
  EXPECT_EQ(mapped.out, plain.out);
  EXPECT_EQ(mapped.err, plain.err);
  outcome e = d.run(through::seam, {"copy.img", "--map", "copy.map", "-p1", "-e", "video/1.mpg"}, {});
  EXPECT_EQ(e.status, 0);
  EXPECT_TRUE(same_bytes(d.local("1.mpg"), framed(data)));
}

TEST(map_option, verify_tells_each_file_that_touches_unfinished_bytes_as_a_rescue_copy_would) {
  // -v through a mapfile reads no file data to find damage: the map says where it is. Its
  // line for a damaged recording is the line --damage-report gives for the copy.
  failing_disk d;
  bytes data = img::program_stream(1500, 27000000 / 25);  // a pack every 1/25 s
  std::uint64_t video = d.im.mkdir(d.im.root(), "video");
  std::uint64_t start = d.data_of(d.im.add_file(video, "1.mpg", data));
  d.im.add_file(video, "2.mpg", img::program_stream(100, 27000000 / 25));
  std::uint64_t bad = d.sector_of(start, data.size() / 2);
  std::uint64_t size = std::filesystem::file_size(d.im.path());
  harness::write_file(d.dir.file("d1.map"), mapfile_of(size, {{bad, bad + 3}}));

  outcome sound = d.run(through::seam, {"@1", "-p1", "-v"}, {});
  outcome verified = d.run(through::seam, {"@1", "--map", "d1.map", "-p1", "-v"}, {});
  outcome copied = d.run(through::seam, {"@1", "--map", "d1.map", "-p1", "--rescue", "--damage-report", "-e",
                                         "video/1.mpg", "copy.mpg"},
                         {});
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(copied.status, 2);
  std::string line;
  std::istringstream in(copied.err);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("copy.mpg: ", 0) == 0) line = l.substr(std::strlen("copy.mpg"));
  ASSERT_FALSE(line.empty()) << copied.err;
  EXPECT_NE(line.find("1 damaged ranges, 2,048 bytes lost; first at 00:00:"), std::string::npos) << line;
  // The same line, once, for the damaged file alone; the rest of -v as without the map.
  std::string expected_line = "./video/1.mpg" + line + "\n";
  std::string err = verified.err;
  std::size_t at = err.find(expected_line);
  ASSERT_NE(at, std::string::npos) << verified.err;
  err.erase(at, expected_line.size());
  EXPECT_EQ(err, sound.err);
  EXPECT_EQ(verified.out, sound.out);
}
