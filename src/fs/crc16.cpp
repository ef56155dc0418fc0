// CRC engine. crc_block runs tables built from the bit-by-bit step, so the values are
// those of the plain engine at a fraction of the cost: every inode of a walk is checked,
// which makes this the hottest loop of a listing.
#include "fs/crc16.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

crc_params crc{16, 0x1021, 0, false, false, 0, 0};

namespace {
std::uint32_t table[256];
// slice[k][b]: the register after byte b and k zero bytes, for 16-bit CRCs eight bytes
// at a time.
std::uint16_t slice[8][256];
// x^128, x^192, x^512 and x^576 modulo the polynomial, for folding 16 or 64 bytes.
std::uint64_t fold_128_lo, fold_128_hi, fold_512_lo, fold_512_hi;
crc_params table_params{};  // the parameters the table was built for
bool table_ready = false;

/// x^k modulo the 16-bit polynomial (with its implicit top bit).
std::uint64_t x_power_mod(unsigned k, std::uint32_t poly) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < k; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x10000 | poly;
  }
  return r;
}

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
    fold_128_lo = x_power_mod(128, crc.poly);
    fold_128_hi = x_power_mod(192, crc.poly);
    fold_512_lo = x_power_mod(512, crc.poly);
    fold_512_hi = x_power_mod(576, crc.poly);
  }
  table_params = crc;
  table_ready = true;
}
#if defined(__x86_64__)
#define SPINDIG_FOLD_TARGET __attribute__((target("pclmul,ssse3")))

/// 16 message bytes as one 128-bit polynomial, the first byte highest.
SPINDIG_FOLD_TARGET inline __m128i load_be(const std::uint8_t* p) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

/// x times x^n, reduced: k holds x^(n+64) and x^n modulo the polynomial.
SPINDIG_FOLD_TARGET inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

/// Folds the message, 16 bytes at a time with carry-less multiplication, into 16
/// bytes that leave the same remainder; the register's start value enters through
/// the first two bytes. Returns the bytes folded (a multiple of 16; 0 when the message
/// is too short to gain anything). The table engine then finishes from a zero register
/// over `out` and the rest of the message.
SPINDIG_FOLD_TARGET std::uint32_t fold_16(const std::uint8_t* data, std::uint32_t length,
                                           std::uint32_t reg, std::uint8_t out[16]) {
  if (length < 64) return 0;
  const __m128i by_128 = _mm_set_epi64x(static_cast<long long>(fold_128_hi),
                                        static_cast<long long>(fold_128_lo));
  const __m128i by_512 = _mm_set_epi64x(static_cast<long long>(fold_512_hi),
                                        static_cast<long long>(fold_512_lo));

  std::uint8_t first[16];
  std::memcpy(first, data, 16);
  first[0] ^= static_cast<std::uint8_t>(reg >> 8);
  first[1] ^= static_cast<std::uint8_t>(reg);
  __m128i x0 = load_be(first), x1 = load_be(data + 16), x2 = load_be(data + 32), x3 = load_be(data + 48);
  std::uint32_t i = 64;
  for (; i + 64 <= length; i += 64) {  // four independent lanes hide the multiply latency
    x0 = _mm_xor_si128(fold(x0, by_512), load_be(data + i));
    x1 = _mm_xor_si128(fold(x1, by_512), load_be(data + i + 16));
    x2 = _mm_xor_si128(fold(x2, by_512), load_be(data + i + 32));
    x3 = _mm_xor_si128(fold(x3, by_512), load_be(data + i + 48));
  }
  x1 = _mm_xor_si128(fold(x0, by_128), x1);
  x2 = _mm_xor_si128(fold(x1, by_128), x2);
  x3 = _mm_xor_si128(fold(x2, by_128), x3);
  for (; i + 16 <= length; i += 16) x3 = _mm_xor_si128(fold(x3, by_128), load_be(data + i));
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(x3, reverse));
  return i;
}

bool can_fold() {
  static const bool ok = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return ok;
}
#endif

/// The 16-bit table engine from `reg` over `length` bytes, eight at a time.
std::uint32_t sliced_16(std::uint32_t reg, const std::uint8_t* data, std::uint32_t length) {
  std::uint32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const std::uint8_t* d = data + i;
    reg = slice[7][d[0] ^ (reg >> 8)] ^ slice[6][d[1] ^ (reg & 0xFF)] ^ slice[5][d[2]] ^
          slice[4][d[3]] ^ slice[3][d[4]] ^ slice[2][d[5]] ^ slice[1][d[6]] ^ slice[0][d[7]];
  }
  for (; i < length; ++i) reg = ((reg << 8) ^ table[((reg >> 8) ^ data[i]) & 0xFF]) & 0xFFFF;
  return reg;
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
  if (crc.width == 16) {
#if defined(__x86_64__)
    std::uint8_t folded[16];
    std::uint32_t done = can_fold() ? fold_16(data, length, reg, folded) : 0;
    if (done > 0) {
      reg = sliced_16(0, folded, 16);
      data += done;
      length -= done;
    }
#endif
    crc.reg = sliced_16(reg, data, length);
    return crc_value();
  }
  const int shift = crc.width - 8;
  const std::uint32_t mask = crc_width_mask();
  for (std::uint32_t i = 0; i < length; ++i)
    reg = ((reg << 8) ^ table[((reg >> shift) ^ data[i]) & 0xFF]) & mask;
  crc.reg = reg;
  return crc_value();
}
