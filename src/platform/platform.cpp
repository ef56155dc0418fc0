// POSIX implementation of the platform layer.
#include "platform/platform.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace platform {

void ensure_standard_handles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (n >= 0 && n != fd) {
      ::dup2(n, fd);
      ::close(n);
    }
  }
}

namespace {
/// Opens without waiting: a FIFO named as a drive would otherwise block the open until
/// a writer appears. Reads then wait as usual; a FIFO fails at its first seek.
int open_drive(const char* path, int mode) {
  int fd = ::open(path, mode | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

struct fault_plan {
  std::string path;  // handles opened on this path get the faults
  std::vector<read_fault> faults;
  std::vector<int> fds;
};

struct fault_plans {
  std::vector<fault_plan> plans;
  std::uint64_t failures = 0;
  bool any_open = false;
};

fault_plans& faults() {
  static fault_plans all;
  return all;
}

int noting_faults(const char* path, int fd) {
  for (fault_plan& p : faults().plans)
    if (fd >= 0 && p.path == path) {
      p.fds.push_back(fd);
      faults().any_open = true;
    }
  return fd;
}

}  // namespace

void set_read_faults(const std::string& path, std::vector<read_fault> list) {
  std::vector<fault_plan>& plans = faults().plans;
  std::erase_if(plans, [&](const fault_plan& p) { return p.path == path; });
  faults().failures = 0;
  if (!list.empty()) plans.push_back({path, std::move(list), {}});
}

std::uint64_t injected_failures() { return faults().failures; }

bool injected_read_fault(int fd, std::uint64_t pos, std::size_t n) {
  if (!faults().any_open || n == 0) return false;
  bool hit = false;
  for (fault_plan& p : faults().plans) {
    if (std::find(p.fds.begin(), p.fds.end(), fd) == p.fds.end()) continue;
    for (read_fault& f : p.faults) {
      if (f.times == 0 || f.end <= pos || f.first >= pos + n) continue;
      hit = true;
      if (f.times > 0) --f.times;
    }
  }
  if (!hit) return false;
  ++faults().failures;
  errno = EIO;
  return true;
}

bool read_fault_pending(int fd, std::uint64_t pos, std::size_t n) {
  if (!faults().any_open || n == 0) return false;
  for (const fault_plan& p : faults().plans) {
    if (std::find(p.fds.begin(), p.fds.end(), fd) == p.fds.end()) continue;
    for (const read_fault& f : p.faults)
      if (f.times != 0 && f.end > pos && f.first < pos + n) return true;
  }
  return false;
}

int open_read(const char* path) { return noting_faults(path, open_drive(path, O_RDONLY)); }

int open_read_write(const char* path) { return noting_faults(path, open_drive(path, O_RDWR)); }

void close_handle(int fd) {
  if (fd < 0) return;
  for (fault_plan& p : faults().plans) std::erase(p.fds, fd);
  ::close(fd);
}

std::int64_t seek(int fd, std::uint64_t pos) {
  if (pos > static_cast<std::uint64_t>(INT64_MAX)) {
    errno = EINVAL;  // lseek takes a signed offset; such positions do not exist
    return -1;
  }
  return ::lseek(fd, static_cast<off_t>(pos), SEEK_SET);
}

std::int64_t read(int fd, void* buf, std::size_t n) {
  if (faults().any_open) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && injected_read_fault(fd, static_cast<std::uint64_t>(at), n)) return -1;
  }
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

std::int64_t read_at(int fd, void* buf, std::size_t n, std::uint64_t pos) {
  if (pos > static_cast<std::uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  if (injected_read_fault(fd, pos, n)) return -1;
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(pos));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

std::int64_t write(int fd, const void* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::write(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

std::int64_t write_at(int fd, const void* buf, std::size_t n, std::uint64_t pos) {
  if (pos > static_cast<std::uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    ssize_t r = ::pwrite(fd, buf, n, static_cast<off_t>(pos));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool sync(int fd) { return ::fsync(fd) == 0; }

void advise_sequential(int fd) {
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
  (void)fd;
#endif
}

void advise_random(int fd) {
#ifdef POSIX_FADV_RANDOM
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
#else
  (void)fd;
#endif
}

void advise_normal(int fd) {
#ifdef POSIX_FADV_NORMAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
#else
  (void)fd;
#endif
}

std::int64_t regular_file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

std::int64_t drive_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (S_ISREG(st.st_mode)) return st.st_size;
  if (!S_ISBLK(st.st_mode)) return -1;
  std::uint64_t bytes = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0 || bytes > static_cast<std::uint64_t>(INT64_MAX))
    return -1;
  return static_cast<std::int64_t>(bytes);
}

std::int64_t next_data(int fd, std::uint64_t pos) {
#ifdef SEEK_DATA
  if (pos > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(pos);
  int saved = errno;
  off_t r = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
  if (r >= 0) return r;
  bool past_end = errno == ENXIO;
  errno = saved;
  return past_end ? -1 : static_cast<std::int64_t>(pos);
#else
  (void)fd;
  return static_cast<std::int64_t>(pos);
#endif
}

bool make_directory(const char* path) { return ::mkdir(path, 0777) == 0; }

bool remove_file(const char* path) { return ::unlink(path) == 0; }

bool can_open_for_reading(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

bool local_time_text(std::int64_t seconds, char out[32]) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(seconds);
  struct tm tm;
  if (!::localtime_r(&t, &tm)) return false;
  if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) return false;
  std::snprintf(out, 32, "%s %s %02d %02d:%02d:%02d %04d", days[tm.tm_wday], months[tm.tm_mon],
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return true;
}

namespace {
std::function<std::string(int)>& drive_namer() {
  static std::function<std::string(int)> namer;
  return namer;
}
}  // namespace

void raw_drive_name(int n, char out[32]) {
  if (drive_namer()) {
    std::snprintf(out, 32, "%s", drive_namer()(n).c_str());
    return;
  }
  std::snprintf(out, 32, "/dev/sd%c", 'a' + n);
}

void set_raw_drive_namer(std::function<std::string(int)> namer) { drive_namer() = std::move(namer); }

}  // namespace platform
