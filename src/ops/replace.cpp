// In-place replacement of a file's data from a local file. Every check, including the
// walk over the extents that will be written, runs before the first write, so a
// refusal leaves the disk exactly as it was. Then the data, made durable, and only
// then the inode that describes them.
#include <algorithm>
#include <cstring>

#include "fs/file_runs.h"
#include "fs/inode.h"
#include "ops/ops.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "volume/volume.h"

namespace {

constexpr std::uint64_t block_size = 512;
constexpr std::size_t request_size = 1 << 20;  // a multiple of block_size
constexpr std::uint64_t size_limit = std::uint64_t{1} << 31;  // lengths are signed 32-bit
using wide = unsigned __int128;  // positions that cannot wrap while they are checked

/// `bytes` rounded up to whole 512-byte blocks.
std::uint64_t whole_blocks(std::uint64_t bytes) {
  return (bytes + block_size - 1) / block_size * block_size;
}

/// Closes the local file; returns the failure result.
int give_up(int local) {
  platform::close_handle(local);
  return 0;
}

/// True when a run of volume bytes that ends just before `end` reaches the second drive.
bool reaches_second_drive(const volume_state& v, wide end) {
  return v.span_start != 0 && end > v.span_start;
}

/// Checks every extent the data writing will use, in its order. True when all of them
/// can be written; otherwise prints why and returns false.
bool extents_writable(const volume_state& v, const file_runs& r) {
  std::int64_t drive_size = v.drives[0]->size();
  wide drive_end = drive_size < 0 ? ~wide{0} : static_cast<wide>(drive_size);
  for (const file_extent& e : r.extents) {
    // The bound test of extraction, plus runs that wrap past 2^64 and so pass it.
    std::uint64_t start = e.first_cluster, count = e.clusters;
    wide pos = wide{start} * v.cluster_size + v.partition_offset;
    wide end = pos + whole_blocks(e.bytes);
    if (!e.in_bounds || (count != 0 && start + count - 1 < start) ||
        end > static_cast<std::uint64_t>(INT64_MAX)) {
      console::err("Destination extents lie outside the volume.  Aborting\n");
      return false;
    }
    if (reaches_second_drive(v, end)) {
      console::err("Destination file lies partly on the second drive, which is read-only.  Aborting\n");
      return false;
    }
    if (end > drive_end) {
      // The header may claim clusters the drive does not have: writing there would
      // grow an image file, or fail half-way on a device.
      console::err("Destination extents lie beyond the end of the drive.  Aborting\n");
      return false;
    }
  }
  if (r.end == file_end::minus_ones) {
    console::err("Error while writing to ReplayTV image:\n Found (-1)'s in the extent table\n");
    return false;
  }
  if (r.end == file_end::end_of_table) {
    console::err("Error while writing to ReplayTV image:\n Reached end of extent table\n");
    return false;
  }
  return true;
}

/// Reads up to `want` bytes of the local file; fewer only at its end or on an error.
std::uint64_t read_local(int local, std::uint8_t* buf, std::uint64_t want) {
  std::uint64_t got = 0;
  while (got < want) {
    std::int64_t r = platform::read(local, buf + got, want - got);
    if (r <= 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  return got;
}

/// Writes all `count` bytes at the position of the first drive of `v`, going on after
/// partial writes. False after printing `zero_message` (a write of 0) or the system error.
bool write_all(volume_state& v, const std::uint8_t* buf, std::uint64_t count,
               const char* zero_message) {
  for (std::uint64_t done = 0; done < count;) {
    std::int64_t w = v.drives[0]->write(buf + done, count - done);
    if (w < 0) {
      console::err_system("Writing to ReplayTV partition");
      return false;
    }
    if (w == 0) {
      console::err("%s", zero_message);
      return false;
    }
    done += static_cast<std::uint64_t>(w);
  }
  return true;
}

/// Copies `size` bytes of the local file into the extents, whole blocks with the last
/// one zero-filled. 1, or 0 after its message.
int write_data(volume_state& v, const file_runs& r, int local, const char* local_path) {
  static std::uint8_t buf[request_size];
  for (const file_extent& e : r.extents) {
    seek_to(*v.drives[0], cluster_position(v, e.first_cluster));  // never on the second drive
    for (std::uint64_t extent_bytes = e.bytes; extent_bytes > 0;) {
      std::uint64_t got = read_local(local, buf, std::min<std::uint64_t>(request_size, extent_bytes));
      if (got == 0) {
        console::err("EOF reading file %s\n", local_path);
        return 0;
      }
      std::uint64_t blocks = whole_blocks(got);
      std::memset(buf + got, 0, blocks - got);
      if (!write_all(v, buf, blocks, "Error writing to ReplayTV partition.  File corrupted!!!\n"))
        return 0;
      extent_bytes -= got;
    }
  }
  return 1;
}

}  // namespace

int replace_file(volume_state& v, std::uint64_t cluster, const char* local_path) {
  inode n;
  read_cluster(v, n.raw.data(), 1024, cluster);
  if (!validate_inode(n, true)) {
    console::err("Inode for destination file in invalid.  Aborting\n");
    return 0;
  }
  if (is_directory(n)) {
    console::err("Destination is a directory.  Can't insert files (yet)\n");
    return 0;
  }
  std::int32_t extents = extent_total(n);

  int local = platform::open_read(local_path);
  if (local < 0) {
    console::err("Local file '%s' does not exist.\n", local_path);
    return 0;
  }
  std::int64_t measured = platform::regular_file_size(local);
  if (measured < 0) {
    console::err("Local file '%s' is not a regular file.  Can't write it.\n", local_path);
    return give_up(local);
  }
  std::uint64_t size = static_cast<std::uint64_t>(measured);
  if (size >= size_limit) {
    console::err("Local file '%s' is 2 GiB or larger.  Can't write it.\n", local_path);
    return give_up(local);
  }

  std::uint64_t allocated = ~extent_count(n, static_cast<unsigned>(extents)) * v.cluster_size;
  if (allocated < size) {
    console::err("Not enough allocated space in destination inode.\n  (Can't allocate new space yet)\n");
    return give_up(local);
  }

  store_be64(&n.raw[inode_off::length], size);
  reseal(n);  // crc first: the xor byte covers it
  if (!validate_inode(n, true)) {
    console::err("Validation of the updated inode failed.  Aborting");
    return give_up(local);
  }

  // The second drive is open read-only: nothing of this file may lie there.
  std::uint64_t inode_pos = cluster_position(v, cluster);
  if (reaches_second_drive(v, wide{inode_pos} + 1024)) {
    console::err("Destination file lies partly on the second drive, which is read-only.  Aborting\n");
    return give_up(local);
  }
  file_runs runs = runs_of(v, extent_table(n), extents, size);
  if (!extents_writable(v, runs)) return give_up(local);

  if (size > 0) {
    platform::advise_sequential(local);
    if (!write_data(v, runs, local, local_path)) return give_up(local);
  }
  platform::close_handle(local);
  // The data must be on the disk before the inode that points at them.
  if (size > 0 && !v.drives[0]->sync()) {
    console::err_system("Flushing data to ReplayTV partition");
    return 0;
  }

  seek_to(*v.drives[0], inode_pos);
  if (!write_all(v, n.raw.data(), 1024,
                 "Error writing inode to ReplayTV partition.  File corrupted!!!\n"))
    return 0;
  if (!v.drives[0]->sync()) {
    console::err_system("Flushing inode to ReplayTV partition");
    return 0;
  }
  return 1;
}
