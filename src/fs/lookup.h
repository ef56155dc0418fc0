// Path lookup through the 73 chains of each directory.
#pragma once
#include <cstdint>

#include "fs/inode.h"

/// Cluster of the inode that `path` names below `dir`, or 0 when nothing is found; the
/// inode itself goes to `found` when it is given. Prints nothing; ends the process only
/// through read_cluster. With --rescue, an inode the drive cannot deliver is taken from
/// its copy in the next cluster, after a message that names the cluster that failed
/// (counted in vol.inode_copies_used).
std::uint64_t find_path(const inode& dir, const char* path, inode* found = nullptr);
