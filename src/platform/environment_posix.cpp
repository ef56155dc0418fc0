// POSIX half of the environment queries.
#include "platform/environment.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// isatty gives 1 only for a terminal.
bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

int terminal_columns(std::FILE* stream) {
  struct winsize ws;
  // Fails for a stream that is not a terminal, which reads as unknown width.
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

path_kind kind_of(const char* path) {
  struct stat st;
  // stat follows symbolic links, and a path that cannot be examined counts as other.
  if (::stat(path, &st) != 0) return path_kind::other;
  if (S_ISREG(st.st_mode)) return path_kind::file;
  if (S_ISBLK(st.st_mode)) return path_kind::drive;
  if (S_ISDIR(st.st_mode)) return path_kind::directory;
  return path_kind::other;
}

bool set_modification_time(const char* path, std::int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // With UTIME_OMIT, tv_sec is ignored.
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  // Flags 0 means a symbolic link is followed and its target gets the time.
  return ::utimensat(AT_FDCWD, path, times, 0) == 0;
}

const char* access_advice() {
  return "run spindig as root (sudo spindig ...) or as a member of the disk group";
}

const char* drive_list_advice() { return "lsblk -o NAME,SIZE,MODEL lists the drives attached"; }

}  // namespace platform
