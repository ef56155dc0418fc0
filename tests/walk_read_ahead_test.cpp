// The walk's read-ahead may change only the order and size of reads. On trees whose
// chains run up the drive, down it and back and forth, cross and loop, with bad and
// unreadable inodes, and on a directory larger than the store, every run prints what it
// prints when nothing is read ahead; and the head's sweeps read a directory whose chains
// all run up the drive, or all down it, for little more than one sorted pass costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fs/inode.h"
#include "image/drive.h"
#include "support/drive_model.h"
#include "support/fault_drive.h"
#include "support/harness.h"
#include "support/image_builder.h"
#include "volume/byte_order.h"

namespace {

/// Counts the requests of batched reads and passes them on, or leaves every one unread:
/// the walk then reads each inode itself, as it would without read-ahead.
class batch_seam final : public image::drive_layer {
 public:
  batch_seam(std::unique_ptr<image::drive> d, bool refuse, std::uint64_t& requests)
      : drive_layer(std::move(d)), refuse_(refuse), requests_(requests) {}
  void read_batch(std::span<image::read_request> r) override {
    requests_ += r.size();
    if (!refuse_) return drive_layer::read_batch(r);
    for (image::read_request& q : r) q.result = -1;
  }

 private:
  bool refuse_;
  std::uint64_t& requests_;
};

struct seamed_run {
  harness::result r;
  std::uint64_t batched = 0;  // requests handed to batched reads
};

/// spindig with `args` in `cwd`, every drive opened on `image` behind a batch_seam.
seamed_run run_seamed(const std::string& image, bool refuse, const std::vector<std::string>& args,
                      const std::string& cwd) {
  seamed_run s;
  image::set_open_hook([&](const std::string& path, std::unique_ptr<image::drive> d) -> std::unique_ptr<image::drive> {
    if (path != image || !d) return d;
    return std::make_unique<batch_seam>(std::move(d), refuse, s.batched);
  });
  s.r = harness::run_in_process(args, cwd);
  image::set_open_hook({});
  return s;
}

/// `n` entries of one directory, in the order a chain visits them: up the drive, down
/// it, or from both ends inwards in turn.
enum class run_way { up, down, zigzag };
std::vector<std::uint64_t> in_order(std::vector<std::uint64_t> slots, run_way way) {
  std::sort(slots.begin(), slots.end());
  if (way == run_way::down) std::reverse(slots.begin(), slots.end());
  if (way != run_way::zigzag) return slots;
  std::vector<std::uint64_t> out;
  for (std::size_t lo = 0, hi = slots.size(); lo < hi;) {
    out.push_back(slots[lo++]);
    if (lo < hi) out.push_back(slots[--hi]);
  }
  return out;
}

/// A volume whose root's chains run up, down and zigzag over inodes spread across the
/// volume, with a subdirectory whose inodes and chains lie among its parent's.
struct tangled_tree {
  harness::scratch_dir dir;
  img::image d;
  std::uint64_t sub = 0;
  // The entries of each chain of the root and of the subdirectory, in chain order.
  std::vector<std::vector<std::uint64_t>> root_chains, sub_chains;

  tangled_tree() : d(dir.file("volume.img"), layout()) {
    // Slots of inode pairs with gaps between them; every fifth belongs to "sub".
    std::vector<std::uint64_t> mine, its;
    for (int k = 0; k < 300; ++k) {
      std::uint64_t c = d.alloc(2);
      d.alloc(1 + static_cast<std::uint64_t>(k % 7) * 3);
      (k % 5 == 4 ? its : mine).push_back(c);
    }
    sub = d.mkdir(d.root(), "sub", 6);
    fill(d.root(), mine, 6, "f", root_chains);
    fill(sub, its, 4, "s", sub_chains);
  }
  static img::layout layout() {
    img::layout l;
    l.partition_only = true;
    l.cluster_count = 4096;
    return l;
  }
  /// Writes a file inode into each slot and links the slots into `chains` chains (from
  /// bucket 3 on), each taking every chains-th slot, in the chain's own direction.
  void fill(std::uint64_t parent, const std::vector<std::uint64_t>& slots, int chains,
            const std::string& stem, std::vector<std::vector<std::uint64_t>>& out) {
    for (int b = 0; b < chains; ++b) {
      std::vector<std::uint64_t> mine;
      for (std::size_t k = static_cast<std::size_t>(b); k < slots.size(); k += static_cast<std::size_t>(chains))
        mine.push_back(slots[k]);
      mine = in_order(mine, static_cast<run_way>(b % 3));
      for (std::uint64_t c : mine) {
        d.write_inode(c, img::make_file_inode({}, 100 + c, stem + std::to_string(c)));
        d.link(parent, c, 3 + b);
      }
      out.push_back(mine);
    }
  }
  void set_next(std::uint64_t entry, std::uint64_t next) {
    d.edit_inode(entry, [&](inode& n) { store_be64(&n.raw[inode_off::chain_next], next); });
  }
  /// Writes a ddrescue mapfile that calls every byte of the image finished but the first
  /// sector of the inode at `cluster`; returns its path.
  std::string map_failing(std::uint64_t cluster) {
    const std::uint64_t bad = d.cluster_pos(cluster), end = std::filesystem::file_size(d.path());
    char text[256];
    std::snprintf(text, sizeof text, "0x0 + 1\n0x0 0x%llx +\n0x%llx 0x200 -\n0x%llx 0x%llx +\n",
                  static_cast<unsigned long long>(bad), static_cast<unsigned long long>(bad),
                  static_cast<unsigned long long>(bad + 512),
                  static_cast<unsigned long long>(end - bad - 512));
    std::string path = dir.file("volume.map");
    harness::write_file(path, text);
    return path;
  }
};

}  // namespace

// Each case damages the tree in its own way; every run must print, byte for byte, what
// it prints without read-ahead, while the read-ahead did read ahead.
TEST(walk_read_ahead, runs_print_what_they_print_without_read_ahead) {
  using damage = std::function<std::vector<std::string>(tangled_tree&)>;  // extra arguments
  const struct {
    const char* name;
    damage make;
    const char* listing_says;  // in -l's messages, to show the damage was met
    const char* rescue_says;   // in --rescue -l's
  } cases[] = {
      {"sound", [](tangled_tree&) { return std::vector<std::string>{}; }, "", ""},
      {"a chain back into itself, and one into another chain",
       [](tangled_tree& t) {
         const auto& down = t.root_chains[1];
         t.set_next(down[down.size() - 2], down[3]);
         t.set_next(t.root_chains[0][5], t.root_chains[2][4]);
         return std::vector<std::string>{};
       },
       "already visited", "already visited"},
      {"bad entries inside chains that the read-ahead follows past",
       [](tangled_tree& t) {
         // A name byte changed without resealing; the stored link still leads on.
         auto unsealed = [](inode& n) { n.raw[inode_off::name] ^= 0x20; };
         t.d.edit_inode(t.root_chains[2][3], unsealed, false);
         t.d.edit_inode(t.sub_chains[1][2], unsealed, false);
         return std::vector<std::string>{};
       },
       "CRC mismatch", "CRC mismatch"},
      {"a subdirectory's chain back to its parent",
       [](tangled_tree& t) {
         t.set_next(t.sub_chains[0][1], t.root_chains[1][0]);
         return std::vector<std::string>{};
       },
       "already visited", "already visited"},
      {"an inode that a partial image lacks",
       [](tangled_tree& t) { return std::vector<std::string>{"--map", t.map_failing(t.root_chains[1][4])}; },
       "Cluster read error", "could not be read; using its copy"},
  };
  const std::vector<std::vector<std::string>> operations = {{"-l"}, {"-v"}, {"--rescue", "-l"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tangled_tree t;
    const std::vector<std::string> extra = c.make(t);
    for (const auto& op : operations) {
      SCOPED_TRACE(op.front());
      std::vector<std::string> args = {t.d.path(), "-p"};
      args.insert(args.end(), extra.begin(), extra.end());
      args.insert(args.end(), op.begin(), op.end());
      seamed_run ahead = run_seamed(t.d.path(), false, args, t.dir.path());
      seamed_run plain = run_seamed(t.d.path(), true, args, t.dir.path());
      EXPECT_GT(ahead.batched, 0u);
      EXPECT_EQ(ahead.r.out, plain.r.out);
      EXPECT_EQ(ahead.r.err, plain.r.err);
      EXPECT_EQ(ahead.r.status, plain.r.status);
      const char* says = op.front() == "-l" ? c.listing_says : op.front() == "--rescue" ? c.rescue_says : "";
      if (*says) {
        EXPECT_NE(ahead.r.err.find(says), std::string::npos) << ahead.r.err;
      } else if (op.front() != "-v") {
        EXPECT_NE(ahead.r.out.find("./sub/s"), std::string::npos) << ahead.r.out;
      }
    }
  }
}

// More inodes than the store holds: the read-ahead stops when it is full, goes on as the
// walk makes room, and never loses or reorders an entry; a bad entry early in a chain
// leaves the rest of that chain to be skipped as without read-ahead. What the store
// holds when full is what one inode of every chain at a time, in chain order, gives:
// --image copies what is read ahead, past a bad entry too, so that set must not depend
// on the order of the reads.
TEST(walk_read_ahead, a_directory_larger_than_the_store_lists_as_without_read_ahead) {
  harness::scratch_dir dir;
  img::layout l;
  l.partition_only = true;
  l.cluster_size = 1024;  // keeps the image small
  const std::uint64_t files = 9000;  // 18,000 clusters, more than the store's 16,384
  l.cluster_count = files * 2 + 64;
  img::image d(dir.file("big.img"), l);
  const std::uint64_t first = d.alloc(files * 2);
  // Chains built directly (the builder's link walks each chain to its tail): chain b
  // holds every 73rd inode, the even chains up the drive and the odd ones down it.
  std::vector<std::vector<std::uint64_t>> chains(bucket_count);
  for (std::uint64_t k = 0; k < files; ++k) chains[k % bucket_count].push_back(first + 2 * k);
  inode root = d.read_inode(d.root());
  for (int b = 0; b < bucket_count; ++b) {
    auto& chain = chains[static_cast<std::size_t>(b)];
    if (b % 2) std::reverse(chain.begin(), chain.end());
    for (std::size_t k = 0; k < chain.size(); ++k) {
      inode n = img::make_file_inode({}, chain[k], "e" + std::to_string(chain[k]));
      store_be64(&n.raw[inode_off::chain_next], k + 1 < chain.size() ? chain[k + 1] : 0);
      if (b == 0 && k == 2) n.raw[inode_off::name] ^= 0x20;  // bad: not resealed
      else reseal(n);
      d.write_inode(chain[k], n);
    }
    store_be64(&root.raw[inode_off::buckets + 8 * static_cast<std::size_t>(b)], chain.front());
  }
  reseal(root);
  d.write_inode(d.root(), root);

  const std::vector<std::string> args = {d.path(), "-p", "-l"};
  seamed_run ahead = run_seamed(d.path(), false, args, dir.path());
  seamed_run plain = run_seamed(d.path(), true, args, dir.path());
  EXPECT_GT(ahead.batched, 16384u / 2);  // read ahead, and on after the store had filled
  EXPECT_EQ(ahead.r.out, plain.r.out);
  EXPECT_EQ(ahead.r.err, plain.r.err);
  EXPECT_EQ(ahead.r.status, plain.r.status);
  const std::size_t lines = static_cast<std::size_t>(std::count(ahead.r.out.begin(), ahead.r.out.end(), '\n'));
  EXPECT_EQ(lines, files - (chains[0].size() - 2));  // chain 0 ends at its bad third entry

  // The walk leaves chain 0 at its bad entry, so the store's first filling alone reads
  // it: every chain to the same depth, and one more inode of the first chains, until the
  // 8,192 pairs are taken.
  std::vector<harness::logged_read> reads;
  harness::set_read_log(d.path(), &reads);
  harness::result logged = harness::run_in_process(args, dir.path());
  harness::set_read_log(d.path(), nullptr);
  EXPECT_EQ(logged.out, plain.r.out);
  auto was_read = [&](std::uint64_t cluster) {
    const std::uint64_t at = d.cluster_pos(cluster);
    return std::any_of(reads.begin(), reads.end(),
                       [&](const harness::logged_read& r) { return r.pos <= at && at < r.pos + r.n; });
  };
  const std::size_t pairs = 16384 / 2;
  const std::size_t depth = pairs / bucket_count + (pairs % bucket_count > 0 ? 1 : 0);  // chain 0's
  ASSERT_GT(chains[0].size(), depth);
  EXPECT_TRUE(was_read(chains[0][depth - 1]));
  EXPECT_FALSE(was_read(chains[0][depth]));
}

// The drive model's cost of listing a directory of 73 chains over inodes in bursts far
// apart on the drive, every chain running up the drive, or every one down it: the
// sweeps come within a fifth of one sorted pass over the same sectors (1.00 and 1.07
// times it), where reading the next inode of every chain as one batch crosses the drive
// once for each link (1.7 times). Chains running both ways take a sweep each way.
TEST(walk_read_ahead, the_sweeps_cost_little_more_than_one_sorted_pass) {
  for (run_way way : {run_way::up, run_way::down}) {
    SCOPED_TRACE(way == run_way::up ? "up" : "down");
    harness::scratch_dir dir;
    img::layout l;
    l.partition_only = true;
    l.cluster_size = 32768;
    l.cluster_count = 36'000'000'000 / l.cluster_size;  // sparse: only the inodes are written
    img::image d(dir.file("spread.img"), l);
    std::uint64_t guide = d.mkdir(d.root(), "guide");
    std::vector<std::vector<std::uint64_t>> chains(bucket_count);
    for (int burst = 0; burst < 8; ++burst) {
      for (int k = 0; k < 150; ++k) {
        std::uint64_t c = d.alloc(3);  // the inode pair and one cluster between pairs
        const std::string name = "g" + std::to_string(c);
        d.write_inode(c, img::make_file_inode({}, 10, name));
        // Chains of uneven lengths, as names spread them.
        chains[static_cast<std::size_t>(img::image::bucket_for(name))].push_back(c);
      }
      d.alloc(l.cluster_count / 9);
    }
    for (int b = 0; b < bucket_count; ++b)
      for (std::uint64_t c : in_order(chains[static_cast<std::size_t>(b)], way)) d.link(guide, c, b);

    auto state = std::make_shared<drive_model::disk>(drive_model::fireball_lct20());
    drive_model::install(d.path(), state);
    harness::result r = harness::run_in_process({d.path(), "-p", "-l"}, dir.path());
    drive_model::install("", nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 8 * 150);
    const double sweep = drive_model::sorted_sweep_ms(state->parameters(), state->sectors_read());
    EXPECT_LT(state->elapsed_ms(), 1.2 * sweep) << state->elapsed_ms() << " ms against " << sweep;
  }
}
