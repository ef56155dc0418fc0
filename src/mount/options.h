// The command line of spindig-mount: drives, mount point, partition choice, and the
// options handed on to FUSE.
#pragma once
#include <string>
#include <vector>

struct mount_options {
  const char* device_name = nullptr;
  const char* second_device_name = nullptr;
  const char* mount_point = nullptr;
  int partition_index = 0;          // 0-based table entry; without -p/-pN the first
  bool device_is_partition = false; // -p
  bool foreground = false;          // -f (and -d)
  bool several_threads = false;     // -m; -s turns it off again
  bool cache_file_data = false;     // -c
  bool debug = false;               // -d
  bool rescue = false;              // --rescue: unreadable sectors read as zeros, not EIO
  const char* drive_maps[2] = {nullptr, nullptr};  // --map FILE, once per drive
  bool help = false;
  bool version = false;
  std::vector<std::string> fuse_options;  // the values of every -o, in order
};

/// Parses argv[1..]; 0 when the mount may go on (or --help / --version answer), 1 after
/// a message on the error stream for a command line that names no mount point.
int parse_mount_options(int argc, char** argv, mount_options& opt);

/// The usage text, printed on the standard output for --help.
void print_mount_usage(const char* program);

/// The drive options that spindig-mount and spindig-export share, at argv[i]: -p, -pN,
/// --rescue, and --map FILE (or --map=FILE). 1 when it is one of them (i then stands on
/// the last argument it took), 0 when it is none, -1 after a message on the error
/// stream for a --map without a name or given a third time.
int take_drive_option(int argc, char** argv, int& i, mount_options& drives);
