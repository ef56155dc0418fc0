// fuzz_inode: inode validation alone, on the 1024 bytes of the input (zero-filled when
// shorter). Validation must never fail on any bytes; an inode resealed after a change
// of its length (as -w does) must pass exactly when its endptr and extent table pass.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fs/crc16.h"
#include "fs/inode.h"
#include "platform/console.h"
#include "sandbox.h"
#include "volume/byte_order.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  crc_init();
  console::set_streams(fuzzbox::sink(), fuzzbox::sink(), nullptr);
  return 0;
}

namespace {

/// The endptr and extent-table checks alone, written out independently.
bool shape_is_valid(const inode& n) {
  std::uint32_t e = endptr(n);
  if ((e & 0xF00F) != 8 || e < 0x1D8 || e > 0x3E8) return false;
  if (e == directory_endptr) return true;
  std::uint64_t sum = 0;
  for (std::uint32_t k = 0; k <= (e >> 4) - 29; ++k) sum += extent_count(n, k);
  return sum == ~std::uint64_t{0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  inode n;
  std::memcpy(n.raw.data(), data, size < 1024 ? size : 1024);
  int quiet = validate_inode(n, false);
  int verbose = validate_inode(n, true);
  if (quiet != verbose || (quiet != 0 && quiet != 1)) fuzzbox::finding("validation depends on verbosity");
  if (quiet && !shape_is_valid(n)) fuzzbox::finding("a malformed inode passed validation");

  store_be64(&n.raw[inode_off::length], file_length(n) + 1);
  reseal(n);
  if (validate_inode(n, false) != (shape_is_valid(n) ? 1 : 0))
    fuzzbox::finding("a resealed inode does not validate as its shape says");
  return 0;
}
