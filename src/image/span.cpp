// The split of a volume onto a second drive.
#include "image/span.h"

#include <algorithm>

std::uint64_t piece_on_drive(drive_place from, std::uint64_t want, std::uint64_t span_start,
                             std::uint64_t first_end) {
  std::uint64_t at = from.offset;
  // Only a first-drive piece that starts before span_start and would reach it is cut.
  if (from.drive != 0 || span_start == 0 || at >= span_start || span_start - at >= want)
    return want;
  // Whole blocks up to the one that reaches span_start come from the first drive.
  std::uint64_t take = std::min(want, (span_start - at + 511) / 512 * 512);
  // A first drive ending inside that block cuts it: from 0, span_start 1000, first_end 1010 turns
  // the rounded 1024 into 1010.
  if (first_end >= span_start && first_end > at && first_end - at < take) take = first_end - at;
  return take;
}

drive_place place_after(drive_place from, std::uint64_t n, std::uint64_t span_start) {
  std::uint64_t at = from.offset + n;
  // Reaching span_start exactly already moves to the second drive, at second_drive_start.
  if (from.drive == 0 && span_start != 0 && at >= span_start)
    return {1, at - span_start + second_drive_start};
  return {from.drive, at};
}

std::optional<std::uint64_t> volume_bytes_held(std::int64_t first, std::int64_t second,
                                               std::uint64_t span_start) {
  if (first < 0) return std::nullopt;
  std::uint64_t end = static_cast<std::uint64_t>(first);
  if (span_start == 0 || end < span_start) return end;
  if (second < 0) return std::nullopt;
  // A second drive no larger than its start offset adds nothing past span_start.
  if (static_cast<std::uint64_t>(second) <= second_drive_start) return std::min(end, span_start);
  std::uint64_t rest = static_cast<std::uint64_t>(second) - second_drive_start;
  // The sum saturates at all ones instead of wrapping.
  return rest > UINT64_MAX - span_start ? UINT64_MAX : span_start + rest;
}
