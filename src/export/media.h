// What the export does with FFmpeg's libraries: the recording's packets copied into
// Matroska, a thumbnail decoded and encoded as JPEG, and a check that decodes every
// frame. The input is always the recording as extraction writes it (recording_bytes).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mount/file_map.h"

/// A recording as the export reads it: the file extraction writes, read as it is or,
/// with --rescue, with zeros for the sectors the drive cannot read, told to `rescue`.
struct recording_bytes {
  const file_map& file;
  const zeros_sink* rescue = nullptr;

  std::uint64_t size() const { return file.size(); }
  /// read_file, or read_file_rescuing with --rescue.
  std::int64_t read(std::uint64_t at, std::size_t n, std::uint8_t* out) const {
    return rescue ? read_file_rescuing(file, at, n, out, *rescue) : read_file(file, at, n, out);
  }
};

/// A place where a stream's timestamps do not follow on: `jump` seconds ahead of (or
/// with a minus, back from) where the stream's last packet ended, at `at` seconds of
/// playing time.
struct timestamp_gap {
  std::string stream;  // "video", "audio", ...
  double at;
  double jump;
};

struct media_result {
  bool ok = true;
  std::string error;                  // why not, when !ok
  std::vector<timestamp_gap> gaps;
  std::uint64_t generated = 0;        // packets given timestamps they lacked
  std::uint64_t packets = 0;
  double seconds = 0;                 // playing time of the longest stream
  std::uint64_t decode_errors = 0;    // --check
  std::vector<std::string> decode_messages;  // --check: the first ones, with their time
};

/// "H:MM:SS.mmm" for a playing time in seconds. Pure.
std::string playing_time(double seconds);

/// Copies every audio and video packet of the recording, unchanged and in each stream's
/// order, into a Matroska file written on `out_fd` (a new, empty, seekable file) with
/// `tags` as its global tags. Packets without timestamps get them from the packets before; where a
/// stream's timestamps jump, the gap is kept as it is and reported, and where they go
/// back, the packets behind are moved to follow on and that is reported. Packets of
/// other streams, and of streams that begin after the start, are counted in a message.
/// Never ends the process.
media_result remux_to_matroska(const recording_bytes& f, int out_fd,
                               const std::vector<std::pair<std::string, std::string>>& tags);

/// A JPEG of the first whole picture from about a tenth into the recording, at its
/// display size. Empty with `why` when there is none.
std::vector<std::uint8_t> thumbnail_jpeg(const recording_bytes& f, std::string& why);

/// Decodes every packet of every audio and video stream; decode errors (with the
/// playing time they occur at) and timestamp gaps go into the result.
media_result check_recording(const recording_bytes& f);

/// FFmpeg's library versions, for --version.
std::string media_library_versions();
