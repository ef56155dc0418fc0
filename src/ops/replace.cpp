#include "ops/ops.h"
int replace_file(std::uint64_t, const char*) { return 0; }
