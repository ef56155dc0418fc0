// The POSIX half of the platform layer: handles are file descriptors.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>  // BLKGETSIZE64
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>  // rename
#include <cstring>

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
}  // namespace

int open_read(const char* path) { return open_drive(path, O_RDONLY); }

int open_read_write(const char* path) { return open_drive(path, O_RDWR); }

int create_file(const char* path) {
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

bool close_handle(int fd) {
  if (fd < 0) return true;
  return ::close(fd) == 0;
}

std::int64_t seek(int fd, std::uint64_t pos) {
  if (pos > static_cast<std::uint64_t>(INT64_MAX)) {
    errno = EINVAL;  // lseek takes a signed offset; such positions do not exist
    return -1;
  }
  return ::lseek(fd, static_cast<off_t>(pos), SEEK_SET);
}

std::int64_t position(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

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

namespace {
/// One unbuffered pread of whole `unit`-byte blocks around [pos, pos + n) into an
/// aligned buffer, the asked-for bytes copied out; -1 with errno on failure.
std::int64_t direct_pread(int fd, std::uint8_t* buf, std::size_t n, std::uint64_t pos,
                          std::uint64_t unit) {
  constexpr std::size_t room = (std::size_t{64} << 10) + 2 * 4096;
  alignas(4096) static std::uint8_t aligned[room];
  std::uint64_t from = pos / unit * unit;
  std::uint64_t to = (pos + n + unit - 1) / unit * unit;
  if (to - from > room || to > static_cast<std::uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return -1;
  }
  ssize_t got;
  do got = ::pread(fd, aligned, static_cast<std::size_t>(to - from), static_cast<off_t>(from));
  while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  std::uint64_t skip = pos - from;
  if (static_cast<std::uint64_t>(got) <= skip) return 0;  // the drive ends before pos
  std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(n, got - skip));
  std::memcpy(buf, aligned + skip, have);
  return static_cast<std::int64_t>(have);
}
}  // namespace

std::int64_t read_at_unbuffered(int fd, void* buf, std::size_t n, std::uint64_t pos) {
#if defined(O_DIRECT) && defined(__linux__)
  if (pos > static_cast<std::uint64_t>(INT64_MAX) - n) return read_at(fd, buf, n, pos);
  int flags = ::fcntl(fd, F_GETFL);
  // The drive's own handle is switched for this one read: a second handle would need
  // the path, and its position and hints stay the first's.
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_DIRECT) == -1) return read_at(fd, buf, n, pos);
  std::uint64_t unit = 512;
  struct stat st;
  int logical = 0;
  if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && ::ioctl(fd, BLKSSZGET, &logical) == 0 &&
      logical >= 512 && logical <= 4096 && (logical & (logical - 1)) == 0)
    unit = static_cast<std::uint64_t>(logical);
  std::int64_t got = direct_pread(fd, static_cast<std::uint8_t*>(buf), n, pos, unit);
  // A file system that wants larger blocks refuses 512 with EINVAL.
  if (got < 0 && errno == EINVAL && unit < 4096)
    got = direct_pread(fd, static_cast<std::uint8_t*>(buf), n, pos, 4096);
  int error = errno;
  ::fcntl(fd, F_SETFL, flags);
  if (got < 0 && error == EINVAL) return read_at(fd, buf, n, pos);  // no unbuffered reads here
  errno = error;
  return got;
#else
  return read_at(fd, buf, n, pos);
#endif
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

bool set_file_size(int fd, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX)) {
    errno = EFBIG;
    return false;
  }
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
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

std::size_t fit_local_name(char*, std::size_t, std::size_t len, std::size_t) { return len; }

void set_sector_drive(const std::string&, std::uint32_t) {}

bool make_directory(const char* path) { return ::mkdir(path, 0777) == 0; }

bool remove_file(const char* path) { return ::unlink(path) == 0; }

bool rename_file(const char* from, const char* to) { return ::rename(from, to) == 0; }

bool regular_or_absent(const char* path) {
  // lstat: a name given to a file by a link stays a link. /dev/stdout links to the file
  // a shell redirected the output into; a rename over it would replace the link.
  struct stat st;
  if (::lstat(path, &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

}  // namespace platform
