// fuzz_make_seeds <dir>: writes seed inputs for the fuzz targets into <dir>/run,
// <dir>/lookup, <dir>/inode and <dir>/rescue, from disks the image builder makes: a
// sound tree and every kind of damage it can write, and for the rescue target failing
// sectors in the files' data and inodes. Volumes use 1 KiB clusters and start at sector 2,
// and trailing zeros are cut off (the input's padding byte restores the size), so seeds
// stay a few KiB to a few tens of KiB.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fuzz_case.h"
#include "rescue_case.h"
#include "support/image_builder.h"
#include "volume/byte_order.h"

namespace {

using img::bytes;
using fuzzcase::layout;
using fuzzcase::operation;

// Output root, set once by main from argv[1]; every seed file goes into a subdirectory of it named
// after its target.
std::string out_dir;
// Scratch directory inside out_dir for the builder's drive files; main removes it after all seeds
// are written.
std::string tmp_dir;
// Incremented by each save call and printed by main at the end.
int written = 0;

// Creates the target's directory on demand and writes data under name; a second save with the same
// target and name replaces the first file, since the stream opens with truncation.
void save(const std::string& target, const std::string& name, const bytes& data) {
  std::string dir = out_dir + "/" + target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  ++written;
}

bytes read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Drops trailing zero bytes only; an all-zero buffer becomes empty. Callers record the length
// first so that kib can still report the full size.
void trim(bytes& b) {
  while (!b.empty() && b.back() == 0) b.pop_back();
}

// Rounds a byte count up to whole KiB and caps it at 255 so it fits one input byte: 2500 bytes
// give (2500+1023)/1024 = 3, and 300000 bytes give 293, capped to 255.
std::uint8_t kib(std::size_t n) { return static_cast<std::uint8_t>(std::min<std::size_t>((n + 1023) / 1024, 255)); }

// Callers change further fields of the returned layout, such as cluster_size, span_start or
// partition_only, before building.
img::layout small(std::uint64_t clusters = 24) {
  img::layout l;
  l.cluster_size = 1024;
  l.cluster_count = clusters;
  l.partition_first_sector = 2;
  return l;
}

// What make returns: the drive contents as read back, ready for run_seeds.
struct disk {
  bytes a, b;       // drive one (trimmed unless split), drive two
  // Lengths before trimming, passed through kib so the input can restore the zeros that trim
  // removed.
  std::size_t size_a = 0, size_b = 0;
  // When set, a is left untrimmed, because its length is the offset where drive two starts in the
  // joined image.
  bool split = false;
  // Copied from layout.partition_only; makes run_seeds use only the partition_image layout.
  bool partition = false;
};

/// Builds a disk with `build`, reads it back and trims it.
disk make(const img::layout& l, const std::function<void(img::image&)>& build) {
  // Fixed file names, so each call overwrites the previous disk's files and unlinks them before
  // returning.
  std::string a = tmp_dir + "/a.img", b = tmp_dir + "/b.img";
  {
    // The inner scope destroys the image before the files are read back. The second path is passed
    // only when span_start is nonzero.
    img::image im(a, l, l.span_start ? b : "");
    build(im);
  }
  disk d;
  d.a = read_all(a);
  d.size_a = d.a.size();
  d.partition = l.partition_only;
  // In a two-drive disk only drive two is trimmed; in a one-drive disk only drive one.
  if (l.span_start) {
    d.split = true;
    d.b = read_all(b);
    d.size_b = d.b.size();
    trim(d.b);
  } else {
    trim(d.a);
  }
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  return d;
}

/// One run seed per operation in `ops`, in the disk's natural layouts.
void run_seeds(const std::string& name, const disk& d, const std::vector<operation>& ops,
               std::uint8_t choice = 0, std::uint8_t byte1 = 0) {
  // Two-drive disks get three layouts, partition images one, and every other disk the whole-disk
  // numbered layout, so each operation yields one seed per layout.
  std::vector<layout> lays;
  if (d.split) lays = {fuzzcase::two_numbered, fuzzcase::two_prompt, fuzzcase::autodetect_two};
  else if (d.partition) lays = {fuzzcase::partition_image};
  else lays = {fuzzcase::whole_numbered};
  bytes image = d.a;
  image.insert(image.end(), d.b.begin(), d.b.end());
  // Offset of drive two in the joined image, or 0 for one drive. The cast keeps the low 16 bits,
  // so drive one must stay under 65536 bytes for this offset to hold.
  std::uint16_t split = static_cast<std::uint16_t>(d.split ? d.a.size() : 0);
  bytes detectable = image;  // autodetection wants the recorder's type in entries 1 and 2
  // Images shorter than this offset, such as the truncated seeds, are left unchanged.
  if (detectable.size() > 0x1D2) detectable[0x1D2] = 0x4D;
  for (layout l : lays)
    for (operation op : ops) {
      std::uint8_t b1 = byte1;
      if (l == fuzzcase::two_prompt) b1 = static_cast<std::uint8_t>(b1 & ~7);  // answer "1"
      // The low two bits of choice go in as the choice argument, and the rest move into byte 1
      // from bit 4: choice 10 (binary 1010) passes 2 and ORs 0x20 into byte 1. The size byte
      // describes drive two when split, otherwise drive one.
      save("run", name + "-" + std::to_string(op) + "-" + std::to_string(l),
           fuzzcase::make_input(op, l, choice & 3, static_cast<std::uint8_t>(b1 | ((choice >> 2) << 4)),
                                kib(d.split ? d.size_b : d.size_a), split,
                                l == fuzzcase::autodetect_two ? detectable : image));
    }
}

// Operations seeded on every damaged tree with the default choice of 0.
const std::vector<operation> reading = {fuzzcase::op_list, fuzzcase::op_verify,
                                        fuzzcase::op_unlinked, fuzzcase::op_extract_all};

/// The small sound tree: video/1.mpg, doc.txt and an empty file.
struct small_tree {
  // Inode clusters returned by the builder, kept so that damage lambdas can edit one particular
  // inode.
  std::uint64_t video = 0, mpg = 0, doc = 0, empty = 0;
  void build(img::image& im) {
    video = im.mkdir(im.root(), "video");
    mpg = im.add_file(video, "1.mpg", img::mpeg_data(2500));
    std::string text = "boot ok\n";
    doc = im.add_file(im.root(), "doc.txt", bytes(text.begin(), text.end()));
    // A zero-length file with an empty extent list.
    empty = im.add_file_extents(im.root(), "empty", 0, {});
  }
};

/// A variant of the small tree with one change after it is built.
void damaged(const std::string& name, const std::function<void(img::image&, small_tree&)>& change,
             std::uint8_t choice = 1) {
  // Each variant is built on 32 clusters, and the change runs after the sound tree exists.
  disk d = make(small(32), [&](img::image& im) {
    small_tree t;
    t.build(im);
    change(im, t);
  });
  // Every damage is seeded under the four reading operations and under extract-one and overwrite
  // with the given choice.
  run_seeds(name, d, reading);
  run_seeds(name, d, {fuzzcase::op_extract_one, fuzzcase::op_overwrite}, choice);
}

// The whole 256-byte field is zeroed first so no bytes of the old name remain; a name of 256 bytes
// or more fills it with no NUL, and longer names are cut to 256.
void set_name(inode& n, const std::string& s) {
  std::memset(&n.raw[inode_off::name], 0, 256);
  std::memcpy(&n.raw[inode_off::name], s.data(), std::min<std::size_t>(s.size(), 256));
}


/// A file written into extents of `per` clusters with a free cluster between each two,
/// so that its data is several stretches of the drive.
struct spread_file {
  std::uint64_t inode = 0;
  std::vector<img::extent> ext;
};
// After each stretch of up to per clusters one more cluster is allocated and left unused as the
// gap. For example, 5000 bytes with 1024-byte clusters need 5 clusters, so per 2 gives extents of
// 2, 2 and 1.
spread_file add_spread(img::image& im, std::uint64_t dir, const std::string& name, const bytes& data,
                       std::uint64_t per) {
  spread_file f;
  std::uint64_t cs = im.geometry().cluster_size;
  for (std::uint64_t left = (data.size() + cs - 1) / cs; left > 0;) {
    std::uint64_t n = std::min(per, left);
    f.ext.push_back({im.alloc(n), n});
    im.alloc(1);
    left -= n;
  }
  // The data is written across the extents before the inode that lists them is added.
  im.write_extents(f.ext, data);
  f.inode = im.add_file_extents(dir, name, data.size(), f.ext);
  return f;
}

/// Drive (0 or 1) and sector of byte `at` of a file's data.
std::pair<int, std::uint32_t> sector_of(const img::image& im, const spread_file& f, std::uint64_t at) {
  std::uint64_t cs = im.geometry().cluster_size;
  for (const img::extent& e : f.ext) {
    if (at < e.count * cs) {
      drive_place p = place_of(im.cluster_pos(e.start) + at, im.geometry().span_start);
      return {p.drive, static_cast<std::uint32_t>(p.offset / 512)};
    }
    at -= e.count * cs;
  }
  return {0, 0};
}

/// Sector of the first byte of an inode's cluster on the first drive.
std::uint32_t inode_sector(const img::image& im, std::uint64_t cluster) {
  return static_cast<std::uint32_t>(im.cluster_pos(cluster) / 512);
}

// Defaults give one sector with times 0, status '-' and no good margins.
rescuecase::failing_range failing(std::pair<int, std::uint32_t> at, std::uint32_t sectors = 1, int times = 0,
                                  char status = '-', std::uint32_t good_front = 0, std::uint32_t good_back = 0) {
  rescuecase::failing_range r;
  r.drive = at.first;
  r.first_sector = at.second;
  r.sectors = sectors;
  r.times = times;
  r.status = status;
  r.good_front = good_front;
  r.good_back = good_back;
  return r;
}

/// Seeds of fuzz_rescue: disks with recordings and files of several extents, in clusters
/// that are not whole sectors and on a two-drive set, failing in their data, in their
/// first blocks and in an inode, through the fault layer and through a mapfile, with
/// transient failures and small budgets.
void rescue_seeds() {
  auto save_rescue = [](const std::string& name, const rescuecase::plan& plan, const bytes& disk_input) {
    save("rescue", name, rescuecase::make_input(plan, disk_input));
  };
  // The spread files are kept with their extents so that plans can aim failures at exact bytes of
  // their data.
  struct tree {
    spread_file mpg, doc, big;
    std::uint64_t video = 0;
  };

  // Each cluster size yields the same set of plans, with names suffixed by the size; 1100-byte
  // clusters are not a multiple of 512, so a cluster shares sectors with its neighbours.
  for (std::uint32_t cs : {1100u, 1024u}) {
    img::layout l = small(64);
    l.cluster_size = cs;
    tree t;
    std::string a = tmp_dir + "/a.img";
    bytes image;
    std::size_t size = 0;
    // Plans are made while the image object exists, since sector_of and inode_sector need its
    // geometry; the disk is read back only after the scope closes.
    std::vector<std::pair<std::string, rescuecase::plan>> plans;
    {
      img::image im(a, l);
      t.video = im.mkdir(im.root(), "video");
      t.mpg = add_spread(im, t.video, "1.mpg", img::mpeg_data(6000), 3);
      t.doc = add_spread(im, im.root(), "doc.txt", img::pattern(5000, 3), 2);
      t.big = add_spread(im, im.root(), "x", img::pattern(14000, 5), 6);
      im.add_file_extents(im.root(), "empty", 0, {});

      auto plan = [](bool map, bool one, int budget, std::vector<rescuecase::failing_range> r) {
        rescuecase::plan p;
        p.as_map = map;
        p.one_name = one;
        p.budget = budget;
        p.ranges = std::move(r);
        return p;
      };
      const std::string c = std::to_string(cs);
      plans.push_back({"sound" + c, plan(false, false, -1, {})});
      plans.push_back({"mid" + c, plan(false, false, -1, {failing(sector_of(im, t.mpg, 4000)),
                                                            failing(sector_of(im, t.doc, 2300), 2)})});
      plans.push_back({"first-block" + c, plan(false, true, -1, {failing(sector_of(im, t.mpg, 0))})});
      plans.push_back({"transient" + c, plan(false, false, -1, {failing(sector_of(im, t.mpg, 100), 1, 2),
                                                                  failing(sector_of(im, t.big, 7000), 3, 1),
                                                                  failing(sector_of(im, t.doc, 10), 1, 3)})});
      plans.push_back({"map" + c, plan(true, false, -1, {failing(sector_of(im, t.big, 12000), 4, 0, '-', 64, 96),
                                                           failing(sector_of(im, t.mpg, 5000), 1, 0, '?'),
                                                           failing(sector_of(im, t.doc, 4990), 1, 0, '*')})});
      plans.push_back({"budget" + c, plan(false, false, 2, {failing(sector_of(im, t.big, 1000), 1),
                                                              failing(sector_of(im, t.big, 9000), 2),
                                                              failing(sector_of(im, t.big, 11000), 1),
                                                              failing(sector_of(im, t.big, 13000), 3)})});
      plans.push_back({"budget0" + c, plan(true, false, 0, {failing(sector_of(im, t.big, 8000), 2)})});
      plans.push_back({"inode" + c, plan(false, false, -1, {failing({0, inode_sector(im, t.doc.inode)}, 2),
                                                              failing(sector_of(im, t.big, 500))})});
      plans.push_back({"dir-inode" + c, plan(false, true, -1, {failing({0, inode_sector(im, t.video)}, 1)})});
      // Byte 13990 of the 14000-byte file, so the failing sector holds the end of its data.
      plans.push_back({"tail" + c, plan(true, false, 1000, {failing(sector_of(im, t.big, 13990), 1)})});
    }
    image = read_all(a);
    size = image.size();
    ::unlink(a.c_str());
    // Trimmed after size is recorded, so kib(size) still describes the untrimmed disk.
    trim(image);
    for (const auto& [name, plan] : plans) {
      // -e of video/1.mpg (choice 0) or of the directory video (choice 2).
      std::uint8_t choice = name.rfind("dir", 0) == 0 ? 2 : 0;
      // Plans with one_name extract a single path; all others extract everything.
      save_rescue(name, plan,
                  fuzzcase::make_input(plan.one_name ? fuzzcase::op_extract_one : fuzzcase::op_extract_all,
                                       fuzzcase::whole_numbered, choice, 0, kib(size), 0, image));
    }
  }

  // Two-drive sets: the big file runs from the first drive onto the second. With the
  // split on a sector boundary it fails on both drives; with the split inside a sector,
  // where the first drive's last block reaches past its end, on the second drive.
  for (bool aligned : {true, false}) {
    img::layout two = small(64);
    // 1024 + 20*1024 = 21504 bytes is exactly 42 sectors; adding 300 gives 21804, which ends drive
    // one inside a sector.
    two.span_start = 1024 + 20 * 1024 + (aligned ? 0 : 300);
    std::string a = tmp_dir + "/a.img", b = tmp_dir + "/b.img";
    rescuecase::plan p;
    {
      img::image im(a, two, b);
      small_tree().build(im);
      spread_file big = add_spread(im, im.root(), "x", img::pattern(20000, 9), 4);
      // Bytes 16000 and 18000 of the 20000-byte file; the aligned set also fails at byte 3000.
      p.ranges = {failing(sector_of(im, big, 16000), 2), failing(sector_of(im, big, 18000), 1, 2)};
      if (aligned) p.ranges.push_back(failing(sector_of(im, big, 3000)));
    }
    // Drive one stays untrimmed, because its length is the split offset given to make_input.
    bytes da = read_all(a), db = read_all(b);
    std::size_t size_b = db.size();
    trim(db);
    ::unlink(a.c_str());
    ::unlink(b.c_str());
    bytes image = da;
    image.insert(image.end(), db.begin(), db.end());
    // The same failures are seeded once through the fault layer and once as a mapfile.
    for (bool map : {false, true}) {
      p.as_map = map;
      save("rescue", std::string("two") + (aligned ? "-aligned" : "-split-in-sector") + (map ? "-map" : ""),
           rescuecase::make_input(p, fuzzcase::make_input(fuzzcase::op_extract_all, fuzzcase::two_numbered, 0, 0,
                                                          kib(size_b), static_cast<std::uint16_t>(da.size()),
                                                          image)));
    }
  }
}

}  // namespace

// Takes exactly one argument, the output directory, and exits with 2 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output-directory>\n", argv[0]);
    return 2;
  }
  out_dir = argv[1];
  std::filesystem::create_directories(out_dir);
  tmp_dir = out_dir + "/.tmp";
  std::filesystem::create_directories(tmp_dir);

  // The sound tree, every operation, in every layout.
  disk sound = make(small(), [](img::image& im) { small_tree().build(im); });
  // Choices above 3 carry bits into byte 1: choice 6 passes 2 and sets 0x10.
  for (std::uint8_t choice : {0, 1, 2, 6})
    run_seeds("sound-c" + std::to_string(choice), sound,
              {fuzzcase::op_extract_one, fuzzcase::op_overwrite}, choice);
  run_seeds("sound", sound, reading);
  run_seeds("sound", sound, {fuzzcase::op_everything, fuzzcase::op_shows});
  // These two layouts are seeded only with the list operation, on a copy of drive one with the
  // byte at 0x1D2 set.
  for (int lay : {fuzzcase::whole_prompt, fuzzcase::autodetect_one})
    save("run", "sound-layout" + std::to_string(lay),
         fuzzcase::make_input(fuzzcase::op_list, static_cast<layout>(lay), 0, 0, kib(sound.size_a), 0,
                              [&] {
                                bytes b = sound.a;
                                b[0x1D2] = 0x4D;
                                return b;
                              }()));

  // A show list and a deleted recording.
  disk shows = make(small(32), [](img::image& im) {
    // Creates every directory on the path and returns the last one's inode cluster, which receives
    // the channel file.
    std::uint64_t ch = im.make_dirs("user/ReplayChannels/2/ReplayChannels");
    img::show a, b;
    a.title = "News";
    b.file_number = 2;
    b.title = "Movie";
    b.zero_words_before = 1;
    b.title_prefix = {1, 2, 3, 4};
    im.add_file(ch, "Channel1", img::replay_channel_file({a, b}));
    bytes gone = img::mpeg_data(1500);
    std::vector<img::extent> ext = {{im.alloc(2), 2}};
    im.write_extents(ext, gone);
    // The inode goes into freshly allocated clusters that no directory entry names, while its
    // extent points at the two clusters written above.
    im.place_unlinked(im.alloc(2), img::make_file_inode(ext, gone.size(), "4.mpg"));
  });
  run_seeds("shows", shows, {fuzzcase::op_shows, fuzzcase::op_unlinked, fuzzcase::op_everything});
  run_seeds("shows", shows, {fuzzcase::op_extract_one}, 3);
  disk many_records = make(small(32), [](img::image& im) {
    std::uint64_t ch = im.make_dirs("user/ReplayChannels/2/ReplayChannels");
    img::show a;
    im.add_file(ch, "Channel1", img::replay_channel_file({a}, 0x7FFFFFFF));
  });
  run_seeds("records", many_records, {fuzzcase::op_shows});

  // Partition image and two-drive set.
  img::layout part = small();
  // A partition image instead of a whole disk, so run_seeds uses the partition_image layout.
  part.partition_only = true;
  disk partition = make(part, [](img::image& im) { small_tree().build(im); });
  run_seeds("partition", partition, reading);
  run_seeds("partition", partition, {fuzzcase::op_extract_one, fuzzcase::op_overwrite}, 0);
  img::layout two = small(32);
  // 1024 + 12*1024 + 300 = 13612 bytes, which is not a multiple of 512, so drive one ends inside a
  // sector.
  two.span_start = 1024 + 12 * 1024 + 300;
  disk split = make(two, [](img::image& im) {
    small_tree().build(im);
    im.add_file(im.root(), "x", img::pattern(4000));
  });
  run_seeds("two", split, reading);
  // Choice 10 passes 2 and sets 0x20 in byte 1.
  run_seeds("two", split, {fuzzcase::op_extract_one}, 10);
  run_seeds("two", split, {fuzzcase::op_overwrite}, 10);

  // Header damage.
  auto header = [](const std::string& name, const std::function<void(img::image&)>& change) {
    disk d = make(small(), [&](img::image& im) {
      small_tree().build(im);
      change(im);
    });
    run_seeds(name, d, {fuzzcase::op_list, fuzzcase::op_verify});
  };
  header("no-signature", [](img::image& im) { im.write_signature(0, 0x12345678, 0, 1, 0); });
  header("multi-signature", [](img::image& im) { im.write_signature(0, 0xD69EF5A0, 0, 2, 8192); });
  header("wrong-type", [](img::image& im) { im.set_partition_entry(0, {0x83, 2, 48}); });
  header("short-partition", [](img::image& im) { im.set_partition_entry(0, {0x4D, 2, 4}); });
  header("superblock-disagrees", [](img::image& im) { im.write_superblock(25, 3); });
  header("root-outside", [](img::image& im) { im.write_superblock(24, 24); });
  header("cluster-size-0", [](img::image& im) { im.write_first_sector(24, 0); });
  header("root-is-file", [](img::image& im) {
    im.write_inode(3, img::make_file_inode({{5, 1}}, 100, "r"));
  });

  // Truncated at every structure.
  for (std::size_t cut : {100, 600, 1100, 2100, 4000, 5200, 7000, 9000, 12000}) {
    disk d = sound;
    if (d.a.size() > cut) d.a.resize(cut);
    d.size_a = d.a.size();
    run_seeds("cut" + std::to_string(cut), d, {fuzzcase::op_list, fuzzcase::op_unlinked,
                                               fuzzcase::op_extract_all});
  }

  // Inode damage.
  damaged("bad-xor", [](img::image& im, small_tree& t) {
    im.edit_inode(t.doc, [](inode& n) { n.raw[inode_off::xor_check] ^= 0x5A; }, false);
  });
  damaged("bad-crc", [](img::image& im, small_tree& t) {
    im.edit_inode(t.doc, [](inode& n) {
      n.raw[inode_off::name] ^= 1;
      n.raw[inode_off::xor_check] ^= 1;
    }, false);
  });
  damaged("bad-endptr", [](img::image& im, small_tree& t) {
    // 0x3F8 passes the mask test of shape_is_valid in fuzz/inode.cpp ((0x3F8 & 0xF00F) == 8) but
    // lies above its limit of 0x3E8.
    im.edit_inode(t.doc, [](inode& n) { store_be32(&n.raw[inode_off::endptr], 0x3F8); });
  });
  damaged("bad-terminator", [](img::image& im, small_tree& t) {
    im.edit_inode(t.mpg, [](inode& n) { store_be64(&n.raw[inode_off::extents + 24], 7); });
  }, 0);
  damaged("copies-differ", [](img::image& im, small_tree& t) {
    inode n = im.read_inode(t.doc);
    // The flipped byte 0 is written into the cluster after doc's inode, not into doc's inode
    // itself.
    n.raw[0] ^= 0xFF;
    im.write_inode(t.doc + 1, n, false);
  });
  damaged("chain-loop", [](img::image& im, small_tree& t) {
    // A chain of one cluster that points at itself; the oracle in fuzz/lookup.cpp stops it through
    // its seen set.
    im.edit_inode(t.doc, [&](inode& n) { store_be64(&n.raw[inode_off::chain_next], t.doc); });
  });
  damaged("ancestor", [](img::image& im, small_tree& t) {
    im.edit_inode(t.video, [&](inode& n) { store_be64(&n.raw[inode_off::buckets + 8 * 5], 3); });
  }, 2);
  damaged("self-dir", [](img::image& im, small_tree& t) {
    im.edit_inode(t.video, [&](inode& n) { store_be64(&n.raw[inode_off::buckets + 8 * 9], t.video); });
  }, 2);
  damaged("cluster-beyond", [](img::image& im, small_tree& t) {
    // Cluster 1000 lies far past the 32 clusters of these volumes.
    im.edit_inode(t.doc, [&](inode& n) { store_be64(&n.raw[inode_off::chain_next], 1000); });
  });
  damaged("extent-beyond", [](img::image& im, small_tree& t) {
    // Three clusters from cluster 30 reach cluster 32, one past the last of the 32 clusters
    // numbered 0 to 31.
    im.write_inode(t.mpg, img::make_file_inode({{30, 3}}, 2500, "1.mpg"));
  }, 0);
  damaged("extent-ones", [](img::image& im, small_tree& t) {
    inode n = img::make_file_inode({{~std::uint64_t{0}, ~std::uint64_t{0}}}, 2500, "1.mpg");
    im.write_inode(t.mpg, n);
  }, 0);
  damaged("length-past-extents", [](img::image& im, small_tree& t) {
    im.edit_inode(t.doc, [](inode& n) { store_be64(&n.raw[inode_off::length], 5000); });
  });
  damaged("five-refs", [](img::image& im, small_tree& t) {
    // Four new 8-byte files all name the single cluster doc + 2.
    for (int i = 0; i < 4; ++i)
      im.add_file_extents(im.root(), "same" + std::to_string(i), 8, {{t.doc + 2, 1}});
  });
  damaged("many-extents", [](img::image& im, small_tree& t) {
    std::vector<img::extent> ext;
    // 32 one-cluster extents that cycle over clusters 5, 6 and 7, so they overlap, with a length
    // of 30000 bytes.
    for (int i = 0; i < 32; ++i) ext.push_back({static_cast<std::uint64_t>(5 + i % 3), 1});
    im.write_inode(t.doc, img::make_file_inode(ext, 30000, "doc.txt"));
  });
  damaged("unknown-fields", [](img::image& im, small_tree& t) {
    im.edit_inode(t.doc, [](inode& n) {
      n.raw[inode_off::unknown3] = 1;
      n.raw[inode_off::unknown4 + 2] = 7;
      n.raw[inode_off::unknown7] = 9;
      n.raw[inode_off::unknown9 + 7] = 3;
    });
  });
  // Names: without NUL, and ones that are hostile as local paths.
  const std::vector<std::string> names = {std::string(256, 'N'), "../evil", "a/b", "..", ".", "",
                                          "x|y:z", std::string("c\x01\x7f\n", 4), "\\w"};
  for (std::size_t i = 0; i < names.size(); ++i)
    damaged("name" + std::to_string(i), [&](img::image& im, small_tree& t) {
      im.edit_inode(t.doc, [&](inode& n) { set_name(n, names[i]); });
      im.edit_inode(t.video, [&](inode& n) { set_name(n, names[i] + "d"); });
    });
  // Three nested directories with a 10-byte file at the bottom.
  disk deep = make(small(40), [](img::image& im) {
    std::uint64_t d = im.make_dirs("deep/a/b");
    im.add_file(d, "c", img::pattern(10));
  });
  run_seeds("deep", deep, {fuzzcase::op_extract_all}, 0);
  // Choice 7 passes 3 and sets 0x10 in byte 1.
  run_seeds("deep", deep, {fuzzcase::op_extract_one}, 7);

  // Lookup: partition images and paths.
  const std::vector<std::string> paths = {"video/1.mpg", "doc.txt", "video", "missing/x",
                                          "video/1.mpg/x", "empty"};
  // Input for fuzz_lookup: the path length, a byte whose bit 0 (set for odd i) selects memory
  // views, the path, and then the partition image. The lookup input has no size byte, so the
  // trimmed zeros are put back with resize.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    bytes in = {static_cast<std::uint8_t>(paths[i].size()), static_cast<std::uint8_t>(i & 1)};
    in.insert(in.end(), paths[i].begin(), paths[i].end());
    bytes body = partition.a;
    body.resize(partition.size_a);
    in.insert(in.end(), body.begin(), body.end());
    save("lookup", "path" + std::to_string(i), in);
  }

  // Inodes: every kind the builder writes, sound and broken.
  std::vector<inode> inodes = {img::make_dir_inode("video"),
                               img::make_file_inode({}, 0, "empty"),
                               img::make_file_inode({{5, 3}}, 2500, "1.mpg"),
                               img::make_file_inode({{~std::uint64_t{0}, 1}}, 10, "ones")};
  std::vector<img::extent> ext32;
  for (int i = 0; i < 32; ++i) ext32.push_back({static_cast<std::uint64_t>(i), 1});
  inodes.push_back(img::make_file_inode(ext32, 32000, "many"));
  // Each inode is saved as built and with one bit of its CRC field flipped.
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    save("inode", "inode" + std::to_string(i), bytes(inodes[i].raw.begin(), inodes[i].raw.end()));
    inode broken = inodes[i];
    broken.raw[inode_off::crc] ^= 1;
    save("inode", "inode" + std::to_string(i) + "-crc", bytes(broken.raw.begin(), broken.raw.end()));
  }

  rescue_seeds();

  // Removes the scratch drive files before reporting the count.
  std::filesystem::remove_all(tmp_dir);
  std::printf("%d seeds in %s\n", written, out_dir.c_str());
  return 0;
}
