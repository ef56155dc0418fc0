// spindig-mount through a real FUSE mount: the tree and every byte against extract-all,
// reads at odd offsets, a player reading straight from the mount, shows/ against -d,
// refused changes, read errors (also from a drive that fails sectors), bad volumes and a
// clean unmount. Skips, saying why,
// where the machine cannot mount.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_mount.h"
#include "support/harness.h"
#include "support/image_builder.h"
#include "volume/byte_order.h"

extern char** environ;

namespace {

using img::bytes;
namespace fs = std::filesystem;

/// Why this machine cannot run a real mount, or "" when it can.
std::string why_no_mount() {
#ifndef SPINDIG_MOUNT_BINARY
  return "spindig-mount was not built (libfuse 3 not found by CMake)";
#else
  int fd = ::open("/dev/fuse", O_RDWR);
  if (fd < 0) return std::string("/dev/fuse is not usable: ") + std::strerror(errno);
  ::close(fd);
  if (harness::shell("command -v fusermount3 >/dev/null 2>&1") != 0)
    return "fusermount3 is not installed";
  return "";
#endif
}

std::string mount_binary() {
#ifdef SPINDIG_MOUNT_BINARY
  return SPINDIG_MOUNT_BINARY;
#else
  return "";
#endif
}

#define SKIP_WITHOUT_FUSE()                              \
  do {                                                   \
    std::string why = why_no_mount();                    \
    if (!why.empty()) GTEST_SKIP() << why;               \
  } while (0)

bool is_mounted(const std::string& dir) {
  struct stat a, b;
  if (::stat(dir.c_str(), &a) != 0 || ::stat((dir + "/..").c_str(), &b) != 0) return false;
  return a.st_dev != b.st_dev;
}

/// spindig-mount run in the foreground as a child process; unmounted at the end.
class live_mount {
 public:
  live_mount(const harness::scratch_dir& dir, std::vector<std::string> args)
      : point_(dir.file("mnt")), err_path_(dir.file("mount.err")) {
    fs::create_directories(point_);
    std::vector<std::string> words = {mount_binary(), "-f"};
    words.insert(words.end(), args.begin(), args.end());
    words.push_back(point_);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Up to 20 s for the mount to appear, or for the program to give up.
    for (int k = 0; k < 400 && pid_ > 0; ++k) {
      if (is_mounted(point_)) {
        mounted_ = true;
        return;
      }
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~live_mount() {
    if (mounted_) unmount();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool mounted() const { return mounted_; }
  const std::string& point() const { return point_; }
  std::string path(const std::string& rel) const { return point_ + "/" + rel; }
  std::string err() const { return harness::read_file(err_path_); }
  /// Exit status of a program that ended before mounting.
  int status() const { return status_; }

  /// fusermount3 -u; the program's exit status after it, or -1 when it does not end
  /// within 20 s.
  int unmount() {
    int u = harness::shell("fusermount3 -u '" + point_ + "'");
    mounted_ = false;
    if (u != 0 || pid_ <= 0) return -1;
    for (int k = 0; k < 400; ++k) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

 private:
  std::string point_, err_path_;
  pid_t pid_ = -1;
  bool mounted_ = false;
  int status_ = -1;
};

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

/// A recording that players accept, made by ffmpeg, or a pack-header pattern when
/// ffmpeg is missing (then `playable` is false).
bytes recording(const harness::scratch_dir& dir, bool& playable) {
  std::string source = dir.file("source.mpg");
  playable = harness::shell("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1 && "
                            "ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=2:size=320x240:rate=25"
                            " -f lavfi -i sine=duration=2 -c:v mpeg2video -c:a mp2 -f vob " +
                            source) == 0;
  if (!playable) return img::mpeg_data(300000);
  std::string s = harness::read_file(source);
  return bytes(s.begin(), s.end());
}

/// A whole-drive image with directories, recordings and a show list.
class disk {
 public:
  disk() : im(dir.file("disk.img"), layout()) {
    std::uint64_t video = im.mkdir(im.root(), "video");
    rec = recording(dir, playable);
    im.add_file(video, "1.mpg", rec);
    im.add_file(video, "2.mpg", img::mpeg_data(1048576 + 77, 0x00, 0xEA, 0x63));
    bytes frag = img::pattern(5 * 4096 + 300, 9);
    std::vector<img::extent> ext = {{im.alloc(2), 2}, {im.alloc(1) + 0, 1}};
    im.alloc(3);  // a gap
    ext.push_back({im.alloc(3), 3});
    im.write_extents(ext, frag);
    im.add_file_extents(video, "3.mpg", frag.size(), ext);
    std::uint64_t odd = im.mkdir(im.root(), "odd");
    im.add_file(odd, "a|b:c", text("reserved"), 0);
    im.add_file(odd, "..", text("dots"), 1);
    im.add_file_extents(odd, "empty", 0, {});
    img::show a;
    a.file_number = 1;
    a.title = "The Evening News";
    a.recorded_time = 1000000000;
    img::show b = a;
    b.file_number = 2;
    b.title = "Who? What: Where/When";
    b.recorded_time = 1000086400;
    img::show c = b;  // the same title and time again
    c.file_number = 3;
    im.add_file(im.make_dirs("user/ReplayChannels/2/ReplayChannels"), "Channel1",
                img::replay_channel_file({a, b, c}));
  }
  static img::layout layout() {
    img::layout l;
    l.cluster_count = 8192;
    return l;
  }
  /// extract-all into dir/x; the result of the run.
  harness::result extract_all() {
    fs::create_directories(dir.file("x"));
    return harness::run_tool({im.path(), "-p1", "-e"}, dir.file("x"));
  }

  harness::scratch_dir dir;
  img::image im;
  bytes rec;
  bool playable = false;
};

std::string sh(const std::string& cmd) { return harness::shell_output(cmd); }

/// A disk whose root holds rec.mpg, a recording of 800 KiB and 77 bytes in one extent;
/// the drive byte 300 KiB into its data.
std::uint64_t write_recording_disk(const std::string& path) {
  img::layout l;
  l.cluster_count = 2048;
  img::image im(path, l);
  bytes data = img::mpeg_data(800 * 1024 + 77);
  std::uint64_t clusters = (data.size() + 4095) / 4096, c = im.alloc(clusters);
  im.write_extents({{c, clusters}}, data);
  im.add_file_extents(im.root(), "rec.mpg", data.size(), {{c, clusters}});
  return im.cluster_pos(c) + 300 * 1024;
}

}  // namespace

TEST(mount_live, tree_and_bytes_match_extract_all_and_unmount_is_clean) {
  SKIP_WITHOUT_FUSE();
  disk d;
  harness::result x = d.extract_all();
  ASSERT_EQ(x.status, 0) << x.err;
  live_mount m(d.dir, {d.im.path()});
  ASSERT_TRUE(m.mounted()) << m.err();

  // Names, kinds and sizes, then every byte.
  std::string list = "find . -path ./shows -prune -o -printf '%y %s %p\\n' | grep -v '^d' | sort; "
                     "find . -path ./shows -prune -o -type d -print | sort";
  std::string mounted = sh("cd '" + m.point() + "' && { " + list + "; }");
  std::string extracted = sh("cd '" + d.dir.file("x") + "' && { " + list + "; }");
  EXPECT_EQ(mounted, extracted);
  EXPECT_NE(mounted.find("./odd/a!b.c"), std::string::npos) << mounted;
  EXPECT_EQ(sh("cd '" + m.point() + "' && ls -R --ignore=shows"),
            sh("cd '" + d.dir.file("x") + "' && ls -R"));
  EXPECT_EQ(harness::shell("diff -r --exclude=shows '" + d.dir.file("x") + "' '" + m.point() + "'"), 0);

  // Times: recordings carry their show's time, everything else the fixed time.
  struct stat st;
  ASSERT_EQ(::stat(m.path("video/1.mpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  ASSERT_EQ(::stat(m.path("odd/empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 0);

  EXPECT_EQ(m.unmount(), 0);
  EXPECT_FALSE(is_mounted(m.point()));
  EXPECT_EQ(m.err(), "");
}

TEST(mount_live, reads_at_odd_offsets_and_sizes_match_extraction) {
  SKIP_WITHOUT_FUSE();
  disk d;
  ASSERT_EQ(d.extract_all().status, 0);
  // Reads straight from the daemon, and (-c) through the kernel's cache of the files.
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "-c" : "direct");
    std::vector<std::string> args = {d.im.path()};
    if (cached) args.insert(args.begin(), "-c");
    live_mount m(d.dir, args);
    ASSERT_TRUE(m.mounted()) << m.err();
    for (const char* name : {"video/2.mpg", "video/3.mpg"}) {
      SCOPED_TRACE(name);
      std::string want = harness::read_file(d.dir.file(std::string("x/") + name));
      int fd = ::open(m.path(name).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      const std::uint64_t n = want.size();
      const struct {
        std::uint64_t off;
        std::size_t size;
      } cases[] = {{0, 1},       {1, 55},        {55, 2},           {13, 4096},   {4095, 4097},
                   {8191, 1},    {65537, 131071}, {n - 5, 100},     {n - 4, 4},   {n - 1, 1},
                   {n, 10},      {n + 100, 10},  {100000, 1 << 20}, {3, 2 << 20}, {0, 65536},
                   {n - 20000, 30000}};
      for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.off) + "+" + std::to_string(c.size));
        std::string got(c.size, '\0');
        ssize_t r = ::pread(fd, got.data(), c.size, static_cast<off_t>(c.off));
        ASSERT_GE(r, 0);
        got.resize(static_cast<std::size_t>(r));
        std::string expect = c.off >= n ? "" : want.substr(c.off, c.size);
        EXPECT_TRUE(got == expect) << "got " << got.size() << " bytes, want " << expect.size();
      }
      // A memory map: shared where the kernel caches the file, private otherwise (the
      // kernel refuses shared maps of files it does not cache).
      void* map = ::mmap(nullptr, n, PROT_READ, cached ? MAP_SHARED : MAP_PRIVATE, fd, 0);
      ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
      EXPECT_TRUE(std::string(static_cast<const char*>(map), n) == want);
      ::munmap(map, n);
      ::close(fd);
    }
    EXPECT_EQ(m.unmount(), 0);
  }
}

TEST(mount_live, several_threads_serve_several_readers_the_same_bytes) {
  SKIP_WITHOUT_FUSE();
  disk d;
  ASSERT_EQ(d.extract_all().status, 0);
  live_mount m(d.dir, {"-m", d.im.path()});
  ASSERT_TRUE(m.mounted()) << m.err();
  const char* names[] = {"video/1.mpg", "video/2.mpg", "video/3.mpg"};
  std::string want[3];
  for (int k = 0; k < 3; ++k) want[k] = harness::read_file(d.dir.file(std::string("x/") + names[k]));
  // Eight readers at once, each through its own descriptor in its own piece sizes, each
  // reading its file over and over so that requests overlap in the daemon.
  constexpr int passes = 30;
  int wrong[8] = {};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r)
    readers.emplace_back([&, r] {
      std::vector<char> buf(4096 + 37000 * static_cast<std::size_t>(r));
      for (int pass = 0; pass < passes; ++pass) {
        int fd = ::open(m.path(names[r % 3]).c_str(), O_RDONLY);
        std::string got;
        for (off_t at = 0; fd >= 0;) {
          ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
          if (n <= 0) break;
          got.append(buf.data(), static_cast<std::size_t>(n));
          at += n;
        }
        if (fd >= 0) ::close(fd);
        if (got != want[r % 3]) ++wrong[r];
      }
    });
  for (std::thread& t : readers) t.join();
  for (int r = 0; r < 8; ++r) {
    SCOPED_TRACE(names[r % 3]);
    EXPECT_EQ(wrong[r], 0) << "passes of reader " << r << " that read other bytes";
  }
  EXPECT_EQ(m.unmount(), 0);
}

TEST(mount_live, players_read_a_recording_straight_from_the_mount) {
  SKIP_WITHOUT_FUSE();
  disk d;
  if (!d.playable) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  live_mount m(d.dir, {d.im.path()});
  ASSERT_TRUE(m.mounted()) << m.err();
  for (const std::string& p :
       {m.path("video/1.mpg"), m.path("shows/The Evening News (2001-09-09 01.46).mpg")}) {
    SCOPED_TRACE(p);
    std::string streams =
        sh("TZ=UTC0 ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '" + p + "' 2>&1");
    EXPECT_NE(streams.find("mpeg2video,video"), std::string::npos) << streams;
    EXPECT_NE(streams.find("mp2,audio"), std::string::npos) << streams;
    EXPECT_EQ(streams.find("rror"), std::string::npos) << streams;
  }
  EXPECT_EQ(sh("ffmpeg -nostdin -v error -i '" + m.path("video/1.mpg") + "' -f null - 2>&1"), "");
}

TEST(mount_live, shows_are_named_from_the_records_that_d_prints) {
  SKIP_WITHOUT_FUSE();
  disk d;
  harness::result listed = harness::run_tool({d.im.path(), "-d"});
  ASSERT_EQ(listed.status, 0);
  live_mount m(d.dir, {d.im.path()});
  ASSERT_TRUE(m.mounted()) << m.err();

  // From each record of -d: its file, title and time give the expected name.
  std::istringstream in(listed.out);
  std::vector<std::string> want;
  std::vector<std::string> files;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 5 || line.compare(line.size() - 4, 4, ".mpg") != 0 || line[0] == ' ') continue;
    std::string file = line, title, desc, source, recorded;
    std::getline(in, title);
    std::getline(in, desc);
    std::getline(in, source);
    std::getline(in, recorded);
    std::tm tm{};
    ASSERT_NE(strptime(recorded.c_str(), "    Recorded: %a %b %d %H:%M:%S %Y", &tm), nullptr) << recorded;
    char when[32];
    std::strftime(when, sizeof when, "(%Y-%m-%d %H.%M)", &tm);
    std::string t = title.substr(4);
    for (char& ch : t)
      if (std::strchr("/\\:*?\"<>|", ch)) ch = '_';
    want.push_back(t + " " + when + ".mpg");
    files.push_back(file);
  }
  ASSERT_EQ(want.size(), 3u);
  want[2] = want[2].substr(0, want[2].size() - 4) + " (2).mpg";  // the repeated title
  std::vector<std::string> got;
  for (const auto& e : fs::directory_iterator(m.path("shows"))) got.push_back(e.path().filename().string());
  std::sort(got.begin(), got.end());
  std::vector<std::string> sorted_want = want;
  std::sort(sorted_want.begin(), sorted_want.end());
  EXPECT_EQ(got, sorted_want);
  // Each opens the recording its record names, with the same bytes.
  for (std::size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(want[k]);
    EXPECT_EQ(harness::shell("cmp -s '" + m.path("shows/" + want[k]) + "' '" + m.path("video/" + files[k]) + "'"), 0);
  }
}

TEST(mount_live, changes_are_refused_as_read_only_even_when_rw_is_asked) {
  SKIP_WITHOUT_FUSE();
  disk d;
  live_mount m(d.dir, {"-o", "rw", d.im.path()});
  ASSERT_TRUE(m.mounted()) << m.err();
  std::string f = m.path("video/2.mpg"), dir = m.path("video");
  const struct {
    const char* name;
    int result;
  } cases[] = {
      {"create", ::open((dir + "/new").c_str(), O_WRONLY | O_CREAT, 0644)},
      {"open for writing", ::open(f.c_str(), O_WRONLY)},
      {"open for reading and writing", ::open(f.c_str(), O_RDWR)},
      {"truncate", ::truncate(f.c_str(), 0)},
      {"mkdir", ::mkdir((dir + "/sub").c_str(), 0755)},
      {"rename", ::rename(f.c_str(), (dir + "/moved").c_str())},
      {"unlink", ::unlink(f.c_str())},
      {"rmdir", ::rmdir(m.path("odd").c_str())},
      {"symlink", ::symlink("x", (dir + "/link").c_str())},
      {"link", ::link(f.c_str(), (dir + "/hard").c_str())},
      {"chmod", ::chmod(f.c_str(), 0666)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, -1);
  }
  // errno of each, checked one at a time so that none hides another.
  auto erofs = [](int r) { return r == -1 && errno == EROFS; };
  EXPECT_TRUE(erofs(::open((dir + "/new").c_str(), O_WRONLY | O_CREAT, 0644)));
  EXPECT_TRUE(erofs(::open(f.c_str(), O_RDWR)));
  EXPECT_TRUE(erofs(::truncate(f.c_str(), 0)));
  EXPECT_TRUE(erofs(::mkdir((dir + "/sub").c_str(), 0755)));
  EXPECT_TRUE(erofs(::rename(f.c_str(), (dir + "/moved").c_str())));
  EXPECT_TRUE(erofs(::unlink(f.c_str())));
  EXPECT_TRUE(erofs(::symlink("x", (dir + "/link").c_str())));
  EXPECT_TRUE(erofs(::chmod(f.c_str(), 0666)));
  EXPECT_TRUE(fs::exists(f));
  EXPECT_EQ(m.unmount(), 0);
}

TEST(mount_live, drive_read_errors_are_eio_and_the_mount_goes_on) {
  SKIP_WITHOUT_FUSE();
  harness::scratch_dir dir;
  img::layout l;
  l.cluster_count = 2048;
  std::string path = dir.file("disk.img");
  std::uint64_t cut;
  {
    img::image im(path, l);
    im.add_file(im.root(), "good", text("fine"));
    // Its second extent lies past the volume's last cluster: -e ends the run there.
    bytes head = img::pattern(4096, 3);
    std::uint64_t c = im.alloc(1);
    im.write_cluster(c, head);
    im.add_file_extents(im.root(), "past_limit", 8192, {{c, 1}, {5000, 1}});
    // Its data, in the volume's last clusters, runs past the end of the image.
    bytes tail = img::pattern(3 * 4096, 4);
    std::uint64_t t = l.cluster_count - 4;
    im.write_extents({{t, 3}}, tail);
    im.add_file_extents(im.root(), "past_end", tail.size(), {{t, 3}});
    cut = im.cluster_pos(t) + 4096 + 10;
  }
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
  live_mount m(dir, {path});
  ASSERT_TRUE(m.mounted()) << m.err();
  const struct {
    const char* name;
    std::uint64_t off;
    std::size_t size;
    bool fails;
  } cases[] = {
      {"past_limit", 0, 4096, false}, {"past_limit", 4096, 10, true},
      {"past_end", 0, 4096, false},   {"past_end", 8192, 100, true},
      {"good", 0, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.off));
    // A fresh descriptor each time, without the kernel's read-ahead across the error.
    int fd = ::open(m.path(c.name).c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0) fd = ::open(m.path(c.name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> buf(c.size);
    errno = 0;
    ssize_t r = ::pread(fd, buf.data(), c.size, static_cast<off_t>(c.off));
    if (c.fails) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(errno, EIO);
    } else {
      EXPECT_EQ(r, static_cast<ssize_t>(c.size));
    }
    ::close(fd);
  }
  EXPECT_EQ(harness::read_file(m.path("good")), "fine");
  EXPECT_EQ(m.unmount(), 0);
}

TEST(mount_live, failing_drive_sectors_fail_only_the_reads_that_touch_them) {
  SKIP_WITHOUT_FUSE();
  harness::scratch_dir dir;
  std::string path = dir.file("disk.img");
  const std::uint64_t bad = write_recording_disk(path);  // 8 KiB of failing sectors begin here
  fs::create_directories(dir.file("x"));
  ASSERT_EQ(harness::run_tool({path, "-p1", "-e"}, dir.file("x")).status, 0);
  const std::string want = harness::read_file(dir.file("x/rec.mpg"));
  harness::fault_mount drive(path, {"--fail=" + std::to_string(bad / 512) + "-" + std::to_string(bad / 512 + 15)});
  if (!drive.skip_reason().empty()) GTEST_SKIP() << drive.skip_reason();
  live_mount m(dir, {drive.path()});
  ASSERT_TRUE(m.mounted()) << m.err();

  // File offsets: the framing header comes first, so the failing data start at `from`.
  const std::uint64_t from = 56 + 300 * 1024, to = from + 8192, n = want.size();
  const struct {
    std::uint64_t off;
    std::size_t size;
    bool fails;
  } cases[] = {
      {0, 256 * 1024, false},       // framing header and data, in one request
      {from - 4097, 4097, false},   // ends where the failure begins
      {200 * 1024, 512 * 1024, true},  // a large read across the failing sectors
      {from + 100, 1, true},        // one byte inside them
      {to - 1, 2, true},            // their last byte and the next
      {to, 300 * 1024, false},      // from just behind them
      {n - 70000, 1 << 20, false},  // data, end code, and the end of the file
  };
  int fd = ::open(m.path("rec.mpg").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.off) + "+" + std::to_string(c.size));
    std::string got(c.size, '\0');
    errno = 0;
    ssize_t r = ::pread(fd, got.data(), c.size, static_cast<off_t>(c.off));
    if (c.fails) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(errno, EIO);
      continue;
    }
    ASSERT_GE(r, 0) << std::strerror(errno);
    got.resize(static_cast<std::size_t>(r));
    EXPECT_TRUE(got == want.substr(c.off, c.size)) << "got " << got.size() << " bytes";
  }
  ::close(fd);
  EXPECT_GT(drive.failures(), 0u);
  EXPECT_EQ(m.unmount(), 0);
}

TEST(mount_live, with_rescue_failing_sectors_read_as_zeros_reported_once) {
  SKIP_WITHOUT_FUSE();
  harness::scratch_dir dir;
  std::string path = dir.file("disk.img");
  const std::uint64_t bad = write_recording_disk(path);  // 8 KiB of failing sectors begin here
  fs::create_directories(dir.file("x"));
  ASSERT_EQ(harness::run_tool({path, "-p1", "-e"}, dir.file("x")).status, 0);
  const std::string want = harness::read_file(dir.file("x/rec.mpg"));
  const std::uint64_t first = bad / 512, last = first + 15;
  harness::fault_mount drive(path, {"--fail=" + std::to_string(first) + "-" + std::to_string(last)});
  if (!drive.skip_reason().empty()) GTEST_SKIP() << drive.skip_reason();
  live_mount m(dir, {"--rescue", drive.path()});
  ASSERT_TRUE(m.mounted()) << m.err();

  // Everything reads; the failing sectors' bytes are zeros, all others as extracted.
  const std::uint64_t from = 56 + 300 * 1024, to = from + 8192;
  std::string got = harness::read_file(m.path("rec.mpg"));
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got.compare(0, from, want, 0, from) == 0);
  EXPECT_EQ(got.substr(from, to - from), std::string(to - from, '\0'));
  EXPECT_TRUE(got.compare(to, std::string::npos, want, to, std::string::npos) == 0);

  // The reports name exactly the failing bytes, each once, with the sectors that hold
  // them (a sector that two requests share shows in both of their lines).
  auto reported = [&] {
    std::map<std::uint64_t, std::uint64_t> bytes_told;  // file offset -> end
    std::set<std::uint64_t> sectors;
    std::istringstream lines(m.err());
    for (std::string line; std::getline(lines, line);) {
      unsigned long long s0, s1, b0, b1;
      int d;
      if (std::sscanf(line.c_str(), "Unreadable sectors %llu-%llu of drive %d: bytes %llu-%llu of",
                      &s0, &s1, &d, &b0, &b1) != 5)
        continue;
      EXPECT_EQ(d, 1);
      EXPECT_NE(line.find(" of /rec.mpg read as zeros"), std::string::npos) << line;
      EXPECT_EQ(s0, (bad + (b0 - from)) / 512) << line;
      EXPECT_EQ(s1, (bad + (b1 - from)) / 512) << line;
      bytes_told[b0] = b1 + 1;
      for (std::uint64_t k = s0; k <= s1; ++k) sectors.insert(k);
    }
    std::uint64_t at = from;  // the told ranges follow each other without gap or overlap
    for (const auto& [b, e] : bytes_told) {
      EXPECT_EQ(b, at);
      at = e;
    }
    EXPECT_EQ(at, to);
    return sectors;
  };
  std::set<std::uint64_t> all;
  for (std::uint64_t k = first; k <= last; ++k) all.insert(k);
  EXPECT_EQ(reported(), all) << m.err();
  // Reading the place again tells nothing new.
  std::string err_before = m.err();
  EXPECT_EQ(harness::read_file(m.path("rec.mpg")), got);
  EXPECT_EQ(m.err(), err_before);
  EXPECT_EQ(m.unmount(), 0);
}

TEST(mount_live, a_file_across_the_second_drive_reads_as_extracted) {
  SKIP_WITHOUT_FUSE();
  harness::scratch_dir dir;
  img::layout l;
  l.cluster_count = 4096;
  l.span_start = 2048 * 512 + 300 * 4096 + 700;
  img::image im(dir.file("d1.img"), l, dir.file("d2.img"));
  bytes one = img::pattern(40 * 4096, 7), two = img::pattern(40 * 4096, 8);
  im.write_drive(0, im.cluster_pos(280), one.data(), one.size());
  im.write_drive(1, 1024, two.data(), two.size());
  im.add_file_extents(im.root(), "across.mpg", 35 * 4096 + 3, {{280, 36}});
  fs::create_directories(dir.file("x"));
  ASSERT_EQ(harness::run_tool({im.path(), im.second_path(), "-p1", "-e"}, dir.file("x")).status, 0);
  live_mount m(dir, {im.path(), im.second_path()});
  ASSERT_TRUE(m.mounted()) << m.err();
  EXPECT_EQ(harness::shell("cmp '" + dir.file("x/across.mpg") + "' '" + m.path("across.mpg") + "'"), 0);
  EXPECT_EQ(m.unmount(), 0);
}

TEST(mount_live, a_bad_volume_is_not_mounted_and_gets_spindigs_messages) {
  SKIP_WITHOUT_FUSE();
  disk d;
  d.im.write_superblock(5, 3);
  harness::result want = harness::run_tool({d.im.path(), "-p1", "-l"}, ".", nullptr);
  live_mount m(d.dir, {d.im.path()});
  EXPECT_FALSE(m.mounted());
  EXPECT_FALSE(is_mounted(m.point()));
  EXPECT_EQ(m.status(), 255);
  EXPECT_EQ(want.status, 255);
  EXPECT_EQ(m.err(), want.err);
}

TEST(mount_live, help_and_version_answer_without_mounting) {
  SKIP_WITHOUT_FUSE();
  harness::scratch_dir dir;
  fs::create_directories(dir.file("mnt"));
  for (const char* opt : {"--help", "--version", "-h", "-V"}) {
    SCOPED_TRACE(opt);
    std::string out = sh("'" + mount_binary() + "' " + opt + " nothing.img '" + dir.file("mnt") + "'; echo status=$?");
    EXPECT_NE(out.find("status=0"), std::string::npos) << out;
    EXPECT_FALSE(is_mounted(dir.file("mnt")));
    if (opt[1] == 'h' || opt[2] == 'h')
      EXPECT_NE(out.find("[options] <device> [<second-drive>] <mountpoint>"), std::string::npos) << out;
    else
      EXPECT_NE(out.find("spindig-mount "), std::string::npos) << out;
  }
}
