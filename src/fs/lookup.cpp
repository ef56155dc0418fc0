// find_path: chains 0..72 in order, each from its head; the first match wins.
#include "fs/lookup.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include "fs/chain.h"
#include "fs/problems.h"
#include "platform/console.h"
#include "volume/volume.h"

namespace {

/// read_cluster of the 1024-byte inode at `cluster`. With --rescue, when the drive cannot
/// deliver it, its copy in the next cluster, after the message; `dir_label` names the
/// directory that holds it; `copies_used`, when given, asks for that and counts it.
/// Fails fatally where read_cluster would.
void read_inode_or_copy(const volume_state& v, inode& n, std::uint64_t cluster,
                        const char* dir_label, std::uint64_t* copies_used) {
  if (!copies_used) {
    read_cluster(v, n.raw.data(), 1024, cluster);
    return;
  }
  if (read_cluster_checked(v, n.raw.data(), 1024, cluster)) return;
  console::err("Inode at cluster %" PRIu64 " (%.100s) %s %" PRIu64 "\n", cluster, dir_label,
               problem_text(problem_kind::unreadable_inode_copy), cluster + 1);
  ++*copies_used;
  read_cluster(v, n.raw.data(), 1024, cluster + 1);
}

/// Searches the chains of `dir` for `name` (len bytes). The cluster found, or 0.
std::uint64_t search_directory(const volume_state& v, const inode& dir, const char* name,
                               std::size_t len, inode& found, const char* dir_label,
                               std::uint64_t* copies_used) {
  for (int i = 0; i < bucket_count; ++i) {
    for (chain_cursor c(dir, i); std::uint64_t cur = c.next(); c.follow(found)) {
      read_inode_or_copy(v, found, cur, dir_label, copies_used);
      if (!validate_inode(found, false)) break;
      const char* entry = name_of(found);
      if (std::memcmp(entry, name, len) == 0 && entry[len] == '\0') return cur;
    }
  }
  return 0;
}

}  // namespace

std::uint64_t find_path(const volume_state& v, const inode& dir, const char* path,
                        inode* found_out, std::uint64_t* copies_used) {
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
    std::uint64_t cluster = search_directory(v, current, p, len, found, label.c_str(), copies_used);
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
