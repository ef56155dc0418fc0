// The recorder's structures in front of its inodes, each field named once: the PC
// partition table in a drive's sector 0, the signature sector (sector 1 of every drive),
// the volume header in the partition's first sector and the superblock in cluster 1;
// and the path of the show list. Layouts and the reasons behind them: doc/format.md.
#pragma once
#include <cstddef>
#include <cstdint>

#include "volume/byte_order.h"

/// One of the four entries of the PC partition table; its two numbers are little-endian.
namespace partition_entry {
constexpr std::size_t table = 446, size = 16;  // the first entry's offset in sector 0
constexpr std::size_t type = 4, first_sector = 8, sectors = 12;
constexpr std::uint8_t recorder_type = 0x4D;
}  // namespace partition_entry

/// Entry `n` (0..3) of the partition table in `sector0`.
inline const std::uint8_t* partition_entry_at(const std::uint8_t* sector0, int n) {
  return sector0 + partition_entry::table + partition_entry::size * static_cast<std::size_t>(n);
}
inline std::uint8_t entry_type(const std::uint8_t* e) { return e[partition_entry::type]; }
inline std::uint32_t entry_first_sector(const std::uint8_t* e) {
  return le32(e + partition_entry::first_sector);
}
inline std::uint32_t entry_sectors(const std::uint8_t* e) { return le32(e + partition_entry::sectors); }

/// Sector 1 of each drive of a recorder, big-endian.
namespace signature_off {
constexpr std::size_t magic = 0, drive_index = 8, drive_count = 16, span_start = 40;
}
constexpr std::uint32_t signature_magic = 0xD69EF5A0;

inline bool has_signature(const std::uint8_t* s) { return be32(s + signature_off::magic) == signature_magic; }
/// Index of the drive in its set, from 0.
inline std::uint64_t signature_drive_index(const std::uint8_t* s) {
  return be64(s + signature_off::drive_index);
}
inline std::uint32_t signature_drive_count(const std::uint8_t* s) {
  return be32(s + signature_off::drive_count);
}
/// Byte of the first drive at and after which the volume lies on the second drive.
inline std::uint64_t signature_span_start(const std::uint8_t* s) {
  return be64(s + signature_off::span_start);
}

/// The partition's first sector, read as cluster 0 while clusters are still sectors.
namespace volume_header_off {
constexpr std::size_t cluster_count = 0x108, cluster_size = 0x114;
}
inline std::uint64_t header_cluster_count(const std::uint8_t* h) {
  return be64(h + volume_header_off::cluster_count);
}
inline std::uint32_t header_cluster_size(const std::uint8_t* h) {
  return be32(h + volume_header_off::cluster_size);
}

/// The superblock: the first 1024 bytes of cluster 1.
namespace superblock_off {
constexpr std::size_t cluster_count = 0x20, root = 0x28;
}
inline std::uint64_t superblock_cluster_count(const std::uint8_t* s) {
  return be64(s + superblock_off::cluster_count);
}
inline std::uint64_t superblock_root(const std::uint8_t* s) { return be64(s + superblock_off::root); }

/// The directory whose files hold the list of recorded shows.
constexpr const char* show_list_path = "user/ReplayChannels/2/ReplayChannels";
