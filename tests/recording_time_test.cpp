// Extracted recordings take their recording time from the show list as modification
// time: by the recorder's name "N.mpg" (not the local name), only from records in use,
// and a show list that is missing or damaged changes nothing a person sees.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/environment.h"
#include "support/harness.h"
#include "support/image_builder.h"

namespace {

using img::bytes;

constexpr std::int32_t on_air = 1100000000;  // 2004-11-09

/// A whole-drive image with video/12.mpg, video/13.mpg and notes.txt, and optionally a
/// show list that names 12 (in use) and 13 (not in use).
struct recorder {
  explicit recorder(bool with_list = true) : im(dir.file("disk.img"), img::layout{}) {
    std::uint64_t video = im.mkdir(im.root(), "video");
    im.add_file(video, "12.mpg", img::mpeg_data(20000));
    im.add_file(video, "13.mpg", img::mpeg_data(3000));
    im.add_file(im.root(), "notes.txt", img::pattern(100));
    if (!with_list) return;
    img::show twelve;
    twelve.file_number = 12;
    twelve.recorded_time = on_air;
    img::show thirteen = twelve;
    thirteen.file_number = 13;
    thirteen.in_use = 0;
    channels = im.make_dirs("user/ReplayChannels/2/ReplayChannels");
    im.add_file(channels, "Channel1", img::replay_channel_file({thirteen, twelve}));
  }
  harness::result run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {im.path(), "-p1"};
    all.insert(all.end(), args.begin(), args.end());
    return harness::run_tool(all, dir.path());
  }
  long mtime(const std::string& name) const {
    struct stat st;
    if (::stat(dir.file(name).c_str(), &st) != 0) return -1;
    return static_cast<long>(st.st_mtime);
  }
  harness::scratch_dir dir;
  img::image im;
  std::uint64_t channels = 0;
};

}  // namespace

TEST(recording_time, single_extraction_by_the_recorders_name) {
  const struct {
    std::vector<std::string> args;
    const char* local;
    bool stamped;
  } cases[] = {
      {{"-e", "video/12.mpg"}, "12.mpg", true},
      {{"-e", "video/12.mpg", "evening.mpg"}, "evening.mpg", true},  // the local name plays no part
      {{"-e", "video/13.mpg"}, "13.mpg", false},                     // its record is not in use
      {{"-e", "notes.txt", "12.mpg"}, "12.mpg", false},              // not a recording's name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    recorder r;
    harness::result res = r.run(c.args);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "Extracting file " + c.args[1] + "\n");
    if (c.stamped)
      EXPECT_EQ(r.mtime(c.local), on_air);
    else
      EXPECT_GT(r.mtime(c.local), on_air);  // the time of the extraction
  }
}

TEST(recording_time, extract_all_stamps_recordings_only) {
  recorder r;
  harness::result res = r.run({"-e"});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(r.mtime("video/12.mpg"), on_air);
  EXPECT_GT(r.mtime("video/13.mpg"), on_air);
  EXPECT_GT(r.mtime("notes.txt"), on_air);
  // A file that was there already is skipped, and keeps its own time.
  ASSERT_TRUE(platform::set_modification_time(r.dir.file("video/12.mpg").c_str(), 1200000000));
  r.run({"-e"});
  EXPECT_EQ(r.mtime("video/12.mpg"), 1200000000);
}

// Without a show list, or with one that -d itself cannot read, the extraction prints and
// writes exactly what it always does.
TEST(recording_time, missing_or_damaged_list_changes_nothing_else) {
  const struct {
    const char* what;
    bool with_list;
    bool damage;
  } cases[] = {{"no show list", false, false}, {"list file past the volume", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder r(c.with_list);
    if (c.damage) {
      // A second list file whose extent lies far past the volume's last cluster: -d ends
      // the run on it; the extraction must neither print nor stop.
      r.im.add_file_extents(r.channels, "Channel2", 4096, {{1u << 30, 1}});
      EXPECT_EQ(r.run({"-d"}).status, 255);
    }
    harness::result res = r.run({"-e", "video/12.mpg"});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "Extracting file video/12.mpg\n");
    EXPECT_EQ(r.mtime("12.mpg") == on_air, c.damage);  // the good list file still counts
    EXPECT_EQ(harness::read_file(r.dir.file("12.mpg")).size(), 20000u + 60u);
  }
}
