// The library folder: every file is created below it through directory handles opened
// without following links, so no name and no link placed there leads outside; files are
// written under a temporary name and get their own only when they are complete.
#pragma once
#include <cstdint>
#include <map>
#include <string>

class library_folder {
 public:
  library_folder() = default;
  library_folder(const library_folder&) = delete;
  library_folder& operator=(const library_folder&) = delete;
  ~library_folder();

  /// Opens the folder, creating it (not its parents) with `create`. False after a
  /// message on the error stream.
  bool open(const char* path, bool create);

  /// The handle of folder `rel` (components joined by '/', "" the folder itself),
  /// created with `create`. -1 when it is missing or cannot be made (errno set), or when
  /// a component is a link or not a directory.
  int dir(const std::string& rel, bool create);

  /// True when `rel` (a file's path below the folder) exists, whatever it is.
  bool exists(const std::string& rel);

 private:
  std::map<std::string, int> dirs_;  // "" and every folder opened below it
};

/// A file being written below the folder as "<name>.partial".
class partial_file {
 public:
  partial_file() = default;
  partial_file(const partial_file&) = delete;
  partial_file& operator=(const partial_file&) = delete;
  /// Removes the partial file when neither commit nor keep came.
  ~partial_file();

  /// Creates "<rel>.partial" (replacing an earlier one); false with errno set.
  bool create(library_folder& folder, const std::string& rel);
  int fd() const { return fd_; }
  /// Writes all `n` bytes; false with errno set.
  bool write_all(const void* data, std::size_t n);
  /// Syncs, dates the file (`mtime` seconds since 1970, unless `dated` is false), and
  /// gives it its name when no file has that name; false with errno set (EEXIST when one
  /// has), and then the partial file is removed.
  bool commit(bool dated, std::int64_t mtime);

 private:
  int dir_ = -1, fd_ = -1;
  std::string name_, temp_;
};
