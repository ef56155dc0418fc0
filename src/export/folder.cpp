// Directory handles below the library folder, and files written beside their final
// name until complete.
#include "export/folder.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/console.h"

namespace {

/// Gives `from` the name `to` in `dir` unless `to` exists. Where the file system has no
/// such rename (some network and FAT drivers), it checks first and renames.
bool rename_no_replace(int dir, const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  struct stat st;
  if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0;
}

/// Splits "a/b/c" into "a/b" and "c".
void split(const std::string& rel, std::string& dir, std::string& name) {
  std::size_t slash = rel.rfind('/');
  dir = slash == std::string::npos ? "" : rel.substr(0, slash);
  name = slash == std::string::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

library_folder::~library_folder() {
  for (auto& d : dirs_) ::close(d.second);
}

bool library_folder::open(const char* path, bool create) {
  if (create && ::mkdir(path, 0777) != 0 && errno != EEXIST) {
    console::err_system((std::string("Unable to create the folder ") + path).c_str());
    return false;
  }
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (!create && errno == ENOENT) {
      dirs_[""] = -1;  // a dry run into a folder still to be made
      return true;
    }
    console::err_system((std::string("Unable to open the folder ") + path).c_str());
    return false;
  }
  dirs_[""] = fd;
  return true;
}

int library_folder::dir(const std::string& rel, bool create) {
  auto it = dirs_.find(rel);
  if (it != dirs_.end()) {
    if (it->second < 0) errno = ENOENT;
    return it->second;
  }
  std::string parent_rel, name;
  split(rel, parent_rel, name);
  int parent = dir(parent_rel, create);
  if (parent < 0) return -1;
  if (create && ::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  // O_NOFOLLOW: a link put in the folder's place must not lead the export elsewhere.
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  dirs_[rel] = fd;
  return fd;
}

bool library_folder::exists(const std::string& rel) {
  std::string d, name;
  split(rel, d, name);
  int fd = dir(d, false);
  if (fd < 0) return false;
  struct stat st;
  return ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

partial_file::~partial_file() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
}

bool partial_file::create(library_folder& folder, const std::string& rel) {
  std::string d;
  split(rel, d, name_);
  dir_ = folder.dir(d, true);
  if (dir_ < 0) return false;
  std::string temp = name_ + ".partial";
  // A partial file left by an interrupted run is replaced; a link there is removed, not
  // followed.
  ::unlinkat(dir_, temp.c_str(), 0);
  fd_ = ::openat(dir_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) return false;
  temp_ = temp;
  return true;
}

bool partial_file::write_all(const void* data, std::size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool partial_file::commit(bool dated, std::int64_t mtime) {
  if (::fsync(fd_) != 0) return false;
  if (dated) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (::futimens(fd_, times) != 0) return false;
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return false;
  if (!rename_no_replace(dir_, temp_, name_)) return false;
  temp_.clear();
  return true;
}
