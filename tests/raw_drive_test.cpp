// Raw drives: a volume on a real block device (a loop device over its image) gives
// exactly what its image file gives, for every operation that reads the volume. Needs
// root and a free loop device; skipped with the reason where the machine has neither.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/harness.h"
#include "support/image_builder.h"
#include "support/loop_device.h"

namespace {

/// A partition image of 4 KiB clusters over more than one 4 MiB view window: a tree
/// with data, a recording in two extents far apart, and an inode nobody references.
void build_volume(const std::string& path, std::uint64_t clusters) {
  img::layout l;
  l.partition_only = true;
  l.cluster_count = clusters;
  img::image d(path, l);
  std::uint64_t video = d.mkdir(d.root(), "video");
  d.add_file(video, "small.mpg", img::mpeg_data(10000));
  for (int i = 0; i < 40; ++i) {
    std::uint64_t dir = d.mkdir(d.root(), "dir" + std::to_string(i));
    for (int k = 0; k < 25; ++k)
      d.add_file(dir, "f" + std::to_string(k + 1), img::pattern(100 + 37 * k, i * 100 + k));
  }
  std::vector<img::extent> ext = {{clusters - 700, 300}, {d.alloc(200), 200}};
  d.add_file_extents(video, "big.bin", 450 * 4096 + 123, ext);
  d.write_extents(ext, img::pattern(500 * 4096, 7));
  d.place_unlinked(clusters - 1000, img::make_file_inode({{50, 1}}, 10, "gone"));
}

}  // namespace

TEST(raw_drive, a_drive_of_whole_sectors_reads_and_writes_as_its_image_does) {
#ifndef _WIN32
  GTEST_SKIP() << "needs raw drives that move whole sectors only, which only Windows has";
#endif
  // Every transfer that is not whole sectors at a sector position fails on such a drive
  // (the seam refuses it as the disk driver does), so any request left unwidened shows.
  for (std::uint32_t sector : {512u, 4096u}) {
    SCOPED_TRACE("sectors of " + std::to_string(sector));
    harness::scratch_dir dir;
    const std::string image = dir.file("volume.img");
    build_volume(image, 6000);
    std::filesystem::create_directories(dir.file("a"));
    std::filesystem::create_directories(dir.file("b"));
    const std::vector<std::string> runs[] = {
        {"-p", "-l"},
        {"-p", "-v"},
        {"-p", "-u"},
        {"-p", "-e", "video/big.bin", "big.bin"},     // ends 123 bytes into a cluster
        {"-p", "-e", "video/small.mpg", "small.mpg"},  // framed on the way out
        {"-p", "-e"},                                  // everything
    };
    for (const std::vector<std::string>& opts : runs) {
      std::string label;
      for (const auto& o : opts) label += o + " ";
      SCOPED_TRACE(label);
      std::vector<std::string> args = {image};
      args.insert(args.end(), opts.begin(), opts.end());
      harness::result want = harness::run_in_process(args, dir.file("a"));
      platform::set_sector_drive(image, sector);
      harness::result got = harness::run_in_process(args, dir.file("b"));
      platform::set_sector_drive(image, 0);
      EXPECT_EQ(got.out, want.out);
      EXPECT_EQ(got.err, want.err);
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(want.status, 0);
    }
    EXPECT_EQ(harness::tree_contents(dir.file("b")), harness::tree_contents(dir.file("a")));
    EXPECT_EQ(harness::read_file(dir.file("b/big.bin")).size(), 450u * 4096 + 123);

    // -w: data that ends inside a sector, on two copies of the volume.
    const std::string local = dir.file("new.bin");
    const img::bytes data = img::pattern(3 * 4096 + 1001, 9);
    harness::write_file(local, std::string(data.begin(), data.end()));
    std::filesystem::copy_file(image, dir.file("w1.img"));
    std::filesystem::copy_file(image, dir.file("w2.img"));
    harness::result want = harness::run_in_process({dir.file("w1.img"), "-p", "-w", "video/big.bin", local}, dir.path(), "y\n");
    platform::set_sector_drive(dir.file("w2.img"), sector);
    harness::result got = harness::run_in_process({dir.file("w2.img"), "-p", "-w", "video/big.bin", local}, dir.path(), "y\n");
    platform::set_sector_drive(dir.file("w2.img"), 0);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(want.status, 0);
    EXPECT_EQ(got.status, want.status);
    EXPECT_TRUE(harness::read_file(dir.file("w2.img")) == harness::read_file(dir.file("w1.img")));
    EXPECT_NE(harness::read_file(dir.file("w1.img")), harness::read_file(image));
  }
}

TEST(raw_drive, a_loop_device_reads_as_its_image_does) {
  harness::scratch_dir dir;
  const std::uint64_t clusters = 6000;  // 24 MiB
  const std::string image = dir.file("volume.img");
  build_volume(image, clusters);
  harness::loop_device dev(image);
  if (dev.name().empty()) GTEST_SKIP() << dev.why_not();

  std::filesystem::create_directories(dir.file("a"));
  std::filesystem::create_directories(dir.file("b"));
  const struct {
    std::vector<std::string> opts;
    const char* shows;  // in the image's output, so that the runs compare real work
  } runs[] = {
      {{"-p", "-l"}, "         988  ./dir39/f25\n"},
      {{"-p", "-v"}, "Filesystem integrity check complete.\n"},
      {{"-p", "-u"}, "found at cluster 5000 (gone)\n"},
      {{"-p", "-e", "video/big.bin", "big.bin"}, "Extracting file video/big.bin\n"},
      {{"-p", "-e", "dir7", "x"}, "Extracting directory dir7\n"},  // walks the directory
  };
  for (const auto& [opts, shows] : runs) {
    std::string label;
    for (const auto& o : opts) label += o + " ";
    SCOPED_TRACE(label);
    std::vector<std::string> on_image = {image}, on_device = {dev.name()};
    on_image.insert(on_image.end(), opts.begin(), opts.end());
    on_device.insert(on_device.end(), opts.begin(), opts.end());
    harness::result want = harness::run_tool(on_image, dir.file("a"));
    harness::result got = harness::run_tool(on_device, dir.file("b"));
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.status, want.status);
    EXPECT_NE((want.out + want.err).find(shows), std::string::npos);
  }
  EXPECT_EQ(harness::read_file(dir.file("b/big.bin")), harness::read_file(dir.file("a/big.bin")));
  EXPECT_EQ(harness::read_file(dir.file("b/big.bin")).size(), 450u * 4096 + 123);
  EXPECT_EQ(harness::shell("diff -r '" + dir.file("a") + "' '" + dir.file("b") + "'"), 0);
}

TEST(raw_drive, the_end_of_the_device_is_met_at_the_cluster_that_reaches_it) {
  // The last entry's copy is cut by the end of the device: 512 bytes of it remain.
  harness::scratch_dir dir;
  const std::string image = dir.file("volume.img");
  {
    img::layout l;
    l.partition_only = true;
    l.cluster_count = 1024;
    img::image d(image, l);
    d.write_inode(1022, img::make_file_inode({}, 0, "last"));
    d.link(d.root(), 1022, 0);
  }
  ASSERT_TRUE(harness::resize_file(image, 1023 * 4096 + 512));
  harness::loop_device dev(image);
  if (dev.name().empty()) GTEST_SKIP() << dev.why_not();
  for (const char* option : {"-l", "-v"}) {
    SCOPED_TRACE(option);
    harness::result r = harness::run_tool({dev.name(), "-p", option});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "EOF reading cluster 1023\n");
    EXPECT_EQ(r.status, 255);
  }
}
