// fuzz_ddrescue_map: the mapfile reader on any bytes. A map it accepts must keep its
// promises: blocks in order, contiguous, none empty, none past 2^63 - 1, neighbours of
// different status; written and read again it is the same map; the queries agree with
// a plain scan; the partial image over it serves exactly the finished bytes.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/ddrescue_map.h"
#include "image/partial_image.h"
#include "sandbox.h"

namespace {

using image::ddrescue_map;
using image::map_block;

/// The block holding pos, by a plain scan; -1 for none.
std::int64_t plain_block_at(const ddrescue_map& m, std::uint64_t pos) {
  for (std::size_t i = 0; i < m.blocks.size(); ++i)
    if (pos >= m.blocks[i].pos && pos - m.blocks[i].pos < m.blocks[i].size) return static_cast<std::int64_t>(i);
  return -1;
}

/// Finished bytes from pos on, by a plain scan.
std::uint64_t plain_run(const ddrescue_map& m, std::uint64_t pos) {
  std::int64_t i = plain_block_at(m, pos);
  if (i < 0) return 0;
  std::uint64_t end = pos;
  for (std::size_t k = static_cast<std::size_t>(i); k < m.blocks.size() && m.blocks[k].status == '+'; ++k)
    end = m.blocks[k].pos + m.blocks[k].size;
  return end - pos;
}

/// A drive of `n` bytes in memory whose byte i is i & 0xFF.
class memory_drive : public image::drive {
 public:
  explicit memory_drive(std::size_t n) : n_(n) {}
  std::int64_t size() override { return static_cast<std::int64_t>(n_); }
  std::int64_t file_size() override { return size(); }
  std::int64_t read_at(std::uint64_t pos, void* buf, std::size_t n) override {
    if (pos >= n_) return 0;
    std::size_t m = std::min<std::size_t>(n, n_ - pos);
    for (std::size_t i = 0; i < m; ++i) static_cast<std::uint8_t*>(buf)[i] = static_cast<std::uint8_t>(pos + i);
    return static_cast<std::int64_t>(m);
  }
  std::int64_t seek(std::uint64_t pos) override { return static_cast<std::int64_t>(at_ = pos); }
  std::int64_t position() override { return static_cast<std::int64_t>(at_); }
  std::int64_t read(void* buf, std::size_t n) override { return read_at(at_, buf, n); }
  int handle() const override { return -1; }

 private:
  std::size_t n_;
  std::uint64_t at_ = 0;
};

void check_positions(const ddrescue_map& m, const std::uint8_t* data, std::size_t size) {
  // Around every block's edges, and a few positions the input chooses.
  std::vector<std::uint64_t> at;
  for (const map_block& b : m.blocks)
    for (std::uint64_t p : {b.pos - 1, b.pos, b.pos + 1, b.pos + b.size - 1, b.pos + b.size}) at.push_back(p);
  for (std::size_t i = 0; i + 8 <= size && at.size() < 600; i += 61) {
    std::uint64_t p;
    std::memcpy(&p, data + i, 8);
    at.push_back(p);
    at.push_back(p % (image::domain_end(m) + 2));
  }
  for (std::uint64_t p : at) {
    if (image::block_at(m, p) != plain_block_at(m, p)) fuzzbox::finding("block_at differs from a scan");
    std::uint64_t run = image::finished_run(m, p);
    if (run != plain_run(m, p)) fuzzbox::finding("finished_run differs from a scan");
    if (run > image::map_position_limit - p) fuzzbox::finding("a finished run ends past 2^63 - 1");
    if (run > 0 && (!image::all_finished(m, p, run) || image::all_finished(m, p, run + 1)))
      fuzzbox::finding("all_finished disagrees with finished_run");
    if (run == 0 && image::all_finished(m, p, 1)) fuzzbox::finding("all_finished of an unfinished byte");
  }
}

void check_partial_image(const ddrescue_map& m) {
  // An image of up to 2 KiB under the map, read a byte at a time and in 64-byte pieces.
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(image::domain_end(m) + 7, 2048));
  std::unique_ptr<image::drive> d = image::partial_image(std::make_unique<memory_drive>(n), m);
  std::uint64_t end = std::max<std::uint64_t>(n, image::domain_end(m));
  if (static_cast<std::uint64_t>(d->size()) != end) fuzzbox::finding("partial image of the wrong size");
  std::uint8_t buf[64];
  for (std::uint64_t pos = 0; pos < n + 64; pos += 13) {
    for (std::size_t len : {std::size_t{1}, sizeof buf}) {
      errno = 0;
      std::int64_t r = d->read_at(pos, buf, len);
      std::uint64_t want = pos >= end ? 0 : std::min<std::uint64_t>(len, end - pos);
      bool ok = want == 0 || (pos + want <= n && image::all_finished(m, pos, want));
      if (ok && r != static_cast<std::int64_t>(want)) fuzzbox::finding("a finished read did not read");
      if (!ok && (r != -1 || errno != EIO)) fuzzbox::finding("an unfinished read did not fail with EIO");
      for (std::int64_t i = 0; i < r; ++i)
        if (buf[i] != static_cast<std::uint8_t>(pos + static_cast<std::uint64_t>(i)))
          fuzzbox::finding("a partial image changed the bytes");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  std::optional<ddrescue_map> m = image::parse_ddrescue_map(text, why);
  if (!m) {
    if (why.empty() || why.find('\n') != std::string::npos) fuzzbox::finding("a refusal without a one-line reason");
    return 0;
  }
  if (!why.empty()) fuzzbox::finding("a reason given for a map that was read");

  const std::vector<map_block>& b = m->blocks;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (b[i].size == 0) fuzzbox::finding("an empty block");
    if (b[i].size > image::map_position_limit - b[i].pos) fuzzbox::finding("a block past 2^63 - 1");
    if (i > 0 && b[i].pos != b[i - 1].pos + b[i - 1].size) fuzzbox::finding("blocks not contiguous");
    if (i > 0 && b[i].status == b[i - 1].status) fuzzbox::finding("neighbours of one status left apart");
    if (std::strchr("?*/-+", b[i].status) == nullptr || b[i].status == 0) fuzzbox::finding("an unknown status");
  }
  if (m->current_pos > image::map_position_limit) fuzzbox::finding("current_pos past 2^63 - 1");
  if (m->current_pass < 0) fuzzbox::finding("a negative pass");

  // Written and read again: the same map.
  std::string header(text.substr(0, std::min<std::size_t>(size, 40)));
  std::string written = image::format_ddrescue_map(*m, header);
  std::optional<ddrescue_map> again = image::parse_ddrescue_map(written, why);
  if (!again || !(*again == *m)) fuzzbox::finding("written and read again, the map changed");

  if (b.size() <= 64) {
    check_positions(*m, data, size);
    check_partial_image(*m);
  }

  // The fit rule: a map that fits an image of some size keeps its finished bytes in it.
  for (std::int64_t image_size : {std::int64_t{0}, std::int64_t{512}, static_cast<std::int64_t>(image::domain_end(*m))}) {
    if (!image::check_map_fits(*m, image_size).empty()) continue;
    std::uint64_t s = static_cast<std::uint64_t>(image_size);
    if (s > image::domain_end(*m)) fuzzbox::finding("a map fits an image larger than its domain");
    for (const map_block& k : b)
      if (k.status == '+' && k.pos + k.size > s) fuzzbox::finding("a map fits an image that lacks finished bytes");
  }
  return 0;
}
