// find_path: chains 0..72 in order, each from its head; the first match wins.
#include "fs/lookup.h"

#include <cstring>

#include "fs/chain.h"
#include "volume/volume.h"

namespace {

/// Searches the chains of `dir` for `name` (len bytes). The cluster found, or 0.
std::uint64_t search_directory(const inode& dir, const char* name, std::size_t len,
                               inode& found) {
  for (int i = 0; i < bucket_count; ++i) {
    for (chain_cursor c(dir, i); std::uint64_t cur = c.next(); c.follow(found)) {
      read_cluster(found.raw.data(), 1024, cur);
      if (!validate_inode(found, false)) break;
      const char* entry = name_of(found);
      if (std::memcmp(entry, name, len) == 0 && entry[len] == '\0') return cur;
    }
  }
  return 0;
}

}  // namespace

std::uint64_t find_path(const inode& dir, const char* path) {
  inode current = dir;
  char work[256];
  std::size_t total = std::strlen(path);
  if (total > 255) total = 255;
  std::memcpy(work, path, total);
  work[total] = '\0';

  inode found;
  const char* p = work;
  for (;;) {
    const char* slash = std::strchr(p, '/');
    std::size_t len = slash ? static_cast<std::size_t>(slash - p) : std::strlen(p);
    std::uint64_t cluster = search_directory(current, p, len, found);
    if (cluster == 0) return 0;
    if (!slash) return cluster;
    if (!is_directory(found)) return 0;
    current = found;
    p = slash + 1;
  }
}
