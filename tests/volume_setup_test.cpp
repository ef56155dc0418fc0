// Partition choice, the second drive, and the volume header checks, through the binary.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "support/harness.h"
#include "support/image_builder.h"

using harness::run_tool;

namespace {

/// A whole-drive image: volume of 64 clusters of 1024 bytes (128 sectors) at sector
/// 2048 in entry `slot`, plus a foreign partition in entry 4, and one file "f".
struct drive {
  harness::scratch_dir dir;
  std::string path = dir.file("disk.img");
  std::string second = dir.file("disk2.img");
  img::layout l;
  // A nonzero span is the byte position on the drive where the volume goes on in `second`, and
  // only then does the builder get a second path. For example, 2048 * 512 + 32 * 1024 = 1,081,344
  // is the partition start plus 32 clusters of 1024 bytes.
  explicit drive(int slot = 0, bool signature = true, std::uint64_t span = 0) {
    l.cluster_size = 1024;
    l.cluster_count = 64;
    l.partition_slot = slot;
    l.signature = signature;
    l.span_start = span;
    img::image d(path, l, span ? second : "");
    // Index 3 is the fourth table entry, and it becomes row 4 of the expected table: type 0x83,
    // start 4096, length 100.
    d.set_partition_entry(3, {0x83, 4096, 100});
    d.add_file(d.root(), "f", img::pattern(100));
  }
};

/// Edits an existing image file in place.
void patch(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& b) {
  // "r+b" keeps the existing bytes and overwrites only the given span. A failed ASSERT_NE returns
  // from this void function, which ends the test.
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  // The offset is cast to long, so it must fit in a long. The offsets used below are a few hundred
  // bytes.
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

// The length of row 1 is the volume size in sectors: 64 clusters * 1024 bytes / 512 = 128.
const char* const table_for_slot0 =
    "Partition   Type        Start      Length\n"
    "1           0x4d         2048         128\n"
    "2           0x00            0           0\n"
    "3           0x00            0           0\n"
    "4           0x83         4096         100\n"
    "\nSelect partition: ";

}  // namespace

// The answer "1\n" arrives on stdin. The table and prompt go to stderr ahead of the lookup
// message, and the failed lookup ends with status 1.
TEST(partition, prompt_lists_all_four_entries_and_takes_the_answer) {
  drive d;
  auto r = run_tool({d.path, "-e", "nothing"}, d.dir.path(), "1\n");
  EXPECT_EQ(r.err, std::string(table_for_slot0) + "Couldn't find the file 'nothing'\n");
  EXPECT_EQ(r.status, 1);
}

// Only answer 2 points at the volume. Leading blanks, a plus sign and trailing junk are accepted.
// From a longer line only the first 9 characters are parsed, so "0000000002" reads as "000000000",
// which is 0 and rejected, and nine blanks before the 2 leave only blanks.
TEST(partition, answers_at_the_prompt) {
  drive d(1);  // the volume in entry 2
  const struct {
    const char* answer;
    bool valid;
  } cases[] = {{"2\n", true},  {"   2\n", true}, {"2x\n", true}, {"+2\n", true},
               {"x\n", false}, {"\n", false},   {"", false},    {"1\n", false},
               {"4\n", false}, {"5\n", false},  {"-2\n", false}, {"0002\n", true},
               // Only the first 9 characters of the line count.
               {"000000002\n", true}, {"0000000002\n", false}, {"        2\n", true},
               {"         2\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto r = run_tool({d.path, "-e", "nothing"}, d.dir.path(), c.answer);
    // Only the tail of stderr is compared, because the table and prompt always come before it.
    std::string tail = c.valid ? "Couldn't find the file 'nothing'\n" : "Invalid partition selection.\n";
    EXPECT_TRUE(r.err.size() >= tail.size() &&
                r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
        << r.err;
    EXPECT_EQ(r.status, c.valid ? 1 : 255);
    // Entry 2 with a signature on the drive and no second drive: the multi-drive warning.
    EXPECT_EQ(r.err.find("multi-drive") != std::string::npos, c.valid);
  }
}

// With a null stdin no answer can be typed, so success shows that -p3 skipped the prompt. Entry 3
// is not entry 1 and the drive is signed, so the multi-drive warning appears.
TEST(partition, p_option_selects_without_prompt) {
  drive d(2);  // entry 3
  auto ok = run_tool({d.path, "-p3", "-e", "nothing"}, d.dir.path(), nullptr);
  EXPECT_EQ(ok.err,
            "WARNING: ReplayTV drive appears to be part of a multi-drive system\n"
            "         but only the first drive was found!\n"
            "         Only files on the first drive can be extracted.\n"
            "Couldn't find the file 'nothing'\n");
  EXPECT_EQ(ok.status, 1);
  for (const char* bad : {"-p1", "-p4"}) {  // wrong type: invalid without a prompt
    auto r = run_tool({d.path, bad, "-e", "nothing"}, d.dir.path(), nullptr);
    EXPECT_EQ(r.err, "Invalid partition selection.\n") << bad;
    EXPECT_EQ(r.status, 255);
  }
  // A number outside 1..4, or no number at all, makes the tool ask. rfind(..., 0) == 0 checks that
  // stderr starts with the table header, and "3\n" then picks the volume.
  for (const char* ask : {"-p0", "-p5", "-px"}) {  // out of range: the prompt appears
    auto r = run_tool({d.path, ask, "-e", "nothing"}, d.dir.path(), "3\n");
    EXPECT_EQ(r.err.rfind("Partition   Type", 0), 0u) << ask;
    EXPECT_EQ(r.status, 1) << ask;
  }
}

// Entry 1 of a signed drive prints no warning, and neither does entry 2 of an unsigned drive.
TEST(partition, no_warning_for_entry_1_or_without_signature) {
  drive with_sig(0, true);
  auto a = run_tool({with_sig.path, "-p1", "-e", "nothing"}, with_sig.dir.path());
  EXPECT_EQ(a.err, "Couldn't find the file 'nothing'\n");
  drive no_sig(1, false);
  // Without the signature a named second drive is neither opened nor reported.
  auto b = run_tool({no_sig.path, "/nonexistent/second", "-p2", "-e", "nothing"}, no_sig.dir.path());
  EXPECT_EQ(b.err, "Couldn't find the file 'nothing'\n");
  EXPECT_EQ(b.status, 1);
}

// With partition_only the file is the volume itself. The bare -p takes it as one with no table to
// print, and the nonexistent second path causes no error.
TEST(partition, device_is_partition_reads_no_table) {
  harness::scratch_dir dir;
  img::layout l;
  l.partition_only = true;
  l.cluster_size = 1024;
  l.cluster_count = 64;
  img::image d(dir.file("p.img"), l);
  auto r = run_tool({dir.file("p.img"), "/nonexistent/second", "-p", "-e", "nothing"}, dir.path(), nullptr);
  EXPECT_EQ(r.err, "Couldn't find the file 'nothing'\n");
  EXPECT_EQ(r.status, 1);
}

TEST(partition, second_drive) {
  drive d(0, true, 2048 * 512 + 32 * 1024);  // volume continues on drive 2 at cluster 32
  auto ok = run_tool({d.path, d.second, "-p1", "-e", "nothing"}, d.dir.path());
  EXPECT_EQ(ok.err, "Couldn't find the file 'nothing'\n");
  EXPECT_EQ(ok.status, 1);

  // A named second drive that cannot be opened stops the run with status 255, even for a plain
  // listing. The message carries the system text for ENOENT.
  auto missing = run_tool({d.path, d.dir.file("nope.img"), "-p1", "-l"}, d.dir.path());
  EXPECT_EQ(missing.err,
            "Unable to open secondary drive image file: " + harness::system_text(ENOENT) + "\n");
  EXPECT_EQ(missing.status, 255);

  // This zeroes four bytes at offset 512 of the second image, which the expected warning shows is
  // where its signature is read. The run goes on after the warning.
  patch(d.second, 512, {0, 0, 0, 0});
  auto unsigned_second = run_tool({d.path, d.second, "-p1", "-e", "nothing"}, d.dir.path());
  EXPECT_EQ(unsigned_second.err,
            "WARNING: Second drive does not contain a ReplayTV signature!\n"
            "Couldn't find the file 'nothing'\n");
  EXPECT_EQ(unsigned_second.status, 1);
}

// The volume is in entry 2 and a second drive is given. The overwrite warning comes before the
// usual risk prompt, and "n" declines, giving status 255.
TEST(partition, overwrite_warning_precedes_the_confirmation) {
  drive d(1, true, 2048 * 512 + 32 * 1024);
  auto r = run_tool({d.path, d.second, "-p2", "-w", "f", "local"}, d.dir.path(), "n\n");
  EXPECT_EQ(r.err,
            "WARNING: Overwriting files on the second partition of multi-drive systems\n"
            "         will only work if the file is entirely on the first drive!!!\n"
            "Overwriting a file on the ReplayTV drive is VERY RISKY!\n"
            "Are you sure you want to do this? Confirmation failed.  Aborting.\n");
  EXPECT_EQ(r.status, 255);
}

// The partition read takes "1" plus eight blanks as its 9 characters, and the rest of that line
// ("yes") is thrown away. The confirmation therefore reads "n" and aborts.
TEST(partition, rest_of_a_long_answer_is_not_the_next_answer) {
  drive d;
  harness::write_file(d.dir.file("local"), "new");
  auto r = run_tool({d.path, "-w", "f", "local"}, d.dir.path(), "1        yes\nn\n");
  EXPECT_EQ(r.err, std::string(table_for_slot0) +
                       "Overwriting a file on the ReplayTV drive is VERY RISKY!\n"
                       "Are you sure you want to do this? Confirmation failed.  Aborting.\n");
  EXPECT_EQ(r.status, 255);
}

// A 100-byte file fails the very first read, which is reported as cluster 0. The 600-byte file
// passes that read and fails the next one, reported as cluster 1.
TEST(partition, devices_shorter_than_two_sectors) {
  harness::scratch_dir dir;
  harness::write_file(dir.file("tiny"), std::string(100, '\0'));
  auto a = run_tool({dir.file("tiny"), "-p1"});
  EXPECT_EQ(a.err, "EOF reading cluster 0\n");
  EXPECT_EQ(a.status, 255);
  std::string one_sector(600, '\0');
  // The partition table starts at byte 446, and byte 4 of its first 16-byte entry is the type.
  one_sector[446 + 4] = 0x4D;
  harness::write_file(dir.file("short"), one_sector);
  auto b = run_tool({dir.file("short"), "-p1"});
  EXPECT_EQ(b.err, "EOF reading cluster 1\n");
  EXPECT_EQ(b.status, 255);
}

// The 5000-byte file covers two 4096-byte clusters above the 4 GiB mark. Extracting it right shows
// that positions past 32 bits reach the right bytes.
TEST(partition, offsets_beyond_4_gib) {
  harness::scratch_dir dir;
  img::layout l;
  l.cluster_size = 4096;
  l.cluster_count = 64;
  l.partition_first_sector = (1u << 23) + 8;  // byte 4 GiB + 4096
  img::image d(dir.file("big.img"), l);
  d.add_file(d.root(), "deep", img::pattern(5000));
  auto r = run_tool({dir.file("big.img"), "-p1", "-e", "deep"}, dir.path());
  EXPECT_EQ(r.err, "Extracting file deep\n");
  EXPECT_EQ(r.status, 0);
}

TEST(volume_header, size_check) {
  const struct {
    std::uint32_t cluster_size;
    std::uint64_t clusters;
    std::uint32_t sectors;
    const char* err;
  } cases[] = {
      {1024, 64, 128, ""},  // exactly as large
      {1024, 64, 127, "ERROR: Number of sectors (127) is less than clusters*clustersectors (128)\n"},
      {1100, 65, 139, ""},  // 71500 bytes: 139.6 sectors, rounded down
      {1100, 65, 138, "ERROR: Number of sectors (138) is less than clusters*clustersectors (139)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sectors);
    harness::scratch_dir dir;
    img::layout l;
    l.cluster_size = c.cluster_size;
    l.cluster_count = c.clusters;
    img::image d(dir.file("d.img"), l);
    // This overrides entry 1's length with the case's sector count, so the check compares that
    // count against the clusters times the sectors per cluster.
    d.set_partition_entry(0, {0x4D, 2048, c.sectors});
    auto r = run_tool({dir.file("d.img"), "-p1", "-e", "x"}, dir.path());
    // An empty expected error marks a volume that passes; the run then just fails the lookup of
    // "x" with status 1.
    EXPECT_EQ(r.err, std::string(c.err) + (*c.err ? "" : "Couldn't find the file 'x'\n"));
    EXPECT_EQ(r.status, *c.err ? 255 : 1);
  }
}

TEST(volume_header, superblock_and_root_checks) {
  const struct {
    const char* what;
    std::uint64_t sb_count, root;
    bool verify;
    const char* err;
    int status;
  } cases[] = {
      {"disagree", 63, 3, false, "ERROR: 1st sector and superblock disagree on number of clusters\n", 255},
      {"root = count", 64, 64, false, "Invalid root directory cluster: 64\n", 255},
      {"root = count-1 with map", 64, 63, true, "Invalid cluster in (Rootdir): 64\n", 255},
      {"root = count-1 without map", 64, 63, false, "Couldn't find the file 'x'\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    harness::scratch_dir dir;
    img::layout l;
    l.cluster_size = 1024;
    l.cluster_count = 64;
    l.partition_only = true;
    l.extra_sectors = 4;
    img::image d(dir.file("d.img"), l);
    // The superblock gets its own cluster count and root cluster, separate from what the first
    // sector says.
    d.write_superblock(c.sb_count, c.root);
    std::vector<std::string> args = {dir.file("d.img"), "-p", "-e", "x"};
    if (c.verify) args.push_back("-v");
    auto r = run_tool(args, dir.path());
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(volume_header, tiny_volume_with_verification) {
  harness::scratch_dir dir;
  img::layout l;
  l.cluster_size = 4096;
  l.cluster_count = 2;
  l.partition_only = true;
  l.root_cluster = 5;  // out of the way of the header; the superblock names cluster 1
  img::image d(dir.file("d.img"), l);
  // The superblock names root cluster 1 in a 2-cluster volume. Verification then reports cluster
  // 2, one past the last valid cluster.
  d.write_superblock(2, 1);
  auto r = run_tool({dir.file("d.img"), "-p", "-v"}, dir.path());
  EXPECT_EQ(r.err, "Invalid cluster in (Superblock): 2\n");
  EXPECT_EQ(r.status, 255);
}

TEST(volume_header, geometry_comes_from_the_first_sector) {
  // The superblock is read at partition_offset + cluster_size, in the real geometry.
  harness::scratch_dir dir;
  img::layout l;
  l.cluster_size = 8192;
  l.cluster_count = 32;
  img::image d(dir.file("d.img"), l);
  // A 20,000-byte file covers three 8192-byte clusters. Extracting it works only if the header's
  // cluster size, not a fixed one, sets where the superblock and data are read.
  d.add_file(d.root(), "a", img::pattern(20000));
  auto r = run_tool({dir.file("d.img"), "-p1", "-e", "a"}, dir.path());
  EXPECT_EQ(r.err, "Extracting file a\n");
  EXPECT_EQ(r.status, 0);
}

TEST(partition, real_partition_table_from_sfdisk) {
  SKIP_ON_WINDOWS("sfdisk through a POSIX shell");
  // shell returns nonzero when sfdisk is not on the PATH, and the test is then skipped.
  if (harness::shell("command -v sfdisk >/dev/null") != 0) GTEST_SKIP() << "sfdisk not installed";
  harness::scratch_dir dir;
  img::layout l;
  l.cluster_size = 4096;
  l.cluster_count = 256;  // 1 MiB volume = 2048 sectors
  img::image d(dir.file("d.img"), l);
  d.add_file(d.root(), "hello", img::pattern(1234));
  // Clearing entry 1 leaves sfdisk's table as the only partition data on the image.
  d.set_partition_entry(0, {});  // sfdisk writes the table, not the builder
  // 2048 sectors at start 2048 cover the 256 clusters of 4096 bytes. The flags keep sfdisk from
  // asking the kernel to re-read the table, and its output is discarded.
  ASSERT_EQ(harness::shell("echo 'start=2048, size=2048, type=4d' | sfdisk --no-reread --no-tell-kernel -q " +
                           dir.file("d.img") + " >/dev/null 2>&1"),
            0);
  auto r = run_tool({dir.file("d.img"), "-e", "hello"}, dir.path(), "1\n");
  EXPECT_EQ(r.err,
            "Partition   Type        Start      Length\n"
            "1           0x4d         2048        2048\n"
            "2           0x00            0           0\n"
            "3           0x00            0           0\n"
            "4           0x00            0           0\n"
            "\nSelect partition: Extracting file hello\n");
  EXPECT_EQ(r.status, 0);
}

namespace {

/// A loop block device over an image file, detached at the end; no path when the
/// system will not give one.
struct loop_device {
  // The path stays empty when losetup fails or prints nothing, and the test then skips.
  std::string path;
  explicit loop_device(const std::string& file) {
    // -f takes a free loop device and --show prints its name. The trailing newlines are trimmed so
    // the name can be passed on.
    path = harness::shell_output("losetup -f --show " + file + " 2>/dev/null");
    while (!path.empty() && path.back() == '\n') path.pop_back();
  }
  // The device is detached only when one was attached.
  ~loop_device() {
    if (!path.empty()) harness::shell("losetup -d " + path);
  }
};

}  // namespace

TEST(partition, block_device_refuses_positions_past_its_end) {
  SKIP_ON_WINDOWS("loop devices");
  drive d, beyond;
  // Offset 8 of the first 16-byte entry holds its start sector, written little-endian.
  patch(beyond.path, 446 + 8, {0xA0, 0x86, 0x01, 0x00});  // entry 1 starts at sector 100000
  loop_device dev(d.path), dev_beyond(beyond.path);
  if (dev.path.empty() || dev_beyond.path.empty()) GTEST_SKIP() << "no loop device";

  auto ok = run_tool({dev.path, "-p1", "-e", "f", "copy"}, d.dir.path());
  EXPECT_EQ(ok.err, "Extracting file f\n");
  EXPECT_EQ(ok.status, 0);
  img::bytes want = img::pattern(100);
  // The extracted copy must match the 100 pattern bytes that the drive was built with.
  EXPECT_EQ(harness::read_file(d.dir.file("copy")), std::string(want.begin(), want.end()));

  // A regular file lets a seek go past its end, but the loop device refuses the seek to sector
  // 100000. The tool reports the error text for EINVAL and exits with 255.
  auto past = run_tool({dev_beyond.path, "-p1", "-l"}, d.dir.path());
  EXPECT_EQ(past.err, "File seek error: Invalid argument\n");
  EXPECT_EQ(past.status, 255);
}
