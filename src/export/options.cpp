// spindig-export's options: positional drives then the folder, as spindig-mount takes
// drives then its mount point; -p/-pN choose the partition the same way.
#include "export/options.h"

#include <cstring>
#include <vector>

#include "platform/console.h"

// The single %s is the program name, so any literal percent sign added to this text must be
// written as two.
void print_export_usage(const char* program) {
  console::out(
      "USAGE: %s [options] <device> [<second-drive>] <folder>\n"
      "Copies every show of a ReplayTV disk into <folder> for a media library: Matroska\n"
      "files named by title and date, with tags, an NFO file and a thumbnail each.\n"
      "The disk is only read.\n\n"
      "  -p              device file is a partition\n"
      "  -pN             use partition N (N=1,2,3,4); default: the first\n"
      "  --format mkv    Matroska, packets copied as they are (the default)\n"
      "  --format mpg    the MPEG program stream, byte for byte as spindig -e writes it\n"
      "  --name TEMPLATE file names; fields {title} {date} {time} {channel} {number}\n"
      "                  {quality}, '/' makes folders; default '{title} ({date} {time})'\n"
      "  --all           also the recordings that the show list does not name\n"
      "  --no-nfo        no <name>.nfo files\n"
      "  --no-thumb      no <name>-thumb.jpg files\n"
      "  --dry-run       print what would be written, write nothing\n"
      "  --json          one JSON object per show on the standard output\n"
      "  --check         decode every frame, report decode errors and timestamp gaps;\n"
      "                  writes nothing\n"
      "  --map FILE      the GNU ddrescue mapfile of a partial image: bytes it does not\n"
      "                  call finished read as unreadable (once per drive)\n"
      "  --rescue        sectors the drive cannot read give zeros instead of ending the\n"
      "                  show's copy; each run of them is a warning, and the exit\n"
      "                  status is 2\n"
      "  -h, --help      this text\n"
      "  -V, --version   version\n",
      program);
}

// One pass over the arguments: options may stand anywhere among the names, and the first bad
// option returns 1 without looking at the rest. The names are assigned only after the loop.
int parse_export_options(int argc, char** argv, export_options& opt) {
  std::vector<const char*> names;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A lone "-" counts as a name, not an option.
    if (arg[0] != '-' || arg[1] == '\0') {
      names.push_back(arg);
      continue;
    }
    auto is = [arg](const char* o) { return std::strcmp(arg, o) == 0; };
    // A long option's value: the next argument, or behind '='.
    auto value = [&](const char* o, const char*& v) {
      std::size_t n = std::strlen(o);
      if (std::strncmp(arg, o, n) != 0) return false;
      if (arg[n] == '=') {
        v = arg + n + 1;
        return true;
      }
      if (arg[n] != '\0') return false;
      // Advancing i consumes the value so it is not also taken as a name; when the option is the
      // last argument, v is null and i stays, and the caller reports the missing value.
      v = i + 1 < argc ? argv[++i] : nullptr;
      return true;
    };
    const char* v = nullptr;
    if (is("--help") || is("-h")) {
      opt.help = true;
    } else if (is("--version") || is("-V")) {
      opt.version = true;
    } else if (value("--format", v)) {
      if (v && std::strcmp(v, "mkv") == 0) {
        opt.format = export_format::matroska;
      } else if (v && std::strcmp(v, "mpg") == 0) {
        opt.format = export_format::program_stream;
      } else {
        console::err("--format takes mkv or mpg\n");
        return 1;
      }
    } else if (value("--name", v)) {
      // Catches both "--name" at the end (null) and "--name=" with nothing behind (empty).
      if (!v || !*v) {
        console::err("--name needs a template\n");
        return 1;
      }
      opt.name_template = v;
    } else if (int taken = take_drive_option(argc, argv, i, opt.drives)) {
      if (taken < 0) return 1;
    } else if (is("--all")) {
      opt.all = true;
    } else if (is("--dry-run")) {
      opt.dry_run = true;
    } else if (is("--json")) {
      opt.json = true;
    } else if (is("--check")) {
      opt.check = true;
    } else if (is("--no-nfo")) {
      opt.nfo = false;
    } else if (is("--no-thumb")) {
      opt.thumbnails = false;
    } else {
      console::err("Unknown option: %s\n", arg);
      console::err("Try '%s --help'.\n", argv[0]);
      return 1;
    }
  }
  // Help and version skip the name check, so "--help" alone succeeds; a bad option later on the
  // line has still already returned 1.
  if (opt.help || opt.version) return 0;
  // Two or three names: "disk.img out" gives a device and a folder, "a b out" also sets b as the
  // second drive.
  if (names.size() < 2 || names.size() > 3) {
    console::err(names.empty()       ? "No device and folder given\n"
                 : names.size() == 1 ? "No folder given\n"
                                     : "Too many names: a device, a second drive, a folder\n");
    console::err("Try '%s --help'.\n", argv[0]);
    return 1;
  }
  opt.drives.device_name = names[0];
  if (names.size() == 3) opt.drives.second_device_name = names[1];
  // The folder is always the last name.
  opt.folder = names.back();
  return 0;
}
