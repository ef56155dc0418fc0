// Path lookup through the 73 chains of each directory.
#pragma once
#include <cstdint>

#include "fs/inode.h"
#include "volume/volume.h"

/// Cluster of the inode of `v` that `path` names below `dir`, or 0 when nothing is found;
/// the inode itself goes to `found` when it is given. Prints nothing; fails fatally only
/// through read_cluster. With `copies_used` (--rescue), an inode the drive cannot
/// deliver is taken from its copy in the next cluster, after a message that names the
/// cluster that failed, and counted there.
std::uint64_t find_path(const volume_state& v, const inode& dir, const char* path,
                        inode* found = nullptr, std::uint64_t* copies_used = nullptr);
