#include "fs/cluster_map.h"

#include <cstdlib>

#include "platform/console.h"
#include "platform/fatal.h"
#include "volume/volume.h"

void create_cluster_map() {
  if (vol.cluster_count > 0xFFFFFFFFu)
    fatal("Memory allocation error while allocating FAT\n");
  // calloc hands out untouched zero pages, so a map of a large, mostly unwalked
  // volume costs little memory until clusters are counted.
  vol.cluster_map = static_cast<std::uint8_t*>(
      std::calloc(vol.cluster_count ? vol.cluster_count : 1, 1));
  if (!vol.cluster_map) fatal("Memory allocation error while allocating FAT\n");
}

void mark_clusters(std::uint32_t first, std::uint32_t count, const char* label) {
  if (!vol.cluster_map || count == 0) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t k = first + i;
    if (k >= vol.cluster_count) fatal("Invalid cluster in (%.100s): %u\n", label, k);
    std::uint8_t c = ++vol.cluster_map[k];
    if (c > 1) {
      console::err("Crosslinked cluster in (%.100s): %u\n", label, k);
      if (c >= 5) fatal("Too many crosslinks.  Aborting.\n");
    }
  }
}

void release_cluster_map() {
  std::free(vol.cluster_map);
  vol.cluster_map = nullptr;
}
