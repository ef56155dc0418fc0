// Checked seeks and cluster reads.
#include "volume/volume.h"

#include <algorithm>
#include <cinttypes>

#include "platform/fatal.h"
#include "platform/mapped_view.h"
#include "platform/platform.h"

volume_state vol;

namespace {

struct drive_view {
  int fd = -1;
  std::uint64_t size = 0;
  platform::mapped_view view;
};
drive_view views[2];

/// The view that holds all `count` bytes at `at`, or null.
const drive_view* view_for(std::uint64_t count, drive_pos at) {
  for (const drive_view& v : views) {
    if (v.fd != at.fd || v.fd < 0) continue;
    if (at.offset > v.size || count > v.size - at.offset) return nullptr;
    return &v;
  }
  return nullptr;
}

/// Copies count bytes at `at` from a view; false when no view can serve them.
bool read_from_view(std::uint8_t* buf, std::uint64_t count, drive_pos at) {
  const drive_view* v = view_for(count, at);
  return v && v->view.copy(buf, at.offset, static_cast<std::size_t>(count));
}

}  // namespace

void map_drives() {
  unmap_drives();
  const int fds[2] = {vol.primary_fd, vol.secondary_fd > 0 ? vol.secondary_fd : -1};
  for (int i = 0; i < 2; ++i) {
    std::int64_t size = fds[i] >= 0 ? platform::regular_file_size(fds[i]) : -1;
    if (size <= 0 || static_cast<std::uint64_t>(size) > SIZE_MAX) continue;
    if (!views[i].view.map(fds[i], 0, static_cast<std::size_t>(size), false)) continue;
    views[i].fd = fds[i];
    views[i].size = static_cast<std::uint64_t>(size);
  }
}

void unmap_drives() {
  for (drive_view& v : views) {
    v.view.unmap();
    v.fd = -1;
    v.size = 0;
  }
}

std::uint64_t clusters_on_drives() {
  std::int64_t first = platform::drive_size(vol.primary_fd);
  if (first < 0) return UINT64_MAX;
  // End of the volume byte space that the drives hold: the second drive's byte 1024
  // stands at span_start.
  std::uint64_t end = static_cast<std::uint64_t>(first);
  // A first drive that ends before span_start (a short image, or a span the disk makes
  // up) leaves a gap: only the clusters in front of it are counted, the second drive's
  // are kept with those behind the end.
  if (vol.span_start != 0 && end >= vol.span_start) {
    std::int64_t second = vol.secondary_fd > 0 ? platform::drive_size(vol.secondary_fd) : -1;
    if (second < 0) return UINT64_MAX;
    if (second > 1024) {
      std::uint64_t rest = static_cast<std::uint64_t>(second) - 1024;
      end = rest > UINT64_MAX - vol.span_start ? UINT64_MAX : vol.span_start + rest;
    } else {
      end = std::min(end, vol.span_start);
    }
  }
  if (end <= vol.partition_offset) return 0;
  if (vol.cluster_size == 0) return 1;
  std::uint64_t bytes = end - vol.partition_offset;
  return bytes / vol.cluster_size + (bytes % vol.cluster_size != 0);
}

std::uint64_t seek_to(int fd, std::uint64_t position) {
  std::int64_t reached = platform::seek(fd, position);
  if (reached == -1) fatal_system("File seek error");
  if (static_cast<std::uint64_t>(reached) != position)
    fatal("File seek error: wanted %" PRIu64 " got %" PRIu64 "\n", position,
          static_cast<std::uint64_t>(reached));
  return position;
}

namespace {

/// read_cluster; with `checked`, a read error returns false instead of ending the process.
bool read_cluster_as(std::uint8_t* buf, std::uint64_t count, std::uint64_t cluster, bool checked) {
  if (cluster > vol.cluster_count)
    fatal("Tried to read cluster %" PRIu64 ", but the limit is %" PRIu64 "\n", cluster,
          vol.cluster_count);
  drive_pos at = locate(cluster_position(cluster));
  // A view holds only bytes of a regular file, where every position can be reached.
  if (count > 0 && read_from_view(buf, count, at)) return true;
  // Devices refuse positions past their end, or stay where they are: the seek tells.
  seek_to(at.fd, at.offset);
  for (std::uint64_t got = 0; got < count;) {  // short reads are accepted
    std::int64_t n = platform::read(at.fd, buf + got, count - got);
    if (n == 0) fatal("EOF reading cluster %" PRIu64 "\n", cluster);
    if (n < 0 && checked) return false;
    if (n < 0) fatal_system("Cluster read error");
    got += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

void read_cluster(std::uint8_t* buf, std::uint64_t count, std::uint64_t cluster) {
  read_cluster_as(buf, count, cluster, false);
}

bool read_cluster_checked(std::uint8_t* buf, std::uint64_t count, std::uint64_t cluster) {
  return read_cluster_as(buf, count, cluster, true);
}

std::int64_t read_drive_at(int fd, std::uint64_t pos, std::uint8_t* buf, std::uint64_t n) {
  // A positioned read, not the memory view: a failure then stays within the sectors that
  // failed instead of spreading to whole pages, and the handle's position is left alone.
  return platform::read_at(fd, buf, static_cast<std::size_t>(n), pos);
}

std::uint8_t read_cluster_first_byte(std::uint64_t count, std::uint64_t cluster) {
  if (cluster <= vol.cluster_count && count > 0) {
    drive_pos at = locate(cluster_position(cluster));
    if (const drive_view* v = view_for(count, at)) {
      std::uint8_t first, last;
      if (v->view.copy(&first, at.offset, 1) && v->view.copy(&last, at.offset + count - 1, 1))
        return first;
    }
  }
  std::uint8_t buf[4096];
  read_cluster(buf, count, cluster);
  return buf[0];
}

void read_inode_prefix(std::uint8_t* buf, std::uint64_t used, std::uint64_t cluster) {
  if (cluster <= vol.cluster_count && used > 0 && used <= 1024) {
    drive_pos at = locate(cluster_position(cluster));
    if (const drive_view* v = view_for(1024, at)) {
      std::uint8_t last;
      if (v->view.copy(buf, at.offset, static_cast<std::size_t>(used)) &&
          v->view.copy(&last, at.offset + 1023, 1))
        return;
    }
  }
  read_cluster(buf, 1024, cluster);
}
