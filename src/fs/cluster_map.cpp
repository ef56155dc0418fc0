#include "fs/cluster_map.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>

#include "fs/problems.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "volume/volume.h"

namespace {

// Counters of the clusters from dense_end to cluster_count: each key starts a run of
// clusters with the same count, which reaches to the next key (or cluster_count).
std::uint64_t dense_end = 0;
std::map<std::uint64_t, std::uint8_t> beyond;
// Clusters live files read beyond their marks: first cluster -> end, ranges as noted.
std::map<std::uint64_t, std::uint64_t> live_reads;

// Cross-link lines a run may print for clusters behind the drives' end. Two extents
// that claim the same 2^32 clusters there would print billions of them, about clusters
// that do not exist; the run stops with a refusal after this many.
constexpr std::uint64_t beyond_report_limit = std::uint64_t{1} << 20;
std::uint64_t beyond_reports = 0;

/// Makes `k` the start of a run (k inside the runs' range).
std::map<std::uint64_t, std::uint8_t>::iterator split_at(std::uint64_t k) {
  auto it = beyond.upper_bound(k);
  --it;  // the run that holds k; the first key is dense_end <= k
  if (it->first == k) return it;
  return beyond.emplace_hint(std::next(it), k, it->second);
}

/// Joins the run at `it` with the one before it when their counts agree.
void join_with_previous(std::map<std::uint64_t, std::uint8_t>::iterator it) {
  if (it == beyond.end() || it == beyond.begin()) return;
  if (std::prev(it)->second == it->second) beyond.erase(it);
}

/// One reference to each cluster of [from, to), all behind the dense counters.
void mark_beyond(const volume_state& v, std::uint64_t from, std::uint64_t to, const char* label,
                 crosslink_observer* observer) {
  auto it = split_at(from);
  if (to < v.cluster_count) split_at(to);
  while (it != beyond.end() && it->first < to) {
    std::uint64_t run_end = std::next(it) == beyond.end() ? v.cluster_count : std::next(it)->first;
    std::uint8_t c = static_cast<std::uint8_t>(it->second + 1);
    if (c >= 5 && run_end > it->first + 1) split_at(it->first + 1);  // counts stop at the abort
    it->second = c;
    if (c > 1) {
      for (std::uint64_t k = it->first; k < run_end; ++k) {
        if (++beyond_reports > beyond_report_limit)
          fatal("Too many crosslinked clusters beyond the end of the drive.  Aborting.\n");
        console::err("%s (%.100s): %u\n", problem_text(problem_kind::crosslink), label, static_cast<std::uint32_t>(k));
        if (observer) observer->crosslinked(static_cast<std::uint32_t>(k), label);
        if (c >= 5) fatal("Too many crosslinks.  Aborting.\n");
      }
    }
    auto next = std::next(it);
    join_with_previous(it);
    it = next;
  }
  join_with_previous(it);
}

}  // namespace

void create_cluster_map(volume_state& v) {
  if (v.cluster_count > 0xFFFFFFFFu)
    fatal("Memory allocation error while allocating FAT\n");
  dense_end = std::min(v.cluster_count, clusters_on_drives(v));
  beyond.clear();
  live_reads.clear();
  beyond_reports = 0;
  // calloc hands out untouched zero pages, so a map of a large, mostly unwalked
  // volume costs little memory until clusters are counted.
  v.cluster_map = static_cast<std::uint8_t*>(std::calloc(dense_end ? dense_end : 1, 1));
  if (!v.cluster_map) fatal("Memory allocation error while allocating FAT\n");
  if (dense_end < v.cluster_count) beyond.emplace(dense_end, 0);
}

void mark_clusters(volume_state& v, std::uint32_t first, std::uint32_t count, const char* label,
                   crosslink_observer* observer) {
  if (!v.cluster_map || count == 0) return;
  // The numbers grow from `first` and meet cluster_count (below 2^32) before they
  // could wrap, so the run is [first, first + count) cut at cluster_count.
  std::uint64_t end = std::uint64_t{first} + count;
  std::uint64_t valid_end = std::min(end, std::max<std::uint64_t>(v.cluster_count, first));
  std::uint64_t dense_stop = std::min(valid_end, std::max<std::uint64_t>(dense_end, first));
  for (std::uint64_t k = first; k < dense_stop; ++k) {
    std::uint8_t c = ++v.cluster_map[k];
    if (c > 1) {
      console::err("%s (%.100s): %u\n", problem_text(problem_kind::crosslink), label, static_cast<std::uint32_t>(k));
      if (observer) observer->crosslinked(static_cast<std::uint32_t>(k), label);
      if (c >= 5) fatal("Too many crosslinks.  Aborting.\n");
    }
  }
  std::uint64_t from = std::max<std::uint64_t>(first, dense_end);
  if (from < valid_end) mark_beyond(v, from, valid_end, label, observer);
  if (valid_end < end)
    fatal("Invalid cluster in (%.100s): %u\n", label, static_cast<std::uint32_t>(valid_end));
}

void note_live_reads(const volume_state& v, std::uint64_t first, std::uint64_t count) {
  if (!v.cluster_map || count == 0) return;
  std::uint64_t end = first + std::min(count, ~std::uint64_t{0} - first);
  std::uint64_t& known = live_reads[first];
  known = std::max(known, end);
}

bool read_by_live_file(std::uint64_t k) {
  // Few ranges: only extents whose counts do not fit 32 bits are noted.
  for (const auto& [first, end] : live_reads) {
    if (first > k) return false;
    if (k < end) return true;
  }
  return false;
}

void release_cluster_map(volume_state& v) {
  std::free(v.cluster_map);
  v.cluster_map = nullptr;
  beyond.clear();
  live_reads.clear();
  dense_end = 0;
}

std::uint8_t cluster_references(const volume_state& v, std::uint64_t k) {
  if (k < dense_end) return v.cluster_map[k];
  auto it = beyond.upper_bound(k);
  return it == beyond.begin() ? 0 : std::prev(it)->second;
}

std::uint64_t next_unreferenced(const volume_state& v, std::uint64_t from) {
  for (std::uint64_t k = from; k < dense_end; ++k)
    if (v.cluster_map[k] == 0) return k;
  from = std::max(from, dense_end);
  if (from >= v.cluster_count || beyond.empty()) return v.cluster_count;
  auto it = std::prev(beyond.upper_bound(from));
  if (it->second == 0) return from;
  for (++it; it != beyond.end(); ++it)
    if (it->second == 0) return it->first;
  return v.cluster_count;
}

std::uint64_t cluster_map_bytes() { return dense_end; }
