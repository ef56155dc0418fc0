// CRC engine. crc_block runs tables built from the bit-by-bit step, so the values are
// those of the plain engine at a fraction of the cost: every inode of a walk is checked,
// which makes this the hottest loop of a listing.
#include "fs/crc16.h"

crc_params crc{16, 0x1021, 0, false, false, 0, 0};

namespace {
std::uint32_t table[256];
// slice[k][b]: the register after byte b and k zero bytes, for 16-bit CRCs eight bytes
// at a time.
std::uint16_t slice[8][256];
crc_params table_params{};  // the parameters the table was built for
bool table_ready = false;

bool same_params(const crc_params& a, const crc_params& b) {
  return a.width == b.width && a.poly == b.poly && a.init == b.init &&
         a.reflect_in == b.reflect_in && a.reflect_out == b.reflect_out &&
         a.xor_out == b.xor_out;
}

void build_table() {
  crc_params saved = crc;
  for (std::uint32_t b = 0; b < 256; ++b) {
    crc.reg = 0;
    crc_next_byte(static_cast<std::uint8_t>(b));
    table[b] = crc.reg;
  }
  crc = saved;
  if (crc.width == 16) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint32_t r = table[b];
      slice[0][b] = static_cast<std::uint16_t>(r);
      for (int k = 1; k < 8; ++k) {
        r = ((r << 8) ^ table[(r >> 8) & 0xFF]) & 0xFFFF;
        slice[k][b] = static_cast<std::uint16_t>(r);
      }
    }
  }
  table_params = crc;
  table_ready = true;
}
}  // namespace

std::uint32_t crc_width_mask() {
  std::uint32_t topbit = std::uint32_t{1} << (crc.width - 1);
  return 2 * topbit - 1;
}

std::uint32_t crc_reflect(std::uint32_t value, int n) {
  if (n <= 0) return value;
  std::uint32_t result = value;
  for (int i = 0; i < n; ++i) {
    std::uint32_t bit = std::uint32_t{1} << (n - 1 - i);
    if (value & (std::uint32_t{1} << i))
      result |= bit;
    else
      result &= ~bit;
  }
  return result;
}

void crc_reset() { crc.reg = crc.init; }

void crc_next_byte(std::uint8_t byte) {
  std::uint32_t topbit = std::uint32_t{1} << (crc.width - 1);
  std::uint32_t b = byte;
  if (crc.reflect_in) b = crc_reflect(b, 8);
  crc.reg ^= b << (crc.width - 8);
  for (int i = 0; i < 8; ++i) {
    crc.reg = (crc.reg & topbit) ? (crc.reg << 1) ^ crc.poly : crc.reg << 1;
    crc.reg &= crc_width_mask();
  }
}

std::uint32_t crc_value() {
  if (crc.reflect_out) return crc.xor_out ^ crc_reflect(crc.reg, crc.width);
  return crc.xor_out ^ crc.reg;
}

void crc_init() {
  crc = crc_params{16, 0x1021, 0, false, false, 0, 0};
  crc_reset();
}

std::uint32_t crc_block(const std::uint8_t* data, std::uint32_t length) {
  crc_reset();
  if (crc.reflect_in || crc.width < 8) {  // the table serves the unreflected engine only
    for (std::uint32_t i = 0; i < length; ++i) crc_next_byte(data[i]);
    return crc_value();
  }
  if (!table_ready || !same_params(table_params, crc)) build_table();
  std::uint32_t reg = crc.reg;
  const int shift = crc.width - 8;
  const std::uint32_t mask = crc_width_mask();
  std::uint32_t i = 0;
  if (crc.width == 16) {
    for (; i + 8 <= length; i += 8) {
      const std::uint8_t* d = data + i;
      reg = slice[7][d[0] ^ (reg >> 8)] ^ slice[6][d[1] ^ (reg & 0xFF)] ^ slice[5][d[2]] ^
            slice[4][d[3]] ^ slice[3][d[4]] ^ slice[2][d[5]] ^ slice[1][d[6]] ^ slice[0][d[7]];
    }
  }
  for (; i < length; ++i)
    reg = ((reg << 8) ^ table[((reg >> shift) ^ data[i]) & 0xFF]) & mask;
  crc.reg = reg;
  return crc_value();
}
