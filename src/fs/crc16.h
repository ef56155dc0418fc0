// Parameterised CRC engine, set up once for the inodes' CRC-16 (polynomial 0x1021,
// initial value 0, no reflection, no final XOR: CRC-16/XMODEM).
#pragma once
#include <cstdint>

struct crc_params {
  int width;
  std::uint32_t poly;
  std::uint32_t init;
  bool reflect_in;
  bool reflect_out;
  std::uint32_t xor_out;
  std::uint32_t reg;
};

extern crc_params crc;

/// Sets the inode CRC parameters and resets the register.
void crc_init();
/// CRC of exactly `length` bytes; every call starts afresh.
std::uint32_t crc_block(const std::uint8_t* data, std::uint32_t length);

// The engine's steps.
void crc_reset();
void crc_next_byte(std::uint8_t byte);
std::uint32_t crc_reflect(std::uint32_t value, int n);
std::uint32_t crc_width_mask();
std::uint32_t crc_value();
