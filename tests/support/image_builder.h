// Writes recorder disks for tests, the demo and the benchmarks: partition table,
// signature sectors, first sector, superblock, inodes with their copies, directory
// chains, file data, two-drive sets and ReplayChannel show lists. Images are sparse
// files, so a volume of many GiB costs almost no disk. Nothing is sealed behind the
// caller's back except by the make_* helpers, so any structure can be broken.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fs/inode.h"

namespace img {

using bytes = std::vector<std::uint8_t>;

struct extent {
  std::uint64_t start;
  std::uint64_t count;
};

struct partition_entry {
  std::uint8_t type = 0;
  std::uint32_t first_sector = 0;
  std::uint32_t sectors = 0;
};

struct layout {
  std::uint32_t cluster_size = 4096;
  std::uint64_t cluster_count = 1024;
  bool partition_only = false;             // the image is the recorder's partition alone
  std::uint32_t partition_first_sector = 2048;
  int partition_slot = 0;                  // table entry 0..3 that holds the volume
  std::uint32_t extra_sectors = 0;         // partition larger than the volume by this much
  bool signature = true;                   // drive 1 carries the recorder's signature
  std::uint64_t span_start = 0;            // nonzero: volume bytes from here on lie on drive 2
  bool second_signature = true;            // drive 2's sector 1 carries the signature
  std::uint64_t root_cluster = 3;
  std::uint64_t first_free = 5;            // where the cluster allocator starts
};

/// A sealed directory inode named `name` with all chains empty.
inode make_dir_inode(const std::string& name);
/// A sealed file inode with these extents (terminator computed) and length.
inode make_file_inode(const std::vector<extent>& extents, std::uint64_t length,
                      const std::string& name = "");
/// Bytes that begin with an MPEG pack header whose program_mux_rate bytes (10..12)
/// are `mux`, followed by a deterministic pattern.
bytes mpeg_data(std::size_t n, std::uint8_t mux10 = 0x01, std::uint8_t mux11 = 0x89,
                std::uint8_t mux12 = 0xC3);
/// Writes a pack header whose clock (SCR) is `scr` 27 MHz ticks (modulo 2^33 x 300) at
/// `p`: 14 bytes of MPEG-2 layout (90 kHz base and extension), or 12 of MPEG-1 layout
/// (the base alone, the extension dropped) when `mpeg1`; the mux rate of mpeg_data.
void put_pack_header(std::uint8_t* p, std::uint64_t scr, bool mpeg1 = false);
/// A program stream of `packs` packs of `pack_size` bytes: each a pack header whose clock
/// is `first_scr` + k x `step` (27 MHz ticks), then one padding-stream packet of pattern
/// bytes that never form a start code.
bytes program_stream(std::size_t packs, std::uint64_t step, std::uint64_t first_scr = 0,
                     bool mpeg1 = false, std::size_t pack_size = 2048);
/// A deterministic, position-dependent byte pattern.
bytes pattern(std::size_t n, std::uint32_t seed = 1);

class image {
 public:
  /// Creates (truncates) the image file, and the second drive's file when
  /// `second_path` is given, and writes the partition table, signatures, first
  /// sector, superblock and an empty root directory.
  image(std::string path, layout l, std::string second_path = "");
  ~image();
  image(const image&) = delete;
  image& operator=(const image&) = delete;

  const layout& geometry() const { return l_; }
  const std::string& path() const { return path_; }
  const std::string& second_path() const { return second_path_; }
  std::uint64_t root() const { return l_.root_cluster; }
  /// Byte offset of the partition on drive 1.
  std::uint64_t partition_offset() const;
  /// Position of a cluster in the first drive's byte space.
  std::uint64_t cluster_pos(std::uint64_t cluster) const;

  // Raw access. Drive 0 is the first drive, 1 the second.
  void write_drive(int drive, std::uint64_t offset, const void* data, std::size_t n);
  bytes read_drive(int drive, std::uint64_t offset, std::size_t n) const;
  /// Writes at a position of the volume's byte space; bytes at or past span_start go
  /// to drive 2 at position - span_start + 1024.
  void write_volume(std::uint64_t pos, const void* data, std::size_t n);
  bytes read_volume(std::uint64_t pos, std::size_t n) const;
  void write_cluster(std::uint64_t cluster, const bytes& data) {
    write_volume(cluster_pos(cluster), data.data(), data.size());
  }

  // Disk headers.
  void set_partition_entry(int slot, partition_entry e);
  partition_entry get_partition_entry(int slot) const;
  /// Rewrites the first sector's cluster count and size.
  void write_first_sector(std::uint64_t cluster_count, std::uint32_t cluster_size);
  /// Rewrites the superblock's cluster count and root cluster.
  void write_superblock(std::uint64_t cluster_count, std::uint64_t root_cluster);
  /// Writes a signature sector (sector 1) on a drive.
  void write_signature(int drive, std::uint32_t magic, std::uint64_t index, std::uint32_t count,
                       std::uint64_t span_start);

  // Inodes.
  inode read_inode(std::uint64_t cluster) const;
  /// Writes the inode as it is (no sealing) at `cluster`, and its copy in the next
  /// cluster unless `duplicate` is false.
  void write_inode(std::uint64_t cluster, const inode& n, bool duplicate = true);
  /// Reads, lets `change` edit, reseals (unless `seal` is false) and writes back both copies.
  template <class F>
  void edit_inode(std::uint64_t cluster, F change, bool seal = true, bool duplicate = true) {
    inode n = read_inode(cluster);
    change(n);
    if (seal) reseal(n);
    write_inode(cluster, n, duplicate);
  }

  /// Hands out `count` consecutive free clusters.
  std::uint64_t alloc(std::uint64_t count);
  /// Next cluster the allocator would hand out.
  std::uint64_t next_free() const { return next_free_; }

  /// Appends `child` to the tail of chain `bucket` of directory `parent` (rewriting and
  /// resealing the tail or the directory). bucket -1 picks one from the name.
  void link(std::uint64_t parent, std::uint64_t child, int bucket = -1);
  /// Creates a directory inode and links it; returns its cluster.
  std::uint64_t mkdir(std::uint64_t parent, const std::string& name, int bucket = -1);
  /// Creates a file holding `data` in one contiguous extent (none for empty data).
  std::uint64_t add_file(std::uint64_t parent, const std::string& name, const bytes& data,
                         int bucket = -1);
  /// Creates a file with the given extents and length; writes no data.
  std::uint64_t add_file_extents(std::uint64_t parent, const std::string& name,
                                 std::uint64_t length, const std::vector<extent>& extents,
                                 int bucket = -1);
  /// Writes `data` into the clusters of `extents`, in order.
  void write_extents(const std::vector<extent>& extents, const bytes& data);
  /// mkdir -p below the root; returns the cluster of the last directory.
  std::uint64_t make_dirs(const std::string& path);
  /// Places an inode at `cluster` (and its copy) that no directory references.
  void place_unlinked(std::uint64_t cluster, const inode& n) { write_inode(cluster, n); }

  /// Cluster of the inode at `path` below the root (names joined by "/"), following
  /// the chains as the builder wrote them; 0 when there is none.
  std::uint64_t cluster_of(const std::string& path) const;
  /// Cuts a drive's file to `size` bytes: an image that ends inside a structure.
  void truncate_drive(int drive, std::uint64_t size);

  /// Default bucket for a name.
  static int bucket_for(const std::string& name);

 private:
  layout l_;
  std::string path_, second_path_;
  int fd_[2] = {-1, -1};
  std::uint64_t next_free_;
};

/// One record of a ReplayChannel file.
struct show {
  std::uint32_t first_word = 0x00010001;
  std::int32_t file_number = 1;
  std::int32_t type = 1;
  std::int32_t quality = 0;
  std::uint32_t in_use = 1;
  std::string source_detail = "2";
  std::string source_name = "KTVU";
  std::int32_t recorded_time = 0;
  bytes title_prefix;          // control bytes before the title, in 4-byte steps
  std::string title = "Title";
  std::string description = "Description";
  std::uint32_t duration_seconds = 1800;
  std::uint32_t zero_words_before = 0;  // zero words that precede the record
};

/// The 404 bytes of one show record.
bytes show_record(const show& s);
/// A ReplayChannel file: 16-byte header with `record_count` (default: the number of
/// shows), then each record after its zero words.
bytes replay_channel_file(const std::vector<show>& shows, std::int32_t record_count = -1);

/// Damage that write_demo_image can put on the disk, for trying -v and the rescue paths.
enum class demo_damage {
  bad_inode,      // log/system.log's inode (both copies) fails its CRC
  cross_link,     // log/crosslinked.log claims the first cluster of video/1.mpg
  broken_extent,  // log/broken.log has an extent behind the end of the volume
};

struct demo_options {
  std::vector<bytes> recordings;     // video/1.mpg, ...; none: three made-up ones
  bytes deleted;                     // the deleted recording's data; none: made-up bytes
  std::uint64_t size_mib = 0;        // the volume's size; 0: 64 MiB or what the data need
  std::string second_drive;          // a two-drive set: the second drive's image file
  std::uint64_t span_cluster = 0;    // with it: first cluster on drive 2; 0: within the recordings
  std::vector<demo_damage> damage;
};

/// Small whole-drive demo disk with directories, recordings, a show list and one
/// deleted file. `recordings`, when given, become video/1.mpg, video/2.mpg, ... with a
/// show record each, in place of the three made-up ones; the volume grows to hold them.
void write_demo_image(const std::string& path, const std::vector<bytes>& recordings = {});
/// The same with every choice: size, a second drive, the deleted recording, damage.
/// Throws std::runtime_error for a choice that cannot be built (a volume too small for
/// the data, a span outside the volume).
void write_demo_image(const std::string& path, const demo_options& o);

}  // namespace img
