// A file's bytes on the drives, worked out once: its extents in table order, each cut
// into runs where the volume moves on to the second drive, and how a copy of it ends.
// The mount, the export, -w, the show list, the recording times, --image's domains and
// -v's damage through a mapfile, extraction and --recover's reuse check read a file
// through this description.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "volume/volume.h"

/// Bytes of a file that lie contiguously on one drive.
struct file_run {
  std::uint64_t file_offset;   // of the run's first byte in the file's data
  int drive;                   // 0 the first drive, 1 the second
  std::uint64_t drive_offset;  // position of that byte on its drive
  std::uint64_t length;
};

/// One entry of the extent table as a copy meets it.
struct file_extent {
  std::uint64_t first_cluster;  // as stored
  std::uint64_t clusters;       // as stored
  std::uint64_t file_offset;    // of the extent's first byte in the file's data
  std::uint64_t bytes;          // data it gives: clusters * cluster size, cut at the length
  int drive;                    // where its first cluster begins
  std::uint64_t drive_offset;
  bool in_bounds;               // its last cluster is within the volume's cluster count
  std::size_t first_run, run_count;  // its runs in file_runs::runs
};

/// How the extent table ends for a copy of the file.
enum class file_end {
  complete,      // the extents give the whole length
  minus_ones,    // an entry of all ones comes first ("Found (-1)'s in the extent table")
  end_of_table,  // the n entries end first ("Reached end of extent table")
};

struct file_runs {
  std::vector<file_extent> extents;
  std::vector<file_run> runs;
  file_end end = file_end::complete;
  std::uint64_t end_offset = 0;  // file offset at which the extents stop giving data

  /// Index of the first extent that lies outside the volume, extents.size() when none.
  std::size_t first_out_of_bounds() const;
};

/// Which entries a reader takes.
enum class extents_taken {
  // As a copy does: entries in order until the length is reached, stopping at the first
  // entry of all ones or behind the n entries (entry n itself is looked at: it is the
  // table's terminator). An entry outside the volume is kept and marked; copies decide.
  until_length,
  // As the show list loads a file: all n entries, whatever they hold, each giving what
  // is left of the length (nothing once it is reached). No checks, no end.
  whole_table,
};

/// What an extent gives when its clusters times the cluster size pass 2^64.
enum class extent_sizes {
  wrapping,  // as a copy has always read: the product wraps, then is cut at the length
  exact,     // what is left of the length whenever the clusters hold at least that much
             // (--recover, whose blank ranges are made for the bytes the clusters hold)
};

/// The runs of a file with `length` bytes whose extent table (big-endian start and count
/// pairs) is at `extents`, or null with n 0. The span rule lives here alone: a run on the
/// first drive ends with the 512-byte block, counted from its extent's start, that
/// reaches span_start; the second drive goes on at the position that follows (locate).
/// Reads nothing; never fails fatally. Sizes and positions wrap as 64-bit values do.
/// `first_drive_end` is the size of the first drive where it is known: a first drive
/// that ends between span_start and that block's end gives the rest from the second
/// drive, as a copy in blocks reads short there and moves on.
file_runs runs_of(const volume_state& v, const std::uint8_t* extents, std::int32_t n,
                  std::uint64_t length, extents_taken taken = extents_taken::until_length,
                  std::uint64_t first_drive_end = ~std::uint64_t{0},
                  extent_sizes sizes = extent_sizes::wrapping);

/// The size of the first drive of `v`, or all ones where it cannot be known.
std::uint64_t first_drive_end(const volume_state& v);
