// What every kind of drive shares: the defaults of the interface.
#include "image/drive.h"

#include <cerrno>

namespace image {

void drive::read_batch(std::span<read_request> requests) {
  for (read_request& r : requests) r.result = read_at(r.pos, r.buf, r.len);
}

std::int64_t drive::write(const void*, std::size_t) {
  errno = EBADF;
  return -1;
}

}  // namespace image
