// A recorder volume that continues on a second drive: its byte space runs on the first
// drive up to span_start, and the second drive's byte 1024 holds byte span_start. This
// is the only code that knows the split: where a byte lies, how far a copy in 512-byte
// blocks reads on the first drive before it moves on, and how much of the byte space
// the two drives hold. Everything else asks here. Pure.
#pragma once
#include <cstdint>
#include <optional>

/// Where one volume byte lies: drive 0 or 1 of the set, and the position on it.
struct drive_place {
  int drive;
  std::uint64_t offset;
};

/// The byte on the second drive that holds volume byte span_start.
constexpr std::uint64_t second_drive_start = 1024;

/// The drive and offset of volume byte `p` with the split at `span_start` (0: none):
/// positions at or past it move to the second drive.
inline drive_place place_of(std::uint64_t p, std::uint64_t span_start) {
  if (span_start != 0 && p >= span_start) return {1, p - span_start + second_drive_start};
  return {0, p};
}

/// How many of `want` bytes a copy in 512-byte blocks, counted from `from`, reads on
/// that drive before it moves on to the second one: on the first drive the block that
/// reaches span_start is the last, and a first drive that ends inside that block
/// (`first_end`, its size or all ones) ends the piece there, where such a copy reads
/// short. `want` itself on the second drive or when span_start is not in the way.
std::uint64_t piece_on_drive(drive_place from, std::uint64_t want, std::uint64_t span_start,
                             std::uint64_t first_end);

/// Where a copy that read `n` bytes on its drive from `from` goes on: the second drive,
/// at the position that follows, once it has come to span_start or past it.
drive_place place_after(drive_place from, std::uint64_t n, std::uint64_t span_start);

/// The end of the volume byte space that drives of `first` and `second` bytes hold
/// without a gap; nothing when it depends on a size that cannot be known (-1). A first drive
/// that ends before span_start (a short image, or a span the disk makes up) leaves a
/// gap: the space ends with the first drive, and the second drive's bytes are not
/// counted.
std::optional<std::uint64_t> volume_bytes_held(std::int64_t first, std::int64_t second,
                                               std::uint64_t span_start);
