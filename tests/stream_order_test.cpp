// The binary writes its standard error stream in blocks when it is not a terminal; where
// both streams go to one file, their lines must still come in the order they were made.
// The oracle is the same run in-process with both streams on one stdio file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "fs/inode.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "support/harness.h"
#include "support/image_builder.h"

namespace {

/// A partition image whose listing and check mix both streams: files in many chains,
/// every fifth with a stored field that is normally empty (a report on standard error
/// in front of its listing line), and a damaged entry that ends one chain.
void build_mixed(const std::string& path) {
  img::layout l;
  l.partition_only = true;
  l.cluster_size = 1024;
  l.cluster_count = 2048;
  img::image d(path, l);
  for (int k = 0; k < 12; ++k) {
    std::uint64_t dir = d.mkdir(d.root(), "d" + std::to_string(k));
    for (int f = 0; f < 30; ++f) {
      std::uint64_t c = d.add_file(dir, "f" + std::to_string(f), img::pattern(100 + f, k));
      if (f % 5 == 0) d.edit_inode(c, [](inode& n) { n.raw[inode_off::unknown3] = 0x11; });
    }
  }
  std::uint64_t last = d.add_file(d.root(), "broken", img::pattern(10, 9));
  d.edit_inode(last, [](inode& n) { n.raw[inode_off::name + 1] ^= 0x20; }, false);
}

}  // namespace

TEST(stream_order, both_streams_in_one_file_keep_their_order) {
  SKIP_ON_WINDOWS("a POSIX shell to send both streams to one file");
  harness::scratch_dir dir;
  const std::string image = dir.file("v.img");
  build_mixed(image);
  for (const char* op : {"-l", "-v"}) {
    SCOPED_TRACE(op);
    std::string want = harness::run_in_process_merged({image, "-p", op});
    ASSERT_NE(want.find("has a unknown3"), std::string::npos);
    ASSERT_GT(want.size(), 8000u);  // past one stdio block of standard output
    harness::shell("'" + harness::tool_path() + "' '" + image + "' -p " + op + " >'" +
                   dir.file("merged") + "' 2>&1");
    EXPECT_EQ(harness::read_file(dir.file("merged")), want);
  }
}
