// One input of fuzz_rescue: how the drives fail, in front of a fuzz_run input that
// chooses the disk (fuzz_case.h). Shared by the target and the seed generator, so that
// a saved input means the same run in both.
//
// Input layout:
//   byte 0   bit 0 failures as --map blocks (else a fault layer), bit 1 extract one name
//            (-e name) instead of everything, bits 2-4 retry budget (budgets[])
//   byte 1   bits 0-3 number of failing ranges that follow
//   5 bytes per failing range:
//            byte 0 bit 0 second drive, bits 1-2 failures before it reads (0: never
//                   reads), bits 3-4 its status in the mapfile (map_statuses[])
//            byte 1-2 big-endian first sector (modulo the sectors of its drive)
//            byte 3   sectors - 1
//            byte 4   bits 0-3 bytes of the first sector left good, bits 4-7 bytes of
//                   the last one left good, both in steps of 32 (a map may mark any
//                   bytes; the range keeps at least one byte)
//   rest     a fuzz_run input: its operation bits are replaced by the extraction, and
//            autodetected drives are named (drive numbers are then those of the input)
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_case.h"

namespace rescuecase {

constexpr std::size_t header_size = 2;
constexpr std::size_t range_size = 5;
constexpr unsigned max_ranges = 15;

/// --retry-budget values; -1 gives no option (the default budget).
inline const int budgets[8] = {-1, 0, 1, 2, 3, 6, 20, 1000};
/// Statuses a mapfile gives blocks that are not finished.
inline const char map_statuses[4] = {'-', '?', '*', '/'};

/// One failing range as the input states it.
struct failing_range {
  int drive = 0;             // 0 or 1
  int times = 0;             // failed reads before it reads; 0: never reads
  char status = '-';         // in a mapfile
  std::uint32_t first_sector = 0;
  std::uint32_t sectors = 1; // 1 to 256
  std::uint32_t good_front = 0, good_back = 0;  // bytes of the first and last sector left good
};

struct plan {
  bool as_map = false;
  bool one_name = false;
  int budget = -1;
  std::vector<failing_range> ranges;
};

/// The input bytes for `p` in front of the fuzz_run input `disk_input`.
inline std::vector<std::uint8_t> make_input(const plan& p, const std::vector<std::uint8_t>& disk_input) {
  unsigned budget_index = 0;
  for (unsigned i = 0; i < 8; ++i)
    if (budgets[i] == p.budget) budget_index = i;
  std::vector<std::uint8_t> in = {
      static_cast<std::uint8_t>((p.as_map ? 1 : 0) | (p.one_name ? 2 : 0) | (budget_index << 2)),
      static_cast<std::uint8_t>(p.ranges.size() & max_ranges)};
  for (std::size_t k = 0; k < p.ranges.size() && k < max_ranges; ++k) {
    const failing_range& r = p.ranges[k];
    unsigned status = 0;
    for (unsigned i = 0; i < 4; ++i)
      if (map_statuses[i] == r.status) status = i;
    in.push_back(static_cast<std::uint8_t>((r.drive & 1) | ((r.times & 3) << 1) | (status << 3)));
    in.push_back(static_cast<std::uint8_t>(r.first_sector >> 8));
    in.push_back(static_cast<std::uint8_t>(r.first_sector));
    in.push_back(static_cast<std::uint8_t>(r.sectors - 1));
    in.push_back(static_cast<std::uint8_t>(((r.good_front / 32) & 15) | (((r.good_back / 32) & 15) << 4)));
  }
  in.insert(in.end(), disk_input.begin(), disk_input.end());
  return in;
}

/// Reads the failure plan; `rest` is set to where the fuzz_run input begins. False when
/// the input is too short for what it announces.
inline bool decode(const std::uint8_t* data, std::size_t size, plan& p, std::size_t& rest) {
  if (size < header_size) return false;
  p.as_map = data[0] & 1;
  p.one_name = data[0] & 2;
  p.budget = budgets[(data[0] >> 2) & 7];
  unsigned n = data[1] & max_ranges;
  if (size < header_size + n * range_size) return false;
  for (unsigned k = 0; k < n; ++k) {
    const std::uint8_t* b = data + header_size + k * range_size;
    failing_range r;
    r.drive = b[0] & 1;
    r.times = (b[0] >> 1) & 3;
    r.status = map_statuses[(b[0] >> 3) & 3];
    r.first_sector = (std::uint32_t{b[1]} << 8) | b[2];
    r.sectors = std::uint32_t{b[3]} + 1;
    r.good_front = (b[4] & 15) * 32u;
    r.good_back = (b[4] >> 4) * 32u;
    p.ranges.push_back(r);
  }
  rest = header_size + n * range_size;
  return true;
}

/// The fuzz_run input with its operation made `op` and autodetection replaced by drives
/// named on the command line.
inline std::vector<std::uint8_t> as_extraction(const std::uint8_t* data, std::size_t size,
                                               fuzzcase::operation op) {
  std::vector<std::uint8_t> in(data, data + size);
  if (in.empty()) return in;
  auto lay = static_cast<fuzzcase::layout>((in[0] >> 3) & 7);
  if (lay == fuzzcase::autodetect_one) lay = fuzzcase::whole_numbered;
  if (lay == fuzzcase::autodetect_two) lay = fuzzcase::two_numbered;
  in[0] = static_cast<std::uint8_t>((in[0] & 0xC0) | (lay << 3) | op);
  return in;
}

}  // namespace rescuecase
