// Opening and checking the recorder's volume for a mount, as spindig does before it
// reads anything, and building the tree that will be served.
#pragma once
#include "mount/options.h"
#include "mount/tree.h"

/// Opens the drives read-only, chooses the partition (never prompts), checks the volume
/// header and root, and builds `tree`. 0 on success; -1 after spindig's message for a
/// drive that cannot be opened. Fails fatally where spindig does.
int open_volume(const mount_options& opt, mount_tree& tree);
