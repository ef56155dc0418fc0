#include "ops/ops.h"
void extract_file(const std::uint8_t*, std::int32_t, std::uint64_t, const char*) {}
