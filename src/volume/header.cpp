// The volume header checks: first sector, superblock, root directory inode.
#include <cinttypes>

#include "fs/cluster_map.h"
#include "platform/fatal.h"
#include "volume/format.h"
#include "volume/volume.h"

// Reads the partition's first sector as cluster 0 and takes the volume's cluster count and cluster
// size from it; later reads of cluster 1 and the root come after these are set. With verification
// on, it creates the cluster map and marks the superblock's clusters. On a whole drive, the
// partition must hold cluster count times cluster size in 512-byte sectors. The superblock must
// repeat the cluster count and name a root cluster below it. The root's 1024-byte inode is read
// into `root_inode`, the root cluster is returned, and any failed check ends the run through
// fatal().
std::uint64_t check_volume_header(volume_state& v, bool want_verify, bool device_is_partition,
                         std::uint64_t partition_sectors, std::uint8_t* root_inode) {
  std::uint8_t sector[512];
  read_cluster(v, sector, 512, 0);  // still 512-byte clusters: the partition's first sector
  v.cluster_count = header_cluster_count(sector);
  v.cluster_size = header_cluster_size(sector);

  if (want_verify) {
    create_cluster_map(v);
    mark_clusters(v, 0, 3, "Superblock");
  }

  if (!device_is_partition) {
    std::uint64_t volume_sectors = (v.cluster_count * v.cluster_size) >> 9;
    if (partition_sectors < volume_sectors)
      fatal("ERROR: Number of sectors (%" PRIu64 ") is less than clusters*clustersectors (%" PRIu64
            ")\n",
            partition_sectors, volume_sectors);
  }

  std::uint8_t superblock[1024];
  read_cluster(v, superblock, 1024, 1);
  if (superblock_cluster_count(superblock) != v.cluster_count)
    fatal("ERROR: 1st sector and superblock disagree on number of clusters\n");
  std::uint64_t root = superblock_root(superblock);
  if (root >= v.cluster_count) fatal("Invalid root directory cluster: %" PRIu64 "\n", root);

  mark_clusters(v, static_cast<std::uint32_t>(root), 2, "Rootdir");
  read_cluster(v, root_inode, 1024, root);
  return root;
}
