// Reading from a failing drive (--rescue): bytes that cannot be read become zeros and are
// reported back as ranges instead of ending the run. The strategy is that of ddrescue:
// copy forward in large requests, skip ahead in growing steps after a failure, and come
// back to what was skipped or failed at the end, sector by sector, within a bound of
// failed reads per file, so a dying drive is not hammered on its bad spots.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "image/drive.h"

/// Bytes that could not be read: where they lie on a drive, and where the caller put them.
struct lost_range {
  image::drive* d;    // the drive
  std::uint64_t pos;  // drive position of the first byte
  std::uint64_t n;    // byte count
  std::uint64_t tag;  // the caller's position of the first byte (e.g. offset in its output)
  bool tried = true;  // false: given up unread when the retry budget ran out
};

/// Bytes of a 512-byte sector; the unit to which failures are narrowed.
constexpr std::uint64_t rescue_sector = 512;
/// The first skip after a failure, and the largest: the skip doubles with every failure
/// in a row and falls back to the first size after a good read.
constexpr std::uint64_t rescue_first_skip = std::uint64_t{64} << 10;
constexpr std::uint64_t rescue_max_skip = std::uint64_t{64} << 20;
/// Chunk of the come-back pass: read whole first, sector by sector only when it fails.
constexpr std::uint64_t rescue_chunk = std::uint64_t{32} << 10;
/// Failed reads that the come-back passes of one file may make by default; what is left
/// after them is given up unread (--retry-budget sets another number).
constexpr int rescue_retry_budget = 64;

/// Reads the data of one file (or any sequence of requests) from failing drives.
class rescue_reader {
 public:
  /// `budget`: the failed reads the come-back passes may make.
  explicit rescue_reader(int budget = rescue_retry_budget) : budget_(budget) {}

  /// Fills `buf` with n bytes at position `pos` of drive `d`; `tag` is the caller's
  /// position of buf[0]. Bytes that fail, and those skipped after a failure, are zero
  /// for now and wait for finish(). Returns the count of bytes before the end of the
  /// drive: n, fewer when the drive ends inside the request, 0 when it ends at `pos`.
  std::uint64_t read(image::drive* d, std::uint64_t pos, std::uint8_t* buf, std::uint64_t n,
                     std::uint64_t tag);

  /// As read(), for bytes the caller must see before it goes on: a failure is retried
  /// once at once (skipping comes after). True when all n bytes arrived.
  bool read_now(image::drive* d, std::uint64_t pos, std::uint8_t* buf, std::uint64_t n,
                std::uint64_t tag, std::uint64_t& before_end);

  /// What finish() left: the ranges still unreadable or given up untried, merged and in
  /// tag order, and whether a drive ended inside a range that was skipped before.
  struct outcome {
    std::vector<lost_range> lost;
    bool reached_end = false;
  };
  /// Comes back to every range that failed or was skipped: chunk by chunk, a failed
  /// chunk sector by sector, then one more try of each sector still failing, as long as
  /// the retry budget lasts; what it leaves is lost untried (never read on its own).
  /// `put(tag, bytes, n)` receives every run recovered.
  outcome finish(const std::function<void(std::uint64_t, const std::uint8_t*, std::size_t)>& put);

 private:
  void wait_for_later(image::drive* d, std::uint64_t pos, std::uint64_t n, std::uint64_t tag);
  void failed_forward();

  std::vector<lost_range> pending_;  // failed or skipped, in the order met
  std::uint64_t skip_left_ = 0;      // bytes still to skip without reading
  std::uint64_t next_skip_ = rescue_first_skip;
  int budget_;
};
