// Byte order, the CRC engine, inode validation and resealing, cluster reads.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "fs/crc16.h"
#include "fs/inode.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "image/drive.h"
#include "support/harness.h"
#include "support/image_builder.h"
#include "volume/byte_order.h"
#include "volume/volume.h"

namespace {

/// A drive file of `size` bytes whose byte i is (i / 512) & 0xFF (each sector holds
/// its own number), a fresh volume state `v` pointing at it, and a captured console.
class test_volume {
 public:
  // The first drive is always made; a second only when second_size is nonzero, and its bytes carry
  // the 0x80 mark so a read can show which drive it came from.
  explicit test_volume(std::uint64_t size, std::uint64_t second_size = 0) {
    v.drives[0] = image::file_drive_of(make_drive(dir.file("d1"), size, 0));
    if (second_size) v.drives[1] = image::file_drive_of(make_drive(dir.file("d2"), second_size, 0x80));
  }
  std::string err() { return con.err(); }
  std::string out() { return con.out(); }

 private:
  // Byte i holds the low seven bits of its sector number i / 512, ORed with mark: byte 1030 lies
  // in sector 2 and reads 2 on the first drive, 0x82 on the second. The handle from
  // platform::open_read is handed on to file_drive_of.
  static int make_drive(const std::string& path, std::uint64_t size, std::uint8_t mark) {
    std::string data(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) data[i] = static_cast<char>(((i / 512) & 0x7F) | mark);
    harness::write_file(path, data);
    return platform::open_read(path.c_str());
  }
  harness::scratch_dir dir;
  harness::captured_console con;

 public:
  volume_state v;  // last: its drives close before the directory goes
};

}  // namespace

// {0,0,0,1,0,0,0,2} is 2^32 + 2 = 4294967298, 0x03E8 is 1000 and 0x0102 is 258; the stores are
// checked byte by byte and by reading them back.
TEST(byte_order, reads_and_stores_most_significant_byte_first) {
  const std::uint8_t b64[] = {0, 0, 0, 1, 0, 0, 0, 2};
  const std::uint8_t b32[] = {0, 0, 0x03, 0xE8};
  const std::uint8_t b16[] = {0x01, 0x02};
  EXPECT_EQ(be64(b64), 4294967298u);
  EXPECT_EQ(be32(b32), 1000u);
  EXPECT_EQ(be16(b16), 258u);
  std::uint8_t out[8];
  store_be64(out, 0x0102030405060708);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[7], 8);
  EXPECT_EQ(be64(out), 0x0102030405060708u);
  store_be32(out, 0xA1B2C3D4);
  EXPECT_EQ(be32(out), 0xA1B2C3D4u);
  store_be16(out, 0xABCD);
  EXPECT_EQ(out[0], 0xAB);
  EXPECT_EQ(out[1], 0xCD);
}

// With the settings crc_init sets, the empty text and a block of 1000 zero bytes both give 0.
TEST(crc16, matches_published_check_values) {
  crc_init();
  const struct {
    const char* text;
    std::uint32_t crc;
  } cases[] = {{"123456789", 0x31C3}, {"abc", 0x9DD6}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(crc_block(reinterpret_cast<const std::uint8_t*>(c.text),
                        static_cast<std::uint32_t>(strlen(c.text))),
              c.crc);
  }
  std::uint8_t zeros[1000] = {};
  EXPECT_EQ(crc_block(zeros, sizeof zeros), 0u);
}

// crc_block keeps nothing between calls: a call on other bytes in between leaves the result
// unchanged, and feeding the same bytes one at a time through crc_reset, crc_next_byte and
// crc_value gives the same value.
TEST(crc16, calls_are_independent_and_agree_with_the_bitwise_engine) {
  crc_init();
  img::bytes data = img::pattern(1000, 3);
  std::uint32_t first = crc_block(data.data(), 1000);
  crc_block(reinterpret_cast<const std::uint8_t*>("abc"), 3);
  EXPECT_EQ(crc_block(data.data(), 1000), first);
  crc_reset();
  for (std::uint8_t b : data) crc_next_byte(b);
  EXPECT_EQ(crc_value(), first);
}

// Every start from 0 to 7 against every length that fits in the 64 bytes, zero length included;
// ASSERT stops at the first mismatch and prints its start and length.
TEST(crc16, every_length_and_alignment_matches_the_bitwise_engine) {
  crc_init();
  img::bytes data = img::pattern(64, 5);
  for (std::uint32_t start = 0; start < 8; ++start)
    for (std::uint32_t len = 0; start + len <= data.size(); ++len) {
      crc_reset();
      for (std::uint32_t i = 0; i < len; ++i) crc_next_byte(data[start + i]);
      std::uint32_t bitwise = crc_value();
      ASSERT_EQ(crc_block(data.data() + start, len), bitwise) << start << " " << len;
    }
}

// Lengths on either side of 32, 64 and 128 and odd longer ones, each at start 0 and at start 1,
// compared with the bytewise engine.
TEST(crc16, long_blocks_match_the_bitwise_engine) {
  crc_init();
  img::bytes data = img::pattern(2100, 11);
  for (std::uint32_t len : {31u, 32u, 63u, 64u, 65u, 127u, 128u, 129u, 191u, 472u, 488u, 1000u,
                            1007u, 2048u, 2099u}) {
    for (std::uint32_t start : {0u, 1u}) {
      crc_reset();
      for (std::uint32_t i = 0; i < len; ++i) crc_next_byte(data[start + i]);
      std::uint32_t bitwise = crc_value();
      EXPECT_EQ(crc_block(data.data() + start, len), bitwise) << len << " at " << start;
    }
  }
  crc.init = 0xBEEF;  // a start value enters the folded path through the first bytes
  crc_reset();
  for (std::uint32_t i = 0; i < 1000; ++i) crc_next_byte(data[i]);
  EXPECT_EQ(crc_block(data.data(), 1000), crc_value());
  // crc_init restores the default settings so later tests do not see the changed start value.
  crc_init();
}

// crc_reflect reverses the low n bits: 0x01 over 8 bits gives 0x80, and the low nibble 0100 of
// 0x1234 becomes 0010, giving 0x1232; width 0 leaves the value as is. crc_init undoes the width of
// 32 at the end.
TEST(crc16, engine_steps) {
  crc_init();
  EXPECT_EQ(crc_width_mask(), 0xFFFFu);
  EXPECT_EQ(crc_reflect(0x01, 8), 0x80u);
  EXPECT_EQ(crc_reflect(0x1234, 4), 0x1232u);
  EXPECT_EQ(crc_reflect(0x1234, 0), 0x1234u);
  crc.width = 32;
  EXPECT_EQ(crc_width_mask(), 0xFFFFFFFFu);
  crc_init();
}

namespace {
// change alters a freshly built inode; reseal says whether the CRC and XOR are recomputed
// afterwards so only the intended check fails; valid is the expected return and message the
// expected error text, null meaning a CRC message built in the loop from the computed values.
struct validation_case {
  const char* what;
  void (*change)(inode&);
  bool reseal;
  int valid;
  const char* message;
};
}  // namespace

TEST(validate_inode, reports_the_first_failed_check) {
  crc_init();
  const validation_case cases[] = {
      {"valid file", [](inode&) {}, true, 1, ""},
      {"xor 0x85", [](inode& n) { n.raw[3] ^= 0x85; }, false, 0, "Inode has XOR mismatch (0x85)\n"},
      {"endptr low bits", [](inode& n) { store_be32(&n.raw[8], 0x1E0); }, true, 0,
       "Inode has an invalid endptr: 0x000001e0, start=100, length=5000\n"},
      {"endptr below", [](inode& n) { store_be32(&n.raw[8], 0x1C8); }, true, 0,
       "Inode has an invalid endptr: 0x000001c8, start=100, length=5000\n"},
      {"endptr above", [](inode& n) { store_be32(&n.raw[8], 0x3F8); }, true, 0,
       "Inode has an invalid endptr: 0x000003f8, start=100, length=5000\n"},
      {"crc", [](inode& n) { n.raw[500] ^= 1; }, false, 0,
       nullptr /* computed below */},
      {"terminator", [](inode& n) { store_be64(&n.raw[520], 0xFFFFFFFFFFFFFFE2); }, true, 0,
       "Inode has an invalid extents table\n"},
      {"changed crc without xor", [](inode& n) { n.raw[12] ^= 0x10; }, false, 0,
       "Inode has XOR mismatch (0x10)\n"},
      {"unknown4 outside both checks", [](inode& n) { n.raw[21] = 0x77; }, false, 1, ""},
      {"byte behind the used part", [](inode& n) { n.raw[600] = 0x77; }, false, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two extents put the terminator's count field at byte 520, 16 bytes per extent behind the
    // empty file's 488, which the assert pins before any change.
    inode n = img::make_file_inode({{100, 10}, {200, 20}}, 5000, "x");
    ASSERT_EQ(be64(&n.raw[520]), 0xFFFFFFFFFFFFFFE1u);
    // Taken before the change, so a CRC message names the CRC the inode was built with as the one
    // it should be.
    std::uint16_t stored = stored_crc(n);
    c.change(n);
    if (c.reseal) reseal(n);
    std::string expected = c.message ? c.message : "";
    // The computed CRC covers endptr bytes from byte 24, as validate_inode checks them.
    if (!c.message) {
      char buf[80];
      std::snprintf(buf, sizeof buf, "Inode has CRC mismatch (0x%04x should be 0x%04x)\n",
                    crc_block(&n.raw[24], endptr(n)), stored);
      expected = buf;
    }
    {
      // With reporting on, the message goes to stderr and nothing to stdout; the quiet call below
      // must give the same result with no error text at all.
      harness::captured_console con;
      EXPECT_EQ(validate_inode(n, true), c.valid);
      EXPECT_EQ(con.err(), expected);
      EXPECT_EQ(con.out(), "");
    }
    harness::captured_console quiet;
    EXPECT_EQ(validate_inode(n, false), c.valid);
    EXPECT_EQ(quiet.err(), "");
  }
}

// The endptrs accepted are 0x1D8 plus any multiple of 16 below 0x3E8, which is (1000 - 472) / 16 =
// 33 values, and 0x3E8 itself, 34 in all.
TEST(validate_inode, accepts_exactly_the_34_endptr_values) {
  crc_init();
  int valid = 0;
  for (std::uint32_t e = 0; e < 0x1000; ++e) {
    inode n = img::make_dir_inode("d");
    store_be32(&n.raw[8], e);
    // A file needs its terminator right behind its extents; none is there, so put an
    // all-ones count at the place the endptr implies.
    if (e >= 0x1D8 && e < 0x3E8 && (e & 0xF00F) == 8)
      store_be64(&n.raw[480 + 16 * ((e >> 4) - 29) + 8], no_cluster);
    // For 0x3E8 the bytes from 440 on are zeroed before resealing.
    if (e == 0x3E8) std::fill(n.raw.begin() + 440, n.raw.end(), 0);
    reseal(n);
    valid += validate_inode(n, false);
  }
  EXPECT_EQ(valid, 34);
}

// A directory stays valid with its bytes from 480 on set to 0xAB, so no terminator is looked for
// there. An empty file has endptr 0x1D8 and its terminator count at 488; a count of 0 there fails
// even after resealing.
TEST(validate_inode, directories_and_empty_files) {
  crc_init();
  inode d = img::make_dir_inode("dir");
  std::fill(d.raw.begin() + 480, d.raw.end(), 0xAB);  // buckets hold anything
  reseal(d);
  EXPECT_EQ(validate_inode(d, false), 1);

  inode f = img::make_file_inode({}, 0, "empty");
  EXPECT_EQ(endptr(f), 0x1D8u);
  EXPECT_EQ(be64(&f.raw[488]), no_cluster);
  EXPECT_EQ(validate_inode(f, false), 1);
  store_be64(&f.raw[488], 0);
  reseal(f);
  EXPECT_EQ(validate_inode(f, false), 0);

  inode zero;  // used part all zero: CRC 0; but endptr 0 is invalid
  EXPECT_EQ(validate_inode(zero, false), 0);
}

// Changing the length alone breaks the CRC; after reseal the stored CRC equals the CRC of endptr
// bytes from 24 and the XOR over the first 19 header bytes is 0.
TEST(reseal, sets_crc_then_xor_byte) {
  crc_init();
  inode n = img::make_file_inode({{7, 3}}, 100, "file");
  store_be64(&n.raw[inode_off::length], 12345);
  EXPECT_EQ(validate_inode(n, false), 0);
  reseal(n);
  EXPECT_EQ(validate_inode(n, false), 1);
  EXPECT_EQ(stored_crc(n), crc_block(&n.raw[24], endptr(n)));
  EXPECT_EQ(header_xor(n, 19), 0);
}

// Without other settings a cluster is one 512-byte sector from byte 0, so cluster 1 reads sector 1
// throughout; cluster 3 is past the limit of 2 and ends the run with fatal_exit and a message on
// stderr only.
TEST(read_cluster, reads_sectors_in_the_initial_geometry) {
  test_volume t(8 * 512);
  t.v.cluster_count = 2;
  std::uint8_t buf[512];
  read_cluster(t.v, buf, 512, 1);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[511], 1);
  EXPECT_THROW(read_cluster(t.v, buf, 512, 3), fatal_exit);
  EXPECT_EQ(t.err(), "Tried to read cluster 3, but the limit is 2\n");
  EXPECT_EQ(t.out(), "");
}

// The limit is inclusive: cluster 100 reads with a count of 100, and only 101 fails.
TEST(read_cluster, limit_test_is_greater_than) {
  test_volume t(101 * 512);
  t.v.cluster_count = 100;
  std::uint8_t buf[1024];
  read_cluster(t.v, buf, 512, 100);  // equal to the limit passes
  EXPECT_EQ(buf[0], 100);
  EXPECT_THROW(read_cluster(t.v, buf, 512, 101), fatal_exit);
  EXPECT_EQ(t.err(), "Tried to read cluster 101, but the limit is 100\n");
}

// The read of 1024 bytes at cluster 100 gets the 100 bytes before the end and then fails, keeping
// those bytes in buf.
TEST(read_cluster, eof_names_the_start_cluster_after_a_short_read) {
  test_volume t(100 * 512 + 100);  // ends 100 bytes into cluster 100
  t.v.cluster_count = 100;
  std::uint8_t buf[1024];
  read_cluster(t.v, buf, 512, 99);
  EXPECT_THROW(read_cluster(t.v, buf, 1024, 100), fatal_exit);
  EXPECT_EQ(t.err(), "EOF reading cluster 100\n");
  EXPECT_EQ(buf[0], 100);  // the bytes that arrived were taken
  EXPECT_EQ(buf[99], 100);
}

// A zero-byte read of cluster 9 lies past the end of the 512-byte drive but leaves the buffer and
// stderr untouched.
TEST(read_cluster, zero_bytes_reads_nothing) {
  test_volume t(512);
  t.v.cluster_count = 10;
  std::uint8_t buf[1] = {0xEE};
  read_cluster(t.v, buf, 0, 9);  // past the end of the drive, but nothing is read
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(t.err(), "");
}

// The position is partition_offset + cluster * cluster_size = 2048 + 3 * 2048 = 8192, sector 16;
// the last of the 1024 bytes lies in sector 17.
TEST(read_cluster, positions_use_offset_and_cluster_size) {
  test_volume t(64 * 512);
  t.v.partition_offset = 4 * 512;
  t.v.cluster_size = 2048;
  t.v.cluster_count = 10;
  std::uint8_t buf[1024];
  read_cluster(t.v, buf, 1024, 3);  // byte 2048 + 6144 = sector 16
  EXPECT_EQ(buf[0], 16);
  EXPECT_EQ(buf[1023], 17);
}

// A position at or past span_start maps to the second drive at 1024 + (position - span_start):
// cluster 16 starts at 8192 = s and lands at second-drive byte 1024, sector 2, read as 0x82.
// Cluster 15 starts before s and stays on the first drive for all 1024 bytes. With span_start 0
// everything lies on the first drive at its own offset.
TEST(read_cluster, second_drive_starts_at_its_byte_1024) {
  test_volume t(64 * 512, 64 * 512);
  const std::uint64_t s = 16 * 512;
  t.v.span_start = s;
  t.v.cluster_count = 100;
  const struct {
    std::uint64_t cluster;
    std::uint8_t first, last;
  } cases[] = {
      {15, 15, 16},                // starts at s - 512: first drive, even past s
      {16, 0x80 | 2, 0x80 | 3},    // starts at s: second drive at byte 1024
      {24, 0x80 | 10, 0x80 | 11},  // s + 4096: second drive at byte 5120
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cluster);
    std::uint8_t buf[1024];
    read_cluster(t.v, buf, 1024, c.cluster);
    EXPECT_EQ(buf[0], c.first);
    EXPECT_EQ(buf[1023], c.last);
  }
  EXPECT_EQ(locate(t.v, s - 1).d, t.v.drives[0].get());
  EXPECT_EQ(locate(t.v, s).offset, 1024u);
  t.v.span_start = 0;
  EXPECT_EQ(locate(t.v, s + 4096).d, t.v.drives[0].get());
  EXPECT_EQ(locate(t.v, s + 4096).offset, s + 4096);
}

// seek_to returns the position reached; 2^63 is refused and reported with the system's EINVAL
// text.
TEST(seek_to, reports_refused_positions) {
  test_volume t(512);
  EXPECT_EQ(seek_to(*t.v.drives[0], 4096), 4096u);
  EXPECT_THROW(seek_to(*t.v.drives[0], 0x8000000000000000ull), fatal_exit);
  EXPECT_EQ(t.err(), "File seek error: " + harness::system_text(EINVAL) + "\n");
}

// 0x9000 clusters of 2^48 bytes put the read at 9 x 2^60, past the largest signed 64-bit offset,
// so the seek is refused with EINVAL.
TEST(read_cluster, unseekable_position_is_a_seek_error) {
  test_volume t(512);
  t.v.cluster_count = ~0ull;
  t.v.cluster_size = 0x1000000000000ull;
  std::uint8_t buf[512];
  EXPECT_THROW(read_cluster(t.v, buf, 512, 0x9000), fatal_exit);
  EXPECT_EQ(t.err(), "File seek error: " + harness::system_text(EINVAL) + "\n");
}

// Cluster 0 passes because position 0 is what every seek reaches; cluster 1 wants 512 and gets 0.
// Even a zero-byte read still seeks, so cluster 2 fails with 1024 wanted.
TEST(read_cluster, a_device_that_stays_put_is_a_seek_error) {
  SKIP_ON_WINDOWS("/dev/zero");
  test_volume t(512);
  t.v.drives[0].reset();
  t.v.drives[0] = image::open_drive("/dev/zero");  // every seek reaches position 0
  ASSERT_TRUE(t.v.drives[0]);
  t.v.cluster_count = 10;
  std::uint8_t buf[512];
  read_cluster(t.v, buf, 512, 0);
  EXPECT_THROW(read_cluster(t.v, buf, 512, 1), fatal_exit);
  EXPECT_THROW(read_cluster(t.v, buf, 0, 2), fatal_exit);  // no bytes wanted, still positioned
  EXPECT_EQ(t.err(),
            "File seek error: wanted 512 got 0\n"
            "File seek error: wanted 1024 got 0\n");
}

// Through memory views the same bytes arrive and the same errors are raised as with whole reads;
// the drive ends 700 bytes into cluster 100, so reads there end in EOF, and cluster 201 is past
// the limit of 200.
TEST(read_cluster, memory_views_keep_every_effect_of_whole_reads) {
  test_volume t(100 * 512 + 700);  // ends 700 bytes into cluster 100
  t.v.cluster_count = 200;
  map_drives(t.v);
  std::uint8_t buf[1024] = {};
  read_cluster(t.v, buf, 1024, 98);
  EXPECT_EQ(buf[0], 98);
  EXPECT_EQ(buf[1023], 99);
  EXPECT_EQ(read_cluster_first_byte(t.v, 1024, 97), 97);
  read_inode_prefix(t.v, buf, 512, 40);
  EXPECT_EQ(buf[511], 40);
  // The reads that reach past the end fail as whole reads do, naming their cluster.
  EXPECT_THROW(read_cluster_first_byte(t.v, 1024, 100), fatal_exit);
  EXPECT_THROW(read_inode_prefix(t.v, buf, 512, 100), fatal_exit);
  EXPECT_THROW(read_cluster_first_byte(t.v, 1024, 201), fatal_exit);
  // The views are released before the collected error text is compared.
  unmap_drives(t.v);
  EXPECT_EQ(t.err(),
            "EOF reading cluster 100\n"
            "EOF reading cluster 100\n"
            "Tried to read cluster 201, but the limit is 200\n");
}
