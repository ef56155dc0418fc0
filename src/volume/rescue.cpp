// The rescue reader: forward pass with growing skips, then the come-back passes.
#include "volume/rescue.h"

#include <algorithm>
#include <cstring>

#include "volume/volume.h"

namespace {

/// The first multiple of `unit` above `p`.
std::uint64_t next_boundary(std::uint64_t p, std::uint64_t unit) { return (p / unit + 1) * unit; }

/// Sorts by the caller's positions and joins runs that continue each other on the drive
/// and in the caller's output.
std::vector<lost_range> merged(std::vector<lost_range> v) {
  std::sort(v.begin(), v.end(),
            [](const lost_range& a, const lost_range& b) { return a.tag < b.tag; });
  std::vector<lost_range> out;
  for (const lost_range& r : v) {
    if (!out.empty()) {
      lost_range& last = out.back();
      if (last.d == r.d && last.tried == r.tried && last.pos + last.n == r.pos &&
          last.tag + last.n == r.tag) {
        last.n += r.n;
        continue;
      }
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace

void rescue_reader::wait_for_later(image::drive* d, std::uint64_t pos, std::uint64_t n, std::uint64_t tag) {
  if (!pending_.empty()) {
    lost_range& last = pending_.back();
    if (last.d == d && last.pos + last.n == pos && last.tag + last.n == tag) {
      last.n += n;
      return;
    }
  }
  pending_.push_back({d, pos, n, tag});
}

void rescue_reader::failed_forward() {
  skip_left_ = next_skip_;
  next_skip_ = std::min(next_skip_ * 2, rescue_max_skip);
}

std::uint64_t rescue_reader::read(image::drive* d, std::uint64_t pos, std::uint8_t* buf, std::uint64_t n,
                                  std::uint64_t tag) {
  std::uint64_t done = 0;
  while (done < n) {
    if (skip_left_ > 0) {
      std::uint64_t k = std::min(skip_left_, n - done);
      std::memset(buf + done, 0, k);
      wait_for_later(d, pos + done, k, tag + done);
      skip_left_ -= k;
      done += k;
      continue;
    }
    std::int64_t got = d->read_at(pos + done, buf + done, n - done);
    if (got == 0) return done;
    if (got > 0) {
      done += static_cast<std::uint64_t>(got);
      next_skip_ = rescue_first_skip;
      continue;
    }
    // The rest of the request waits; a drive that has just failed is left alone for a
    // while, so the next bytes are skipped too.
    std::memset(buf + done, 0, n - done);
    wait_for_later(d, pos + done, n - done, tag + done);
    done = n;
    failed_forward();
  }
  return n;
}

bool rescue_reader::read_now(image::drive* d, std::uint64_t pos, std::uint8_t* buf, std::uint64_t n,
                             std::uint64_t tag, std::uint64_t& before_end) {
  std::uint64_t done = 0;
  for (int attempt = 0;; ++attempt) {
    std::int64_t got = 0;
    while (done < n && (got = d->read_at(pos + done, buf + done, n - done)) > 0)
      done += static_cast<std::uint64_t>(got);
    if (done == n || got == 0) {
      before_end = done;
      if (done == n) next_skip_ = rescue_first_skip;
      return done == n;
    }
    if (attempt > 0) --budget_;
    if (attempt > 0 || budget_ <= 0) break;
  }
  before_end = n;
  std::memset(buf + done, 0, n - done);
  wait_for_later(d, pos + done, n - done, tag + done);
  failed_forward();
  return false;
}

// The come-back passes read past the system's cache: a cached read of a block device
// fetches (and fails) a whole page or larger folio around the sector asked for, so every
// single-sector retry near a bad one would fail and use up the budget.
rescue_reader::outcome rescue_reader::finish(
    const std::function<void(std::uint64_t, const std::uint8_t*, std::size_t)>& put) {
  outcome result;
  std::vector<lost_range> failing;  // sectors that failed once, for the last try
  std::uint8_t chunk[rescue_chunk];
  auto give_up = [&](const lost_range& r, std::uint64_t from, std::uint64_t to) {
    if (to > from) result.lost.push_back({r.d, from, to - from, r.tag + (from - r.pos), false});
  };

  for (const lost_range& r : pending_) {
    const std::uint64_t end = r.pos + r.n;
    for (std::uint64_t p = r.pos; p < end;) {
      if (budget_ <= 0) {
        give_up(r, p, end);
        break;
      }
      std::uint64_t chunk_end = std::min(end, next_boundary(p, rescue_chunk));
      std::int64_t got = r.d->read_at_unbuffered(p, chunk, chunk_end - p);
      if (got > 0) {
        put(r.tag + (p - r.pos), chunk, static_cast<std::size_t>(got));
        p += static_cast<std::uint64_t>(got);
        continue;
      }
      if (got == 0) {
        result.reached_end = true;
        return result;
      }
      --budget_;
      for (std::uint64_t q = p; q < chunk_end;) {
        if (budget_ <= 0) {
          give_up(r, q, chunk_end);
          break;
        }
        std::uint64_t sector_end = std::min(chunk_end, next_boundary(q, rescue_sector));
        got = r.d->read_at_unbuffered(q, chunk, sector_end - q);
        if (got > 0) {
          put(r.tag + (q - r.pos), chunk, static_cast<std::size_t>(got));
          q += static_cast<std::uint64_t>(got);
          continue;
        }
        if (got == 0) {
          result.reached_end = true;
          return result;
        }
        --budget_;
        failing.push_back({r.d, q, sector_end - q, r.tag + (q - r.pos)});
        q = sector_end;
      }
      p = chunk_end;
    }
  }

  for (const lost_range& f : failing) {
    if (budget_ > 0) {
      std::int64_t got = f.d->read_at_unbuffered(f.pos, chunk, f.n);
      if (got == static_cast<std::int64_t>(f.n)) {
        put(f.tag, chunk, static_cast<std::size_t>(f.n));
        continue;
      }
      if (got < 0) --budget_;
    }
    result.lost.push_back(f);
  }
  pending_.clear();
  result.lost = merged(std::move(result.lost));
  return result;
}
