// Opening and checking the recorder's volume for a mount, as spindig does before it
// reads anything, and building the tree that will be served.
#pragma once
#include "mount/options.h"
#include "mount/tree.h"
#include "volume/volume.h"

/// Opens the drives read-only into `v` (made afresh), chooses the partition (never
/// prompts) and checks the volume header and root, as spindig does before any
/// operation: 0 with the root inode and its cluster; -1 after spindig's message for a
/// drive that cannot be opened. Fails fatally where spindig does.
int open_recorder_volume(volume_state& v, const mount_options& opt, inode& root,
                         std::uint64_t& root_cluster);

/// Opens the drives read-only into `v` (made afresh), chooses the partition (never
/// prompts), checks the volume header and root, and builds `tree`, whose files read from
/// the drives of `v`. 0 on success; -1 after spindig's message for a drive that cannot be
/// opened. Fails fatally where spindig does.
int open_volume(volume_state& v, const mount_options& opt, mount_tree& tree);
