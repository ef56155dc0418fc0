// MPEG-2 program-stream framing around extracted recordings.
#pragma once
#include <cstddef>
#include <cstdint>

/// Writes the 56 header bytes (pack header, system header, program stream map) for a
/// file whose first 512-byte block is `block`, when `local_path` contains ".mpg" and
/// the block begins with a pack start code. True when they were written.
bool write_stream_headers(int fd, const char* local_path, const std::uint8_t* block);
/// Writes the program end code.
void write_end_code(int fd);
/// The 56 header bytes for `block` (pack header copy, system header, stream map).
void build_stream_headers(const std::uint8_t* block, std::uint8_t out[56]);
