// Checked seeks and cluster reads.
#include "volume/volume.h"

#include <cerrno>
#include <cinttypes>

#include "platform/fatal.h"
#include "platform/platform.h"

volume_state vol;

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
  for (std::uint64_t got = 0; got < count;) {  // short reads are accepted
    std::int64_t n = platform::read_at(at.fd, buf + got, count - got, at.offset + got);
    if (n == 0) fatal("EOF reading cluster %" PRIu64 "\n", cluster);
    if (n < 0) fatal_system(errno == ESPIPE ? "File seek error" : "Cluster read error");
    got += static_cast<std::uint64_t>(n);
  }
}
