// The show list: loading one ReplayChannel file into memory, finding the show records
// it holds, and the fields of one record that other programs name files after.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

#include "fs/inode.h"
#include "volume/byte_order.h"
#include "volume/volume.h"

constexpr std::uint64_t record_size = 404;

namespace show_off {  // offsets inside one show record
constexpr std::size_t file_number = 4, show_type = 8, quality = 12, in_use = 20,
                      source_detail = 52, source_name = 68, recorded_time = 132,
                      text_area = 156, duration = 384, text_limit = 400;
}

/// The number of the show's recording, named "%d.mpg".
inline std::int32_t show_file_number(const std::uint8_t* r) {
  return static_cast<std::int32_t>(be32(r + show_off::file_number));
}
/// Recording time, seconds since 1970 read as signed 32-bit.
inline std::int32_t show_recorded_time(const std::uint8_t* r) {
  return static_cast<std::int32_t>(be32(r + show_off::recorded_time));
}

/// Where a text of a record lies: offset from the record's start and length.
struct show_text {
  std::size_t offset;
  std::size_t length;
};
/// The title as -d prints it: behind the control bytes, up to its NUL or offset 400. Pure.
show_text show_title(const std::uint8_t* r);

/// Fills `buf` with the first `len` bytes of the file of `v` whose inode is `file`, taken
/// from its first `n` extents (n 1..32, len at most the buffer's size). Large requests, one
/// seek per extent; an extent that reaches span_start goes on on the second drive. Ends
/// the process on the end of a drive, a read error or a failed seek.
void load_replay_channel_file(const volume_state& v, const inode& file, std::int32_t n,
                              std::uint64_t len, std::uint8_t* buf);

/// Calls `each` with every in-use show record (404 bytes) of the `len` loaded bytes of one
/// ReplayChannel file, in file order. Never reads past `len`; a record cut short by
/// `len` ends the file.
void for_each_show_record(const std::uint8_t* buf, std::uint64_t len,
                          const std::function<void(const std::uint8_t*)>& each);

/// Calls `each` with every record that -d lists, in the order it lists them, from the
/// ReplayChannels directory at `cluster` of `v`, with -d's messages on the error stream. Ends
/// the process only where -d does. False after the message when the directory itself
/// cannot be used.
bool for_each_listed_show(const volume_state& v, std::uint64_t cluster,
                          const std::function<void(const std::uint8_t*)>& each);
