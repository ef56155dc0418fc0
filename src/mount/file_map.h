// Where the bytes of one mounted file come from: the drive pieces of its extents, cut
// where extraction moves on to the second drive, and the program-stream framing of a
// recording. Built once per file; reading from it shares nothing between threads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "image/drive.h"
#include "ops/mpeg.h"
#include "volume/volume.h"

/// A run of file data that lies contiguously on one drive.
struct data_piece {
  std::uint64_t file_offset;   // offset in the file's data (framing not counted)
  std::uint64_t size;
  int drive;                   // 0 or 1 of the set
  image::drive* d;
  std::uint64_t drive_offset;  // position on that drive
};

/// One file as extraction would write it.
struct file_map {
  std::vector<data_piece> pieces;  // in file order, without gaps, covering data_size
  std::uint64_t data_size = 0;     // data bytes extraction copies
  // Extraction writes the end code: all of `length` was copied. False after one of
  // the extent-table messages, which end the copy early and leave the end code out.
  bool complete = true;
  // Extraction fails fatally (bound or read error) once it has copied data_size
  // bytes; what lies behind cannot be read, and the size is the one a good copy has.
  bool broken = false;
  std::uint64_t length = 0;        // the inode's length
  bool framed = false;
  std::uint8_t header[stream_header_size] = {};

  /// Bytes that extraction writes, or would write without the failure of `broken`.
  std::uint64_t size() const;
};

/// The pieces of a file from the arguments extraction gets for it (`extents` may be
/// null with n 0), with extraction's rules: extents in table order until `length` is
/// reached, an all-ones entry or the end of the table ending the copy, an extent past
/// cluster_count ending it for good, and a request that reaches span_start moving on
/// to the second drive. Reads nothing; the pieces point at the drives of `v`. Never fails
/// fatally.
file_map map_file(const volume_state& v, const std::uint8_t* extents, std::int32_t n,
                  std::uint64_t length);

/// Decides the framing as extraction does: reads the first bytes of the file's first
/// piece from the drive and frames the file when `local_path` contains ".mpg" and
/// they begin with a pack start code. A failed read marks the file broken. Never ends
/// the process.
void decide_framing(file_map& f, const char* local_path);

/// One stretch of a read: bytes from memory (`mem` set) or from a drive.
struct range_part {
  const std::uint8_t* mem;  // framing bytes, or null
  int drive;                // 0 or 1 of the set
  image::drive* d;
  std::uint64_t drive_offset;
  std::size_t size;
};

/// Where the `count` bytes at `offset` of the file as extraction writes it come from,
/// in order, into `parts` (cleared first); the range is cut at the end of the file.
/// The bytes found, or -EIO when the range reaches past the data of a broken file. Pure.
std::int64_t map_range(const file_map& f, std::uint64_t offset, std::size_t count,
                       std::vector<range_part>& parts);

/// Hears of drive bytes that a rescuing read could not read and gave as zeros: the
/// drive (0 or 1 of the set), the drive position and count (whole 512-byte sectors of the drive, cut
/// to the request), and the offset of the first of them in the file as served.
using zeros_sink =
    std::function<void(int drive, std::uint64_t drive_offset, std::uint64_t n, std::uint64_t file_offset)>;

/// Copies `count` bytes at `offset` of the file as extraction writes it into `out`:
/// framing header, data from the drives, end code. Returns the bytes copied (fewer at
/// the end of the file), or -EIO when a drive read fails or the range reaches past
/// the data of a broken file. Thread-safe: positioned reads only.
std::int64_t read_file(const file_map& f, std::uint64_t offset, std::size_t count,
                       std::uint8_t* out);

/// read_file for a failing drive: where a drive read fails, the part is read again
/// sector by sector, and every sector that still fails gives zeros, told to `sink` one
/// run at a time. A drive that ends inside the file is still -EIO. Thread-safe.
std::int64_t read_file_rescuing(const file_map& f, std::uint64_t offset, std::size_t count,
                                std::uint8_t* out, const zeros_sink& sink);
