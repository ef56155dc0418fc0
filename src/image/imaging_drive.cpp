#include "image/imaging_drive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace image {

namespace {
constexpr std::uint64_t sector = 512;
}

imaging_drive::imaging_drive(std::unique_ptr<drive> source, int image_fd, std::uint64_t size,
                             const ddrescue_map& known)
    : drive_layer(std::move(source)), image_fd_(image_fd), size_(size) {
  if (size_ > 0) map_[0] = {size_, '?'};
  for (const map_block& b : known.blocks) {
    if (b.pos >= size_) break;
    std::uint64_t n = std::min(b.size, size_ - b.pos);
    // What failed before is tried again; only finished bytes are taken as they are.
    if (b.status == '+') mark(b.pos, n, '+');
  }
}

imaging_drive::~imaging_drive() { platform::close_handle(image_fd_); }

bool imaging_drive::sync() { return platform::sync(image_fd_); }

void imaging_drive::split(std::uint64_t at) {
  if (at >= size_) return;
  auto it = map_.upper_bound(at);
  --it;  // blocks start at 0 and have no gaps
  if (it->first == at) return;
  span tail = it->second;
  it->second.end = at;
  map_.emplace(at, tail);
}

void imaging_drive::mark(std::uint64_t pos, std::uint64_t n, char status) {
  if (pos >= size_ || n == 0) return;
  std::uint64_t end = std::min(size_, pos + n);
  split(pos);
  split(end);
  map_.erase(map_.find(pos), map_.lower_bound(end));
  auto it = map_.emplace(pos, span{end, status}).first;
  // Neighbours of the same status become one block, as ddrescue keeps them.
  auto next = std::next(it);
  if (next != map_.end() && next->second.status == status) {
    it->second.end = next->second.end;
    map_.erase(next);
  }
  if (it != map_.begin()) {
    auto prev = std::prev(it);
    if (prev->second.status == status) {
      prev->second.end = it->second.end;
      map_.erase(it);
    }
  }
}

std::uint64_t imaging_drive::run_at(std::uint64_t pos, char& status) const {
  auto it = map_.upper_bound(pos);
  --it;
  status = it->second.status;
  return it->second.end - pos;
}

void imaging_drive::copy_into_image(std::uint64_t pos, const std::uint8_t* buf, std::uint64_t n) {
  for (std::uint64_t done = 0; done < n;) {
    std::int64_t w = platform::write_at(image_fd_, buf + done, static_cast<std::size_t>(n - done), pos + done);
    if (w <= 0) {
      if (write_error_ == 0) write_error_ = w < 0 ? errno : ENOSPC;
      return;  // not marked: the map never claims bytes the image lacks
    }
    done += static_cast<std::uint64_t>(w);
  }
  mark(pos, n, '+');
  copied_ += n;
}

std::int64_t imaging_drive::read_from_drive(std::uint64_t pos, std::uint8_t* buf, std::uint64_t n) {
  std::uint64_t done = 0;
  while (done < n) {
    std::int64_t got = inner().read_at(pos + done, buf + done, static_cast<std::size_t>(n - done));
    if (got == 0) break;  // the drive ends here
    if (got > 0) {
      copy_into_image(pos + done, buf + done, static_cast<std::uint64_t>(got));
      done += static_cast<std::uint64_t>(got);
      continue;
    }
    // Narrowed to the sectors that fail, each read once more past the system's cache.
    bool failed = false;
    std::uint64_t at = pos + done, end = pos + n;
    while (at < end) {
      std::uint64_t to = std::min(end, (at / sector + 1) * sector);
      std::int64_t r = inner().read_at_unbuffered(at, buf + (at - pos), static_cast<std::size_t>(to - at));
      if (r > 0) {
        copy_into_image(at, buf + (at - pos), static_cast<std::uint64_t>(r));
        at += static_cast<std::uint64_t>(r);
        continue;
      }
      if (r == 0) {
        end = at;
        break;
      }
      // The whole sector is the unit ddrescue retries.
      mark(at / sector * sector, sector, '-');
      std::memset(buf + (at - pos), 0, static_cast<std::size_t>(to - at));
      failed = true;
      at = to;
    }
    if (failed) {
      errno = EIO;
      return -1;
    }
    done = end - pos;
    break;
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t imaging_drive::read_at(std::uint64_t pos, void* out, std::size_t n) {
  auto* buf = static_cast<std::uint8_t*>(out);
  std::uint64_t done = 0;
  bool failed = false;
  while (done < n && pos + done < size_) {
    std::uint64_t at = pos + done;
    char status;
    std::uint64_t whole_run = run_at(at, status);
    std::uint64_t take = std::min<std::uint64_t>(whole_run, n - done);
    if (status == '+') {
      std::int64_t got = platform::read_at(image_fd_, buf + done, static_cast<std::size_t>(take), at);
      if (got <= 0) return -1;  // the image itself cannot be read
      done += static_cast<std::uint64_t>(got);
      continue;
    }
    // Whole sectors from the drive, so that every sector is read once and the map's
    // blocks are whole sectors, as ddrescue's are; the run of unread bytes is made of
    // whole sectors already, but for the end of the drive.
    std::uint64_t from = at / sector * sector;
    std::uint64_t to = std::min({(at + take + sector - 1) / sector * sector, at + whole_run, size_});
    scratch_.resize(static_cast<std::size_t>(to - from));
    std::int64_t got = read_from_drive(from, scratch_.data(), to - from);
    std::uint64_t have = got < 0 ? to - from : static_cast<std::uint64_t>(got);
    std::uint64_t usable = have > at - from ? std::min(take, have - (at - from)) : 0;
    std::memcpy(buf + done, scratch_.data() + (at - from), static_cast<std::size_t>(usable));
    if (got < 0) {
      failed = true;  // the rest is still read and copied: each sector once
      done += take;
      continue;
    }
    done += usable;
    if (usable < take) break;  // the drive ends before its size
  }
  if (failed) {
    errno = EIO;
    return -1;
  }
  if (done == 0 && n > 0) return inner().read_at(pos, out, n);  // at or past the end
  return static_cast<std::int64_t>(done);
}

void imaging_drive::read_batch(std::span<read_request> requests) {
  std::vector<std::size_t> order(requests.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return requests[a].pos < requests[b].pos; });
  for (std::size_t i : order) requests[i].result = read_at(requests[i].pos, requests[i].buf, requests[i].len);
}

std::int64_t imaging_drive::read(void* buf, std::size_t n) {
  std::int64_t at = inner().position();
  if (at < 0) return -1;
  std::int64_t got = read_at(static_cast<std::uint64_t>(at), buf, n);
  if (got > 0) inner().seek(static_cast<std::uint64_t>(at) + static_cast<std::uint64_t>(got));
  return got;
}

std::int64_t imaging_drive::write(const void*, std::size_t) {
  errno = EROFS;
  return -1;
}

std::vector<map_block> imaging_drive::blocks() const {
  std::vector<map_block> out;
  for (const auto& [start, s] : map_) out.push_back({start, s.end - start, s.status});
  return out;
}

std::uint64_t imaging_drive::bytes_failed() const {
  std::uint64_t n = 0;
  for (const auto& [start, s] : map_)
    if (s.status == '-') n += s.end - start;
  return n;
}

bool imaging_drive::save_map(const std::string& path, int drive) const {
  std::string text = format_ddrescue_map(0, '?', 1, blocks(),
                                         "Mapfile. Created by spindig --image: the metadata of drive " +
                                             std::to_string(drive + 1) +
                                             " (\"+\" copied, \"-\" failed, \"?\" not read)");
  // Through a temporary name: a run that stops half-way leaves the old map or the new
  // one, never a part of either.
  std::string temporary = path + ".partial";
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  int error = errno;
  ok = std::fclose(f) == 0 && ok;
  if (ok && !platform::rename_file(temporary.c_str(), path.c_str())) {
    error = errno;
    ok = false;
  }
  if (!ok) {
    platform::remove_file(temporary.c_str());
    errno = error;
  }
  return ok;
}

image_names image_names_of(const std::string& out, int drive) {
  std::string image = drive == 0 ? out : out + ".drive2";
  return {image, image + ".map", image + ".recordings.map", image + ".files.map"};
}

}  // namespace image
