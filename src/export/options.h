// The command line of spindig-export: drives and partition as spindig-mount takes them,
// the library folder, and how the shows are written there.
#pragma once
#include <string>

#include "mount/options.h"

enum class export_format { matroska, program_stream };

struct export_options {
  mount_options drives;  // device names, partition choice, --map and --rescue; the
                         // mount's own fields unused
  const char* folder = nullptr;
  export_format format = export_format::matroska;
  std::string name_template = "{title} ({date} {time})";
  bool all = false;       // --all: recordings the show list does not name, too
  bool dry_run = false;   // --dry-run: print the plan, write nothing
  bool json = false;      // --json: JSON Lines on the standard output
  bool check = false;     // --check: decode every frame instead of writing
  bool thumbnails = true; // --no-thumb turns them off
  bool nfo = true;        // --no-nfo turns them off
  bool help = false;
  bool version = false;
};

/// Parses argv[1..]; 0 when the run may go on (or --help / --version answer), 1 after a
/// message on the error stream for a command line that cannot be used.
int parse_export_options(int argc, char** argv, export_options& opt);

/// The usage text, printed on the standard output for --help.
void print_export_usage(const char* program);
