// The filesystem operations the run sequence calls.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/inode.h"
#include "ops/report.h"
#include "volume/rescue.h"
#include "volume/volume.h"

/// One good file as the walk meets it.
struct walk_entry {
  const char* path;               // the local path extraction creates
  std::uint64_t cluster;          // of its inode
  const inode& node;
  const std::uint8_t* extents;    // its extent table; null for a file without one
  std::int32_t extent_count;
  std::uint64_t length;
};

/// What is done with the good entries of a walk: the listing, extraction, the mount's
/// tree. The walk itself only finds and checks them.
class walk_visitor {
 public:
  virtual ~walk_visitor() = default;
  /// A good directory at `path`; the walk goes into it next unless it is too deep.
  virtual void directory(const char* path) = 0;
  /// A good file.
  virtual void file(const walk_entry& f) = 0;
};

/// What extraction does with a local file that exists already.
enum class existing_file {
  ask,   // "File '...' exists.  Overwrite? "; anything but y ends the run
  skip,  // "File '...' already exists.  Skipping." (extract-all)
};

struct extract_options;

/// The command line's visitor. With `list`, files go to `out` as the listing; without,
/// each is shown on a progress line. With `extract`, directories are created and files
/// extracted from `v` as `how` says, except that local files that exist are skipped.
/// With `known_damage` (-v through a mapfile), every file that touches bytes the drive
/// knows to be unreadable is described as describe_known_damage does.
std::unique_ptr<walk_visitor> make_run_visitor(const volume_state& v, report_writer& out,
                                               bool list, bool extract,
                                               const extract_options& how,
                                               bool known_damage = false);

/// -v with --map: when `f` of `v` touches bytes its drive knows to be unreadable (a
/// partial image's unfinished bytes), one line as --damage-report gives for a damaged
/// copy (the share readable, the damaged ranges, where the first lies in playing time),
/// and a damaged_file entry to `out`. Reads the file's readable bytes for the playing
/// time; prints nothing for a file without damage or on a drive that cannot know.
void describe_known_damage(const volume_state& v, const walk_entry& f, report_writer& out);

/// Visits every entry of `v` below `dir` depth first: checks, cluster marking, and
/// `visitor`'s calls for the good entries. `dir_cluster`, when known, is where `dir`
/// itself lies, so that a chain leading back to it ends like any other loop. Reported
/// problems go to `out` and, as text, to the error stream. With `rescue`, an inode the
/// drive cannot deliver is reported and its chain left, instead of failing fatally.
void walk_directory(volume_state& v, const inode& dir, const char* parent_path,
                    std::uint64_t dir_cluster, report_writer& out, walk_visitor& visitor,
                    bool rescue = false);

/// Reports to `out` every valid inode in a cluster that the cluster map of `v` shows
/// unreferenced; their clusters also go to `found` when it is given. With `rescue`, a
/// free cluster the drive cannot deliver is reported and passed over.
void scan_unlinked_into(const volume_state& v, report_writer& out,
                        std::vector<std::uint64_t>* found = nullptr, bool rescue = false);

/// How one extraction goes about its copy.
struct extract_options {
  existing_file existing = existing_file::ask;
  bool rescue = false;  // --rescue: unreadable bytes become zeros and are reported
  // Bytes of the file's data (sorted, apart) written as zeros and never read; a caller
  // that gives blanks must blank every cluster past the volume, for then no extent is
  // bound-checked.
  const std::vector<byte_range>* blanks = nullptr;
  int retry_budget = rescue_retry_budget;  // --rescue: failed come-back reads per file
  // --damage-report: each file left damaged is described on the error stream after its
  // range lines, and handed to this writer.
  report_writer* damage_report = nullptr;
};

/// Copies one file of `v` into `local_path`. `extents` points at the inode's extent table
/// (big-endian entries) or is null with n 0. Returns after the extent-table messages;
/// fails fatally on read, write and bound errors. False when an existing local file
/// was skipped and nothing was written. `framed`, when given, tells whether the copy got
/// stream framing.
bool extract_file(const volume_state& v, const std::uint8_t* extents, std::int32_t n,
                  std::uint64_t length, const char* local_path, const extract_options& how = {},
                  bool* framed = nullptr);

/// The entry's name as one safe local name (as the walk makes each component), cut to
/// `max_bytes` of stored name.
std::string local_name(const inode& entry, std::size_t max_bytes);

/// --recover: copies every deleted file among the unlinked inodes of `v` at `found` (in the
/// scan's order; an inode's copy in the next cluster is skipped) into recovered/, with
/// zeros where its clusters now belong to live files, and reports each to `out`. Needs
/// the cluster map of the walk. `how` says what to do with local files that exist and
/// whether to read as from a failing drive; its blanks are the function's own.
void recover_unlinked(const volume_state& v, const std::vector<std::uint64_t>& found,
                      report_writer& out, const extract_options& how);

/// What the extractions and walks of a --rescue run met, for its closing summary.
/// Drive bytes a --rescue run left unread: drive 0 or 1 of the set, position, count, and
/// whether they failed (false: given up untried when the retry budget ran out).
struct unread_range {
  int drive;
  std::uint64_t pos, n;
  bool tried;
};

struct rescue_counts {
  std::uint64_t files_complete = 0;     // extracted with every byte read
  std::uint64_t files_damaged = 0;      // extracted with unreadable bytes as zeros
  std::uint64_t bytes_unreadable = 0;   // zeros written in place of unreadable data
  std::uint64_t bytes_untried = 0;      // zeros written where the retry budget ran out
  std::uint64_t inodes_unreadable = 0;  // entries the walk could not read
  std::uint64_t inode_copies_unreadable = 0;  // entries taken from their one readable copy
  std::uint64_t clusters_unreadable = 0;  // free clusters the -u scan could not look at
  std::uint64_t inode_copies_used = 0;    // path lookups that read an inode's copy
  std::vector<unread_range> unread;       // for the mapfile of --rescue-map
};
extern rescue_counts rescue_totals;

/// Prints the summary line of a --rescue run. True when something could not be read.
bool report_rescue_totals();

/// Notes that the 1024 bytes of the inode at `cluster` of `v` could not be read
/// (--rescue), for the mapfile.
void note_unread_inode(const volume_state& v, std::uint64_t cluster);

/// Writes what the run left unread on drive `drive` (0 or 1) as a GNU ddrescue mapfile
/// at `path`: failed bytes "-", bytes given up untried "?", all else "+", from byte 0 to
/// `drive_size` (or the last range where the size is not known). False, with errno,
/// when the file cannot be written.
bool write_rescue_map(const char* path, int drive, std::int64_t drive_size);

/// --image OUT: walks the volume `v` (going on past what cannot be read) and reads its
/// show list through the drives, which the command line has put behind imaging layers, so
/// that every byte the filesystem needs lands in the images; then writes each image's
/// ddrescue mapfile and the domain mapfiles of the recordings and of every file, and one
/// line per drive saying what was read. 0, 2 when something could not be read, 1 when a
/// file could not be written.
int image_metadata(volume_state& v, const inode& root, std::uint64_t root_cluster, const char* out,
                   report_writer& report);

/// Overwrites the data of the file whose inode is at `cluster` of `v` from `local_path`,
/// through the first drive of `v`. 1 when data and inode were written, 0 after a failure
/// message.
int replace_file(volume_state& v, std::uint64_t cluster, const char* local_path);

/// Hands the recorded-show list of the ReplayChannels directory at `cluster` of `v` to
/// `out`. False after its message when the directory itself cannot be used.
bool print_program_descriptions(const volume_state& v, std::uint64_t cluster,
                                report_writer& out = text_report());
