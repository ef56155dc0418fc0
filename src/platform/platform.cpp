// POSIX implementation of the platform layer.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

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

int open_read(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }

int open_read_write(const char* path) { return ::open(path, O_RDWR | O_CLOEXEC); }

void close_handle(int fd) {
  if (fd >= 0) ::close(fd);
}

std::int64_t seek(int fd, std::uint64_t pos) {
  if (pos > static_cast<std::uint64_t>(INT64_MAX)) {
    errno = EINVAL;  // lseek takes a signed offset; such positions do not exist
    return -1;
  }
  return ::lseek(fd, static_cast<off_t>(pos), SEEK_SET);
}

std::int64_t read(int fd, void* buf, std::size_t n) {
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

bool sync(int fd) { return ::fsync(fd) == 0; }

void advise_sequential(int fd) {
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#else
  (void)fd;
#endif
}

std::int64_t regular_file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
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
