// Many positioned reads handed to the system at once: on Linux through one io_uring
// submission per batch, elsewhere (or where the kernel refuses io_uring) one positioned
// read after another. A walk that knows the next hundred inodes it will look at pays one
// system call for all of them instead of one or two each.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

struct read_request {
  int fd;
  std::uint64_t pos;
  void* buf;
  std::uint32_t len;
  std::int64_t result = -1;  // bytes read (short at the end of the drive) or -1
};

class batch_reader {
 public:
  batch_reader();
  ~batch_reader();
  batch_reader(const batch_reader&) = delete;
  batch_reader& operator=(const batch_reader&) = delete;

  /// Performs the requests, in any order, and sets each one's result. Result -1 means
  /// "not read": a failed read or a request the kernel refused. The caller
  /// reads those bytes the ordinary way, which reports what is wrong with them.
  void read_all(std::span<read_request> requests);

 private:
  struct ring;
  ring* ring_ = nullptr;  // null: positioned reads one by one
};

}  // namespace platform
