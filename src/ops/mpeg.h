// MPEG-2 program-stream framing around extracted recordings: a pack header, a system
// header and a program stream map in front of the data, the program end code behind.
#pragma once
#include <cstddef>
#include <cstdint>

/// Bytes put in front of a framed recording.
constexpr std::size_t stream_header_size = 56;

/// True when a file extracted to `local_path` whose first disk block is `block` gets
/// framed: the path contains ".mpg" and the block begins with a pack start code.
/// `block` must hold at least 13 bytes. Pure.
bool wants_stream_framing(const char* local_path, const std::uint8_t* block);

/// The 56 header bytes for a recording whose first block is `block`: its pack header
/// (bytes 0..12 copied), a system header whose rate bound is that pack's mux rate, and
/// the fixed program stream map. Pure.
void build_stream_headers(const std::uint8_t* block, std::uint8_t out[stream_header_size]);

/// MPEG_program_end_code, written after the last data byte of a framed recording.
extern const std::uint8_t program_end_code[4];
