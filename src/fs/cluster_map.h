// Reference counts per cluster (the "FAT" of the messages): finds cross-links and
// clusters outside the volume during verification, and free clusters for the scan.
//
// A header may claim far more clusters than the drives hold. The counters of the
// clusters that begin on the drives live in the volume's cluster_map, one byte each;
// those of the clusters behind the drives' end (which no read can reach) are kept as
// runs of equal counts, so a claimed volume of 2^32 clusters on a small image costs
// neither gigabytes nor a loop over every claimed cluster, while every count, message
// and end stays the same.
#pragma once
#include <cstdint>

struct volume_state;

/// Creates the map of `v` for its cluster_count, all counters 0. Fails fatally when it
/// cannot be had.
void create_cluster_map(volume_state& v);
/// Hears of each cross-linked cluster, right after its message.
class crosslink_observer {
 public:
  virtual void crosslinked(std::uint32_t cluster, const char* label) = 0;

 protected:
  ~crosslink_observer() = default;
};

/// Records one reference to clusters first .. first+count-1 of `v`. Does nothing without
/// a map. Fails fatally on a cluster outside the volume or a fifth reference.
void mark_clusters(volume_state& v, std::uint32_t first, std::uint32_t count, const char* label,
                   crosslink_observer* observer = nullptr);
/// Records that a live file may read clusters first .. first+count-1, which its marks
/// (low 32 bits of its extent count) do not all cover. Does nothing without a map of `v`.
void note_live_reads(const volume_state& v, std::uint64_t first, std::uint64_t count);
/// True when a live file may read cluster k without having marked it.
bool read_by_live_file(std::uint64_t k);
/// Frees the map of `v`; later marking does nothing.
void release_cluster_map(volume_state& v);
/// Number of references recorded for cluster k of `v` (k below cluster_count, map present).
std::uint8_t cluster_references(const volume_state& v, std::uint64_t k);
/// The first cluster of `v` at or after `from` that nothing references; cluster_count
/// when there is none.
std::uint64_t next_unreferenced(const volume_state& v, std::uint64_t from);
/// Clusters that have a counter byte in the cluster_map: those that begin on the drives.
std::uint64_t cluster_map_bytes();
