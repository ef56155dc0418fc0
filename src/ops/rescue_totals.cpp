// The closing summary of a --rescue run.
#include <cinttypes>
#include <cstdio>

#include "ops/ops.h"
#include "platform/console.h"

rescue_counts rescue_totals;

bool report_rescue_totals() {
  const rescue_counts& t = rescue_totals;
  // Only a run that gave up bytes untried says so; every other summary stays as it was.
  char untried[48] = "";
  if (t.bytes_untried > 0)
    std::snprintf(untried, sizeof untried, ", %" PRIu64 " bytes not tried", t.bytes_untried);
  console::err("Rescue summary: %" PRIu64 " files complete, %" PRIu64 " files damaged, %" PRIu64
               " bytes unreadable, %" PRIu64 " inodes unreadable%s\n",
               t.files_complete, t.files_damaged, t.bytes_unreadable, t.inodes_unreadable, untried);
  return t.files_damaged > 0 || t.inodes_unreadable > 0 || t.inode_copies_unreadable > 0 ||
         t.clusters_unreadable > 0 || t.inode_copies_used > 0;
}
