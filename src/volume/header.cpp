// The volume header checks: first sector, superblock, root directory inode.
#include <cinttypes>

#include "fs/cluster_map.h"
#include "platform/fatal.h"
#include "volume/format.h"
#include "volume/volume.h"

std::uint64_t check_volume_header(bool want_verify, bool device_is_partition,
                         std::uint64_t partition_sectors, std::uint8_t* root_inode) {
  std::uint8_t sector[512];
  read_cluster(sector, 512, 0);  // still 512-byte clusters: the partition's first sector
  vol.cluster_count = header_cluster_count(sector);
  vol.cluster_size = header_cluster_size(sector);

  if (want_verify) {
    create_cluster_map();
    mark_clusters(0, 3, "Superblock");
  }

  if (!device_is_partition) {
    std::uint64_t volume_sectors = (vol.cluster_count * vol.cluster_size) >> 9;
    if (partition_sectors < volume_sectors)
      fatal("ERROR: Number of sectors (%" PRIu64 ") is less than clusters*clustersectors (%" PRIu64
            ")\n",
            partition_sectors, volume_sectors);
  }

  std::uint8_t superblock[1024];
  read_cluster(superblock, 1024, 1);
  if (superblock_cluster_count(superblock) != vol.cluster_count)
    fatal("ERROR: 1st sector and superblock disagree on number of clusters\n");
  std::uint64_t root = superblock_root(superblock);
  if (root >= vol.cluster_count) fatal("Invalid root directory cluster: %" PRIu64 "\n", root);

  mark_clusters(static_cast<std::uint32_t>(root), 2, "Rootdir");
  read_cluster(root_inode, 1024, root);
  return root;
}
