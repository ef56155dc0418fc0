// Path lookup through the 73 chains of each directory.
#pragma once
#include <cstdint>

#include "fs/inode.h"

/// Cluster of the inode that `path` names below `dir`, or 0 when nothing is found.
/// Prints nothing; fails fatally only through read_cluster.
std::uint64_t find_path(const inode& dir, const char* path);
