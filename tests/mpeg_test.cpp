// Program-stream framing of extracted recordings: the 56 header bytes, when they are
// added, the end code, and a real player stack reading the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ops/mpeg.h"
#include "support/harness.h"
#include "support/image_builder.h"

namespace {

using img::bytes;

/// CRC-32/MPEG-2: polynomial 04C11DB7, all-ones start, no reflection, no final XOR.
std::uint32_t crc32_mpeg2(const std::uint8_t* p, std::size_t n) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= std::uint32_t{p[i]} << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
  }
  return crc;
}

std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }

/// The header bytes that follow the copied pack header, for rate-bound bytes r0..r2.
bytes expected_after_pack(std::uint8_t r0, std::uint8_t r1, std::uint8_t r2) {
  return {0xF8,
          // system header
          0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, r0, r1, r2, 0x06, 0xE1, 0xFF, 0xE0, 0xE0, 0xE0,
          0xC0, 0xC0, 0x20,
          // program stream map
          0x00, 0x00, 0x01, 0xBC, 0x00, 0x12, 0xE1, 0xFF, 0x00, 0x00, 0x00, 0x08, 0x02, 0xE0,
          0x00, 0x00, 0x03, 0xC0, 0x00, 0x00, 0xAA, 0x58, 0x7B, 0xF9};
}

/// Checks that `out` is `data` framed: its first 13 bytes in front, then the headers
/// with rate bound r0..r2, the data unchanged and the end code. `data_len` bytes of
/// `data` belong to the file; `end_code` tells whether the end code must follow.
void expect_framed(const std::string& out, const bytes& data, std::size_t data_len,
                   const bytes& rate, bool end_code = true) {
  ASSERT_EQ(out.size(), data_len + 56 + (end_code ? 4 : 0));
  EXPECT_EQ(out.substr(0, 13), text(data).substr(0, 13));
  EXPECT_EQ(out.substr(13, 43), text(expected_after_pack(rate[0], rate[1], rate[2])));
  EXPECT_TRUE(out.substr(56, data_len) == text(data).substr(0, data_len));
  if (end_code) {
    EXPECT_EQ(out.substr(56 + data_len), std::string("\x00\x00\x01\xB9", 4));
  }
}

}  // namespace

TEST(mpeg_framing, crc_helper_matches_the_published_check_value) {
  const char* check = "123456789";
  EXPECT_EQ(crc32_mpeg2(reinterpret_cast<const std::uint8_t*>(check), 9), 0x0376E6E7u);
}

TEST(mpeg_framing, builds_headers_from_the_first_pack) {
  const struct {
    std::uint8_t mux[3];   // bytes 10..12 of the first block
    std::uint8_t rate[3];  // system header bytes 6..8
  } cases[] = {
      {{0x01, 0x89, 0xC3}, {0x80, 0xC4, 0xE1}},  // mux rate 25200
      {{0x00, 0xEA, 0x63}, {0x80, 0x75, 0x31}},  // 15000
      {{0x00, 0x00, 0x03}, {0x80, 0x00, 0x01}},  // 0
      {{0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}},  // the largest 22-bit rate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.mux[0]} << " " << int{c.mux[1]} << " " << int{c.mux[2]});
    bytes block = img::mpeg_data(512, c.mux[0], c.mux[1], c.mux[2]);
    std::uint8_t out[stream_header_size];
    build_stream_headers(block.data(), out);
    std::string got(reinterpret_cast<const char*>(out), sizeof out);
    EXPECT_EQ(got.substr(0, 13), text(block).substr(0, 13));
    EXPECT_EQ(got.substr(13), text(expected_after_pack(c.rate[0], c.rate[1], c.rate[2])));
  }
}

TEST(mpeg_framing, stream_map_carries_its_crc) {
  bytes block = img::mpeg_data(512);
  std::uint8_t out[stream_header_size];
  build_stream_headers(block.data(), out);
  const std::uint8_t* map = out + 32;
  std::uint32_t stored = (std::uint32_t{map[20]} << 24) | (std::uint32_t{map[21]} << 16) |
                         (std::uint32_t{map[22]} << 8) | map[23];
  EXPECT_EQ(crc32_mpeg2(map, 20), stored);
  EXPECT_EQ(stored, 0xAA587BF9u);
  EXPECT_EQ(crc32_mpeg2(map, 24), 0u);  // a whole section checks to zero
}

TEST(mpeg_framing, needs_mpg_in_the_path_and_a_pack_start) {
  bytes pack = img::mpeg_data(512), other = img::pattern(512);
  other[0] = 0x00;
  other[1] = 0x00;
  other[2] = 0x01;
  other[3] = 0xB3;  // a sequence header, not a pack
  const struct {
    const char* path;
    const bytes* block;
    bool framed;
  } cases[] = {
      {"show.mpg", &pack, true},        {"a.mpg.bak", &pack, true},
      {"video.mpg/x", &pack, true},     {"show.MPG", &pack, false},
      {"show.mpeg", &pack, false},      {"show", &pack, false},
      {"show.mpg", &other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(wants_stream_framing(c.path, c.block->data()), c.framed);
  }
}

namespace {

/// A whole-drive image in a scratch directory that is also the runs' working directory.
struct disk {
  harness::scratch_dir dir;
  img::image im{dir.file("disk.img"), img::layout{}};

  harness::result extract(const std::string& remote, const std::string& local) {
    return harness::run_tool({im.path(), "-p1", "-e", remote, local}, dir.path());
  }
  std::string local(const std::string& name) const { return harness::read_file(dir.file(name)); }
};

}  // namespace

TEST(mpeg_framing, frames_recordings_extracted_under_an_mpg_name) {
  disk d;
  bytes rec = img::mpeg_data(3 * 4096 + 1000);
  d.im.add_file(d.im.root(), "rec", rec);
  std::filesystem::create_directory(d.dir.file("video.mpg"));
  const struct {
    const char* local;
    bool framed;
  } cases[] = {
      {"show.mpg", true}, {"video.mpg/x", true}, {"upper.MPG", false}, {"show.bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    harness::result r = d.extract("rec", c.local);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Extracting file rec\n");
    if (c.framed)
      expect_framed(d.local(c.local), rec, rec.size(), {0x80, 0xC4, 0xE1});
    else
      EXPECT_TRUE(d.local(c.local) == text(rec));
  }
}

TEST(mpeg_framing, only_the_first_block_read_decides) {
  disk d;
  // Data without a pack start, and a pack start only at the second block.
  bytes plain = img::pattern(2000, 41);
  bytes late = img::pattern(2000, 42);
  bytes pack = img::mpeg_data(14);
  std::copy(pack.begin(), pack.end(), late.begin() + 512);
  d.im.add_file(d.im.root(), "plain", plain);
  d.im.add_file(d.im.root(), "late", late);
  for (auto [name, data] : {std::pair{"plain", &plain}, std::pair{"late", &late}}) {
    SCOPED_TRACE(name);
    std::string local = std::string(name) + ".mpg";
    harness::result r = d.extract(name, local);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(d.local(local) == text(*data));
  }

  // An empty first extent reads nothing: the first block is that of the next extent.
  bytes rec = img::mpeg_data(5000, 0x00, 0xEA, 0x63);
  std::vector<img::extent> ext = {{50, 0}, {300, 2}};
  d.im.write_extents({{300, 2}}, rec);
  d.im.add_file_extents(d.im.root(), "gap", rec.size(), ext);
  harness::result r = d.extract("gap", "gap.mpg");
  EXPECT_EQ(r.status, 0);
  expect_framed(d.local("gap.mpg"), rec, rec.size(), {0x80, 0x75, 0x31});
}

TEST(mpeg_framing, no_end_code_when_the_copy_stops_early) {
  disk d;
  bytes rec = img::mpeg_data(4096);
  d.im.write_extents({{300, 1}}, rec);
  d.im.add_file_extents(d.im.root(), "rec", 2 * 4096, {{300, 1}});
  d.im.add_file_extents(d.im.root(), "empty", 0, {});
  harness::result r = d.extract("rec", "rec.mpg");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Extracting file rec\nError: Reached end of extent table for rec.mpg\n");
  expect_framed(d.local("rec.mpg"), rec, rec.size(), {0x80, 0xC4, 0xE1}, false);

  // A run that ends at an extent past the volume keeps every byte copied before it, under
  // the partial name.
  d.im.add_file_extents(d.im.root(), "bad", 3 * 4096, {{300, 1}, {1022, 4}});
  r = d.extract("bad", "bad.mpg");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Extracting file bad\nTried to read clusters 1022 to 1025, but the limit is 1024\n");
  EXPECT_FALSE(harness::file_exists(d.dir.file("bad.mpg")));
  expect_framed(d.local("bad.mpg.partial"), rec, rec.size(), {0x80, 0xC4, 0xE1}, false);

  r = d.extract("empty", "empty.mpg");  // nothing read, nothing added
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(harness::file_exists(d.dir.file("empty.mpg")));
  EXPECT_EQ(d.local("empty.mpg"), "");
}

TEST(mpeg_framing, players_read_the_framed_recording) {
  SKIP_ON_WINDOWS("ffmpeg and ffprobe run through a POSIX shell");
  if (harness::shell("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  disk d;
  std::string source = d.dir.file("source.mpg");
  ASSERT_EQ(harness::shell("ffmpeg -nostdin -v error -f lavfi -i testsrc=duration=2:size=320x240:rate=25"
                           " -f lavfi -i sine=duration=2 -c:v mpeg2video -c:a mp2 -f vob " +
                           source),
            0);
  std::string s = harness::read_file(source);
  ASSERT_GT(s.size(), 14u);
  ASSERT_EQ(s.substr(0, 4), std::string("\x00\x00\x01\xBA", 4));  // begins with a pack
  bytes rec(s.begin(), s.end());
  d.im.add_file(d.im.mkdir(d.im.root(), "video"), "1.mpg", rec);

  harness::result r = d.extract("video/1.mpg", "out.mpg");
  ASSERT_EQ(r.status, 0);
  std::string out = d.local("out.mpg");
  // The added rate bound repeats the recording's own first mux rate.
  std::uint32_t mux = (std::uint32_t{rec[10]} << 14) | (std::uint32_t{rec[11]} << 6) | (rec[12] >> 2);
  std::uint32_t bound = (mux << 1) | 0x800001;
  expect_framed(out, rec, rec.size(),
                {static_cast<std::uint8_t>(bound >> 16), static_cast<std::uint8_t>(bound >> 8),
                 static_cast<std::uint8_t>(bound)});

  std::string out_path = d.dir.file("out.mpg");
  std::string streams = harness::shell_output(
      "ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 " + out_path +
      " 2>&1");
  EXPECT_NE(streams.find("mpeg2video,video"), std::string::npos) << streams;
  EXPECT_NE(streams.find("mp2,audio"), std::string::npos) << streams;
  EXPECT_EQ(streams.find("rror"), std::string::npos) << streams;
  EXPECT_EQ(harness::shell_output("ffmpeg -nostdin -v error -i " + out_path + " -f null - 2>&1"), "");
}
