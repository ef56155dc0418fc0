/*
 * Simulates the timing of a zoned spinning drive and wraps image drives so that each read they
 * serve is charged to a shared disk state. The disk constructor lays out zones of equal cylinder
 * counts, with sectors per track falling linearly from the outer zone to the inner one, and fits a
 * seek curve to three figures. read then charges command overhead, buffer hits at the interface
 * rate, and for the rest either reading on or a seek plus half a turn, then the slower of media
 * and wire transfer. install hooks modelled_drive onto drives opened on one path, and
 * sorted_sweep_ms replays merged ranges on a fresh disk.
 */
#include "support/drive_model.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace drive_model {

params fireball_lct20() {
  params p;
  p.name = "Quantum Fireball lct20, 40 GB, 5,400 rpm, behind a USB 2.0 adapter";
  p.capacity = 40'000'000'000;
  p.rpm = 5400;
  p.heads = 4;  // two platters of 20 GB
  p.zones = 16;
  // 700 sectors a track at 90 revolutions a second: 32 MB/s at the outer edge, 16.6 MB/s
  // at the inner, the halving of the rate inwards that drives of that density showed.
  p.outer_spt = 700;
  p.inner_spt = 360;
  p.track_to_track_ms = 1.2;
  p.average_seek_ms = 8.9;
  p.full_stroke_ms = 20.0;
  p.buffer_bytes = 512 * 1024;
  p.interface_rate = 33e6;
  p.command_ms = 0.25;
  p.max_command_bytes = 128 * 1024;  // 256 sectors, an ATA command's limit
  return p;
}

// The zone table must be built before the seek fit, because cylinders() reads zone_cylinders_.
// Dividing the sector count by per_cylinder_sum gives cylinders per zone, rounded up so that the
// zones together hold at least the capacity.
disk::disk(params p) : p_(std::move(p)) {
  std::uint64_t per_cylinder_sum = 0;  // sectors of one cylinder in every zone, summed
  std::vector<unsigned> spt(p_.zones);
  for (unsigned z = 0; z < p_.zones; ++z) {
    // The zones == 1 case avoids dividing by zero. With 16 zones, 700 outer and 360 inner, zone 1
    // gets 700 - 340*1/15 = 700 - 22 = 678, since integer division truncates.
    spt[z] = p_.zones == 1 ? p_.outer_spt
                           : p_.outer_spt - (p_.outer_spt - p_.inner_spt) * z / (p_.zones - 1);
    per_cylinder_sum += std::uint64_t{spt[z]} * p_.heads;
  }
  const std::uint64_t sectors = (p_.capacity + 511) / 512;
  zone_cylinders_ = (sectors + per_cylinder_sum - 1) / per_cylinder_sum;
  std::uint64_t at = 0;
  for (unsigned z = 0; z < p_.zones; ++z) {
    // zone_start_ ascends from 0; zone_of depends on both facts.
    zone_start_.push_back(at);
    at += zone_cylinders_ * p_.heads * spt[z];
  }
  // a + b*sqrt(d) + c*d through the datasheet's three points: one cylinder, a third of
  // the stroke (the mean distance between two random cylinders) and the full stroke.
  const double d[3] = {1.0, static_cast<double>(cylinders()) / 3, static_cast<double>(cylinders() - 1)};
  const double t[3] = {p_.track_to_track_ms, p_.average_seek_ms, p_.full_stroke_ms};
  // Each row holds [1, sqrt(d), d | t] for one of the three points.
  double m[3][4];
  for (int i = 0; i < 3; ++i) {
    m[i][0] = 1;
    m[i][1] = std::sqrt(d[i]);
    m[i][2] = d[i];
    m[i][3] = t[i];
  }
  for (int col = 0; col < 3; ++col) {  // Gauss-Jordan; the rows never need swapping
    for (int r = 0; r < 3; ++r) {
      if (r == col) continue;
      double f = m[r][col] / m[col][col];
      for (int k = col; k < 4; ++k) m[r][k] -= f * m[col][k];
    }
  }
  // After elimination each row keeps only its pivot among the first three columns, so each
  // coefficient is the row's right-hand side over its pivot.
  seek_a_ = m[0][3] / m[0][0];
  seek_b_ = m[1][3] / m[1][1];
  seek_c_ = m[2][3] / m[2][2];
}

// upper_bound finds the first zone starting past the sector, and the zone before it is the one
// that holds the sector. Because zone_start_[0] is 0 the result never underflows. Sectors beyond
// the last zone map to the last zone. For example, a sector equal to zone_start_[1] gives index 2,
// so zone 1.
unsigned disk::zone_of(std::uint64_t sector) const {
  auto it = std::upper_bound(zone_start_.begin(), zone_start_.end(), sector);
  return static_cast<unsigned>(it - zone_start_.begin()) - 1;
}

unsigned disk::spt_of(std::uint64_t sector) const {
  unsigned z = zone_of(sector);
  // This repeats the constructor's per-zone formula and must stay in step with it.
  return p_.zones == 1 ? p_.outer_spt : p_.outer_spt - (p_.outer_spt - p_.inner_spt) * z / (p_.zones - 1);
}

std::uint64_t disk::cylinder_of(std::uint64_t sector) const {
  unsigned z = zone_of(sector);
  // The whole zones before this one are added to the full cylinders into this zone; a sector
  // 2*heads*spt past its zone's start lands on cylinder z*zone_cylinders_ + 2.
  return z * zone_cylinders_ + (sector - zone_start_[z]) / (std::uint64_t{spt_of(sector)} * p_.heads);
}

// The bytes on one track times revolutions per second: 700 * 512 * 5400 / 60 = 32,256,000 bytes
// per second.
double disk::media_rate(std::uint64_t sector) const { return spt_of(sector) * 512.0 * p_.rpm / 60; }

// No movement costs nothing, rather than the intercept a.
double disk::seek_ms(std::uint64_t distance) const {
  if (distance == 0) return 0;
  double x = static_cast<double>(distance);
  return seek_a_ + seek_b_ * std::sqrt(x) + seek_c_ * x;
}

// The range is split at zone boundaries; the last zone has no next start, so it runs to end.
double disk::media_ms(std::uint64_t first, std::uint64_t end) const {
  double ms = 0;
  while (first < end) {  // zone by zone: each passes under the head at its own rate
    unsigned z = zone_of(first);
    std::uint64_t stop = z + 1 < zone_start_.size() ? std::min(end, zone_start_[z + 1]) : end;
    ms += static_cast<double>(stop - first) * 512 / media_rate(first) * 1000;
    first = stop;
  }
  return ms;
}

double disk::read(std::uint64_t pos, std::uint64_t n) {
  if (n == 0) return 0;
  // The byte range is widened to whole sectors: pos 1000 with n 100 gives first 1 and end 3.
  const std::uint64_t first = pos / 512, end = (pos + n + 511) / 512;
  ++requests_;
  bytes_ += n;
  read_.push_back({first, end});
  // The command count is rounded up: 300 sectors, 153,600 bytes, need 2 commands of 128 KiB.
  const std::uint64_t commands = ((end - first) * 512 + p_.max_command_bytes - 1) / p_.max_command_bytes;
  double ms = static_cast<double>(commands) * p_.command_ms;
  std::uint64_t at = first;  // first sector the buffer cannot give
  // It is a buffer hit only when the start lies in [cache_first_, head_); the buffered part moves
  // at the interface rate and `at` skips past it.
  if (first >= cache_first_ && first < head_) {
    at = std::min(end, head_);
    ms += static_cast<double>(at - first) * 512 / p_.interface_rate * 1000;
  }
  if (at < end) {
    // Half a revolution as the mean rotational latency, 5.56 ms at 5,400 rpm.
    const double half_turn = 30000 / p_.rpm;
    // The distance is taken both ways round because the cylinder numbers are unsigned.
    double reposition = half_turn + seek_ms(cylinder_of(at) > cylinder_of(head_)
                                                ? cylinder_of(at) - cylinder_of(head_)
                                                : cylinder_of(head_) - cylinder_of(at));
    // Within a turn ahead of the head the drive reads on until the sector comes by
    // (read-ahead): no seek, no average latency, and the buffer keeps what passed.
    bool read_on = at >= head_ && at - head_ < spt_of(head_);
    double wait = read_on ? media_ms(head_, at) : reposition;
    // Reading on is kept only while it is cheaper than repositioning; otherwise the read counts as
    // a reposition and the buffer restarts at `at`.
    if (wait > reposition) {
      read_on = false;
      wait = reposition;
    }
    ms += wait;
    double media = media_ms(at, end);
    double wire = static_cast<double>(end - at) * 512 / p_.interface_rate * 1000;
    ms += std::max(media, wire);
    // When reading on, the buffer keeps what passed, so its start stays where it was.
    if (!read_on) cache_first_ = at;
    head_ = end;
    const std::uint64_t keep = p_.buffer_bytes / 512;
    // The buffer trails the head by at most buffer_bytes/512 sectors, which is 1024 for 512 KiB.
    if (head_ - cache_first_ > keep) cache_first_ = head_ - keep;
  }
  clock_ms_ += ms;
  return ms;
}

// Ranges that overlap or merely touch are joined after sorting: [0,4) and [4,9) become [0,9).
std::vector<sector_range> merged(std::vector<sector_range> r) {
  std::sort(r.begin(), r.end());
  std::vector<sector_range> out;
  for (const sector_range& s : r) {
    if (!out.empty() && s.first <= out.back().second)
      out.back().second = std::max(out.back().second, s.second);
    else
      out.push_back(s);
  }
  return out;
}

std::vector<sector_range> disk::sectors_read() const { return merged(read_); }

// A fresh disk starts with the head at sector 0 and an empty buffer.
double sorted_sweep_ms(const params& p, std::vector<sector_range> ranges) {
  disk d(p);
  for (const sector_range& r : merged(std::move(ranges)))
    d.read(r.first * 512, (r.second - r.first) * 512);
  return d.elapsed_ms();
}

namespace {

class modelled_drive final : public image::drive_layer {
 public:
  modelled_drive(std::unique_ptr<image::drive> inner, std::shared_ptr<disk> state)
      : drive_layer(std::move(inner)), disk_(std::move(state)) {}

  std::int64_t read_at(std::uint64_t pos, void* buf, std::size_t n) override {
    // Only bytes actually returned are charged, so failures and end of file cost nothing.
    return charged(pos, inner().read_at(pos, buf, n));
  }
  std::int64_t read_at_unbuffered(std::uint64_t pos, void* buf, std::size_t n) override {
    return charged(pos, inner().read_at_unbuffered(pos, buf, n));
  }
  std::int64_t read(void* buf, std::size_t n) override {
    // The position is taken before the read. An unknown (negative) position lets the read through
    // uncharged.
    std::int64_t at = inner().position();
    std::int64_t got = inner().read(buf, n);
    return at < 0 ? got : charged(static_cast<std::uint64_t>(at), got);
  }
  // The inner drive serves the whole batch first; charging follows in ascending position, and
  // stable_sort keeps equal positions in request order.
  void read_batch(std::span<image::read_request> requests) override {
    inner().read_batch(requests);
    std::vector<const image::read_request*> order;
    for (const image::read_request& r : requests) order.push_back(&r);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return a->pos < b->pos; });
    for (const image::read_request* r : order) charged(r->pos, r->result);
  }
  bool view_copy(std::uint64_t pos, void* buf, std::size_t n) override {
    // A successful view copy is charged for all n bytes.
    if (!inner().view_copy(pos, buf, n)) return false;
    disk_->read(pos, n);
    return true;
  }

 private:
  std::int64_t charged(std::uint64_t pos, std::int64_t got) {
    if (got > 0) disk_->read(pos, static_cast<std::uint64_t>(got));
    return got;
  }

  std::shared_ptr<disk> disk_;
};

}  // namespace

std::unique_ptr<image::drive> modelled(std::unique_ptr<image::drive> inner, std::shared_ptr<disk> state) {
  return std::make_unique<modelled_drive>(std::move(inner), std::move(state));
}

// An empty path clears the hook.
void install(const std::string& path, std::shared_ptr<disk> state) {
  if (path.empty()) {
    image::set_open_hook({});
    return;
  }
  // Drives on other paths, and null drives, come back unwrapped.
  image::set_open_hook([path, state](const std::string& opened, std::unique_ptr<image::drive> d) {
    if (opened != path || !d) return d;
    return modelled(std::move(d), state);
  });
}

}  // namespace drive_model
