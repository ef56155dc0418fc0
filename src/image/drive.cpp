// What every kind of drive shares: the defaults of the interface and the one way a drive
// is opened, with its test seam.
#include "image/drive.h"

#include <cerrno>

#include "platform/platform.h"

namespace image {

namespace {
open_hook& hook() {
  static open_hook wrap;
  return wrap;
}
}  // namespace

void drive::read_batch(std::span<read_request> requests) {
  for (read_request& r : requests) r.result = read_at(r.pos, r.buf, r.len);
}

std::int64_t drive::write(const void*, std::size_t) {
  errno = EBADF;
  return -1;
}

std::unique_ptr<drive> open_drive(const char* path, bool writable) {
  int fd = writable ? platform::open_read_write(path) : platform::open_read(path);
  if (fd < 0) return nullptr;
  std::unique_ptr<drive> d = file_drive_of(fd);
  if (hook()) d = hook()(path, std::move(d));
  return d;
}

void set_open_hook(open_hook wrap) { hook() = std::move(wrap); }

}  // namespace image
