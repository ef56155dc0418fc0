// Command-line parsing: options are known by their second character alone, except the
// long options ("--name"), which are known by their whole name.
#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "cli/build_info.h"
#include "platform/console.h"
#include "volume/volume.h"

// Prints the usage text that "spindig" shows when started with no operation. print_help adds the
// long options below it.
void print_usage(const char* program) {
  console::out("spindig built on May 11 2001 23:46:11\n\n");
  console::out("USAGE: %s <devicename> <options>\n", program);
  console::out("  -l            directory listing\n");
  console::out("  -d            show program descriptions\n");
  console::out("  -e            extract all files\n");
  console::out("  -e filename   extract single file or subdirectory\n");
  console::out("  -p            device file is a partition\n");
  console::out("  -pN           use partition N (N=1,2,3,4)\n");
  console::out("  -u            look for unlinked (deleted) files\n");
  console::out("  -v            verify drive integrity\n");
  console::out("  -w filename localfile\n");
  console::out("                overwrite filename with localfile\n\n");
  console::out("If you omit <devicename>, spindig will attempt to\n");
  console::out("autodetect the ReplayTV device connected to your system.\n\n");
}

namespace {

// One row per flag-only long option. `flag` is the run_options member that the option sets to
// true.
struct long_option {
  const char* name;
  bool run_options::*flag;
  const char* help;
};

// The rows come from the SPINDIG_LONG_OPTIONS list, so parsing, the suggestions and the help text
// all share one set of names.
constexpr long_option long_options[] = {
#define SPINDIG_LONG_OPTION_ROW(field, name, help) {name, &run_options::field, help},
    SPINDIG_LONG_OPTIONS(SPINDIG_LONG_OPTION_ROW)
#undef SPINDIG_LONG_OPTION_ROW
};

/// Sets the flag of a known long option ("--" and its name). False for any other name.
bool take_long_option(const char* arg, run_options& opt) {
  for (const auto& o : long_options) {
    // Compares the whole name after "--". A long option that takes a value is not in this table
    // and is matched later by parse_options.
    if (std::strcmp(arg + 2, o.name) != 0) continue;
    opt.*o.flag = true;
    return true;
  }
  return false;
}

/// Edits (insertions, deletions, changes, swaps of neighbours; case is ignored) that
/// turn `a` into `b`, counted up to 3.
int edits_between(std::string_view a, std::string_view b) {
  // Gives up early with 3 when the lengths differ by more than 3, or when either string would not
  // fit the 32-by-32 table.
  constexpr int far = 3;
  if (a.size() > b.size() + far || b.size() > a.size() + far) return far;
  constexpr std::size_t room = 32;
  if (a.size() >= room || b.size() >= room) return far;
  int d[room][room];
  auto same = [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  };
  // The first row and column are the cost of building a prefix from nothing, one insertion or
  // deletion per character.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int>(i);
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      int change = d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1);
      int best = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, change});
      // Counts a swap of two neighbouring letters as one edit. For example, "rescue" and "resuce"
      // differ by 1 rather than 2.
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
        best = std::min(best, d[i - 2][j - 2] + 1);
      d[i][j] = best;
    }
  return std::min(d[a.size()][b.size()], far);
}

/// The known long option that an unknown "--name" most likely meant, or null when none
/// is close: one edit for names of up to four letters, two for longer ones.
const char* meant_long_option(const char* name) {
  const char* meant = nullptr;
  // Starting at 3 means a suggestion needs fewer than 3 edits. Because of the strict <, the first
  // known name with the fewest edits wins a tie.
  int fewest = 3;
  auto consider = [&](const char* known) {
    // For example, "mpa" suggests "map" because a swap is one edit, while "recsue" suggests
    // "rescue" with one edit out of the two that six-letter names allow.
    int allowed = std::strlen(known) <= 4 ? 1 : 2;
    int n = edits_between(name, known);
    if (n <= allowed && n < fewest) {
      meant = known;
      fewest = n;
    }
  };
  for (const auto& o : long_options) consider(o.name);
  // These names are not in long_options, so they are checked one by one here.
  consider("retry-budget");  // the long options with a value
  consider("rescue-map");
  consider("map");
  consider("image");
  return meant;
}

// Any argument that does not start with '-' counts as a name, and running past the end of argv
// counts as no name.
bool is_name(int i, int argc, char** argv) { return i < argc && argv[i][0] != '-'; }

/// The count of --retry-budget: decimal digits, at most 1000000. False otherwise.
bool take_budget(const char* text, int& budget) {
  if (!text || !*text) return false;
  long value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    // Checked after each digit, so the value never goes above 1000000 and always fits in an int.
    // "1000001" and "99999999" are both refused.
    value = value * 10 + (*p - '0');
    if (value > 1000000) return false;
  }
  budget = static_cast<int>(value);
  return true;
}

/// The part of a remote path after its last '/' or '\'.
const char* tail_of(const char* path) {
  // For example, "shows/a.mpg" and "shows\a.mpg" both give "a.mpg". A path with no separator is
  // returned whole.
  const char* tail = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') tail = p + 1;
  return tail;
}

}  // namespace

void print_help(const char* program) {
  print_usage(program);
  console::out("Long options:\n");
  for (const auto& o : long_options) {
    // A name too long for the column gets its text on the next line.
    if (std::strlen(o.name) < 12)
      console::out("  --%-12s%s\n", o.name, o.help);
    else
      console::out("  --%s\n                %s\n", o.name, o.help);
  }
  console::out("  --retry-budget N\n"
               "                with --rescue: failed reads the come-back passes may make per file (64)\n"
               "  --rescue-map FILE\n"
               "                with --rescue: write what was left unread as a GNU ddrescue mapfile\n"
               "  --map FILE    the GNU ddrescue mapfile of a partial image: bytes it does not call\n"
               "                finished read as unreadable (give it twice for a two-drive set)\n"
               "  --image OUT   read only what the filesystem needs from the drive into the image\n"
               "                OUT, with its ddrescue mapfile OUT.map and the domain mapfiles\n"
               "                OUT.recordings.map and OUT.files.map for ddrescue -m\n");
}

void print_version() {
  console::out("spindig %s (built %s)\n", spindig_version, spindig_build_date);
}

// Returns 0 to go on, -1 for an invalid command line, and 1 after a suggestion for a mistyped long
// option. Rules that involve several options are checked only once every argument has been read.
int parse_options(int argc, char** argv, run_options& opt) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // The first two names are the first and second drive. Any further name is reported and
    // ignored.
    if (arg[0] != '-') {
      if (!opt.device_name)
        opt.device_name = arg;
      else if (!opt.second_device_name)
        opt.second_device_name = arg;
      else
        console::err("Ignored command line option: %s\n", arg);
      continue;
    }
    // A flag-only long option is taken here. The long options that take a value are matched by
    // their full name just below.
    if (arg[1] == '-' && take_long_option(arg, opt)) continue;
    if (std::strcmp(arg, "--retry-budget") == 0) {
      if (!take_budget(i + 1 < argc ? argv[i + 1] : nullptr, opt.retry_budget)) {
        console::err("--retry-budget needs a number of failed reads from 0 to 1000000\n");
        return -1;
      }
      ++i;
      continue;
    }
    if (std::strcmp(arg, "--rescue-map") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        console::err("--rescue-map needs the name of the mapfile to write\n");
        return -1;
      }
      opt.rescue_map = argv[++i];
      continue;
    }
    if (std::strcmp(arg, "--image") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        console::err("--image needs the name of the image to write\n");
        return -1;
      }
      opt.image_out = argv[++i];
      continue;
    }
    if (std::strcmp(arg, "--map") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        console::err("--map needs the name of a ddrescue mapfile\n");
        return -1;
      }
      if (opt.drive_maps[1]) {
        console::err("--map is given once per drive, at most twice\n");
        return -1;
      }
      // The first --map fills slot 0 and the second fills slot 1. A third is refused above.
      opt.drive_maps[opt.drive_maps[0] ? 1 : 0] = argv[++i];
      continue;
    }
    // A mistyped long option would otherwise be ignored, and the run would go on without
    // it: an extraction without --rescue reading a failing drive, a scan that recovers
    // nothing. Stop before anything is opened.
    if (arg[1] == '-') {
      // An unknown "--name" with no close match falls through to the switch, and that reports it
      // as an ignored option.
      if (const char* meant = meant_long_option(arg + 2)) {
        console::err("Unknown option %s; did you mean --%s?\n", arg, meant);
        return 1;
      }
    }
    // Only the second character is looked at, so "-list" acts as -l and "-verbose" acts as -v.
    switch (arg[1]) {
      case 'l':
        opt.list_mode = true;
        break;
      case 'd':
        opt.want_descriptions = true;
        break;
      case 'e':
        opt.want_extract = true;
        // "-e name" extracts one file into a local file named after the last part of the remote
        // path. "-e name local" picks the local name. A bare "-e" extracts everything.
        if (is_name(i + 1, argc, argv)) {
          opt.remote_path = argv[++i];
          if (is_name(i + 1, argc, argv))
            opt.local_path = argv[++i];
          else
            opt.local_path = tail_of(opt.remote_path);
        } else {
          opt.extract_mode = true;
        }
        break;
      case 'p':
        if (arg[2] == '\0') {
          opt.device_is_partition = true;
          break;
        }
        // "-p1" to "-p4" give 0 to 3. Any other character gives a value outside 0..3, which
        // hints::before_setup explains later.
        opt.partition_index = static_cast<signed char>(arg[2]) - '1';
        opt.partition_option = arg;
        break;
      case 'u':
        opt.want_unlinked = true;
        // -u also turns on verify, so a later check that needs -u also finds verify set.
        opt.want_verify = true;
        break;
      case 'v':
        opt.want_verify = true;
        break;
      case 'w':
        opt.want_overwrite = true;
        if (!is_name(i + 1, argc, argv) || !is_name(i + 2, argc, argv)) {
          console::err("-w option requires both remote and local filenames\n");
          return -1;
        }
        opt.remote_path = argv[++i];
        opt.local_path = argv[++i];
        break;
      default:
        console::err("Ignored command line option: %s\n", arg);
        break;
    }
  }

  // Help and version end the run before anything is checked, so they work even with options that
  // conflict.
  if (opt.want_help || opt.want_version) return 0;
  if (opt.rescue_map && !opt.want_rescue) {
    console::err("--rescue-map needs --rescue: it tells what a rescue left unread\n");
    return -1;
  }
  if (opt.drive_maps[1] && !opt.second_device_name) {
    console::err("--map is given twice, but only one drive is named\n");
    return -1;
  }
  if (opt.image_out && (opt.want_extract || opt.want_overwrite || opt.want_descriptions ||
                        opt.want_verify || opt.want_unlinked || opt.list_mode || opt.drive_maps[0])) {
    console::err("--image runs alone: give it no other operation and no --map\n");
    return -1;
  }
  if (opt.drive_maps[0] && opt.want_overwrite) {
    console::err("--map reads a partial image; -w cannot write through it\n");
    return -1;
  }
  if (opt.want_damage_report && !opt.want_rescue) {
    console::err("--damage-report needs --rescue: it describes what a rescue left unread\n");
    return -1;
  }
  if (opt.want_recover && !opt.want_unlinked) {
    console::err("--recover needs -u: it copies back what the scan for deleted files finds\n");
    return -1;
  }
  if ((opt.want_extract && opt.want_overwrite) || (opt.want_descriptions && opt.want_overwrite)) {
    console::err("You can't extract and overwrite in the same operation!\n");
    return -1;
  }
  // Program descriptions are read from the first partition. The message appears only when a later
  // entry was asked for, and the index is set to 0 in every case.
  if (opt.want_descriptions) {
    if (opt.partition_index > 0)
      console::err("Forcing to first partition to read program descriptions.\n");
    opt.partition_index = 0;
  }
  return 0;
}

const char* normalise_remote_path(const char* path) {
  while (*path == '.' || *path == '/') ++path;
  // Skips any leading dots and slashes. For example, "./shows/a" and "/shows/a" both become
  // "shows/a".
  return path;
}
