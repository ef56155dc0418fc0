// spindig-mount's options, in the manner of other FUSE mount programs: positional
// drives then mount point, -o for the mount, -f to stay in front.
#include "mount/options.h"

#include <cstring>

#include "platform/console.h"

// Writes the help text to standard output with `program` in its first line; main prints it when
// opt.help is set and then returns 0.
void print_mount_usage(const char* program) {
  console::out(
      "USAGE: %s [options] <device> [<second-drive>] <mountpoint>\n"
      "Mounts a ReplayTV disk read-only: the recorder's tree, and shows/ by title.\n\n"
      "  -p            device file is a partition\n"
      "  -pN           use partition N (N=1,2,3,4); default: the first\n"
      "  -f            stay in the foreground\n"
      "  -s            serve one request at a time (the default)\n"
      "  -m            serve requests on several threads, for several readers at once\n"
      "  -c            keep file data in the kernel's cache: for many small reads and\n"
      "                shared memory maps; large reads are slower\n"
      "  -d            FUSE debug output (implies -f)\n"
      "  -o opt[,opt]  mount options (allow_other, ...); the mount is always read-only\n"
      "  --rescue      sectors the drive cannot read give zeros instead of an I/O error,\n"
      "                each range reported once on the error stream (see -f)\n"
      "  --map FILE    the GNU ddrescue mapfile of a partial image: bytes it does not\n"
      "                call finished read as unreadable (once per drive)\n"
      "  -h, --help    this text\n"
      "  -V, --version version\n\n"
      "Unmount with: fusermount3 -u <mountpoint>\n",
      program);
}

// Returns 1 when argv[i] is -p, -pN, --rescue or --map (in either form), 0 when it is none of
// them, and -1 after reporting a bad --map. The separate --map form also moves i past its file
// name.
int take_drive_option(int argc, char** argv, int& i, mount_options& drives) {
  const char* arg = argv[i];
  if (arg[1] == 'p') {
    // Only the character after "-p" is read: "-p2" gives partition_index 1, and "-p21" gives the
    // same.
    if (arg[2] == '\0')
      drives.device_is_partition = true;
    else
      drives.partition_index = static_cast<signed char>(arg[2]) - '1';
    return 1;
  }
  if (std::strcmp(arg, "--rescue") == 0) {
    drives.rescue = true;
    return 1;
  }
  const char* map = nullptr;
  if (std::strcmp(arg, "--map") == 0)
    map = i + 1 < argc ? argv[++i] : nullptr;
  else if (std::strncmp(arg, "--map=", 6) == 0)
    map = arg + 6;
  else
    return 0;
  // Fails on a missing or empty name, and on a third --map once both drive slots are taken.
  if (!map || !*map || drives.drive_maps[1]) {
    console::err("--map needs the name of a ddrescue mapfile, once per drive\n");
    return -1;
  }
  // The first --map goes to drive slot 0 and the second to slot 1, in command-line order.
  drives.drive_maps[drives.drive_maps[0] ? 1 : 0] = map;
  return 1;
}

// Arguments that do not start with '-', and a lone "-", are positional names, so options may come
// before, between or after them. Returns 1 on an error already reported, otherwise 0.
int parse_mount_options(int argc, char** argv, mount_options& opt) {
  std::vector<const char*> names;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-' || arg[1] == '\0') {
      names.push_back(arg);
      continue;
    }
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      opt.help = true;
      continue;
    }
    if (std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0) {
      opt.version = true;
      continue;
    }
    if (int taken = take_drive_option(argc, argv, i, opt)) {
      if (taken < 0) return 1;
      continue;
    }
    if (std::strcmp(arg, "-o") == 0) {
      if (i + 1 >= argc) {
        console::err("-o needs a value\n");
        return 1;
      }
      opt.fuse_options.emplace_back(argv[++i]);
      continue;
    }
    // "-oallow_other" form: the rest of the argument is the value.
    if (std::strncmp(arg, "-o", 2) == 0) {
      opt.fuse_options.emplace_back(arg + 2);
      continue;
    }
    if (std::strcmp(arg, "-f") == 0) {
      opt.foreground = true;
      continue;
    }
    if (std::strcmp(arg, "-s") == 0 || std::strcmp(arg, "-m") == 0) {
      // When both -s and -m are given, the last one wins.
      opt.several_threads = arg[1] == 'm';
      continue;
    }
    if (std::strcmp(arg, "-c") == 0) {
      opt.cache_file_data = true;
      continue;
    }
    if (std::strcmp(arg, "-d") == 0) {
      opt.debug = opt.foreground = true;
      continue;
    }
    // Unknown options are reported and skipped; parsing goes on.
    console::err("Ignored command line option: %s\n", arg);
  }
  // With help or version set, no device or mount point is needed.
  if (opt.help || opt.version) return 0;
  if (names.size() < 2) {
    console::err(names.empty() ? "No device and mount point given\n" : "No mount point given\n");
    console::err("Try '%s --help'.\n", argv[0]);
    return 1;
  }
  for (std::size_t k = 3; k < names.size(); ++k)
    console::err("Ignored command line option: %s\n", names[k]);
  opt.device_name = names[0];
  // Two names are device and mount point; with three, the middle one names the second drive.
  if (names.size() == 2) {
    opt.mount_point = names[1];
  } else {
    opt.second_device_name = names[1];
    opt.mount_point = names[2];
  }
  return 0;
}
