// What the listing, the show list, the unlinked scan and the checks find, and the
// writers that print it: text as the tool always printed it, or JSON Lines. The
// operations hand every finding to a writer and never choose a format themselves.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "fs/inode.h"
#include "fs/problems.h"

/// A file of the walk's listing. `extents` points at the inode's table (big-endian
/// entries) with `extent_count` entries; a file without extents has none.
struct listed_file {
  const char* path;  // as listed: reserved characters mapped, components made safe
  std::uint64_t cluster;  // of its inode
  std::uint64_t length;
  const std::uint8_t* extents;
  std::int32_t extent_count;
};

/// One in-use show record, its fields still as stored.
struct show_entry {
  std::int32_t file_number;
  const char* title;
  int title_length;
  const char* description;
  int description_length;
  const char* source_name;
  int source_name_length;
  const char* source_detail;
  int source_detail_length;
  std::int32_t recorded_time;  // seconds since 1970 UTC
  std::uint32_t duration;      // seconds
  std::int32_t quality;
  std::int32_t show_type;
};

struct problem {
  problem_kind kind;
  std::uint64_t cluster;
  const char* path;                // the path of the report, whole
  const char* field = nullptr;     // unknown_field: its name
  std::uint64_t value = 0;         // unknown_field: its value
};

/// Bytes [from, to) of a file.
struct byte_range {
  std::uint64_t from, to;
};

/// short_copy: the extents hold fewer bytes than the length, so the copy is shorter
/// (it may also have zeroed ranges). skipped: a local file of its name exists and the
/// run skips existing files, so nothing was copied.
enum class recovery_status { intact, partly_reused, lost, directory, short_copy, skipped };

/// One deleted inode that --recover handled.
struct recovered_file {
  const char* local_path;  // where it was written (or would have been)
  std::uint64_t cluster;   // of its inode
  recovery_status status;
  std::uint64_t length;    // the inode's length; 0 for a directory
  const std::vector<byte_range>* zeroed;  // partly_reused, short_copy: ranges of the local file
  std::uint64_t copied = 0;  // short_copy: bytes of the file's data that its extents gave
};

struct damage_description;

/// A file that a --rescue extraction left with zeros in place of bytes it could not read.
struct damaged_file {
  const char* local_path;  // as the range lines name it
  std::uint64_t length;    // its data, without stream framing
  const damage_description& damage;
};

struct recovery_totals {
  std::uint64_t intact = 0, partly_reused = 0, lost = 0, directories = 0, short_copies = 0,
                skipped = 0;
};

/// Receives the findings of one run in the order they are made. The text writer
/// prints exactly the tool's classic output; problems are already on the standard
/// error stream as text, so it prints nothing for them.
class report_writer {
 public:
  virtual ~report_writer() = default;
  virtual void file(const listed_file& f) = 0;
  virtual void show(const show_entry& s) = 0;
  /// The unlinked scan begins.
  virtual void unlinked_scan() = 0;
  /// A valid inode that nothing references, at `cluster`.
  virtual void unlinked(std::uint64_t cluster, const inode& n) = 0;
  virtual void found_problem(const problem& p) = 0;
  virtual void recovered(const recovered_file& r) = 0;
  /// --recover handled every deleted inode.
  virtual void recovery_done(const recovery_totals& t) = 0;
  /// --damage-report: a file extracted with damage. Its text line is already on the
  /// standard error stream, as the range lines are; writers without more to say ignore it.
  virtual void damaged(const damaged_file&) {}
  /// The run completed.
  virtual void finish() = 0;
};

/// The writer of the classic text output; lives for the whole process.
report_writer& text_report();
/// A writer of JSON Lines on the standard output.
std::unique_ptr<report_writer> make_json_report();
