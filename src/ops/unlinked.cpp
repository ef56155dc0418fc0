// -u: every cluster that nothing references is tried as an inode; valid ones are
// reported. Free space is taken in large windows instead of one request per cluster:
// memory views of image files (only the first 1024 bytes of each cluster are touched),
// large reads elsewhere; holes of sparse images are not read at all. Each cluster still
// sees exactly the 1024 bytes, the drive and the end-of-drive failure that read_cluster
// would give it: whatever a window cannot serve goes through read_cluster itself.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fs/cluster_map.h"
#include "ops/ops.h"
#include "ops/progress.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/mapped_view.h"
#include "platform/platform.h"
#include "volume/byte_order.h"
#include "volume/volume.h"

namespace {

constexpr std::uint64_t read_window = 1 << 20;
constexpr std::uint64_t view_window = 16 << 20;
constexpr std::uint64_t inode_bytes = 1024;
// Positions this close to the largest seekable one go through read_cluster, which
// reports them as it reports every other read.
constexpr std::uint64_t position_limit = (std::uint64_t{1} << 63) - 2 * view_window;

/// False when the endptr alone already rules out an inode: most free clusters hold
/// something else, and need neither a copy nor the CRC.
bool may_be_inode(const std::uint8_t* bytes) {
  std::uint32_t e = be32(bytes + inode_off::endptr);
  return (e & 0xF00F) == 8 && e >= 0x1D8 && e <= 0x3E8;
}

/// The first 1024 bytes of free clusters of one volume, in cluster order.
class free_cluster_reader {
 public:
  free_cluster_reader(const volume_state& v, bool rescue)
      : v_(v), rescue_(rescue), buffer_(read_window) {}

  /// Fills `out` with the 1024 bytes at `cluster`, as read_cluster(buf, 1024, cluster)
  /// would, or returns false when their endptr already shows they are no inode. Ends
  /// the process where read_cluster would.
  bool fetch(std::uint64_t cluster, inode& out) {
    drive_pos at = locate(v_, cluster_position(v_, cluster));
    if (at.offset > position_limit) return direct(cluster, out);
    if (!in_window(at)) {
      if (in_hole(at)) return false;  // zeros: endptr 0
      if (!refill(cluster, at)) return direct(cluster, out);
    }
    if (!mapped_) {
      const std::uint8_t* src = buffer_.data() + (at.offset - window_start_);
      if (!may_be_inode(src)) return false;
      std::memcpy(out.raw.data(), src, inode_bytes);
      return true;
    }
    // A byte the system cannot deliver sends the cluster through read_cluster.
    std::uint8_t head[inode_off::endptr + 4];
    const std::uint8_t* src = view_.at(at.offset);  // mapped_: a plain file's handle
    if (!platform::copy_from_view(head, src, sizeof head)) return direct(cluster, out);
    if (!may_be_inode(head)) return false;
    if (!platform::copy_from_view(out.raw.data(), src, inode_bytes)) return direct(cluster, out);
    return true;
  }

 private:
  const volume_state& v_;
  bool rescue_;  // --rescue: a cluster the drive cannot deliver is passed over
  bool in_window(drive_pos at) const {
    return at.d == window_drive_ && at.offset >= window_start_ &&
           at.offset - window_start_ + inode_bytes <= window_got_;
  }

  /// read_cluster itself: for the clusters a window cannot serve. With --rescue a
  /// cluster the drive cannot deliver is reported and passed over.
  bool direct(std::uint64_t cluster, inode& out) {
    if (!rescue_) {
      read_cluster(v_, out.raw.data(), inode_bytes, cluster);
      return may_be_inode(out.raw.data());
    }
    if (read_cluster_checked(v_, out.raw.data(), inode_bytes, cluster))
      return may_be_inode(out.raw.data());
    ++rescue_totals.clusters_unreadable;
    note_unread_inode(v_, cluster);
    console::err("Free cluster %" PRIu64 " could not be read; not searched for an inode\n", cluster);
    return false;
  }

  /// True when the 1024 bytes lie in a hole that ends inside the file: they read as
  /// zeros. A cluster that reaches past the end of the file is never skipped, so that
  /// read_cluster meets the end itself.
  bool in_hole(drive_pos at) {
    if (at.d == hole_drive_ && at.offset >= hole_start_ && at.offset + inode_bytes <= hole_end_)
      return true;
    std::int64_t size = file_size(at.d);
    if (size < 0 || at.offset + inode_bytes > static_cast<std::uint64_t>(size)) return false;
    std::int64_t data = at.d->next_data(at.offset);
    std::uint64_t end = data < 0 ? static_cast<std::uint64_t>(size)
                                 : std::min(static_cast<std::uint64_t>(data),
                                            static_cast<std::uint64_t>(size));
    if (end < at.offset + inode_bytes) return false;
    hole_drive_ = at.d;
    hole_start_ = at.offset;
    hole_end_ = end;
    return true;
  }

  std::int64_t file_size(image::drive* d) {
    for (auto& s : sizes_)
      if (s.d == d) return s.size;
    d->advise(image::access::sequential);  // the scan goes through the drive from start to end
    sizes_.push_back({d, d->file_size()});
    return sizes_.back().size;
  }

  /// Takes a new window that starts at `cluster` and reaches to the last free cluster
  /// ahead of it that fits in the window on the same drive. False when not even the
  /// first cluster's bytes could be had.
  bool refill(std::uint64_t cluster, drive_pos at) {
    view_.unmap();
    mapped_ = false;
    window_drive_ = at.d;
    window_start_ = at.offset;
    window_got_ = 0;

    std::int64_t size = file_size(at.d);
    std::uint64_t limit = size >= 0 ? view_window : read_window;
    std::uint64_t end = window_end(cluster, at, limit);
    if (size >= 0) {
      // Image file: a view of what lies inside the file; clusters behind its end are
      // left to read_cluster.
      end = std::min(end, static_cast<std::uint64_t>(size));
      // Views bypass the drive: only a drive that is its handle's bytes may be viewed.
      if (end >= at.offset + inode_bytes && at.d->handle() >= 0 &&
          view_.map(at.d->handle(), at.offset, static_cast<std::size_t>(end - at.offset))) {
        mapped_ = true;
        window_got_ = end - at.offset;
        return true;
      }
      end = std::min(window_end(cluster, at, read_window), static_cast<std::uint64_t>(size));
      if (end < at.offset + inode_bytes) return false;
    }

    std::uint64_t want = end - at.offset;
    while (window_got_ < want) {  // stops at the end of the drive or at an error
      std::int64_t n = at.d->read_at(at.offset + window_got_, buffer_.data() + window_got_,
                                     want - window_got_);
      if (n <= 0) break;
      window_got_ += static_cast<std::uint64_t>(n);
    }
    return window_got_ >= inode_bytes;
  }

  /// End (drive offset) of the bytes that the free clusters from `cluster` on need,
  /// as far as they lie on the same drive within `limit` bytes.
  std::uint64_t window_end(std::uint64_t cluster, drive_pos at, std::uint64_t limit) const {
    std::uint64_t end = at.offset + inode_bytes;
    std::uint64_t last_look = std::min(cluster_map_bytes(), cluster + limit / 128);
    for (std::uint64_t k = cluster + 1; k < last_look; ++k) {
      if (v_.cluster_map[k] != 0) continue;
      drive_pos next = locate(v_, cluster_position(v_, k));
      if (next.d != at.d || next.offset < at.offset ||
          next.offset - at.offset > limit - inode_bytes)
        break;
      end = std::max(end, next.offset + inode_bytes);
    }
    return end;
  }

  struct known_size {
    image::drive* d;
    std::int64_t size;
  };

  std::vector<std::uint8_t> buffer_;
  platform::mapped_view view_;
  bool mapped_ = false;
  image::drive* window_drive_ = nullptr;
  std::uint64_t window_start_ = 0, window_got_ = 0;
  image::drive* hole_drive_ = nullptr;
  std::uint64_t hole_start_ = 0, hole_end_ = 0;
  std::vector<known_size> sizes_;
};

}  // namespace


void scan_unlinked_into(const volume_state& v, report_writer& out,
                        std::vector<std::uint64_t>* found, bool rescue) {
  out.unlinked_scan();
  if (!v.cluster_map) return;
  free_cluster_reader reader(v, rescue);
  inode n;
  // With a cluster size of 0 every cluster is the same 1024 bytes: one read tells for
  // all of them (a failing read fails fatally at the first one, as it would).
  // Reported again for every free cluster, such an inode would fill billions of lines
  // with one record; the scan stops with a refusal after this many.
  constexpr std::uint64_t same_bytes_limit = std::uint64_t{1} << 20;
  std::uint64_t same_bytes_reports = 0;
  bool same_bytes_known = false, same_bytes_valid = false;
  progress::scan_begin(v.cluster_count);
  std::uint64_t shown = 0;
  for (std::uint64_t k = next_unreferenced(v, 0); k < v.cluster_count;
       k = next_unreferenced(v, k + 1)) {
    if (k - shown >= 4096) progress::scan_at(shown = k);
    if (!same_bytes_known) {
      bool valid = reader.fetch(k, n) && validate_inode(n, false);
      if (v.cluster_size == 0) {
        same_bytes_known = true;
        same_bytes_valid = valid;
      }
      if (!valid) continue;
    } else if (!same_bytes_valid) {
      break;
    } else if (++same_bytes_reports >= same_bytes_limit) {
      fatal("Too many clusters of size 0 hold the same inode.  Aborting.\n");
    }
    out.unlinked(k, n);
    if (found) found->push_back(k);
  }
  progress::scan_end();
}
