// Reference counts per cluster (the "FAT" of the messages): finds cross-links and
// clusters outside the volume during verification, and free clusters for the scan.
#pragma once
#include <cstdint>

/// Creates the map for the current cluster_count, all counters 0. Ends the process
/// when it cannot be had.
void create_cluster_map();
/// Records one reference to clusters first .. first+count-1. Does nothing without a
/// map. Ends the process on a cluster outside the volume or a fifth reference.
void mark_clusters(std::uint32_t first, std::uint32_t count, const char* label);
/// Frees the map; later marking does nothing.
void release_cluster_map();
