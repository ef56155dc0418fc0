// Every kind of damage the image builder makes, crossed with every operation, through
// the real binary. Whatever the disk holds, each run ends by itself, without a signal,
// with status 0 or 255, creates or changes nothing outside its working directory, and
// leaves the image as it was unless -w reported a replacement; where the damage has a
// message of its own, the run prints it.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/image_builder.h"
#include "volume/byte_order.h"

namespace {

using img::bytes;
namespace fs = std::filesystem;

enum op : unsigned {
  list = 1,
  verify = 2,
  unlinked = 4,
  descriptions = 8,
  extract_all = 16,
  extract_one = 32,
  overwrite = 64,
};
constexpr unsigned walks = list | verify | unlinked | extract_all;  // the tree walk runs
constexpr unsigned mapped = verify | unlinked;                      // with a cluster map
constexpr unsigned every = walks | descriptions | extract_one | overwrite;

const struct {
  op which;
  const char* name;
} operations[] = {
    {list, "-l"},          {verify, "-v"},   {unlinked, "-u"}, {descriptions, "-d"},
    {extract_all, "-e"},   {extract_one, "-e file"},            {overwrite, "-w"},
};

constexpr const char* target = "video/2.mpg";  // the file -e and -w name
constexpr std::uint64_t all_ones = ~std::uint64_t{0};

/// The sound disk every row starts from: a whole drive, 4 KiB clusters.
struct disk {
  explicit disk(const std::string& path) : im(path, geometry()) {
    video = im.mkdir(im.root(), "video");
    rec = im.add_file(video, "2.mpg", img::mpeg_data(20000));
    plain = im.add_file(im.root(), "a.bin", img::pattern(5000, 4));
    img::show s;
    s.title = "News";
    channels = im.make_dirs("user/ReplayChannels/2/ReplayChannels");
    shows = im.add_file(channels, "Channel1", img::replay_channel_file({s, s}));
  }
  static img::layout geometry() {
    img::layout l;
    l.cluster_count = 256;
    return l;
  }
  /// The first extent of the file whose inode is at `c`.
  std::uint64_t first_extent(std::uint64_t c) const {
    return be64(&im.read_inode(c).raw[inode_off::extents]);
  }
  template <class F>
  void edit(std::uint64_t c, F change, bool seal = true) {
    im.edit_inode(c, change, seal);
  }

  img::image im;
  std::uint64_t video, rec, plain, channels, shows;
};

void set_extent(inode& n, unsigned k, std::uint64_t start, std::uint64_t count) {
  std::uint64_t old = be64(&n.raw[inode_off::extents + 16 * k + 8]);
  std::size_t term = inode_off::extents + 16 * ((endptr(n) - 472) / 16) + 8;
  store_be64(&n.raw[inode_off::extents + 16 * k], start);
  store_be64(&n.raw[inode_off::extents + 16 * k + 8], count);
  // Keep the terminator right, so the inode stays valid and the extent itself is used.
  store_be64(&n.raw[term], be64(&n.raw[term]) + old - count);
}

struct expected_message {
  unsigned ops;
  std::string text;
  bool on_stdout = false;  // standard error unless set
};

struct damage {
  const char* name;
  std::function<void(disk&)> make;
  std::vector<expected_message> messages;
};

const std::vector<damage>& damages() {
  static const std::vector<damage> table = {
      {"none", [](disk&) {},
       {{mapped, "Filesystem integrity check complete.\n"}, {overwrite, "Replaced file video/2.mpg"}}},

      // Images that end inside each structure.
      {"cut in the partition table", [](disk& d) { d.im.truncate_drive(0, 300); },
       {{every, "EOF reading cluster 0\n"}}},
      {"cut in the signature sector", [](disk& d) { d.im.truncate_drive(0, 700); },
       {{every, "EOF reading cluster 1\n"}}},
      {"cut in the first sector",
       [](disk& d) { d.im.truncate_drive(0, d.im.partition_offset() + 300); },
       {{every, "EOF reading cluster 0\n"}}},
      {"cut in the superblock", [](disk& d) { d.im.truncate_drive(0, d.im.cluster_pos(1) + 500); },
       {{every, "EOF reading cluster 1\n"}}},
      {"cut in the root inode",
       [](disk& d) { d.im.truncate_drive(0, d.im.cluster_pos(d.im.root()) + 500); },
       {{every, "EOF reading cluster 3\n"}}},
      {"cut in a directory inode",
       [](disk& d) { d.im.truncate_drive(0, d.im.cluster_pos(d.video) + 1000); }, {}},
      {"cut in a file's data",
       [](disk& d) {  // the data move to the end of the volume, and the image ends inside them
         d.im.write_extents({{250, 5}}, img::mpeg_data(20000));
         d.edit(d.rec, [](inode& n) { set_extent(n, 0, 250, 5); });
         d.im.truncate_drive(0, d.im.cluster_pos(250) + 5000);
       },
       {{extract_one, "EOF reading file 2.mpg\n"}}},

      // Inodes that fail validation or whose copies differ.
      {"bad XOR", [](disk& d) { d.edit(d.rec, [](inode& n) { n.raw[19] ^= 0x85; }, false); },
       {{walks, "Inode has XOR mismatch (0x85)\n at cluster"},
        {extract_one, "Couldn't find the file 'video/2.mpg'\n"},
        {overwrite, "File replacement failed\n"}}},
      {"bad CRC", [](disk& d) { d.edit(d.rec, [](inode& n) { n.raw[300] ^= 1; }, false); },
       {{walks, "Inode has CRC mismatch"}, {overwrite, "File replacement failed\n"}}},
      {"bad endptr", [](disk& d) { d.edit(d.rec, [](inode& n) { store_be32(&n.raw[8], 0x1E0); }); },
       {{walks, "Inode has an invalid endptr: 0x000001e0"}, {overwrite, "File replacement failed\n"}}},
      {"bad terminator",
       [](disk& d) { d.edit(d.rec, [](inode& n) { n.raw[inode_off::extents + 31] ^= 1; }); },
       {{walks, "Inode has an invalid extents table\n"}, {overwrite, "File replacement failed\n"}}},
      {"differing duplicates",
       [](disk& d) {
         inode n = d.im.read_inode(d.rec);
         n.raw[0] ^= 0xFF;
         d.im.write_inode(d.rec + 1, n, false);
       },
       {{walks, "Inode duplicates don't match\n at cluster"}}},

      // Structures that lead back into themselves.
      {"chain that loops",
       [](disk& d) { d.edit(d.rec, [&](inode& n) { store_be64(&n.raw[inode_off::chain_next], d.rec); }); },
       {{mapped, "Too many crosslinks.  Aborting.\n"}}},
      {"directory that contains its ancestor",
       [](disk& d) { d.im.link(d.video, d.im.root(), 0); },
       {{mapped, "Too many crosslinks.  Aborting.\n"}}},
      {"five references to one cluster",
       [](disk& d) {
         std::uint64_t shared = d.first_extent(d.plain);
         for (int i = 0; i < 4; ++i)
           d.im.add_file_extents(d.video, "x" + std::to_string(i), 4096, {{shared, 1}});
       },
       {{mapped, "Too many crosslinks.  Aborting.\n"}}},

      // Clusters and extents the volume does not have.
      {"chain head beyond the volume",
       [](disk& d) { d.edit(d.im.root(), [](inode& n) { store_be64(&n.raw[inode_off::buckets], 5000); }); },
       {{mapped, "Invalid cluster in (.): 5000\n"},
        {list | extract_all, "Tried to read cluster 5000, but the limit is 256\n"}}},
      {"root directory beyond the volume", [](disk& d) { d.im.write_superblock(256, 256); },
       {{every, "Invalid root directory cluster: 256\n"}}},
      {"first sector and superblock disagree", [](disk& d) { d.im.write_superblock(255, 3); },
       {{every, "ERROR: 1st sector and superblock disagree on number of clusters\n"}}},
      {"volume larger than its partition", [](disk& d) { d.im.write_first_sector(257, 4096); },
       {{every, "ERROR: Number of sectors (2048) is less than clusters*clustersectors (2056)\n"}}},
      {"extent beyond the volume", [](disk& d) { d.edit(d.rec, [](inode& n) { set_extent(n, 0, 5000, 5); }); },
       {{mapped, "Invalid cluster in (./video/2.mpg): 5000\n"},
        {extract_all | extract_one, "Tried to read clusters 5000 to 5004, but the limit is 256\n"}}},
      {"extent of all ones",
       [](disk& d) { d.edit(d.rec, [](inode& n) { set_extent(n, 0, all_ones, 5); }); },
       {{mapped, "Invalid cluster in (./video/2.mpg): 4294967295\n"},
        {extract_all | extract_one, "Error: Found (-1)'s in the extent table for"}}},
      {"extent of 0xFFFFFFF0 clusters",
       [](disk& d) { d.edit(d.rec, [](inode& n) { set_extent(n, 0, 10, 0xFFFFFFF0u); }); },
       {{mapped, "Invalid cluster in (./video/2.mpg): 256\n"}}},
      {"cluster size 0 and 2^32-1 clusters",
       [](disk& d) {  // every cluster is the first sector, which is also the superblock
         d.im.write_first_sector(0xFFFFFFFFu, 0);
         bytes b(16);
         store_be64(&b[0], 0xFFFFFFFFu);
         store_be64(&b[8], 3);
         d.im.write_volume(d.im.partition_offset() + 0x20, b.data(), b.size());
       },
       {{mapped, "Filesystem integrity check complete.\n"},
        {extract_one, "Couldn't find the file 'video/2.mpg'\n"}}},

      // Contents that parsers must not trust.
      {"record count far beyond the file",
       [](disk& d) {
         std::uint64_t c = d.first_extent(d.shows);
         bytes b(4);
         store_be32(b.data(), 0x7FFFFFFF);
         d.im.write_volume(d.im.cluster_pos(c) + 8, b.data(), 4);
       },
       {}},
      {"names without NUL",
       [](disk& d) {
         d.edit(d.rec, [](inode& n) { std::fill(&n.raw[152], &n.raw[408], 'n'); });
         d.edit(d.video, [](inode& n) { std::fill(&n.raw[152], &n.raw[408], 'd'); });
       },
       {{list, "  ./" + std::string(255, 'd') + "/" + std::string(255, 'n') + "\n", true}}},
      {"hostile names",
       [](disk& d) {
         // Each "../" path climbs from where it lies to the scratch directory, whose
         // listing is compared; "/" names an absolute path checked on its own.
         for (const char* name : {"..", ".", "../../../escape", "/tmp/spindig-escape", "a\\..\\b",
                                  "\x1b[2J\r", "a|b:c", "::", ""})
           d.im.add_file(d.video, name, img::pattern(100, 2));
         d.im.add_file(d.im.root(), "../../escape2", img::pattern(100, 2));
         d.im.mkdir(d.im.root(), "..");
       },
       {}},
  };
  return table;
}

/// Everything in `dir` except `skip`: name, kind, size, mode and modification time.
std::map<std::string, std::string> listing(const std::string& dir, const std::string& skip) {
  std::map<std::string, std::string> all;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    // Keyed with the system's own separator: on Windows the iterator joins names with
    // "\\" where the tests' paths have "/", and the replaced image is looked up by key.
    std::string p = fs::path(it->path()).make_preferred().string();
    if (it->path() == fs::path(skip)) {  // element by element: either separator on Windows
      it.disable_recursion_pending();
      continue;
    }
    fs::file_status st = fs::symlink_status(p);
    std::error_code ec;  // no size for what is not a file
    std::uintmax_t size = st.type() == fs::file_type::regular ? fs::file_size(p, ec) : 0;
    all[p] = std::to_string(static_cast<int>(st.type())) + " " +
             std::to_string(static_cast<int>(st.permissions())) + " " + std::to_string(size) + " " +
             std::to_string(fs::last_write_time(p, ec).time_since_epoch().count());
  }
  return all;
}

std::vector<std::string> arguments(op which, const std::string& image, const std::string& local) {
  switch (which) {
    case list: return {image, "-p1", "-l"};
    case verify: return {image, "-p1", "-v"};
    case unlinked: return {image, "-p1", "-u"};
    case descriptions: return {image, "-d"};
    case extract_all: return {image, "-p1", "-e"};
    case extract_one: return {image, "-p1", "-e", target};
    case overwrite: return {image, "-p1", "-w", target, local};
  }
  return {};
}

}  // namespace

// One test per damage row, so ctest runs the rows side by side; each row runs every
// operation.
class damage_matrix : public testing::TestWithParam<std::size_t> {};

TEST_P(damage_matrix, every_operation_ends_cleanly) {
  const damage& d = damages()[GetParam()];
  for (const auto& o : operations) {
    SCOPED_TRACE(std::string(d.name) + ", " + o.name);
    harness::scratch_dir dir;
    std::string image = dir.file("disk.img"), local = dir.file("local.bin"),
                cwd = dir.file("nest/run");
    fs::create_directories(cwd);
    harness::write_file(local, std::string(3000, 'L'));
    {
      disk built(image);
      d.make(built);
    }
    std::string before = harness::read_file(image);
    auto around = listing(dir.path(), cwd);

    harness::result r = harness::run_tool(arguments(o.which, image, local), cwd, "y\n", 20);
    ASSERT_FALSE(r.timed_out);
    ASSERT_GE(r.status, 0) << "killed by signal " << -r.status << "\n" << r.err;
    bool replaced = r.err.find("Replaced file ") != std::string::npos;
    // Status 1 exactly when the run completed without doing what was asked.
    bool not_done = r.err.find("Couldn't find the ") != std::string::npos ||
                    r.err.find("File replacement failed\n") != std::string::npos ||
                    r.err.find("Invalid inode entry for ReplayChannels\n") != std::string::npos;
    if (r.status != 255) {
      EXPECT_EQ(r.status, not_done ? 1 : 0) << r.err;
      if (o.which == overwrite) {
        EXPECT_EQ(r.status == 0, replaced) << r.err;
      }
    }
    auto after = listing(dir.path(), cwd);
    if (replaced) {
      before.clear();
      std::string key = fs::path(image).make_preferred().string();
      ASSERT_EQ(around.count(key), 1u) << key;
      around.erase(key);
      after.erase(key);
    } else {
      EXPECT_TRUE(harness::read_file(image) == before) << "image changed";
    }
    EXPECT_EQ(after, around) << "something outside the working directory changed";
    EXPECT_FALSE(harness::file_exists("/tmp/spindig-escape"));

    for (const expected_message& m : d.messages) {
      if (m.ops & o.which) {
        EXPECT_NE((m.on_stdout ? r.out : r.err).find(m.text), std::string::npos)
            << "missing: " << m.text << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    every_damage, damage_matrix, testing::Range<std::size_t>(0, damages().size()),
    [](const testing::TestParamInfo<std::size_t>& info) {
      std::string name;
      for (char c : std::string(damages()[info.param].name))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });
