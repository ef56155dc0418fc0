// find_path: chains 0..72 in order, each from its head; the first match wins.
#include "fs/lookup.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "volume/volume.h"

namespace {

/// read_cluster of the 1024-byte inode at `cluster`. With --rescue, when the drive cannot
/// deliver it, its copy in the next cluster, after the message; `dir_label` names the
/// directory that holds it. Ends the process where read_cluster would.
void read_inode_or_copy(inode& n, std::uint64_t cluster, const char* dir_label) {
  if (!vol.rescue) {
    read_cluster(n.raw.data(), 1024, cluster);
    return;
  }
  if (read_cluster_checked(n.raw.data(), 1024, cluster)) return;
  console::err("Inode at cluster %" PRIu64 " (%.100s) could not be read; using its copy at cluster %" PRIu64 "\n",
               cluster, dir_label, cluster + 1);
  ++vol.inode_copies_used;
  read_cluster(n.raw.data(), 1024, cluster + 1);
}

/// Searches the chains of `dir` for `name` (len bytes). The cluster found, or 0.
/// A chain that comes back to a cluster it has already passed is left there: Brent's
/// cycle test needs no memory and stops within two laps of the loop.
std::uint64_t search_directory(const inode& dir, const char* name, std::size_t len,
                               inode& found, const char* dir_label) {
  for (int i = 0; i < bucket_count; ++i) {
    std::uint64_t cur = bucket(dir, i);
    std::uint64_t saved = no_cluster;  // Brent: the cluster we compare against
    std::uint64_t power = 1, lap = 0;
    while (!is_chain_end(cur)) {
      if (cur == saved) break;  // the chain loops
      if (++lap == power) {
        saved = cur;
        power *= 2;
        lap = 0;
      }
      read_inode_or_copy(found, cur, dir_label);
      if (!validate_inode(found, false)) break;
      const char* entry = name_of(found);
      if (std::memcmp(entry, name, len) == 0 && entry[len] == '\0') return cur;
      cur = chain_next(found);
    }
  }
  return 0;
}

}  // namespace

std::uint64_t find_path(const inode& dir, const char* path, inode* found_out) {
  inode current = dir;
  char work[256];
  std::size_t total = std::strlen(path);
  if (total > 255) total = 255;
  std::memcpy(work, path, total);
  work[total] = '\0';

  inode found;
  const char* p = work;
  // "." and the path up to the directory searched, for the messages of --rescue.
  std::string label = ".";
  for (;;) {
    const char* slash = std::strchr(p, '/');
    std::size_t len = slash ? static_cast<std::size_t>(slash - p) : std::strlen(p);
    std::uint64_t cluster = search_directory(current, p, len, found, label.c_str());
    if (cluster == 0) return 0;
    if (!slash) {
      if (found_out) *found_out = found;
      return cluster;
    }
    if (!is_directory(found)) return 0;
    current = found;
    label.append("/").append(p, len);
    p = slash + 1;
  }
}
