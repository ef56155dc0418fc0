// spindig-mkimage through its binary: every disk it offers is read back by spindig as
// built (a two-drive set, a size, several and deleted recordings, each kind of damage).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"
#include "support/image_builder.h"

namespace {

/// Runs spindig-mkimage with `args` (single-quoted words) in `dir`; its exit status.
int mkimage(const harness::scratch_dir& dir, const std::string& args) {
  return harness::shell("cd '" + dir.path() + "' && '" SPINDIG_MKIMAGE_BINARY "' " + args +
                        " >out.txt 2>err.txt");
}

void write_bytes(const std::string& path, const img::bytes& b) {
  harness::write_file(path, std::string(b.begin(), b.end()));
}

}  // namespace

TEST(mkimage, every_disk_reads_back_as_written) {
  SKIP_ON_WINDOWS("a POSIX shell to run spindig-mkimage in");
  harness::scratch_dir dir;
  const img::bytes one = img::mpeg_data(700000), two = img::mpeg_data(1300000, 0x00, 0xEA, 0x63);
  const img::bytes gone = img::mpeg_data(90000, 0x01, 0x38, 0x83);
  write_bytes(dir.file("one.mpg"), one);
  write_bytes(dir.file("two.mpg"), two);
  write_bytes(dir.file("gone.mpg"), gone);

  // The recordings as spindig writes them from the single-drive disk: the reference.
  ASSERT_EQ(mkimage(dir, "--recording one.mpg --recording two.mpg --deleted gone.mpg single.img"), 0);
  for (const char* n : {"1", "2"}) {
    auto r = harness::run_tool({"single.img", "-p1", "-e", std::string("video/") + n + ".mpg",
                                std::string("ref") + n + ".mpg"},
                               dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto shows = harness::run_tool({"single.img", "-d"}, dir.path());
  EXPECT_EQ(shows.status, 0);
  EXPECT_NE(shows.out.find("1.mpg"), std::string::npos) << shows.out;
  EXPECT_NE(shows.out.find("2.mpg"), std::string::npos) << shows.out;
  EXPECT_EQ(shows.out.find("3.mpg"), std::string::npos) << shows.out;  // the deleted one has none

  // The deleted recording comes back with the bytes given (framed as an extraction is).
  harness::scratch_dir back;
  auto recovered = harness::run_tool({dir.file("single.img"), "-p1", "-u", "--recover"}, back.path());
  EXPECT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_NE(recovered.out.find("_3.mpg: intact"), std::string::npos) << recovered.out;
  auto files = harness::tree_contents(back.file("recovered"));
  ASSERT_EQ(files.size(), 1u);
  const std::string& data = files.begin()->second;
  ASSERT_EQ(data.size(), gone.size() + 56 + 4);
  EXPECT_EQ(data.substr(56, gone.size()), std::string(gone.begin(), gone.end()));

  // A two-drive set whose second drive begins at cluster 200, inside recording 2.
  ASSERT_EQ(mkimage(dir, "--recording one.mpg --recording two.mpg --span 200 a.img b.img"), 0);
  EXPECT_EQ(harness::read_file(dir.file("a.img")).size(), 2048u * 512 + 200 * 4096);
  auto check = harness::run_tool({"a.img", "b.img", "-p1", "-v"}, dir.path());
  EXPECT_EQ(check.status, 0);
  EXPECT_NE(check.err.find("Filesystem integrity check complete.\n"), std::string::npos);
  EXPECT_EQ(check.err.find("Inode"), std::string::npos) << check.err;
  for (const char* n : {"1", "2"}) {
    auto r = harness::run_tool({"a.img", "b.img", "-p1", "-e", std::string("video/") + n + ".mpg",
                                std::string("set") + n + ".mpg"},
                               dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(harness::read_file(dir.file(std::string("set") + n + ".mpg")) ==
                harness::read_file(dir.file(std::string("ref") + n + ".mpg")))
        << n;
  }
  // Without its second drive the set lacks what lies there.
  auto alone = harness::run_tool({"a.img", "-p1", "-e", "video/2.mpg", "alone.mpg"}, dir.path());
  EXPECT_NE(alone.status, 0);

  // A size: the partition and the image hold 100 MiB of volume.
  ASSERT_EQ(mkimage(dir, "--size 100 sized.img"), 0);
  EXPECT_EQ(harness::read_file(dir.file("sized.img")).size(), 2048u * 512 + 100u * 1024 * 1024);
  EXPECT_EQ(harness::run_tool({"sized.img", "-p1", "-v"}, dir.path()).status, 0);
}

TEST(mkimage, damage_on_request_is_what_spindig_reports) {
  SKIP_ON_WINDOWS("a POSIX shell to run spindig-mkimage in");
  const struct {
    const char* kind;
    std::vector<std::string> args;
    const char* err;  // appears on standard error
    int status;
  } cases[] = {
      {"bad-inode", {"-p1", "-v"}, " at cluster ", 0},
      {"cross-link", {"-p1", "-v"}, "Crosslinked cluster in (./video/1.mpg): ", 0},
      {"broken-extent", {"-p1", "-e", "log/broken.log"}, "Tried to read clusters ", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    harness::scratch_dir dir;
    ASSERT_EQ(mkimage(dir, std::string("--damage ") + c.kind + " d.img"), 0);
    std::vector<std::string> args = {"d.img"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = harness::run_tool(args, dir.path());
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.status, c.status);
  }
  // The undamaged disk reports none of it.
  harness::scratch_dir dir;
  ASSERT_EQ(mkimage(dir, "d.img"), 0);
  auto r = harness::run_tool({"d.img", "-p1", "-v"}, dir.path());
  EXPECT_EQ(r.err.find(" at cluster "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Crosslinked"), std::string::npos) << r.err;
}

TEST(mkimage, refuses_what_it_cannot_build) {
  SKIP_ON_WINDOWS("a POSIX shell to run spindig-mkimage in");
  harness::scratch_dir dir;
  write_bytes(dir.file("big.mpg"), img::mpeg_data(3 * 1024 * 1024));
  const struct {
    std::string args;
    int status;
    const char* err;
  } cases[] = {
      {"--recording big.mpg --size 2 d.img", 1, "a volume of 2 MiB is too small for the recordings"},
      {"--span 999999 a.img b.img", 1, "the span cluster must lie between"},
      {"--span 300 a.img", 2, "usage: "},
      {"--damage dents d.img", 2, "unknown damage 'dents'"},
      {"--size 0 d.img", 2, "usage: "},
      {"--recording missing.mpg d.img", 1, "cannot read missing.mpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(mkimage(dir, c.args), c.status);
    EXPECT_NE(harness::read_file(dir.file("err.txt")).find(c.err), std::string::npos)
        << harness::read_file(dir.file("err.txt"));
  }
}
