// The partial-image kind: a layer that lets through the bytes its ddrescue mapfile
// marks finished and fails every other read as a bad sector.
#include "image/partial_image.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace image {

namespace {

class partial_drive : public drive_layer {
 public:
  partial_drive(std::unique_ptr<drive> inner, ddrescue_map map)
      : drive_layer(std::move(inner)), map_(std::move(map)) {
    inner_size_ = drive_layer::size();
    std::int64_t end = static_cast<std::int64_t>(domain_end(map_));  // at most 2^63 - 1
    size_ = std::max(inner_size_, end);
  }

  std::int64_t size() override { return size_; }
  std::int64_t file_size() override {
    std::int64_t s = drive_layer::file_size();
    if (s < 0) return s;
    return std::max(s, static_cast<std::int64_t>(domain_end(map_)));
  }

  std::int64_t read_at(std::uint64_t pos, void* buf, std::size_t n) override {
    std::int64_t m = readable(pos, n);
    if (m <= 0) return m;
    return drive_layer::read_at(pos, buf, static_cast<std::size_t>(m));
  }
  std::int64_t read_at_unbuffered(std::uint64_t pos, void* buf, std::size_t n) override {
    std::int64_t m = readable(pos, n);
    if (m <= 0) return m;
    return drive_layer::read_at_unbuffered(pos, buf, static_cast<std::size_t>(m));
  }
  std::int64_t read(void* buf, std::size_t n) override {
    std::int64_t pos = drive_layer::position();
    if (pos < 0) return -1;
    std::int64_t m = readable(static_cast<std::uint64_t>(pos), n);
    if (m <= 0) return m;
    return drive_layer::read(buf, static_cast<std::size_t>(m));
  }
  void read_batch(std::span<read_request> requests) override {
    // The readable requests go on together, as one batch; the others are marked.
    std::vector<read_request> pass;
    std::vector<std::size_t> from;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      read_request& r = requests[i];
      std::int64_t m = readable(r.pos, r.len);
      r.result = m;
      if (m <= 0) continue;
      pass.push_back({r.pos, r.buf, static_cast<std::uint32_t>(m)});
      from.push_back(i);
    }
    if (pass.empty()) return;
    drive_layer::read_batch(pass);
    for (std::size_t k = 0; k < pass.size(); ++k) requests[from[k]].result = pass[k].result;
  }
  bool view_copy(std::uint64_t pos, void* buf, std::size_t n) override {
    if (n == 0 || readable(pos, n) != static_cast<std::int64_t>(n)) return false;
    return drive_layer::view_copy(pos, buf, n);
  }

  std::int64_t write(const void*, std::size_t) override {
    errno = EROFS;
    return -1;
  }
  std::int64_t next_data(std::uint64_t pos) override { return static_cast<std::int64_t>(pos); }
  int handle() const override { return -1; }

  bool known_unreadable(std::uint64_t pos, std::uint64_t n, std::vector<byte_stretch>& out) override {
    std::uint64_t end = pos + n;
    // Finished bytes the image lacks cannot be read either.
    std::uint64_t held = inner_size_ < 0 ? end : static_cast<std::uint64_t>(inner_size_);
    auto add = [&](std::uint64_t a, std::uint64_t b) {
      if (a >= b) return;
      if (!out.empty() && out.back().second == a)
        out.back().second = b;
      else
        out.emplace_back(a, b);
    };
    for (std::uint64_t at = pos; at < end;) {
      std::uint64_t run = finished_run(map_, at);
      if (run > 0) {
        std::uint64_t to = std::min(end, at + run);
        if (to > held) add(std::max(at, held), to);
        at = to;
        continue;
      }
      std::int64_t k = block_at(map_, at);
      std::uint64_t to;
      if (k >= 0) {
        const map_block& b = map_.blocks[static_cast<std::size_t>(k)];
        to = std::min(end, b.pos + b.size);
      } else if (at < domain_begin(map_)) {  // before the domain: never read
        to = std::min(end, domain_begin(map_));
      } else {  // behind it: never read, up to the drive's end
        add(at, std::min(end, static_cast<std::uint64_t>(size_)));
        break;
      }
      add(at, to);
      at = to;
    }
    return true;
  }

 private:
  /// How many of the n bytes at pos a read may fetch from the image: n cut at the end
  /// of the drive, 0 at or past it; -1 with errno EIO when one of them is not finished,
  /// or is finished but missing from the image.
  std::int64_t readable(std::uint64_t pos, std::size_t n) const {
    std::uint64_t size = static_cast<std::uint64_t>(size_);
    if (pos >= size) return 0;
    std::uint64_t m = std::min<std::uint64_t>(n, size - pos);
    if ((inner_size_ < 0 || pos + m <= static_cast<std::uint64_t>(inner_size_)) && all_finished(map_, pos, m))
      return static_cast<std::int64_t>(m);
    errno = EIO;
    return -1;
  }

  ddrescue_map map_;
  std::int64_t inner_size_ = -1;  // the image's size when opened; -1 when it cannot tell
  std::int64_t size_ = 0;         // the drive's end: the larger of it and the domain's end
};

}  // namespace

std::unique_ptr<drive> partial_image(std::unique_ptr<drive> inner, ddrescue_map map) {
  return std::make_unique<partial_drive>(std::move(inner), std::move(map));
}

}  // namespace image
