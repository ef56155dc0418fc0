// The mounted file as extraction writes it: the file's runs give the drive pieces;
// reads then only look them up.
#include "mount/file_map.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/file_runs.h"
#include "volume/volume.h"

namespace {

constexpr std::uint8_t end_code_size = sizeof program_end_code;

/// Appends a piece, joining it to the last one when it continues it on the same drive.
void add_piece(const volume_state& v, file_map& f, int drive, std::uint64_t drive_offset,
               std::uint64_t size) {
  if (!f.pieces.empty()) {
    data_piece& last = f.pieces.back();
    if (last.drive == drive && last.drive_offset + last.size == drive_offset) {
      last.size += size;
      f.data_size += size;
      return;
    }
  }
  f.pieces.push_back({f.data_size, size, drive, drive_handle(v, drive), drive_offset});
  f.data_size += size;
}

}  // namespace

std::uint64_t file_map::size() const {
  std::uint64_t data = broken ? length : data_size;
  if (!framed) return data;
  return stream_header_size + data + (complete || broken ? end_code_size : 0);
}

file_map map_file(const volume_state& v, const std::uint8_t* extents, std::int32_t n,
                  std::uint64_t length) {
  file_map f;
  f.length = length;
  file_runs r = runs_of(v, extents, n, length, extents_taken::until_length, first_drive_end(v));
  // A copy fails fatally at the first extent outside the volume ("Tried to read
  // clusters ..."); one of the extent-table messages ends it early otherwise.
  std::size_t last = r.first_out_of_bounds();
  f.broken = last < r.extents.size();
  f.complete = f.broken || r.end == file_end::complete;
  for (std::size_t k = 0; k < last; ++k) {
    const file_extent& e = r.extents[k];
    for (std::size_t i = e.first_run; i < e.first_run + e.run_count; ++i)
      add_piece(v, f, r.runs[i].drive, r.runs[i].drive_offset, r.runs[i].length);
  }
  return f;
}

void decide_framing(file_map& f, const char* local_path) {
  if (f.pieces.empty()) return;  // no block is ever read
  // Extraction looks at a whole first block, also when the file is shorter; only its
  // first 13 bytes decide.
  std::uint8_t block[16] = {};
  const data_piece& first = f.pieces.front();
  std::int64_t got = first.d ? first.d->read_at(first.drive_offset, block, 13) : -1;
  if (got <= 0) {
    f.broken = true;
    f.data_size = 0;
    f.pieces.clear();
    return;
  }
  if (!wants_stream_framing(local_path, block)) return;
  f.framed = true;
  build_stream_headers(block, f.header);
}

std::int64_t map_range(const file_map& f, std::uint64_t offset, std::size_t count,
                       std::vector<range_part>& parts) {
  parts.clear();
  std::uint64_t size = f.size();
  if (offset >= size) return 0;
  if (count > size - offset) count = static_cast<std::size_t>(size - offset);
  std::uint64_t at = offset, end = offset + count;
  std::uint64_t data_start = f.framed ? stream_header_size : 0;
  std::uint64_t data_end = data_start + (f.broken ? f.length : f.data_size);
  if (at < data_start) {
    std::size_t n = static_cast<std::size_t>(std::min(end, data_start) - at);
    parts.push_back({f.header + at, 0, nullptr, 0, n});
    at += n;
  }
  if (at < end && at < data_end) {
    std::uint64_t last = std::min(end, data_end);
    if (last - data_start > f.data_size) return -EIO;  // behind where extraction failed
    std::uint64_t d = at - data_start;
    auto it = std::upper_bound(f.pieces.begin(), f.pieces.end(), d,
                               [](std::uint64_t o, const data_piece& p) { return o < p.file_offset; });
    --it;  // the piece that holds `d`: pieces start at 0 and have no gaps
    while (at < last) {
      std::uint64_t in_piece = d - it->file_offset;
      auto n = static_cast<std::size_t>(std::min(last - at, it->size - in_piece));
      parts.push_back({nullptr, it->drive, it->d, it->drive_offset + in_piece, n});
      at += n;
      d += n;
      ++it;
    }
  }
  if (at < end) {  // the end code
    if (f.broken) return -EIO;
    parts.push_back({program_end_code + (at - data_end), 0, nullptr, 0, static_cast<std::size_t>(end - at)});
  }
  return static_cast<std::int64_t>(count);
}

namespace {

/// Reads a part sector by sector from `done` on, zeros in place of the sectors that
/// fail, each run of them told to `sink`. False when the drive ends inside the part.
bool read_part_by_sectors(const range_part& p, std::size_t done, std::uint8_t* out,
                          std::uint64_t file_offset, const zeros_sink& sink) {
  constexpr std::uint64_t sector = 512;
  std::uint64_t bad_from = 0, bad_n = 0;  // the run of failed sectors not yet told
  auto tell = [&] {
    if (bad_n > 0) sink(p.drive, p.drive_offset + bad_from, bad_n, file_offset + bad_from);
    bad_n = 0;
  };
  while (done < p.size) {
    std::uint64_t at = p.drive_offset + done;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>((at / sector + 1) * sector - at,
                                                                       p.size - done));
    std::int64_t got = p.d ? p.d->read_at(at, out + done, n) : -1;
    if (got == 0) return false;
    if (got > 0) {
      tell();
      done += static_cast<std::size_t>(got);
      continue;
    }
    std::memset(out + done, 0, n);
    if (bad_n == 0) bad_from = done;
    bad_n += n;
    done += n;
  }
  tell();
  return true;
}

std::int64_t read_file_as(const file_map& f, std::uint64_t offset, std::size_t count,
                          std::uint8_t* out, const zeros_sink* sink) {
  thread_local std::vector<range_part> parts;
  std::int64_t total = map_range(f, offset, count, parts);
  if (total <= 0) return total;
  std::uint64_t file_offset = offset;
  for (const range_part& p : parts) {
    if (p.mem) {
      std::memcpy(out, p.mem, p.size);
    } else {
      for (std::size_t done = 0; done < p.size;) {
        std::int64_t got = p.d ? p.d->read_at(p.drive_offset + done, out + done, p.size - done) : -1;
        if (got < 0 && sink) {
          if (!read_part_by_sectors(p, done, out, file_offset, *sink)) return -EIO;
          break;
        }
        if (got <= 0) return -EIO;  // a drive that ends inside a file is an error, as in -e
        done += static_cast<std::size_t>(got);
      }
    }
    out += p.size;
    file_offset += p.size;
  }
  return total;
}

}  // namespace

std::int64_t read_file(const file_map& f, std::uint64_t offset, std::size_t count,
                       std::uint8_t* out) {
  return read_file_as(f, offset, count, out, nullptr);
}

std::int64_t read_file_rescuing(const file_map& f, std::uint64_t offset, std::size_t count,
                                std::uint8_t* out, const zeros_sink& sink) {
  return read_file_as(f, offset, count, out, &sink);
}
