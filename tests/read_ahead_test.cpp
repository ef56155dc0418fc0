// Batched reads and the walk's read-ahead store: what they keep must be exactly the bytes
// an ordinary cluster read would return, and whatever they cannot read completely must be
// left for that ordinary read, so that it reports the failure as it always has.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/batch_read.h"
#include "platform/platform.h"
#include "image/drive.h"
#include "support/fault_drive.h"
#include "support/harness.h"
#include "volume/volume.h"

namespace {

/// `n` bytes whose every 4-byte group differs, so that a misplaced copy shows.
std::string numbered_bytes(std::size_t n, unsigned salt) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i / 4 * 7 + i % 4 + salt) & 0xFF);
  return s;
}

}  // namespace

TEST(batch_read, every_request_gets_what_a_positioned_read_gets) {
  harness::scratch_dir dir;
  const std::string bytes = numbered_bytes(10240, 1);
  harness::write_file(dir.file("d.img"), bytes);
  int fd = platform::open_read(dir.file("d.img").c_str());
  ASSERT_GE(fd, 0);
  const struct {
    std::uint64_t pos;
    std::uint32_t len;
    std::int64_t result;
  } cases[] = {
      {0, 1024, 1024},     {5000, 5120, 5120},  // inside
      {9216, 2048, 1024},                        // cut by the end
      {10240, 1024, 0},    {1u << 30, 512, 0},   // at and far past the end
  };
  // More requests than one submission takes, so batches follow one another.
  std::vector<std::vector<char>> bufs;
  std::vector<platform::read_request> reqs;
  for (int round = 0; round < 120; ++round)
    for (const auto& c : cases) {
      bufs.emplace_back(c.len, '\x55');
      reqs.push_back({fd, c.pos, nullptr, c.len});
    }
  for (std::size_t i = 0; i < reqs.size(); ++i) reqs[i].buf = bufs[i].data();
  platform::batch_reader reader;
  reader.read_all(reqs);
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    const auto& c = cases[i % std::size(cases)];
    SCOPED_TRACE(c.pos);
    ASSERT_EQ(reqs[i].result, c.result);
    EXPECT_EQ(std::string(bufs[i].data(), static_cast<std::size_t>(c.result)),
              bytes.substr(std::min<std::size_t>(c.pos, bytes.size()), static_cast<std::size_t>(c.result)));
  }
  platform::close_handle(fd);
}

TEST(batch_read, bytes_the_fault_reader_would_fail_are_left_unread_and_the_fault_unspent) {
  harness::scratch_dir dir;
  const std::string path = dir.file("d.img");
  harness::write_file(path, numbered_bytes(8192, 2));
  harness::set_read_faults(path, {{4096, 4097, 1}});
  std::unique_ptr<image::drive> d = image::open_drive(path.c_str());
  ASSERT_TRUE(d);
  char a[1024], b[1024];
  image::read_request reqs[] = {{0, a, 1024}, {3584, b, 1024}};
  d->read_batch(reqs);
  EXPECT_EQ(reqs[0].result, 1024);
  EXPECT_EQ(reqs[1].result, -1);
  EXPECT_EQ(harness::injected_failures(), 0u);
  // The ordinary read still meets the fault, once.
  EXPECT_EQ(d->read_at(3584, b, 1024), -1);
  EXPECT_EQ(d->read_at(3584, b, 1024), 1024);
  EXPECT_EQ(harness::injected_failures(), 1u);
  d.reset();
  harness::set_read_faults(path, {});
}

namespace {

/// A volume `v` on a partition image of `clusters` clusters of `size` bytes of numbered
/// bytes, and optionally a second drive that takes over at cluster `span_cluster`.
struct store_fixture {
  harness::scratch_dir dir;
  std::string one, two;
  std::uint64_t span_cluster = 0;
  std::uint64_t size;
  volume_state v;

  store_fixture(std::uint64_t clusters, std::uint64_t cut_bytes, std::uint64_t span = 0,
                std::uint64_t cluster_size = 4096)
      : span_cluster(span), size(cluster_size) {
    one = numbered_bytes(static_cast<std::size_t>(clusters * size - cut_bytes), 3);
    harness::write_file(dir.file("one.img"), one);
    v.cluster_size = size;
    v.cluster_count = clusters;
    v.drives[0] = image::open_drive(dir.file("one.img").c_str());
    if (span) {
      two = numbered_bytes(1024 + 16 * 4096, 4);
      harness::write_file(dir.file("two.img"), two);
      v.drives[1] = image::open_drive(dir.file("two.img").c_str());
      v.span_start = span * size;
    }
  }
  /// The 1024 bytes an ordinary read of `cluster` gives.
  std::string expected(std::uint64_t cluster) const {
    if (span_cluster && cluster >= span_cluster)
      return two.substr(static_cast<std::size_t>(1024 + (cluster - span_cluster) * size), 1024);
    return one.substr(static_cast<std::size_t>(cluster * size), 1024);
  }
  std::string stored(std::uint64_t cluster) const {
    const std::uint8_t* p = read_ahead_bytes(v, cluster);
    return p ? std::string(reinterpret_cast<const char*>(p), 1024) : std::string();
  }
};

}  // namespace

TEST(read_ahead, keeps_complete_pairs_and_leaves_the_rest_to_ordinary_reads) {
  // 32 clusters; the last one is cut to 512 bytes by the end of the drive.
  store_fixture f(32, 4096 - 512);
  inode_read_ahead scope(f.v);
  const std::uint64_t asked[] = {4, 10, 30, 31, 32, 1000};
  read_ahead_inode_pairs(f.v, asked, std::size(asked), 0);
  const struct {
    std::uint64_t cluster;
    bool kept;
  } cases[] = {
      {4, true},  {5, true},  {10, true}, {11, true},
      {30, false}, {31, false},  // the pair's second half reaches past the end
      {32, false}, {1000, false}, {1001, false},  // past the limit: never read ahead
      {6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cluster);
    EXPECT_EQ(f.stored(c.cluster), c.kept ? f.expected(c.cluster) : "");
  }
  // What the store serves is what read_cluster returns, and forgetting works per pair.
  std::uint8_t buf[1024];
  read_cluster(f.v, buf, 1024, 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 1024), f.expected(10));
  forget_inode_pair(10);
  EXPECT_EQ(f.stored(10), "");
  EXPECT_EQ(f.stored(11), "");
  EXPECT_EQ(f.stored(4), f.expected(4));
  forget_read_ahead(0);
  EXPECT_EQ(f.stored(4), "");
}

TEST(read_ahead, a_pair_across_the_split_reads_each_half_from_its_drive) {
  store_fixture f(64, 0, 20);
  inode_read_ahead scope(f.v);
  const std::uint64_t asked[] = {18, 19, 20};
  read_ahead_inode_pairs(f.v, asked, std::size(asked), 1);
  for (std::uint64_t c = 18; c <= 21; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(f.stored(c), f.expected(c));
  }
}

TEST(read_ahead, the_store_has_a_bound_and_nothing_outlives_its_scope) {
  store_fixture f(40000, 0, 0, 1024);  // small clusters keep the image small
  {
    inode_read_ahead scope(f.v);
    EXPECT_EQ(read_ahead_room(f.v), 8192u);  // pairs
    std::vector<std::uint64_t> asked;
    for (std::uint64_t c = 0; c + 1 < 40000; c += 2) asked.push_back(c);
    EXPECT_FALSE(read_ahead_inode_pairs(f.v, asked.data(), asked.size(), 0));
    EXPECT_EQ(f.stored(0), f.expected(0));
    EXPECT_EQ(f.stored(asked.back()), "");
    EXPECT_EQ(read_ahead_room(f.v), 0u);
    forget_inode_pair(0);
    EXPECT_EQ(read_ahead_room(f.v), 1u);
    // Room comes back as the walk forgets what it has read.
    forget_read_ahead(0);
    EXPECT_EQ(read_ahead_room(f.v), 8192u);
    const std::uint64_t later[] = {39990};
    EXPECT_TRUE(read_ahead_inode_pairs(f.v, later, 1, 0));
    EXPECT_EQ(f.stored(39991), f.expected(39991));
  }
  EXPECT_EQ(f.stored(39991), "");
  EXPECT_EQ(read_ahead_room(f.v), 0u);  // no scope, no store
  const std::uint64_t none[] = {2};
  EXPECT_FALSE(read_ahead_inode_pairs(f.v, none, 1, 0));
}

TEST(read_ahead, the_store_serves_only_the_volume_it_was_made_for) {
  store_fixture a(32, 0);
  store_fixture b(32, 0, 2);  // clusters from 2 on lie on a second drive of other bytes
  inode_read_ahead scope(a.v);
  inode_read_ahead nested(b.v);  // shares the store of `a`, as nested scopes do
  const std::uint64_t asked[] = {4};
  EXPECT_TRUE(read_ahead_inode_pairs(a.v, asked, std::size(asked), 0));
  EXPECT_FALSE(read_ahead_inode_pairs(b.v, asked, std::size(asked), 0));
  EXPECT_EQ(a.stored(4), a.expected(4));
  EXPECT_EQ(b.stored(4), "");
  ASSERT_NE(a.expected(4), b.expected(4));
  std::uint8_t buf[1024];
  read_cluster(b.v, buf, 1024, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 1024), b.expected(4));
  EXPECT_EQ(read_cluster_first_byte(b.v, 1024, 4), static_cast<std::uint8_t>(b.expected(4)[0]));
  read_inode_prefix(b.v, buf, 512, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 512), b.expected(5).substr(0, 512));
}
