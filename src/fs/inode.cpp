// Inode validation and resealing.
#include "fs/inode.h"

#include <algorithm>
#include <cinttypes>

#include "fs/crc16.h"
#include "fs/problems.h"
#include "platform/console.h"

// XOR of raw[0..last], last included.
std::uint8_t header_xor(const inode& n, std::size_t last) {
  std::uint8_t x = 0;
  for (std::size_t i = 0; i <= last; ++i) x ^= n.raw[i];
  return x;
}

// The checks run in order: XOR, endptr, CRC, extent sum. The first failure records its fault,
// optionally prints, and returns 0. A null fault is written to a local instead.
int validate_inode(const inode& n, bool verbose, inode_fault* fault) {
  inode_fault unused;
  inode_fault& found = fault ? *fault : unused;
  found = inode_fault::none;
  std::uint8_t x = header_xor(n, inode_off::xor_check);
  if (x != 0) {
    if (verbose) console::err("%s (0x%02x)\n", problem_text(problem_kind::xor_mismatch), x);
    found = inode_fault::xor_mismatch;
    return 0;
  }
  std::uint32_t e = endptr(n);
  // The endptr must have its low nibble 8 and bits 12–15 clear, and must lie within 0x1D8..0x3E8.
  if ((e & 0xF00F) != 8 || e < 0x1D8 || e > 0x3E8) {
    if (verbose)
      console::err("%s: 0x%08x, start=%" PRIu64 ", length=%" PRIu64 "\n",
                   problem_text(problem_kind::invalid_endptr), e, extent_start(n, 0), file_length(n));
    found = inode_fault::invalid_endptr;
    return 0;
  }
  std::uint16_t computed = static_cast<std::uint16_t>(crc_block(&n.raw[inode_off::used_part], e));
  std::uint16_t stored = stored_crc(n);
  if (computed != stored) {
    if (verbose)
      console::err("%s (0x%04x should be 0x%04x)\n", problem_text(problem_kind::crc_mismatch),
                   computed, stored);
    found = inode_fault::crc_mismatch;
    return 0;
  }
  if (e == directory_endptr) return 1;
  // For example, 0x1D8 gives 0x1D − 29 = 0, so one entry is summed, and 0x3E8 gives 33, so 34
  // entries. The 64-bit sum must come out exactly no_cluster.
  std::uint32_t extents = (e >> 4) - 29;
  std::uint64_t sum = 0;
  for (std::uint32_t k = 0; k <= extents; ++k) sum += extent_count(n, k);
  if (sum == no_cluster) return 1;
  if (verbose) console::err("%s\n", problem_text(problem_kind::invalid_extents));
  found = inode_fault::invalid_extents;
  return 0;
}

void reseal(inode& n) {
  // An endptr past the record (only a broken inode has one) is cut to the record's end.
  std::uint32_t used = std::min<std::uint32_t>(endptr(n), 1024 - inode_off::used_part);
  store_be16(&n.raw[inode_off::crc],
             static_cast<std::uint16_t>(crc_block(&n.raw[inode_off::used_part], used)));
  // The XOR byte is written after the CRC, so the bytes it covers are final. With the stored byte
  // included, the XOR comes to zero, as validate_inode requires.
  n.raw[inode_off::xor_check] = header_xor(n, inode_off::xor_check - 1);
}
