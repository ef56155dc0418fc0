// The stream headers that turn an extracted recording into a program stream that
// players accept: one pack carrying a system header and a program stream map for one
// MPEG-2 video and one MPEG audio stream.
#include "ops/mpeg.h"

#include <cstring>

const std::uint8_t program_end_code[4] = {0x00, 0x00, 0x01, 0xB9};

namespace {

constexpr std::uint8_t pack_start_code[4] = {0x00, 0x00, 0x01, 0xBA};

// The map never changes, so its CRC_32 is stored rather than computed.
constexpr std::uint8_t program_stream_map[24] = {
    0x00, 0x00, 0x01, 0xBC,  // packet_start_code_prefix, map_stream_id
    0x00, 0x12,              // program_stream_map_length 18
    0xE1,                    // current_next_indicator, version 1
    0xFF,                    // reserved, marker
    0x00, 0x00,              // program_stream_info_length
    0x00, 0x08,              // elementary_stream_map_length
    0x02, 0xE0, 0x00, 0x00,  // MPEG-2 video, stream E0
    0x03, 0xC0, 0x00, 0x00,  // MPEG audio, stream C0
    0xAA, 0x58, 0x7B, 0xF9,  // CRC_32 of the 20 bytes above
};

}  // namespace

bool wants_stream_framing(const char* local_path, const std::uint8_t* block) {
  return std::strstr(local_path, ".mpg") != nullptr &&
         std::memcmp(block, pack_start_code, sizeof pack_start_code) == 0;
}

void build_stream_headers(const std::uint8_t* block, std::uint8_t out[stream_header_size]) {
  // Pack header: the recording's own first pack header, without stuffing.
  std::memcpy(out, block, 13);
  out[13] = 0xF8;

  // rate_bound between two marker bits; it equals the first pack's program_mux_rate.
  std::uint32_t mux = (std::uint32_t{block[10]} << 14) | (std::uint32_t{block[11]} << 6) |
                      (std::uint32_t{block[12]} >> 2);
  std::uint32_t bound = (mux << 1) | 0x800001;
  const std::uint8_t system_header[18] = {
      0x00, 0x00, 0x01, 0xBB,  // system_header_start_code
      0x00, 0x0C,              // header_length 12
      static_cast<std::uint8_t>(bound >> 16), static_cast<std::uint8_t>(bound >> 8),
      static_cast<std::uint8_t>(bound),
      0x06,              // audio_bound 1, fixed_flag
      0xE1,              // audio and video lock, marker, video_bound 1
      0xFF,              // packet_rate_restriction_flag, reserved
      0xE0, 0xE0, 0xE0,  // video stream E0, buffer bound 224 x 1024
      0xC0, 0xC0, 0x20,  // audio stream C0, buffer bound 32 x 128
  };
  std::memcpy(out + 14, system_header, sizeof system_header);
  std::memcpy(out + 32, program_stream_map, sizeof program_stream_map);
}
