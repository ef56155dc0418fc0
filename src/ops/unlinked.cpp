// -u: every cluster that nothing references is tried as an inode; valid ones are
// reported. Free space is read in large windows instead of one request per cluster,
// and holes of sparse images are not read at all; each cluster still sees exactly the
// 1024 bytes, the drive and the end-of-drive failure that read_cluster would give it.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <vector>

#include "ops/ops.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "volume/volume.h"

namespace {

constexpr std::uint64_t window_size = 1 << 20;
constexpr std::uint64_t inode_bytes = 1024;
// Positions this close to the largest seekable one go through read_cluster, which
// reports them as it reports every other read.
constexpr std::uint64_t position_limit = (std::uint64_t{1} << 63) - 2 * window_size;

/// The first 1024 bytes of free clusters, in cluster order.
class free_cluster_reader {
 public:
  free_cluster_reader() : window_(window_size) {}

  /// The 1024 bytes at `cluster`, as read_cluster(buf, 1024, cluster) would give them.
  /// Ends the process where read_cluster would.
  const std::uint8_t* fetch(std::uint64_t cluster) {
    drive_pos at = locate(cluster_position(cluster));
    if (at.offset > position_limit) return direct(cluster);
    if (at.fd == window_fd_ && at.offset >= window_start_ &&
        at.offset - window_start_ + inode_bytes <= window_got_)
      return window_.data() + (at.offset - window_start_);
    if (in_hole(at)) return zeros_;
    return refill(cluster, at);
  }

 private:
  /// read_cluster itself: for the clusters a window cannot serve.
  const std::uint8_t* direct(std::uint64_t cluster) {
    read_cluster(single_, inode_bytes, cluster);
    return single_;
  }

  /// True when the 1024 bytes lie in a hole that ends inside the file: they read as
  /// zeros. A cluster that reaches past the end of the file is never skipped, so that
  /// read_cluster meets the end itself.
  bool in_hole(drive_pos at) {
    if (at.fd == hole_fd_ && at.offset >= hole_start_ && at.offset + inode_bytes <= hole_end_)
      return true;
    std::int64_t size = file_size(at.fd);
    if (size < 0 || at.offset + inode_bytes > static_cast<std::uint64_t>(size)) return false;
    std::int64_t data = platform::next_data(at.fd, at.offset);
    std::uint64_t end = data < 0 ? static_cast<std::uint64_t>(size)
                                 : std::min(static_cast<std::uint64_t>(data),
                                            static_cast<std::uint64_t>(size));
    if (end < at.offset + inode_bytes) return false;
    hole_fd_ = at.fd;
    hole_start_ = at.offset;
    hole_end_ = end;
    return true;
  }

  std::int64_t file_size(int fd) {
    for (auto& s : sizes_)
      if (s.fd == fd) return s.size;
    sizes_.push_back({fd, platform::regular_file_size(fd)});
    return sizes_.back().size;
  }

  /// Reads a new window that starts at `cluster` and reaches to the last free cluster
  /// ahead of it that fits in the window on the same drive.
  const std::uint8_t* refill(std::uint64_t cluster, drive_pos at) {
    std::uint64_t end = at.offset + inode_bytes;
    std::uint64_t last_look = std::min(vol.cluster_count, cluster + window_size / 128);
    for (std::uint64_t k = cluster + 1; k < last_look; ++k) {
      if (vol.cluster_map[k] != 0) continue;
      drive_pos next = locate(cluster_position(k));
      if (next.fd != at.fd || next.offset < at.offset ||
          next.offset - at.offset > window_size - inode_bytes)
        break;
      end = std::max(end, next.offset + inode_bytes);
    }

    window_fd_ = at.fd;
    window_start_ = at.offset;
    window_got_ = 0;
    std::uint64_t want = end - at.offset;
    while (window_got_ < want) {  // stops at the end of the drive or at an error
      std::int64_t n = platform::read_at(at.fd, window_.data() + window_got_,
                                         want - window_got_, at.offset + window_got_);
      if (n <= 0) break;
      window_got_ += static_cast<std::uint64_t>(n);
    }
    if (window_got_ < inode_bytes) {
      window_got_ = 0;
      return direct(cluster);  // reports the end of the drive or the error as usual
    }
    return window_.data();
  }

  struct known_size {
    int fd;
    std::int64_t size;
  };

  std::vector<std::uint8_t> window_;
  int window_fd_ = -1;
  std::uint64_t window_start_ = 0, window_got_ = 0;
  int hole_fd_ = -1;
  std::uint64_t hole_start_ = 0, hole_end_ = 0;
  std::vector<known_size> sizes_;
  std::uint8_t single_[inode_bytes] = {};
  static const std::uint8_t zeros_[inode_bytes];
};

const std::uint8_t free_cluster_reader::zeros_[inode_bytes] = {};

}  // namespace

void scan_unlinked() {
  console::out("Scanning partition for deleted files.\n\n");
  if (!vol.cluster_map) return;
  free_cluster_reader reader;
  inode n;
  for (std::uint64_t k = 0; k < vol.cluster_count; ++k) {
    if (vol.cluster_map[k] != 0) continue;
    const std::uint8_t* bytes = reader.fetch(k);
    std::copy(bytes, bytes + inode_bytes, n.raw.begin());
    if (!validate_inode(n, false)) continue;
    n.raw[252] = 0;  // names are shown with at most 100 bytes
    console::out("Valid inode (0x%04x) found at cluster %" PRIu64 " (%s)\n", endptr(n), k,
                 name_of(n));
  }
}
