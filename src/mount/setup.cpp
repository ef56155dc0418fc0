// The checks spindig runs before any operation, with spindig's messages, then the tree.
#include "mount/setup.h"

#include "cli/options.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "volume/volume.h"

int open_recorder_volume(volume_state& v, const mount_options& opt, inode& root,
                         std::uint64_t& root_cluster) {
  // Starts from a fresh state so nothing from an earlier open survives; drive 0 is opened here,
  // while drive 1 is passed on to choose_partition through r.
  v = volume_state{};
  v.drives[0] = image::open_drive(opt.device_name);
  if (!v.drives[0]) {
    console::err_system("Unable to open drive image file");
    return -1;
  }
  // Drive 0's map is applied here, so only drive 1's map is copied into r.
  if (opt.drive_maps[0] && !use_drive_map(v.drives[0], opt.drive_maps[0])) return -1;
  run_options r;
  r.device_name = opt.device_name;
  r.second_device_name = opt.second_device_name;
  r.drive_maps[1] = opt.drive_maps[1];
  r.partition_index = opt.partition_index;
  r.device_is_partition = opt.device_is_partition;
  // spindig would ask for a number here; a mount has nobody to ask.
  if (!r.device_is_partition && (r.partition_index < 0 || r.partition_index > 3))
    fatal("Invalid partition selection.\n");
  // Filled by choose_partition and handed to the header check along with the partition choice.
  std::uint64_t partition_sectors = 0;
  if (!choose_partition(v, r, partition_sectors)) return -1;

  root_cluster =
      check_volume_header(v, false, r.device_is_partition, partition_sectors, root.raw.data());
  return 0;
}

int open_volume(volume_state& v, const mount_options& opt, mount_tree& tree) {
  inode root;
  std::uint64_t root_cluster = 0;
  // On failure the tree is left unbuilt.
  if (open_recorder_volume(v, opt, root, root_cluster) != 0) return -1;
  tree.add_recorder_tree(v, root, root_cluster);
  // Shows are added after the recorder tree so their links can find its recordings; finish comes
  // last, sorting entries and counting directory links.
  add_shows(v, tree, root);
  tree.finish();
  return 0;
}
