// runs_of: which extents a reader takes in each mode, where their runs lie, and how the
// table ends. The copy rules themselves are also pinned through the mount's file map.
#include <gtest/gtest.h>

#include <vector>

#include "fs/file_runs.h"
#include "volume/byte_order.h"

namespace {

constexpr std::uint64_t ones = ~std::uint64_t{0};

struct entry {
  std::uint64_t start, count;
};

/// An extent table with its terminator entry of all ones behind the n entries.
std::vector<std::uint8_t> table_of(const std::vector<entry>& e) {
  std::vector<std::uint8_t> t(16 * e.size() + 16, 0xFF);
  for (std::size_t k = 0; k < e.size(); ++k) {
    store_be64(&t[16 * k], e[k].start);
    store_be64(&t[16 * k + 8], e[k].count);
  }
  return t;
}

volume_state geometry(std::uint64_t span_start = 0) {
  volume_state v;
  v.cluster_size = 1000;  // not a multiple of 512: cuts must not assume one
  v.cluster_count = 100;
  v.partition_offset = 512;
  v.span_start = span_start;
  return v;
}

}  // namespace

TEST(runs_of, takes_the_extents_each_reader_needs) {
  const struct {
    const char* name;
    std::vector<entry> table;
    std::uint64_t length;
    extents_taken taken;
    std::vector<std::uint64_t> bytes;  // of each extent taken
    std::vector<bool> in_bounds;
    file_end end;
  } cases[] = {
      {"a copy stops at the length", {{10, 2}, {20, 2}}, 1500, extents_taken::until_length,
       {1500}, {true}, file_end::complete},
      {"the show list seeks every entry", {{10, 2}, {20, 2}}, 1500, extents_taken::whole_table,
       {1500, 0}, {true, true}, file_end::complete},
      {"a copy meets the terminator", {{10, 1}}, 1500, extents_taken::until_length, {1000},
       {true}, file_end::minus_ones},
      {"all ones in the middle", {{10, 1}, {ones, 1}, {20, 1}}, 3000,
       extents_taken::until_length, {1000}, {true}, file_end::minus_ones},
      {"an extent outside the volume is kept, marked", {{99, 5}, {10, 1}}, 6000,
       extents_taken::until_length, {5000, 1000}, {false, true}, file_end::complete},
      {"start 0 count 0 lies outside", {{0, 0}, {10, 1}}, 1000, extents_taken::until_length,
       {0, 1000}, {false, true}, file_end::complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = table_of(c.table);
    file_runs r = runs_of(geometry(), t.data(), static_cast<std::int32_t>(c.table.size()),
                          c.length, c.taken);
    ASSERT_EQ(r.extents.size(), c.bytes.size());
    std::uint64_t off = 0;
    for (std::size_t k = 0; k < r.extents.size(); ++k) {
      EXPECT_EQ(r.extents[k].bytes, c.bytes[k]) << k;
      EXPECT_EQ(r.extents[k].file_offset, off) << k;
      EXPECT_EQ(r.extents[k].in_bounds, c.in_bounds[k]) << k;
      off += c.bytes[k];
    }
    EXPECT_EQ(r.end_offset, off);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.first_out_of_bounds() < r.extents.size(),
              std::find(c.in_bounds.begin(), c.in_bounds.end(), false) != c.in_bounds.end());
  }
}

TEST(runs_of, the_first_drive_gives_whole_blocks_up_to_span_start) {
  // Extent at cluster 10: volume bytes 10512..13511. With the split 700 bytes in, the
  // first drive gives two blocks (1024 bytes) and the second goes on behind them.
  const std::uint64_t from = 10 * 1000 + 512;
  volume_state v = geometry(from + 700);
  auto t = table_of({{10, 3}, {50, 1}});
  file_runs r = runs_of(v, t.data(), 2, 3500);
  ASSERT_EQ(r.runs.size(), 3u);
  EXPECT_EQ(r.runs[0].drive, 0);
  EXPECT_EQ(r.runs[0].drive_offset, from);
  EXPECT_EQ(r.runs[0].length, 1024u);
  EXPECT_EQ(r.runs[1].drive, 1);
  EXPECT_EQ(r.runs[1].drive_offset, 1024u + 1024 - 700);
  EXPECT_EQ(r.runs[1].length, 3000u - 1024);
  EXPECT_EQ(r.runs[1].file_offset, 1024u);
  // A later extent wholly behind the split lies on the second drive from its start.
  EXPECT_EQ(r.extents[1].drive, 1);
  EXPECT_EQ(r.runs[2].drive_offset, 50 * 1000 + 512 - (from + 700) + 1024);
  EXPECT_EQ(r.runs[2].length, 500u);
}

TEST(runs_of, a_first_drive_that_ends_past_span_start_hands_over_where_it_ends) {
  // The split 700 bytes into the extent, the first drive ends 100 bytes behind it: the
  // first drive gives up to its end, the second the rest of the block and on.
  const std::uint64_t from = 10 * 1000 + 512;
  volume_state v = geometry(from + 700);
  auto t = table_of({{10, 3}});
  file_runs r = runs_of(v, t.data(), 1, 3000, extents_taken::until_length, from + 800);
  ASSERT_EQ(r.runs.size(), 2u);
  EXPECT_EQ(r.runs[0].length, 800u);
  EXPECT_EQ(r.runs[1].drive, 1);
  EXPECT_EQ(r.runs[1].drive_offset, 1024u + 100);
  EXPECT_EQ(r.runs[1].length, 2200u);
  // Ending before span_start changes nothing: the drive's end is then an error to meet.
  file_runs early = runs_of(v, t.data(), 1, 3000, extents_taken::until_length, from + 600);
  ASSERT_EQ(early.runs.size(), 2u);
  EXPECT_EQ(early.runs[0].length, 1024u);
}

TEST(runs_of, exact_sizes_give_what_is_left_where_clusters_times_size_wraps) {
  // 2^61 clusters of 1000 bytes are 2^64 x 125: the product wraps to 0.
  auto t = table_of({{10, std::uint64_t{1} << 61}});
  file_runs wrapped = runs_of(geometry(), t.data(), 1, 5000);
  ASSERT_EQ(wrapped.extents.size(), 1u);
  EXPECT_EQ(wrapped.extents[0].bytes, 0u);
  EXPECT_EQ(wrapped.end, file_end::minus_ones);  // the copy goes on to the terminator
  file_runs exact = runs_of(geometry(), t.data(), 1, 5000, extents_taken::until_length, ones,
                            extent_sizes::exact);
  ASSERT_EQ(exact.extents.size(), 1u);
  EXPECT_EQ(exact.extents[0].bytes, 5000u);
  EXPECT_EQ(exact.end, file_end::complete);
  EXPECT_EQ(exact.end_offset, 5000u);
}
