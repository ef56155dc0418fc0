// The drive model of the benchmarks: its seek curve meets the datasheet, each part of a
// request's cost shows where it should, a sorted sweep bounds every order of reading the
// same sectors, and the layer charges the reads a real run makes without changing them.
#include "support/drive_model.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/image_builder.h"

namespace {

using drive_model::disk;
using drive_model::sector_range;

constexpr double turn_ms = 60000.0 / 5400;

TEST(drive_model, seek_curve_meets_the_datasheet_and_never_falls) {
  disk d(drive_model::fireball_lct20());
  const std::uint64_t c = d.cylinders();
  EXPECT_DOUBLE_EQ(d.seek_ms(0), 0);
  EXPECT_NEAR(d.seek_ms(1), 1.2, 1e-9);
  EXPECT_NEAR(d.seek_ms(c / 3), 8.9, 1e-3);
  EXPECT_NEAR(d.seek_ms(c - 1), 20.0, 1e-9);
  for (std::uint64_t x = 1; x < c; x += 97) ASSERT_LE(d.seek_ms(x), d.seek_ms(x + 97)) << x;
}

TEST(drive_model, geometry_holds_the_capacity_with_the_outer_zones_faster) {
  disk d(drive_model::fireball_lct20());
  const std::uint64_t last = 40'000'000'000 / 512 - 1;
  EXPECT_LT(d.cylinder_of(last), d.cylinders());
  EXPECT_EQ(d.spt_of(0), 700u);
  EXPECT_EQ(d.spt_of(last), 360u);
  EXPECT_NEAR(d.media_rate(0), 700 * 512 * 90.0, 1e-6);
  EXPECT_GT(d.media_rate(0), d.media_rate(last / 2));
  EXPECT_GT(d.media_rate(last / 2), d.media_rate(last));
}

// What one read costs after another, in each state of the head and the buffer.
TEST(drive_model, each_read_pays_for_what_the_drive_must_do) {
  const drive_model::params p = drive_model::fireball_lct20();
  const double cmd = p.command_ms;
  const double wire_64k = 65536 / p.interface_rate * 1000;
  const double media_64k = 65536 / (700 * 512 * 90.0) * 1000;
  const double far = 20'000'000'000;  // half the drive away
  disk probe(p);
  const double far_seek = probe.seek_ms(probe.cylinder_of(static_cast<std::uint64_t>(far) / 512));
  const struct {
    const char* what;
    std::uint64_t first_pos, second_pos;
    double second_ms;
  } cases[] = {
      // The head stands where the first read ended: the media streams on.
      {"next bytes", 0, 65536, cmd + std::max(media_64k, wire_64k)},
      // Bytes the buffer still holds cost the adapter's transfer alone.
      {"same bytes again", 0, 0, cmd + wire_64k},
      // A little ahead on the track: the skipped sectors pass under the head first.
      {"a gap ahead", 0, 65536 * 2, cmd + media_64k + std::max(media_64k, wire_64k)},
      // Far away: a seek and half a turn on average.
      {"far away", 0, static_cast<std::uint64_t>(far),
       cmd + far_seek + turn_ms / 2 + std::max(65536 / (probe.media_rate(static_cast<std::uint64_t>(far) / 512)) * 1000, wire_64k)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    disk d(p);
    d.read(c.first_pos, 65536);
    EXPECT_NEAR(d.read(c.second_pos, 65536), c.second_ms, 1e-9);
    EXPECT_EQ(d.requests(), 2u);
    EXPECT_EQ(d.bytes(), 2u * 65536);
  }
}

TEST(drive_model, a_long_request_goes_out_as_several_commands) {
  const drive_model::params p = drive_model::fireball_lct20();
  disk one(p), many(p);
  one.read(0, 1 << 20);
  for (std::uint64_t at = 0; at < (1 << 20); at += p.max_command_bytes) many.read(at, p.max_command_bytes);
  EXPECT_NEAR(one.elapsed_ms(), many.elapsed_ms(), 1e-9);
  EXPECT_EQ(one.requests(), 1u);
  EXPECT_EQ(many.requests(), 8u);
}

TEST(drive_model, the_buffer_keeps_only_its_size) {
  const drive_model::params p = drive_model::fireball_lct20();
  disk d(p);
  d.read(0, 2 * p.buffer_bytes);
  const double wire = 4096 / p.interface_rate * 1000;
  EXPECT_NEAR(d.read(2 * p.buffer_bytes - 4096, 4096), p.command_ms + wire, 1e-9);  // still held
  EXPECT_GT(d.read(0, 4096), p.command_ms + turn_ms / 2);  // pushed out: back under the head
}

// Reads spread over the drive the way a walk of a volume spreads them: small metadata
// reads, long extents, reads twice, overlaps.
std::vector<sector_range> workload(unsigned seed) {
  std::mt19937_64 rnd(seed);
  std::vector<sector_range> r;
  for (int i = 0; i < 300; ++i) {
    std::uint64_t at = rnd() % (70'000'000);
    std::uint64_t len = (i % 10 == 0) ? 2048 + rnd() % 4096 : 2 + rnd() % 64;
    r.push_back({at, at + len});
    if (i % 7 == 0) r.push_back({at + len / 2, at + len + 8});  // overlaps the last one
    if (i % 13 == 0) r.push_back({at, at + 2});                 // read again
  }
  return r;
}

double cost_of(const std::vector<sector_range>& order, std::uint64_t* requests = nullptr) {
  disk d(drive_model::fireball_lct20());
  for (const sector_range& s : order) d.read(s.first * 512, (s.second - s.first) * 512);
  if (requests) *requests = d.requests();
  return d.elapsed_ms();
}

TEST(drive_model, a_sorted_sweep_bounds_every_order_of_the_same_reads) {
  const drive_model::params p = drive_model::fireball_lct20();
  for (unsigned seed : {1u, 2u, 3u}) {
    const std::vector<sector_range> base = workload(seed);
    std::vector<sector_range> sorted = base;
    std::sort(sorted.begin(), sorted.end());
    std::vector<sector_range> reversed(sorted.rbegin(), sorted.rend());
    std::vector<sector_range> interleaved;  // two streams, one from each end
    for (std::size_t i = 0, j = sorted.size(); i < j;) {
      interleaved.push_back(sorted[i++]);
      if (i < j) interleaved.push_back(sorted[--j]);
    }
    std::vector<sector_range> one_sector;  // the sorted reads cut into single sectors
    for (const sector_range& s : sorted)
      for (std::uint64_t x = s.first; x < s.second; ++x) one_sector.push_back({x, x + 1});
    const double bound = drive_model::sorted_sweep_ms(p, base);
    const struct {
      const char* what;
      const std::vector<sector_range>& order;
    } runs[] = {{"as given", base}, {"sorted", sorted}, {"reversed", reversed},
                {"interleaved", interleaved}, {"sector by sector", one_sector}};
    for (const auto& r : runs) {
      SCOPED_TRACE(std::string(r.what) + ", seed " + std::to_string(seed));
      EXPECT_LE(bound, cost_of(r.order) + 1e-6);
    }
    // Sorted, the same reads come close: only the commands that the sweep merges and the
    // re-reads out of the buffer cost more.
    EXPECT_LE(cost_of(sorted), bound * 1.10);
    // Unsorted they do not: a run in random order pays a long seek for nearly every read
    // (the long reads' transfer, a third of the sweep, is the same in both).
    EXPECT_GT(cost_of(base), bound * 1.3);
  }
}

TEST(drive_model, sweep_of_runs_far_apart_reads_them_as_they_are) {
  const drive_model::params p = drive_model::fireball_lct20();
  const std::vector<sector_range> apart = {{1000, 1008}, {5'000'000, 5'000'008}, {60'000'000, 60'000'008}};
  EXPECT_NEAR(drive_model::sorted_sweep_ms(p, apart), cost_of(apart), 1e-9);
  EXPECT_NEAR(drive_model::sorted_sweep_ms(p, {}), 0, 0);
}

// The layer on a real run: the output is the run's own, every read the run made is
// charged, and the sweep of what it read bounds it.
TEST(drive_model, the_layer_charges_a_real_run_and_changes_nothing) {
  harness::scratch_dir dir;
  const std::string image = dir.file("disk.img");
  img::write_demo_image(image);
  const harness::result plain = harness::run_in_process({image, "-p1", "-l"}, dir.path());

  auto state = std::make_shared<disk>(drive_model::fireball_lct20());
  drive_model::install(image, state);
  const harness::result modelled = harness::run_in_process({image, "-p1", "-l"}, dir.path());
  drive_model::install("", nullptr);

  EXPECT_EQ(modelled.out, plain.out);
  EXPECT_EQ(modelled.err, plain.err);
  EXPECT_EQ(modelled.status, plain.status);
  EXPECT_NE(plain.out.find("video/1.mpg"), std::string::npos);
  EXPECT_GT(state->requests(), 0u);
  std::uint64_t sectors = 0;
  for (const sector_range& s : state->sectors_read()) sectors += s.second - s.first;
  EXPECT_GE(sectors * 512, 3 * 1024u);  // at least the table, the first sector and the root
  EXPECT_LE(drive_model::sorted_sweep_ms(state->parameters(), state->sectors_read()),
            state->elapsed_ms() + 1e-6);

  // Drives on other paths are left alone.
  auto other = std::make_shared<disk>(drive_model::fireball_lct20());
  drive_model::install(dir.file("elsewhere.img"), other);
  harness::run_in_process({image, "-p1", "-l"}, dir.path());
  drive_model::install("", nullptr);
  EXPECT_EQ(other->requests(), 0u);
}

}  // namespace
