#include "ops/ops.h"
void scan_unlinked() {}
