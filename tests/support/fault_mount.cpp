/*
 * Lets tests read an image through a real FUSE mount served by a separate helper process, and ask
 * that helper which reads it saw and how many it failed. The constructor either records a skip
 * reason (no helper built, /dev/fuse not openable, helper exited before mounting) or spawns the
 * helper and polls until the image appears on a device other than the scratch directory's. stop()
 * unmounts and reaps the helper, and the destructor calls it. On Windows the members do nothing
 * and skip_ is always set.
 */
#include "support/fault_mount.h"

#include <sstream>

#ifdef _WIN32

// FUSE is a POSIX interface: on Windows every run through a mount skips, and the cases
// run through the fault reader alone.
namespace harness {

fault_mount::fault_mount(const std::string&, const std::vector<std::string>&)
    : skip_("needs a FUSE mount, which Windows lacks; the fault reader runs these cases") {}
fault_mount::~fault_mount() = default;
void fault_mount::stop() {}
std::string fault_mount::path() const { return mountpoint_ + "/" + name_; }
std::uint64_t fault_mount::failures() const { return 0; }
std::vector<std::pair<std::uint64_t, std::uint64_t>> fault_mount::reads() const { return {}; }

}  // namespace harness

#else

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#ifndef SPINDIG_FAULTFS
#error "SPINDIG_FAULTFS must name the FUSE helper (empty when it is not built)"
#endif

extern char** environ;

namespace harness {

namespace {

/// Waits up to `seconds` for the process to end; true when it has.
bool reaped(pid_t pid, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

fault_mount::fault_mount(const std::string& image, const std::vector<std::string>& options) {
  std::string helper = SPINDIG_FAULTFS;
  if (helper.empty()) {
    skip_ = "built without libfuse3, so there is no FUSE helper";
    return;
  }
  // Opening /dev/fuse read-write only probes whether this user may mount; the descriptor is closed
  // at once.
  int probe = ::open("/dev/fuse", O_RDWR);
  if (probe < 0) {
    skip_ = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    return;
  }
  ::close(probe);

  mountpoint_ = dir_.file("mnt");
  ::mkdir(mountpoint_.c_str(), 0755);
  std::size_t slash = image.rfind('/');
  // path() looks for the image under its base name: "/tmp/x/disk.img" gives name_ "disk.img".
  name_ = slash == std::string::npos ? image : image.substr(slash + 1);
  std::string log = dir_.file("helper.log");

  std::vector<std::string> all = {helper, image, mountpoint_};
  all.insert(all.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error is duplicated onto the log on descriptor 1, so all the helper's messages land
  // in the text used for skip_ or the exception.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawn(&pid_, helper.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + helper);

  struct stat st;
  struct stat parent;
  ::stat(dir_.path().c_str(), &parent);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // Before mounting, the mount point is on the scratch directory's device, so a different st_dev
    // on path() shows the FUSE file system is up.
    if (::stat(path().c_str(), &st) == 0 && st.st_dev != parent.st_dev) return;
    int status;
    // A helper that exits on its own means this machine cannot mount: the test skips, and pid_ -1
    // keeps stop() from acting.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      skip_ = "the FUSE helper could not mount: " + read_file(log);
      return;
    }
    if (std::chrono::steady_clock::now() > until) {
      std::string text = read_file(log);
      stop();
      throw std::runtime_error("the FUSE mount did not come up: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

fault_mount::~fault_mount() { stop(); }

void fault_mount::stop() {
  if (pid_ <= 0) return;
  std::string mnt = mountpoint_;
  // A busy mount refuses a plain unmount; the lazy one detaches it anyway so the helper can exit.
  if (shell("fusermount3 -u '" + mnt + "' 2>/dev/null") != 0)
    shell("fusermount3 -u -z '" + mnt + "' 2>/dev/null");
  // Up to 10 s for the helper to leave after the unmount, then SIGTERM with 5 s more, then
  // SIGKILL.
  if (!reaped(pid_, 10)) {
    ::kill(pid_, SIGTERM);
    if (!reaped(pid_, 5)) {
      ::kill(pid_, SIGKILL);
      reaped(pid_, 5);
    }
  }
  pid_ = -1;
}

std::string fault_mount::path() const { return mountpoint_ + "/" + name_; }

std::vector<std::pair<std::uint64_t, std::uint64_t>> fault_mount::reads() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::istringstream in(read_file(mountpoint_ + "/reads"));
  // Whitespace-separated position and count pairs; parsing stops at the first token that is not a
  // number, and an unreadable file gives no pairs.
  std::uint64_t pos, n;
  while (in >> pos >> n) out.emplace_back(pos, n);
  return out;
}

std::uint64_t fault_mount::failures() const {
  // std::stoull throws std::invalid_argument when the file is empty or does not start with a
  // number.
  return std::stoull(read_file(mountpoint_ + "/failures"));
}

}  // namespace harness

#endif
