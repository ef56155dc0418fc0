// Checked seeks and cluster reads.
#include "volume/volume.h"

#include <cerrno>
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

/// Copies count bytes at `at` from a view; false when no view can serve them.
bool read_from_view(std::uint8_t* buf, std::uint64_t count, drive_pos at) {
  for (drive_view& v : views) {
    if (v.fd != at.fd || v.fd < 0) continue;
    if (at.offset > v.size || count > v.size - at.offset) return false;
    return platform::copy_from_view(buf, v.view.at(at.offset), static_cast<std::size_t>(count));
  }
  return false;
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

std::uint64_t seek_to(int fd, std::uint64_t position) {
  std::int64_t reached = platform::seek(fd, position);
  if (reached == -1) fatal_system("File seek error");
  if (static_cast<std::uint64_t>(reached) != position)
    fatal("File seek error: wanted %" PRIu64 " got %" PRIu64 "\n", position,
          static_cast<std::uint64_t>(reached));
  return position;
}

void read_cluster(std::uint8_t* buf, std::uint64_t count, std::uint64_t cluster) {
  if (cluster > vol.cluster_count)
    fatal("Tried to read cluster %" PRIu64 ", but the limit is %" PRIu64 "\n", cluster,
          vol.cluster_count);
  drive_pos at = locate(cluster_position(cluster));
  // Positional reads spare a seek per inode; a position the seek would refuse is
  // reported as the seek would report it.
  if (at.offset > static_cast<std::uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    fatal_system("File seek error");
  }
  if (count > 0 && read_from_view(buf, count, at)) return;
  for (std::uint64_t got = 0; got < count;) {  // short reads are accepted
    std::int64_t n = platform::read_at(at.fd, buf + got, count - got, at.offset + got);
    if (n == 0) fatal("EOF reading cluster %" PRIu64 "\n", cluster);
    if (n < 0) fatal_system(errno == ESPIPE ? "File seek error" : "Cluster read error");
    got += static_cast<std::uint64_t>(n);
  }
}
