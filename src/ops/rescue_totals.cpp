// The closing summary of a --rescue run.
#include <cinttypes>

#include "ops/ops.h"
#include "platform/console.h"

rescue_counts rescue_totals;

bool report_rescue_totals() {
  const rescue_counts& t = rescue_totals;
  console::err("Rescue summary: %" PRIu64 " files complete, %" PRIu64 " files damaged, %" PRIu64
               " bytes unreadable, %" PRIu64 " inodes unreadable\n",
               t.files_complete, t.files_damaged, t.bytes_unreadable, t.inodes_unreadable);
  return t.files_damaged > 0 || t.inodes_unreadable > 0 || t.inode_copies_unreadable > 0;
}
