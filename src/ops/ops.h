// The filesystem operations the run sequence calls.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fs/inode.h"
#include "ops/report.h"

/// What another program does with the good entries of a walk, in place of the listing,
/// progress lines and extraction that list_mode / extract_mode ask for.
class walk_visitor {
 public:
  virtual ~walk_visitor() = default;
  /// A good directory at `path` (the local path extraction would create); the walk goes
  /// into it next unless it is too deep.
  virtual void directory(const char* path) = 0;
  /// A good file at `path`, with the arguments extraction would get for it.
  virtual void file(const char* path, const std::uint8_t* extents, std::int32_t n,
                    std::uint64_t length) = 0;
};

/// Visits every entry below `dir` depth first: checks, cluster marking, listing or
/// progress lines, local directories and extraction by list_mode / extract_mode, or,
/// with a `visitor`, the visitor's calls instead of those three. `dir_cluster`, when
/// known, is where `dir` itself lies, so that a chain leading back to it ends like any
/// other loop. Listed files and reported problems go to `out`; bad entries are reported
/// on the error stream either way.
void walk_directory(const inode& dir, const char* parent_path, std::uint64_t dir_cluster = 0,
                    report_writer& out = text_report(), walk_visitor* visitor = nullptr);

/// Reports to `out` every valid inode in a cluster that the cluster map shows
/// unreferenced; their clusters also go to `found` when it is given.
void scan_unlinked_into(report_writer& out, std::vector<std::uint64_t>* found = nullptr);
/// The same in the text format.
void scan_unlinked();

/// Copies one file into `local_path`. `extents` points at the inode's extent table
/// (big-endian entries) or is null with n 0. Returns after the extent-table messages;
/// ends the process on read, write and bound errors. False when an existing local file
/// was skipped (extract-all) and nothing was written. Bytes of the file's data inside
/// `blanks` (sorted, apart) are written as zeros and never read; a caller that gives
/// blanks must blank every cluster past the volume, for then no extent is bound-checked.
/// `framed`, when given, tells whether the copy got stream framing.
bool extract_file(const std::uint8_t* extents, std::int32_t n, std::uint64_t length,
                  const char* local_path, const std::vector<byte_range>* blanks = nullptr,
                  bool* framed = nullptr);

/// The entry's name as one safe local name (as the walk makes each component), cut to
/// `max_bytes` of stored name.
std::string local_name(const inode& entry, std::size_t max_bytes);

/// --recover: copies every deleted file among the unlinked inodes at `found` (in the
/// scan's order; an inode's copy in the next cluster is skipped) into recovered/, with
/// zeros where its clusters now belong to live files, and reports each to `out`. Needs
/// the cluster map of the walk.
void recover_unlinked(const std::vector<std::uint64_t>& found, report_writer& out);

/// What the extractions and walks of a --rescue run met, for its closing summary.
struct rescue_counts {
  std::uint64_t files_complete = 0;     // extracted with every byte read
  std::uint64_t files_damaged = 0;      // extracted with unreadable bytes as zeros
  std::uint64_t bytes_unreadable = 0;   // zeros written in place of unreadable data
  std::uint64_t bytes_untried = 0;      // zeros written where the retry budget ran out
  std::uint64_t inodes_unreadable = 0;  // entries the walk could not read
  std::uint64_t inode_copies_unreadable = 0;  // entries taken from their one readable copy
  std::uint64_t clusters_unreadable = 0;  // free clusters the -u scan could not look at
};
extern rescue_counts rescue_totals;

/// Prints the summary line of a --rescue run. True when something could not be read.
bool report_rescue_totals();

/// Overwrites the data of the file whose inode is at `cluster` from `local_path`.
/// 1 when data and inode were written, 0 after a failure message.
int replace_file(std::uint64_t cluster, const char* local_path);

/// Hands the recorded-show list of the ReplayChannels directory at `cluster` to `out`.
void print_program_descriptions(std::uint64_t cluster, report_writer& out = text_report());
