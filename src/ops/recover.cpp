// --recover: deleted files that the unlinked scan found are copied back into recovered/,
// through the same extraction as -e. A deleted file's clusters may since have been given
// to live files; those bytes belong to someone else, so they are written as zeros and
// reported, never copied. Deleted directories are reported, not recreated: the files
// that were in them are found by the scan like every other deleted file.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fs/cluster_map.h"
#include "fs/file_runs.h"
#include "ops/mpeg.h"
#include "ops/ops.h"
#include "platform/platform.h"
#include "volume/volume.h"

namespace {

constexpr std::uint64_t all_ones = ~std::uint64_t{0};
constexpr const char* folder = "recovered";
// Stored names are cut as the scan shows them, so that the cluster, "_" and the name
// always fit a local file name.
constexpr std::size_t name_bytes = 100;

/// Adds [from, to) to sorted, apart ranges that end at or before `from`.
void add_range(std::vector<byte_range>& r, std::uint64_t from, std::uint64_t to) {
  if (from >= to) return;
  if (!r.empty() && r.back().to == from) {
    r.back().to = to;
    return;
  }
  r.push_back({from, to});
}

/// True when cluster k cannot give this file's data: a live structure owns it or a live
/// file may read it, or it lies outside the volume or behind the end of the drives.
bool unavailable(const volume_state& v, std::uint64_t k) {
  return k >= cluster_map_bytes() || cluster_references(v, k) != 0 || read_by_live_file(k);
}

/// The ranges of the file's data whose clusters are unavailable, and in `covered` the
/// bytes that its extents give it (at most its length). Only the entries the extraction
/// will use are looked at, with the sizes it gives them.
std::vector<byte_range> unavailable_ranges(const volume_state& v, const inode& n,
                                           std::uint64_t& covered) {
  std::vector<byte_range> r;
  covered = 0;
  std::uint64_t cs = v.cluster_size;
  if (cs == 0) return r;
  file_runs runs = runs_of(v, extent_table(n), extent_total(n), file_length(n),
                           extents_taken::until_length, ~std::uint64_t{0}, extent_sizes::exact);
  for (const file_extent& e : runs.extents) {
    std::uint64_t clusters = e.bytes / cs + (e.bytes % cs != 0);
    // Clusters with a counter are looked at one by one; from the first one outside the
    // volume or the drives on, none can be read.
    std::uint64_t limit = cluster_map_bytes();
    std::uint64_t start = e.first_cluster, at = e.file_offset;
    std::uint64_t inside = start >= limit ? 0 : std::min(clusters, limit - start);
    for (std::uint64_t i = 0; i < inside; ++i) {
      if (!unavailable(v, start + i)) continue;
      add_range(r, at + i * cs, std::min(at + (i + 1) * cs, at + e.bytes));
    }
    add_range(r, at + std::min(inside * cs, e.bytes), at + e.bytes);
  }
  covered = runs.end_offset;
  return r;
}

/// True when inode `b` is the copy of `a`: the same used bytes.
bool same_inode(const inode& a, const inode& b) {
  std::size_t used = 24 + std::min<std::uint32_t>(endptr(a), 1000);
  return endptr(a) == endptr(b) && std::memcmp(a.raw.data(), b.raw.data(), used) == 0;
}

}  // namespace

void recover_unlinked(const volume_state& v, const std::vector<std::uint64_t>& found,
                      report_writer& out, const extract_options& how) {
  recovery_totals totals;
  bool made_folder = false;
  inode previous;
  std::uint64_t previous_cluster = all_ones;
  // With a cluster size of 0 every cluster is the same bytes: one file is all there is.
  std::size_t count = v.cluster_size == 0 ? std::min<std::size_t>(found.size(), 1) : found.size();
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t cluster = found[i];
    inode n;
    read_cluster(v, n.raw.data(), 1024, cluster);
    bool copy = cluster == previous_cluster + 1 && same_inode(previous, n);
    previous = n;
    previous_cluster = copy ? all_ones : cluster;
    if (copy) continue;

    std::string path = std::string(folder) + "/" + std::to_string(cluster) + "_" +
                       local_name(n, name_bytes);
    recovered_file r{path.c_str(), cluster, recovery_status::intact, file_length(n), nullptr};
    if (is_directory(n)) {
      r.status = recovery_status::directory;
      r.length = 0;
      ++totals.directories;
      out.recovered(r);
      continue;
    }
    std::uint64_t covered = 0;
    std::vector<byte_range> zeros = unavailable_ranges(v, n, covered);
    std::uint64_t zero_bytes = 0;
    for (const byte_range& b : zeros) zero_bytes += b.to - b.from;
    if (covered > 0 && zero_bytes == covered) {
      r.status = recovery_status::lost;
      ++totals.lost;
      out.recovered(r);
      continue;
    }
    if (!made_folder) {
      platform::make_directory(folder);  // it may exist from an earlier run
      made_folder = true;
    }
    bool framed = false;
    extract_options with_zeros = how;
    with_zeros.blanks = &zeros;
    if (!extract_file(v, extent_table(n), extent_total(n), file_length(n), path.c_str(),
                      with_zeros, &framed)) {
      r.status = recovery_status::skipped;  // nothing was copied: it cannot pass as intact
      ++totals.skipped;
      out.recovered(r);
      continue;
    }
    // Reported in bytes of the local file, which a recording's framing shifts.
    std::vector<byte_range> local = zeros;
    if (framed)
      for (byte_range& b : local) b = {b.from + stream_header_size, b.to + stream_header_size};
    r.zeroed = &local;
    if (covered < file_length(n)) {
      // The extents end before the length: the copy holds only what they gave.
      r.status = recovery_status::short_copy;
      r.copied = covered;
      ++totals.short_copies;
      out.recovered(r);
      continue;
    }
    if (zeros.empty()) {
      r.zeroed = nullptr;
      ++totals.intact;
      out.recovered(r);
      continue;
    }
    r.status = recovery_status::partly_reused;
    ++totals.partly_reused;
    out.recovered(r);
  }
  out.recovery_done(totals);
}
