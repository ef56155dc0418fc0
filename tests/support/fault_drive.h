// Failing drives inside the test process: a layer of the image layer that makes chosen
// bytes of a drive fail to read with EIO, as a kernel reports a bad sector. Installed
// through the image layer's open hook, so the product's own reads carry no test branch.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace harness {

/// Bytes [first, end) of a drive that fail to read with EIO, `times` times (then they
/// read again), or for good when `times` is negative.
struct read_fault {
  std::uint64_t first, end;
  int times = -1;
};

/// Drives opened on `path` from now on fail every read (positioned, at the position,
/// unbuffered, batched, and copies out of memory views) that touches a fault still
/// active; each failed read uses up one of the `times` of every fault it touches, and a
/// batched request that would meet one is left unread without using it up. Replaces the
/// path's faults (an empty list removes them; drives already open lose theirs) and
/// restarts the count of failures.
void set_read_faults(const std::string& path, std::vector<read_fault> faults);

/// Number of reads made to fail since the last set_read_faults.
std::uint64_t injected_failures();

/// One read that reached a drive: position and byte count.
struct logged_read {
  std::uint64_t pos, n;
};
/// Drives opened on `path` from now on append every read that reaches them (failed ones
/// included) to `log`; null stops it.
void set_read_log(const std::string& path, std::vector<logged_read>* log);

}  // namespace harness
