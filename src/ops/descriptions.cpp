#include "ops/ops.h"
void print_program_descriptions(std::uint64_t) {}
