// The volume state and the one byte path to the recorder's disk: checked seeks and
// cluster reads with their bound test, on the drives of a volume that may continue on
// a second drive at span_start (image/span.h). Each program owns its volume and hands it down; nothing here
// keeps one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "image/drive.h"
#include "image/span.h"

struct volume_state {
  std::uint64_t partition_offset = 0;  // byte offset of the partition on the first drive
  std::uint64_t cluster_size = 512;
  std::uint64_t cluster_count = 2;     // limit of the bound checks
  std::uint8_t* cluster_map = nullptr; // one reference counter per cluster, or none
  std::unique_ptr<image::drive> drives[2];  // first drive or image; second drive, read-only, or none
  std::uint64_t span_start = 0;        // volume bytes at or past this lie on drive two
};

/// Where one volume byte lies: the handle and the position on that drive.
struct drive_pos {
  image::drive* d;
  std::uint64_t offset;
};

/// Drive 0 or 1 of `v`; null for a second drive that is not there.
inline image::drive* drive_handle(const volume_state& v, int drive) {
  return v.drives[drive == 0 ? 0 : 1].get();
}

/// 0 for the first drive of `v`, 1 for the second.
inline int drive_index(const volume_state& v, const image::drive* d) {
  return d == v.drives[0].get() ? 0 : 1;
}

/// Byte position of the first byte of `cluster` of `v` in the first drive's byte space.
inline std::uint64_t cluster_position(const volume_state& v, std::uint64_t cluster) {
  return cluster * v.cluster_size + v.partition_offset;
}

/// The drive of `v` and offset of volume byte `p` (place_of).
inline drive_pos locate(const volume_state& v, std::uint64_t p) {
  drive_place at = place_of(p, v.span_start);
  return {drive_handle(v, at.drive), at.offset};
}

/// How many clusters, from cluster 0 on, begin at a byte that the drives hold without a
/// gap: every later cluster begins behind the end of its drive, or on a second drive
/// that does not continue where the first one ends. Counts both drives of a set; with
/// a cluster size of 0 every cluster is the same one. UINT64_MAX when a drive's size
/// cannot be known (pipes, character devices).
std::uint64_t clusters_on_drives(const volume_state& v);

/// Moves drive `d` to `position`; returns it. Fails fatally when the seek fails.
std::uint64_t seek_to(image::drive& d, std::uint64_t position);

/// Fills `buf` with `count` bytes from the start of `cluster` of `v`. Fails fatally on a
/// cluster past the limit, a failed read or the end of the drive.
void read_cluster(const volume_state& v, std::uint8_t* buf, std::uint64_t count,
                  std::uint64_t cluster);

/// read_cluster that returns false, instead of failing fatally, when the drive
/// reports a read error (a failing page of a memory view included). The bound test, the
/// seek and the end of the drive fail fatally as in read_cluster.
bool read_cluster_checked(const volume_state& v, std::uint8_t* buf, std::uint64_t count,
                          std::uint64_t cluster);

/// Byte 0 of the `count` bytes at `cluster` (count at most 4096), with every effect of
/// read_cluster(v, buf, count, cluster): bound test, drive choice, end of the drive and
/// read errors. From a memory view only the pages of the first and last byte are
/// touched, which are all the pages of the range.
std::uint8_t read_cluster_first_byte(const volume_state& v, std::uint64_t count,
                                     std::uint64_t cluster);

/// read_cluster for an inode: fills at least the first `used` bytes of the 1024 at
/// `cluster`, with every effect of reading all 1024 (bound test, drive, end of drive,
/// read errors); bytes behind `used` may be left as they were.
void read_inode_prefix(const volume_state& v, std::uint8_t* buf, std::uint64_t used,
                       std::uint64_t cluster);

/// While it lives (the walk makes one), inodes and their duplicates of `v` can be read
/// ahead in batches, and read_cluster and its kin serve those bytes of `v` from memory.
/// The store holds at most 16 MiB; nested scopes share the outer one, and reads of
/// another volume never see it.
class inode_read_ahead {
 public:
  explicit inode_read_ahead(const volume_state& v);
  ~inode_read_ahead();
  inode_read_ahead(const inode_read_ahead&) = delete;
  inode_read_ahead& operator=(const inode_read_ahead&) = delete;

 private:
  const volume_state& v_;
  bool owner_ = false;
};

/// Reads the 1024 bytes at each of `clusters` of `v` and at the cluster behind it (an
/// inode and its duplicate), one request per pair where the two lie close together on
/// one drive, all in one batch, into the store, tagged `tag`. Only complete reads are
/// kept: whatever fails or ends early is read again the ordinary way, which reports it.
/// Clusters past the limit are skipped. Returns false when the store has no room left
/// (some pairs may have been left out), or when no read-ahead scope of `v` is alive.
/// Tags are small numbers from 0 (the walk uses its depth).
bool read_ahead_inode_pairs(const volume_state& v, const std::uint64_t* clusters, std::size_t n,
                            int tag);
/// How many more pairs the store of `v` takes (0 when no read-ahead scope of `v` is alive).
std::size_t read_ahead_room(const volume_state& v);
/// The stored 1024 bytes at `cluster` of `v`, or null.
const std::uint8_t* read_ahead_bytes(const volume_state& v, std::uint64_t cluster);
/// Drops the stored bytes of the pair at `cluster` (the walk has read them).
void forget_inode_pair(std::uint64_t cluster);
/// Drops everything stored with `tag`.
void forget_read_ahead(int tag);

/// Lets cluster reads of image files come straight from memory views of the drives of
/// `v` (only the pages touched are read). Reads that a view cannot serve, and drives
/// that are not regular files, keep the ordinary reads and their messages.
void map_drives(volume_state& v);
/// Drops the views of the drives of `v`.
void unmap_drives(volume_state& v);

/// Volume-header checks: geometry of `v` from the partition's first sector, the cluster
/// map when verifying, size comparison, superblock agreement, and the root directory
/// inode into `root_inode` (1024 bytes); returns the root directory's cluster. Fails
/// fatally on every failed check.
std::uint64_t check_volume_header(volume_state& v, bool want_verify, bool device_is_partition,
                         std::uint64_t partition_sectors, std::uint8_t* root_inode);
