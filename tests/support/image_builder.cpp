// Recorder disk images for tests, the demo and the benchmarks.
#include "support/image_builder.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "volume/byte_order.h"

namespace img {

namespace {

// The C library's descriptors, binary, with 64-bit positions on both systems.
#ifdef _WIN32
int create_file(const std::string& path) {
  // Binary mode keeps Windows from translating newlines in image bytes; _S_IREAD|_S_IWRITE leaves
  // the file writable.
  return ::_open(path.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}
void close_file(int fd) { ::_close(fd); }
bool set_size(int fd, std::uint64_t n) { return ::_chsize_s(fd, static_cast<__int64>(n)) == 0; }
// Windows has no pwrite: the position is moved with _lseeki64 first, so unlike the POSIX versions
// these move the descriptor's offset, and _write takes an unsigned count.
std::int64_t write_at(int fd, const void* p, std::size_t n, std::uint64_t at) {
  if (::_lseeki64(fd, static_cast<__int64>(at), SEEK_SET) < 0) return -1;
  return ::_write(fd, p, static_cast<unsigned>(n));
}
std::int64_t read_at(int fd, void* p, std::size_t n, std::uint64_t at) {
  if (::_lseeki64(fd, static_cast<__int64>(at), SEEK_SET) < 0) return -1;
  return ::_read(fd, p, static_cast<unsigned>(n));
}
#else
int create_file(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644); }
void close_file(int fd) { ::close(fd); }
bool set_size(int fd, std::uint64_t n) { return ::ftruncate(fd, static_cast<off_t>(n)) == 0; }
std::int64_t write_at(int fd, const void* p, std::size_t n, std::uint64_t at) {
  return ::pwrite(fd, p, n, static_cast<off_t>(at));
}
std::int64_t read_at(int fd, void* p, std::size_t n, std::uint64_t at) {
  return ::pread(fd, p, n, static_cast<off_t>(at));
}
#endif

constexpr std::uint32_t signature_magic = 0xD69EF5A0;

// Copies at most `room` bytes and adds no terminator: text of `room` bytes or more fills the field
// with no zero after it.
void put_text(std::uint8_t* at, std::size_t room, const std::string& s) {
  std::memcpy(at, s.data(), std::min(room, s.size()));
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("image builder: ") + what);
}

}  // namespace

inode make_dir_inode(const std::string& name) {
  inode n;
  store_be32(&n.raw[inode_off::endptr], directory_endptr);
  put_text(&n.raw[inode_off::name], 255, name);
  reseal(n);
  return n;
}

inode make_file_inode(const std::vector<extent>& extents, std::uint64_t length,
                      const std::string& name) {
  check(extents.size() <= 32, "more than 32 extents");
  inode n;
  // The end pointer grows 16 bytes per extent: three extents give 472 + 48 = 520.
  store_be32(&n.raw[inode_off::endptr], static_cast<std::uint32_t>(472 + 16 * extents.size()));
  put_text(&n.raw[inode_off::name], 255, name);
  store_be64(&n.raw[inode_off::length], length);
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < extents.size(); ++k) {
    // Each extent slot is 16 bytes, start then count, both big-endian.
    store_be64(&n.raw[inode_off::extents + 16 * k], extents[k].start);
    store_be64(&n.raw[inode_off::extents + 16 * k + 8], extents[k].count);
    sum += extents[k].count;
  }
  // After the last extent, the count field of the next slot holds the bitwise complement of the
  // summed counts: counts 3 and 5 store ~8.
  store_be64(&n.raw[inode_off::extents + 16 * extents.size() + 8], ~sum);
  reseal(n);
  return n;
}

// A linear congruential generator gives the same bytes for the same seed, so tests can regenerate
// expected contents; each byte is bits 16 to 23 of the state.
bytes pattern(std::size_t n, std::uint32_t seed) {
  bytes b(n);
  std::uint32_t x = seed * 2654435761u + 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345;
    b[i] = static_cast<std::uint8_t>(x >> 16);
  }
  return b;
}

bytes mpeg_data(std::size_t n, std::uint8_t mux10, std::uint8_t mux11, std::uint8_t mux12) {
  bytes b = pattern(n, 7);
  const std::uint8_t pack[14] = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04,
                                 0x00, 0x04, 0x01, mux10, mux11, mux12, 0xF8};
  // The 14-byte table replaces the start of the pattern, with mux10 to mux12 at indexes 10 to 12;
  // when n is under 14 only n bytes are copied.
  std::memcpy(b.data(), pack, std::min<std::size_t>(n, sizeof pack));
  return b;
}

void put_pack_header(std::uint8_t* p, std::uint64_t scr, bool mpeg1) {
  // The SCR splits into a 33-bit base counted in units of 300 and a remainder: scr 90001 gives
  // base 300 and ext 1.
  std::uint64_t base = scr / 300 % (std::uint64_t{1} << 33), ext = scr % 300;
  // bits(shift, mask) takes a field of the base: bits(30, 7) is its top three bits, 30 to 32.
  auto bits = [&](int shift, std::uint64_t mask) { return static_cast<std::uint8_t>(base >> shift & mask); };
  const std::uint8_t start[4] = {0x00, 0x00, 0x01, 0xBA};
  std::memcpy(p, start, 4);
  if (mpeg1) {
    const std::uint32_t mux = 0x01 << 14 | 0x89 << 6 | 0xC3 >> 2;
    // The MPEG-1 form has no extension: the base goes out as groups of 3, 8, 7, 8 and 7 bits, each
    // 3- or 7-bit group ending in a marker bit of 1, 12 bytes in all.
    p[4] = static_cast<std::uint8_t>(0x21 | bits(30, 7) << 1);  // '0010' SCR[32..30] marker
    p[5] = bits(22, 0xFF);
    p[6] = static_cast<std::uint8_t>(bits(15, 0x7F) << 1 | 1);
    p[7] = bits(7, 0xFF);
    p[8] = static_cast<std::uint8_t>(bits(0, 0x7F) << 1 | 1);
    p[9] = static_cast<std::uint8_t>(0x80 | (mux >> 15 & 0x7F));  // marker, mux_rate[21..15]
    p[10] = static_cast<std::uint8_t>(mux >> 7);
    p[11] = static_cast<std::uint8_t>((mux & 0x7F) << 1 | 1);
    return;
  }
  // The MPEG-2 form splits the base 3+2, 8, 5+2, 8, 5 with marker bits between, then sends the
  // 9-bit extension as its top 2 bits in p[8] and its low 7 in p[9] before a marker.
  p[4] = static_cast<std::uint8_t>(0x44 | bits(30, 7) << 3 | bits(28, 3));  // '01' ... marker
  p[5] = bits(20, 0xFF);
  p[6] = static_cast<std::uint8_t>(bits(15, 0x1F) << 3 | 0x04 | bits(13, 3));
  p[7] = bits(5, 0xFF);
  p[8] = static_cast<std::uint8_t>(bits(0, 0x1F) << 3 | 0x04 | (ext >> 7 & 3));
  p[9] = static_cast<std::uint8_t>((ext & 0x7F) << 1 | 1);
  p[10] = 0x01;  // program_mux_rate, then two markers
  p[11] = 0x89;
  p[12] = 0xC3;
  p[13] = 0xF8;  // reserved, no stuffing
}

bytes program_stream(std::size_t packs, std::uint64_t step, std::uint64_t first_scr, bool mpeg1,
                     std::size_t pack_size) {
  const std::size_t header = mpeg1 ? 12 : 14;
  // The padding packet's 16-bit length holds what remains after the header and its own 6 bytes: a
  // 2048-byte MPEG-2 pack leaves 2048 - 14 - 6 = 2028.
  check(pack_size >= header + 6 && pack_size - header - 6 <= 0xFFFF, "pack size out of range");
  bytes payload = pattern(pack_size, 11);
  for (std::uint8_t& b : payload) b |= 0x80;  // no 0x00 or 0x01: never a start code
  bytes b(packs * pack_size);
  // Every pack carries the same payload bytes; only its SCR differs, rising by `step` from
  // first_scr.
  for (std::size_t k = 0; k < packs; ++k) {
    std::uint8_t* p = b.data() + k * pack_size;
    put_pack_header(p, first_scr + k * step, mpeg1);
    std::size_t n = pack_size - header - 6;
    const std::uint8_t padding[6] = {0x00, 0x00, 0x01, 0xBE, static_cast<std::uint8_t>(n >> 8),
                                     static_cast<std::uint8_t>(n)};
    std::memcpy(p + header, padding, 6);
    std::memcpy(p + header + 6, payload.data(), n);
  }
  return b;
}

image::image(std::string path, layout l, std::string second_path)
    : l_(l), path_(std::move(path)), second_path_(std::move(second_path)), next_free_(l.first_free) {
  // A drive boundary needs a second file to hold the rest of the volume.
  check(l_.span_start == 0 || !second_path_.empty(), "span_start needs a second drive");
  fd_[0] = create_file(path_);
  check(fd_[0] >= 0, "cannot create image");
  if (!second_path_.empty()) {
    fd_[1] = create_file(second_path_);
    check(fd_[1] >= 0, "cannot create second image");
  }

  std::uint64_t volume_bytes = l_.cluster_count * l_.cluster_size;
  // The disk ends after the volume and extra_sectors more 512-byte sectors: 16384 clusters of 4096
  // bytes make a 64 MiB volume.
  std::uint64_t end = partition_offset() + volume_bytes + std::uint64_t{l_.extra_sectors} * 512;
  if (l_.span_start == 0) {
    check(set_size(fd_[0], end), "ftruncate");
  } else {
    // Split across two files, drive 0 holds the bytes before span_start and drive 1 the rest after
    // a 1024-byte head, the same offset write_volume and read_volume add.
    check(set_size(fd_[0], l_.span_start), "ftruncate");
    check(set_size(fd_[1], end - l_.span_start + 1024), "ftruncate");
  }

  if (!l_.partition_only) {
    std::uint64_t sectors = (volume_bytes >> 9) + l_.extra_sectors;
    set_partition_entry(l_.partition_slot,
                        {0x4D, l_.partition_first_sector, static_cast<std::uint32_t>(sectors)});
    // Drive 0's signature has index 0 and a drive count of 2 when the volume spans drives, else 1;
    // the second drive's has index 1 of 2.
    if (l_.signature)
      write_signature(0, signature_magic, 0, l_.span_start ? 2 : 1, l_.span_start);
    if (fd_[1] >= 0 && l_.second_signature)
      write_signature(1, signature_magic, 1, 2, l_.span_start);
  }
  // The first sector, the superblock in cluster 1 and a nameless root directory inode are written
  // on every image.
  write_first_sector(l_.cluster_count, l_.cluster_size);
  write_superblock(l_.cluster_count, l_.root_cluster);
  write_inode(l_.root_cluster, make_dir_inode(""));
}

image::~image() {
  for (int fd : fd_)
    if (fd >= 0) close_file(fd);
}

std::uint64_t image::partition_offset() const {
  return l_.partition_only ? 0 : std::uint64_t{l_.partition_first_sector} * 512;
}

std::uint64_t image::cluster_pos(std::uint64_t cluster) const {
  // With partition_first_sector 63 and 4096-byte clusters, cluster 3 starts at 63 * 512 + 3 * 4096
  // = 44544.
  return partition_offset() + cluster * l_.cluster_size;
}

void image::write_drive(int drive, std::uint64_t offset, const void* data, std::size_t n) {
  check(fd_[drive] >= 0, "no such drive");
  // Linux writes at most 0x7ffff000 bytes per call: a recording of 2 GiB takes two.
  auto p = static_cast<const std::uint8_t*>(data);
  // Short writes continue where they stopped; a write of 0 bytes or an error throws rather than
  // looping.
  for (std::size_t done = 0; done < n;) {
    std::int64_t w = write_at(fd_[drive], p + done, n - done, offset + done);
    check(w > 0, "pwrite");
    done += static_cast<std::size_t>(w);
  }
}

bytes image::read_drive(int drive, std::uint64_t offset, std::size_t n) const {
  check(fd_[drive] >= 0, "no such drive");
  bytes b(n);
  // One read only: near the end of a drive fewer bytes come back and the result shrinks to match.
  std::int64_t got = read_at(fd_[drive], b.data(), n, offset);
  check(got >= 0, "pread");
  b.resize(static_cast<std::size_t>(got));
  return b;
}

void image::write_volume(std::uint64_t pos, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  // A range wholly before span_start stays on drive 0. With span_start 1000000, pos 999000 and
  // 4096 bytes, 1000 go to drive 0 at 999000 and 3096 to drive 1 at 1024.
  if (l_.span_start == 0 || pos + n <= l_.span_start) return write_drive(0, pos, p, n);
  if (pos < l_.span_start) {
    std::size_t first = static_cast<std::size_t>(l_.span_start - pos);
    write_drive(0, pos, p, first);
    p += first;
    n -= first;
    pos = l_.span_start;
  }
  write_drive(1, pos - l_.span_start + 1024, p, n);
}

bytes image::read_volume(std::uint64_t pos, std::size_t n) const {
  if (l_.span_start == 0 || pos + n <= l_.span_start) return read_drive(0, pos, n);
  bytes out;
  if (pos < l_.span_start) {
    out = read_drive(0, pos, static_cast<std::size_t>(l_.span_start - pos));
    // n shrinks by what drive 0 returned, so the drive 1 part starts at the boundary.
    n -= out.size();
    pos = l_.span_start;
  }
  bytes rest = read_drive(1, pos - l_.span_start + 1024, n);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

void image::set_partition_entry(int slot, partition_entry e) {
  std::uint8_t entry[16] = {};
  entry[4] = e.type;
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<std::uint8_t>(e.first_sector >> (8 * i));
    entry[12 + i] = static_cast<std::uint8_t>(e.sectors >> (8 * i));
  }
  // The entry follows the MBR layout: type at byte 4, first sector and sector count little-endian
  // at 8 and 12, in the table at 446; the boot signature at 510 marks the table valid.
  write_drive(0, 446 + 16 * static_cast<std::uint64_t>(slot), entry, 16);
  const std::uint8_t boot_signature[2] = {0x55, 0xAA};
  write_drive(0, 510, boot_signature, 2);
}

partition_entry image::get_partition_entry(int slot) const {
  bytes e = read_drive(0, 446 + 16 * static_cast<std::uint64_t>(slot), 16);
  return {e[4], le32(&e[8]), le32(&e[12])};
}

void image::write_first_sector(std::uint64_t cluster_count, std::uint32_t cluster_size) {
  std::uint8_t s[512] = {};
  store_be64(&s[0x108], cluster_count);
  store_be32(&s[0x114], cluster_size);
  write_volume(partition_offset(), s, sizeof s);
}

void image::write_superblock(std::uint64_t cluster_count, std::uint64_t root_cluster) {
  std::uint8_t s[1024] = {};
  store_be64(&s[0x20], cluster_count);
  store_be64(&s[0x28], root_cluster);
  write_volume(cluster_pos(1), s, sizeof s);
}

void image::write_signature(int drive, std::uint32_t magic, std::uint64_t index,
                            std::uint32_t count, std::uint64_t span_start) {
  std::uint8_t s[512] = {};
  store_be32(&s[0], magic);
  store_be64(&s[8], index);
  store_be32(&s[16], count);
  store_be64(&s[40], span_start);
  // Signatures go to byte 512 of the drive file itself, not the volume; on drive 1 that lies
  // inside the 1024-byte head before volume data.
  write_drive(drive, 512, s, sizeof s);
}

inode image::read_inode(std::uint64_t cluster) const {
  inode n;
  bytes b = read_volume(cluster_pos(cluster), 1024);
  std::memcpy(n.raw.data(), b.data(), std::min<std::size_t>(b.size(), 1024));
  return n;
}

void image::write_inode(std::uint64_t cluster, const inode& n, bool duplicate) {
  write_volume(cluster_pos(cluster), n.raw.data(), 1024);
  // The duplicate copy lands in the next cluster, which is why inodes are allocated two clusters
  // at a time.
  if (duplicate) write_volume(cluster_pos(cluster + 1), n.raw.data(), 1024);
}

// Clusters are handed out in order and never reused: next_free_ 100 and count 2 return 100 and
// leave 102; running past cluster_count throws.
std::uint64_t image::alloc(std::uint64_t count) {
  std::uint64_t first = next_free_;
  next_free_ += count;
  check(next_free_ <= l_.cluster_count, "volume full");
  return first;
}

int image::bucket_for(const std::string& name) {
  std::uint32_t h = 0;
  // Multiply-by-31 hash of the name's bytes: "ab" gives 97 * 31 + 98 = 3105 before the modulo.
  for (unsigned char c : name) h = h * 31 + c;
  return static_cast<int>(h % bucket_count);
}

// A negative bucket lets the child's own name pick it. An empty bucket takes the child directly;
// otherwise the chain is walked to its tail, whose chain_next then points at the child, so entries
// keep insertion order, and a looping chain throws after a million steps.
void image::link(std::uint64_t parent, std::uint64_t child, int b) {
  if (b < 0) b = bucket_for(name_of(read_inode(child)));
  inode dir = read_inode(parent);
  std::uint64_t cur = bucket(dir, b);
  if (is_chain_end(cur)) {
    edit_inode(parent, [&](inode& d) {
      store_be64(&d.raw[inode_off::buckets + 8 * static_cast<std::size_t>(b)], child);
    });
    return;
  }
  for (int steps = 0;; ++steps) {
    check(steps < 1000000, "chain loops");
    std::uint64_t next = chain_next(read_inode(cur));
    if (is_chain_end(next)) break;
    cur = next;
  }
  edit_inode(cur, [&](inode& t) { store_be64(&t.raw[inode_off::chain_next], child); });
}

std::uint64_t image::mkdir(std::uint64_t parent, const std::string& name, int b) {
  std::uint64_t c = alloc(2);
  write_inode(c, make_dir_inode(name));
  link(parent, c, b);
  return c;
}

std::uint64_t image::add_file(std::uint64_t parent, const std::string& name, const bytes& data,
                              int b) {
  std::vector<extent> extents;
  if (!data.empty()) {
    // Rounds up to whole clusters in one contiguous extent: 5000 bytes at 4096 per cluster take 2.
    // Empty data gets no extent and no clusters.
    std::uint64_t clusters = (data.size() + l_.cluster_size - 1) / l_.cluster_size;
    extents.push_back({alloc(clusters), clusters});
    write_extents(extents, data);
  }
  return add_file_extents(parent, name, data.size(), extents, b);
}

std::uint64_t image::add_file_extents(std::uint64_t parent, const std::string& name,
                                      std::uint64_t length, const std::vector<extent>& extents,
                                      int b) {
  std::uint64_t c = alloc(2);
  write_inode(c, make_file_inode(extents, length, name));
  link(parent, c, b);
  return c;
}

void image::write_extents(const std::vector<extent>& extents, const bytes& data) {
  std::size_t done = 0;
  for (const extent& e : extents) {
    // Fills extents in order; the last one used may be partly written, and data beyond all extents
    // is not written.
    if (done >= data.size()) break;
    std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(e.count * l_.cluster_size, data.size() - done));
    write_volume(cluster_pos(e.start), data.data() + done, n);
    done += n;
  }
}

// Walks the path one name at a time from the root, searching the chain of every bucket of each
// directory; an empty path gives the root and a missing name gives 0.
std::uint64_t image::cluster_of(const std::string& path) const {
  std::uint64_t cur = root();
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? path.size() : slash + 1;
    std::uint64_t found = 0;
    inode dir = read_inode(cur);
    for (int i = 0; i < bucket_count && !found; ++i) {
      int steps = 0;
      for (std::uint64_t c = bucket(dir, i); !is_chain_end(c) && steps < 100000;
           c = chain_next(read_inode(c)), ++steps)
        if (part == name_of(read_inode(c))) {
          found = c;
          break;
        }
    }
    if (!found) return 0;
    cur = found;
  }
  return cur;
}

void image::truncate_drive(int drive, std::uint64_t size) {
  check(fd_[drive] >= 0, "no such drive");
  check(set_size(fd_[drive], size), "ftruncate");
}

std::uint64_t image::make_dirs(const std::string& path) {
  std::uint64_t cur = root();
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? path.size() : slash + 1;
    // Empty parts are skipped, so "a//b/" builds the same as "a/b"; any entry with a matching name
    // is reused, file or directory.
    if (part.empty()) continue;
    // Reuse an existing directory of that name.
    std::uint64_t found = 0;
    inode dir = read_inode(cur);
    for (int i = 0; i < bucket_count && !found; ++i)
      for (std::uint64_t c = bucket(dir, i); !is_chain_end(c); c = chain_next(read_inode(c)))
        if (part == name_of(read_inode(c))) {
          found = c;
          break;
        }
    cur = found ? found : mkdir(cur, part);
  }
  return cur;
}

bytes show_record(const show& s) {
  // A 404-byte record with big-endian numbers at fixed offsets and text fields zero-padded by the
  // initial fill.
  bytes r(404, 0);
  store_be32(&r[0], s.first_word);
  store_be32(&r[4], static_cast<std::uint32_t>(s.file_number));
  store_be32(&r[8], static_cast<std::uint32_t>(s.type));
  store_be32(&r[12], static_cast<std::uint32_t>(s.quality));
  store_be32(&r[20], s.in_use);
  put_text(&r[52], 15, s.source_detail);
  put_text(&r[68], 63, s.source_name);
  store_be32(&r[132], static_cast<std::uint32_t>(s.recorded_time));
  std::size_t t = 156;
  // title_prefix bytes go in raw from 156, then the title, one zero byte, and the description in
  // what remains before 384: with no prefix, an 11-character title fills 156 to 166 and the
  // description starts at 168.
  for (std::uint8_t b : s.title_prefix) r[t++] = b;
  put_text(&r[t], 384 - t, s.title);
  t += s.title.size() + 1;
  if (t < 384) put_text(&r[t], 384 - t, s.description);
  store_be32(&r[384], s.duration_seconds);
  return r;
}

bytes replay_channel_file(const std::vector<show>& shows, std::int32_t record_count) {
  bytes f(16, 0);
  // A negative record_count stores the real number of shows; any other value is stored as given,
  // even when it disagrees.
  store_be32(&f[8], static_cast<std::uint32_t>(
                        record_count < 0 ? static_cast<std::int32_t>(shows.size()) : record_count));
  for (const show& s : shows) {
    // zero_words_before inserts that many 4-byte zero words ahead of the record: 2 gives 8 zero
    // bytes.
    f.insert(f.end(), 4 * static_cast<std::size_t>(s.zero_words_before), 0);
    bytes r = show_record(s);
    f.insert(f.end(), r.begin(), r.end());
  }
  return f;
}

void write_demo_image(const std::string& path, const std::vector<bytes>& recordings) {
  demo_options o;
  o.recordings = recordings;
  write_demo_image(path, o);
}

void write_demo_image(const std::string& path, const demo_options& o) {
  std::vector<bytes> videos = o.recordings;
  if (videos.empty()) {
    // With no recordings given, three of about 3, 5 and 1 MiB are made, with different values in
    // the three mux bytes.
    videos.push_back(mpeg_data(3 * 1024 * 1024 + 123));
    videos.push_back(mpeg_data(5 * 1024 * 1024 + 777, 0x00, 0xEA, 0x63));
    videos.push_back(mpeg_data(1024 * 1024 + 5, 0x01, 0x38, 0x83));
  }
  bytes gone = o.deleted.empty() ? mpeg_data(200000) : o.deleted;
  layout l;
  l.cluster_size = 4096;
  std::uint64_t needed = 0;
  // Each recording is counted at one cluster more than its whole clusters: 3 MiB + 123 bytes
  // counts 768 + 1 = 769.
  for (const bytes& v : videos) needed += v.size() / l.cluster_size + 1;
  // A fixed size_mib below this total throws; size_mib 100 gives 100 * 1048576 / 4096 = 25600
  // clusters.
  std::uint64_t data_clusters = needed + gone.size() / l.cluster_size + 1 + 64;  // + inodes
  if (o.size_mib != 0) {
    l.cluster_count = o.size_mib * 1024 * 1024 / l.cluster_size;
    if (l.cluster_count < data_clusters)
      throw std::runtime_error("a volume of " + std::to_string(o.size_mib) +
                               " MiB is too small for the recordings");
  } else {
    l.cluster_count = std::max<std::uint64_t>(16384, needed + 4096);  // 64 MiB at least
  }
  if (!o.second_drive.empty()) {
    // By default the second drive begins inside the recordings, so that reading them
    // crosses from one drive to the other.
    std::uint64_t span = o.span_cluster ? o.span_cluster : l.first_free + 4 + needed / 2;
    // The default boundary lands about halfway through the clusters the recordings need; a given
    // one must lie strictly between first_free and the volume's end.
    if (span <= l.first_free || span >= l.cluster_count)
      throw std::runtime_error("the span cluster must lie between " + std::to_string(l.first_free) +
                               " and " + std::to_string(l.cluster_count) + " (exclusive)");
    l.span_start = std::uint64_t{l.partition_first_sector} * 512 + span * l.cluster_size;
  }
  image d(path, l, o.second_drive);

  // The tree built: video/1.mpg onward, log/system.log, an empty log/empty.log with no extents,
  // and Channel1 under user/ReplayChannels/2/ReplayChannels.
  std::uint64_t video = d.mkdir(d.root(), "video");
  for (std::size_t k = 0; k < videos.size(); ++k)
    d.add_file(video, std::to_string(k + 1) + ".mpg", videos[k]);
  std::uint64_t log = d.mkdir(d.root(), "log");
  std::string text = "boot ok\nguide downloaded\n";
  d.add_file(log, "system.log", bytes(text.begin(), text.end()));
  d.add_file_extents(log, "empty.log", 0, {});

  std::uint64_t channels = d.make_dirs("user/ReplayChannels/2/ReplayChannels");
  show a;
  a.file_number = 1;
  a.title = "The Evening News";
  a.description = "Headlines, weather and sports.";
  a.source_name = "KTVU";
  a.source_detail = "2";
  a.recorded_time = 1000000000;
  a.duration_seconds = 1800;
  show b = a;
  b.file_number = 2;
  b.title = "Nature Hour";
  b.description = "Wolves of the far north.";
  b.source_name = "KQED";
  b.source_detail = "9";
  b.recorded_time = 1000086400;
  b.duration_seconds = 3570;
  b.quality = 1;
  b.type = 3;
  b.zero_words_before = 2;
  show c = a;
  c.file_number = 3;
  c.title = "Late Movie";
  c.description = "A classic, in black and white.";
  c.recorded_time = 1000172800;
  c.duration_seconds = 7215;
  c.quality = 2;
  c.type = 2;
  std::vector<show> shows = {a, b, c};
  // One show per recording: fewer than three recordings trim the list, and each recording past
  // three gets a generated show a day later than the one before; five recordings add shows 4 and 5
  // at 1000259200 and 1000345600.
  shows.resize(std::min(shows.size(), videos.size()));
  for (std::size_t k = shows.size(); k < videos.size(); ++k) {
    show more = a;
    more.file_number = static_cast<std::int32_t>(k + 1);
    more.title = "Recording " + std::to_string(k + 1);
    more.description = "Recorded on the demo disk.";
    more.recorded_time = 1000000000 + static_cast<std::int32_t>(k) * 86400;
    shows.push_back(more);
  }
  d.add_file(channels, "Channel1", replay_channel_file(shows));

  // A deleted recording: its inode and copy are still on the disk, linked nowhere.
  std::uint64_t clusters = (gone.size() + l.cluster_size - 1) / l.cluster_size;
  std::vector<extent> ext = {{d.alloc(clusters), clusters}};
  d.write_extents(ext, gone);
  // The unlinked inode takes the next number after the recordings: three recordings leave it named
  // 4.mpg.
  d.place_unlinked(d.alloc(2), make_file_inode(ext, gone.size(), std::to_string(videos.size() + 1) + ".mpg"));

  for (demo_damage k : o.damage) {
    switch (k) {
      case demo_damage::bad_inode:  // a changed byte, the checksums left as they were
        // The changed byte lies 200 bytes into the 255-byte name field, far past "system.log".
        d.edit_inode(
            d.cluster_of("log/system.log"), [](inode& n) { n.raw[inode_off::name + 200] ^= 0x5A; },
            false);
        break;
      case demo_damage::cross_link: {
        // The new file's only cluster is video/1.mpg's first data cluster, so two files claim it.
        std::uint64_t first = extent_start(d.read_inode(d.cluster_of("video/1.mpg")), 0);
        d.add_file_extents(log, "crosslinked.log", l.cluster_size, {{first, 1}});
        break;
      }
      case demo_damage::broken_extent:
        // The extent starts 10 clusters past the end of the volume.
        d.add_file_extents(log, "broken.log", 2 * l.cluster_size, {{l.cluster_count + 10, 2}});
        break;
    }
  }
}

}  // namespace img
