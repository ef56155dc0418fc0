// runs_of: the extent table walked once, as a copy walks it.
#include "fs/file_runs.h"

#include "platform/platform.h"
#include "volume/byte_order.h"

namespace {

constexpr std::uint64_t all_ones = ~std::uint64_t{0};

/// Appends the runs of one extent: `bytes` from volume position `pos` on.
void add_runs(const volume_state& v, file_runs& r, std::uint64_t file_offset, std::uint64_t pos,
              std::uint64_t bytes, std::uint64_t first_end) {
  // Each pass takes the piece of the extent that stays on one drive, records it, then steps past
  // it. A piece may cross onto the second drive.
  drive_place at = place_of(pos, v.span_start);
  while (bytes > 0) {
    std::uint64_t take = piece_on_drive(at, bytes, v.span_start, first_end);
    r.runs.push_back({file_offset, at.drive, at.offset, take});
    file_offset += take;
    bytes -= take;
    at = place_after(at, take, v.span_start);
  }
}

}  // namespace

// A missing first drive, or a size the drive cannot report (negative), gives all ones, so no early
// end of the first drive is applied.
std::uint64_t first_drive_end(const volume_state& v) {
  std::int64_t size = v.drives[0] ? v.drives[0]->size() : -1;
  return size < 0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(size);
}

std::size_t file_runs::first_out_of_bounds() const {
  for (std::size_t k = 0; k < extents.size(); ++k)
    if (!extents[k].in_bounds) return k;
  return extents.size();
}

file_runs runs_of(const volume_state& v, const std::uint8_t* extents, std::int32_t n,
                  std::uint64_t length, extents_taken taken, std::uint64_t first_drive_end,
                  extent_sizes sizes) {
  file_runs r;
  const bool whole = taken == extents_taken::whole_table;
  std::uint64_t off = 0;
  // whole_table walks exactly n entries whatever the length. until_length runs until the length is
  // reached, unless one of the checks below breaks out first.
  for (std::int32_t k = 0; whole ? k < n : off < length; ++k) {
    const std::uint8_t* entry = extents ? extents + 16 * static_cast<std::size_t>(k) : nullptr;
    std::uint64_t start = entry ? be64(entry) : 0;
    std::uint64_t count = entry ? be64(entry + 8) : 0;
    if (!whole) {
      // This test comes before the count test, so entry n, the terminator, is read. All ones there
      // still ends the copy with minus_ones.
      if (entry && (start == all_ones || count == all_ones)) {
        r.end = file_end::minus_ones;
        break;
      }
      if (k >= n || !entry) {
        r.end = file_end::end_of_table;
        break;
      }
    }
    std::uint64_t left = length - off;
    std::uint64_t bytes = count * v.cluster_size;
    // With exact sizes, clusters that hold more than what is left give just the rest, so a huge
    // count cannot wrap the product. For example, with 4096-byte clusters, 10000 bytes left and a
    // count of 3: 10000/4096 is 2, and 3 > 2, so bytes is 10000.
    if (sizes == extent_sizes::exact && v.cluster_size != 0 && count > left / v.cluster_size)
      bytes = left;
    // Once off reaches length, left is 0, so later whole-table entries give no bytes.
    if (bytes > left) bytes = left;
    std::uint64_t pos = start * v.cluster_size + v.partition_offset;
    drive_place at = place_of(pos, v.span_start);
    // first_run is the run count before this extent's runs are added; run_count is filled in once
    // add_runs has appended them.
    file_extent e{start, count, off, bytes, at.drive, at.offset,
                  start + count - 1 <= v.cluster_count, r.runs.size(), 0};
    add_runs(v, r, off, pos, bytes, first_drive_end);
    e.run_count = r.runs.size() - e.first_run;
    r.extents.push_back(e);
    off += bytes;
  }
  r.end_offset = off;
  return r;
}
