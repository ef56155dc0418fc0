#include "ops/ops.h"
void walk_directory(const inode&, const char*) {}
