// A model of a recorder's spinning drive behind a USB adapter, for benchmarks and tests:
// one more kind of the image layer, which serves an image file and charges each request
// the time the drive would take. The time is simulated, so a run costs the same on every
// machine and every repetition.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/drive.h"

namespace drive_model {

/// Sectors [first, end).
using sector_range = std::pair<std::uint64_t, std::uint64_t>;

/// What the model charges for. Times in milliseconds, rates in bytes per second.
struct params {
  std::string name;
  std::uint64_t capacity = 0;     // bytes; the image's sectors sit at its start
  double rpm = 0;
  unsigned heads = 0;             // surfaces: tracks per cylinder
  unsigned zones = 0;             // equal numbers of cylinders, outer zone first
  unsigned outer_spt = 0, inner_spt = 0;  // sectors per track in the first and last zone
  double track_to_track_ms = 0, average_seek_ms = 0, full_stroke_ms = 0;
  std::uint64_t buffer_bytes = 0;  // what the drive keeps of what it read last
  double interface_rate = 0;       // the adapter's sustained rate
  double command_ms = 0;           // each command's round trip through the adapter
  std::uint32_t max_command_bytes = 0;  // longer requests go out as several commands
};

/// The drive a ReplayTV 4000/5000 of 2001 carries: a Quantum Fireball lct20 of 40 GB,
/// with the figures of its datasheet as recalled (5,400 rpm, 8.9 ms average seek), two
/// platters, and a USB 2.0 adapter in front of it.
params fireball_lct20();

/// The timing state of one drive: where the head is, what the buffer holds, the clock.
class disk {
 public:
  explicit disk(params p);

  /// Charges a read of n bytes at pos; returns the milliseconds it took.
  double read(std::uint64_t pos, std::uint64_t n);

  double elapsed_ms() const { return clock_ms_; }
  std::uint64_t requests() const { return requests_; }
  std::uint64_t bytes() const { return bytes_; }
  /// The sectors read so far, sorted and merged.
  std::vector<sector_range> sectors_read() const;

  const params& parameters() const { return p_; }
  std::uint64_t cylinders() const { return zone_cylinders_ * p_.zones; }
  /// Seek time over `distance` cylinders (0 for none).
  double seek_ms(std::uint64_t distance) const;
  std::uint64_t cylinder_of(std::uint64_t sector) const;
  unsigned spt_of(std::uint64_t sector) const;
  /// Media rate at a sector, bytes per second.
  double media_rate(std::uint64_t sector) const;

 private:
  unsigned zone_of(std::uint64_t sector) const;
  double media_ms(std::uint64_t first, std::uint64_t end) const;

  params p_;
  std::uint64_t zone_cylinders_ = 0;
  std::vector<std::uint64_t> zone_start_;  // first sector of each zone
  double seek_a_ = 0, seek_b_ = 0, seek_c_ = 0;  // a + b*sqrt(d) + c*d
  std::uint64_t head_ = 0;                 // next sector under the head
  std::uint64_t cache_first_ = 0;          // the buffer holds [cache_first_, head_)
  double clock_ms_ = 0;
  std::uint64_t requests_ = 0, bytes_ = 0;
  std::vector<sector_range> read_;
};

/// What the drive takes to read `ranges` once each, in sorted order, merged where they
/// touch, from a fresh start: the least any order of reading those sectors can cost.
double sorted_sweep_ms(const params& p, std::vector<sector_range> ranges);

/// A drive layer that passes every read on to `inner` and charges it on `state` (shared
/// by every drive opened on the same image, as they are one drive). Batches are served
/// in ascending order, as the system's elevator hands them to a drive one at a time.
std::unique_ptr<image::drive> modelled(std::unique_ptr<image::drive> inner, std::shared_ptr<disk> state);

/// Installs the model, through the image layer's open hook, on every drive opened on
/// `path` from now on; `state` is charged. An empty path removes the hook. It takes the
/// hook from the fault reader, which sets its own again when next given faults.
void install(const std::string& path, std::shared_ptr<disk> state);

}  // namespace drive_model
