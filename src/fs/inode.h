// One on-disk inode, kept exactly as stored, with named offsets and typed accessors;
// its validation and the order in which a changed inode is sealed again.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "volume/byte_order.h"

struct inode {
  std::array<std::uint8_t, 1024> raw{};
};

namespace inode_off {  // byte offsets; all fields big-endian
constexpr std::size_t endptr = 8, crc = 12, unknown3 = 14, xor_check = 19, unknown4 = 20,
                      used_part = 24, chain_next = 32, name = 152, length = 408, unknown7 = 416,
                      unknown8 = 424, unknown9 = 432, buckets = 440, extents = 480;
}
static_assert(inode_off::buckets + 73 * 8 == 1024);

constexpr std::uint32_t directory_endptr = 1000;
constexpr int bucket_count = 73;
constexpr std::uint64_t no_cluster = ~std::uint64_t{0};  // "none", like 0

inline std::uint32_t endptr(const inode& n) { return be32(&n.raw[inode_off::endptr]); }
inline std::uint16_t stored_crc(const inode& n) { return be16(&n.raw[inode_off::crc]); }
inline std::uint64_t chain_next(const inode& n) { return be64(&n.raw[inode_off::chain_next]); }
inline std::uint64_t file_length(const inode& n) { return be64(&n.raw[inode_off::length]); }
inline const char* name_of(const inode& n) {
  return reinterpret_cast<const char*>(&n.raw[inode_off::name]);
}
inline std::uint64_t bucket(const inode& n, int i) {
  return be64(&n.raw[inode_off::buckets + 8 * static_cast<std::size_t>(i)]);
}
inline bool is_directory(const inode& n) { return endptr(n) == directory_endptr; }
/// Extent count of a file inode: (endptr >> 4) - 29; validation keeps it in 0..32.
inline std::int32_t extent_total(const inode& n) {
  return static_cast<std::int32_t>(endptr(n) >> 4) - 29;
}
inline const std::uint8_t* extent_table(const inode& n) { return &n.raw[inode_off::extents]; }
inline std::uint64_t extent_start(const inode& n, unsigned k) {
  return be64(&n.raw[inode_off::extents + 16 * k]);
}
inline std::uint64_t extent_count(const inode& n, unsigned k) {
  return be64(&n.raw[inode_off::extents + 16 * k + 8]);
}
/// True for the two chain-end values, 0 and all ones.
inline bool is_chain_end(std::uint64_t cluster) { return cluster == 0 || cluster == no_cluster; }

/// XOR of bytes 0 to `last` of the record.
std::uint8_t header_xor(const inode& n, std::size_t last);

/// The check an inode failed first.
enum class inode_fault { none, xor_mismatch, invalid_endptr, crc_mismatch, invalid_extents };

/// 1 when the inode passes the XOR, endptr, CRC and extent-terminator checks, else 0;
/// with verbose the first failed check prints its message. `fault`, when given, learns
/// which check that was. Never fails fatally.
int validate_inode(const inode& n, bool verbose, inode_fault* fault = nullptr);

/// Restores the checks after a field change: crc first, then xor_check.
void reseal(inode& n);
