// The run inside a longer-lived process: whatever way it ends (success, a refusal after
// the drive was opened, a fatal error), its drive handles are closed and its cluster
// map is freed, so runs one after the other leave nothing behind.
#include <gtest/gtest.h>

#include <cstring>

#include "cli/options.h"
#include "fs/cluster_map.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "support/harness.h"
#include "support/image_builder.h"
#include "volume/byte_order.h"
#include "volume/volume.h"

namespace {

/// The lowest free handle number of the platform layer; a handle left open by a run
/// raises it (descriptors on POSIX, the Windows half's table of handles there).
int lowest_free_handle() {
#ifdef _WIN32
  const char* nothing = "NUL";
#else
  const char* nothing = "/dev/null";
#endif
  int fd = platform::open_read(nothing);
  platform::close_handle(fd);
  return fd;
}

}  // namespace

TEST(run_resources, every_way_out_closes_the_drives_and_frees_the_map) {
  harness::scratch_dir dir;
  std::string whole = dir.file("whole.img"), second = dir.file("second.img");
  std::string disagree = dir.file("disagree.img"), local = dir.file("local.bin");
  {
    img::layout l;
    l.cluster_size = 1024;
    l.cluster_count = 64;
    l.partition_first_sector = 2;
    img::image d(whole, l);
    d.add_file(d.root(), "x", img::pattern(100));
    img::image bad(disagree, l);
    bad.write_superblock(65, 3);
  }
  {
    img::layout l;
    l.cluster_size = 1024;
    l.cluster_count = 64;
    l.partition_first_sector = 2;
    l.span_start = 1024 + 32 * 1024;
    img::image d(dir.file("first.img"), l, second);
  }
  harness::write_file(local, "new");

  const struct {
    const char* what;
    std::vector<std::string> args;
    const char* answers;
    int status;
    const char* err_tail;  // how the run ended
  } cases[] = {
      {"listing", {whole, "-p1", "-l"}, "", 0, "\n"},
      {"verify", {whole, "-p1", "-v"}, "", 0, "Filesystem integrity check complete.\n"},
      {"invalid partition answer", {whole}, "7\n", -1, "Invalid partition selection.\n"},
      {"second drive missing", {dir.file("first.img"), dir.file("absent.img"), "-p1", "-l"}, "", -1,
       "Unable to open secondary drive image file: No such file or directory\n"},
      {"two drives", {dir.file("first.img"), second, "-p1", "-l"}, "", 0, "\n"},
      {"overwrite refused", {whole, "-p1", "-w", "x", local}, "n\n", -1,
       "Confirmation failed.  Aborting.\n"},
      {"fatal with a map", {disagree, "-p1", "-v"}, "", -1,
       "ERROR: 1st sector and superblock disagree on number of clusters\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int free_before = lowest_free_handle();
    ASSERT_GE(free_before, 0);
    harness::result r = harness::run_in_process(c.args, ".", c.answers);
    EXPECT_EQ(r.status, c.status & 0xFF);
    const std::string& err = r.err;
    ASSERT_GE(err.size(), std::strlen(c.err_tail)) << err;
    EXPECT_EQ(err.substr(err.size() - std::strlen(c.err_tail)), c.err_tail) << err;
    EXPECT_EQ(lowest_free_handle(), free_before);
    // The run's volume goes with the run; a map it did not free would still count clusters.
    EXPECT_EQ(cluster_map_bytes(), 0u);
  }
}
