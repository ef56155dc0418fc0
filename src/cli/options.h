// The run options, their parser and the checks that follow it.
#pragma once
#include <cstdint>
#include <memory>

#include "image/drive.h"

#include "volume/volume.h"

// The long options: the run_options field each one sets, its name after "--" and its
// line in --help. A new flag is one line here.
#define SPINDIG_LONG_OPTIONS(X)                                                       \
  X(want_help, "help", "print this text and the long options, then exit")            \
  X(want_version, "version", "print the version and build date, then exit")          \
  X(want_json, "json", "-l, -d, -u and -v write JSON Lines on standard output")      \
  X(want_recover, "recover", "with -u: copy the deleted files found into recovered/") \
  X(want_rescue, "rescue", "-e and the walk go past unreadable sectors; exit status 2") \
  X(want_damage_report, "damage-report",                                            \
    "with --rescue: a line per damaged file: share read, gaps, playing time")

struct run_options {
  const char* device_name = nullptr;
  const char* second_device_name = nullptr;
  const char* remote_path = nullptr;
  const char* local_path = nullptr;
  std::int32_t partition_index = -1;  // 0-based; -1 when not given
  const char* partition_option = nullptr;  // the last "-pN" as given, for advice
  bool device_is_partition = false;
  bool want_extract = false;
  bool want_overwrite = false;
  bool want_descriptions = false;
  bool want_verify = false;
  bool want_unlinked = false;
  bool list_mode = false;     // -l: the walk prints the listing
  bool extract_mode = false;  // -e without a path: the walk extracts everything it meets
  int retry_budget = -1;  // --retry-budget N; -1 when not given
  const char* rescue_map = nullptr;  // --rescue-map FILE: what --rescue left, for ddrescue
  // --map FILE, once per drive: the ddrescue mapfile of a partial image; bytes it does
  // not call finished read as unreadable.
  const char* drive_maps[2] = {nullptr, nullptr};
  // --image OUT: the metadata read first, into OUT with its ddrescue mapfile.
  const char* image_out = nullptr;
#define SPINDIG_LONG_OPTION_FIELD(field, name, help) bool field = false;
  SPINDIG_LONG_OPTIONS(SPINDIG_LONG_OPTION_FIELD)
#undef SPINDIG_LONG_OPTION_FIELD
};

/// Prints the usage text on the standard output.
void print_usage(const char* program);
/// The usage text and the long options (--help), on the standard output.
void print_help(const char* program);
/// Version and build date (--version), on the standard output.
void print_version();

/// Parses argv[1..argc-1] into `opt` and runs the checks that follow parsing. 0 when
/// the run may go on, -1 after a refusal message, 1 after an unknown long option close
/// to a known one ("did you mean"). --help and --version skip the checks: the caller
/// prints and ends the run.
int parse_options(int argc, char** argv, run_options& opt);

/// Skips every leading '.' and '/' of a remote path.
const char* normalise_remote_path(const char* path);

/// Initial state of `v` (its first drive open), CRC set-up, partition table and prompt,
/// signature sector, second drive and warnings. False when the second drive cannot be
/// opened; an invalid selection fails fatally. Sets `partition_sectors` unless the device
/// is a partition.
bool choose_partition(volume_state& v, run_options& opt, std::uint64_t& partition_sectors);

/// --map: puts the ddrescue mapfile at `map_path` in front of drive `d`. False after a
/// message when it cannot be read or does not fit the image (`d` is then closed).
bool use_drive_map(std::unique_ptr<image::drive>& d, const char* map_path);

/// --image: puts an imaging layer in front of drive `d` (0 or 1 of the set: `drive`),
/// copying into the image named after `out`, continued from its mapfile when both are
/// there. False after a message when the image cannot be made or continued.
bool use_drive_image(std::unique_ptr<image::drive>& d, const char* out, int drive);

/// Finds the recorder's drives among raw drives 0..15. False after its failure message.
bool autodetect_drives(run_options& opt);

/// The whole run: the entry point's work. Returns the exit status: 0; 1 when something
/// asked for was not done (no operation at all, a name not found, an overwrite refused
/// or failed, no show list, a mistyped long option); 2 when a --rescue run completed
/// with unreadable data or inodes; -1. Fatal errors unwind out of it as fatal_exit.
int run(int argc, char** argv);
/// run on the volume `vol`, made afresh, that the caller keeps: however the run ends,
/// its drives are closed and its map freed, and the geometry stays as the run set it.
int run(int argc, char** argv, volume_state& vol);
