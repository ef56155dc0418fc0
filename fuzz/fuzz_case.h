// One fuzz input as one run of the tool: the first bytes choose the operation, the
// layout of the drives and the answers on standard input; the rest is the disk. Shared
// by the fuzz targets, the seed generator and the regression test, so a saved input
// means the same run everywhere.
//
// Input layout:
//   byte 0   bits 0-2 operation, bits 3-5 layout, bits 6-7 remote name / local size
//   byte 1   bits 0-2 partition answer or number, bit 3 "no" to confirmations,
//            bits 4-7 more name choice
//   byte 2   minimum size in KiB of the last drive (padded with zeros up to it)
//   byte 3-4 big-endian split point of a two-drive set (bytes of drive one)
//   rest     the image (drive one, then drive two where it is split)
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/hints.h"
#include "cli/options.h"
#include "fs/cluster_map.h"
#include "ops/progress.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "volume/volume.h"

namespace fuzzcase {

constexpr std::size_t header_size = 5;

enum operation : std::uint8_t { op_list, op_verify, op_unlinked, op_shows, op_extract_all,
                                op_extract_one, op_overwrite, op_everything };
enum layout : std::uint8_t { whole_numbered, whole_prompt, partition_image, two_numbered,
                             two_prompt, autodetect_one, autodetect_two, partition_two };

/// Remote names the seeds hold; the fuzzer picks among them.
inline const char* const remote_names[] = {
    "video/1.mpg", "doc.txt", "video", "user/ReplayChannels/2/ReplayChannels",
    "./video/../video/1.mpg", "/", "empty", "deep/a/b/c", "missing", "video/",
    "x", "a|b:c", "..", "video/1.mpg/x", "", "d"};
constexpr unsigned remote_name_count = sizeof remote_names / sizeof remote_names[0];

/// Local file sizes for overwriting.
inline const std::size_t local_sizes[] = {0, 100, 1500, 5000};

/// Answers to the partition prompt.
inline const char* const partition_answers[] = {"1", "2", "3", "4", "0", "-1", "99999999999",
                                                "  +1x"};

/// Builds an input from its parts (seeds, tests).
inline std::vector<std::uint8_t> make_input(operation op, layout l, std::uint8_t choice,
                                            std::uint8_t byte1, std::uint8_t pad_kib,
                                            std::uint16_t split,
                                            const std::vector<std::uint8_t>& image) {
  std::vector<std::uint8_t> in = {
      static_cast<std::uint8_t>(op | (l << 3) | (choice << 6)), byte1, pad_kib,
      static_cast<std::uint8_t>(split >> 8), static_cast<std::uint8_t>(split)};
  in.insert(in.end(), image.begin(), image.end());
  return in;
}

struct decoded {
  operation op;
  layout lay;
  std::string drive_a, drive_b;  // image bytes; drive_b used by two-drive layouts
  bool two_drives = false;
  bool autodetect = false;
  std::string answers;           // standard input
  std::size_t local_size = 0;    // -w: bytes of the local file
  std::size_t pad = 0;           // the last drive is padded with zeros up to this size
  std::vector<std::string> args; // after the program name; drive paths substituted
};

/// Paths of the files of one run inside its work directory.
struct paths {
  std::string a, b, local, answers;
  explicit paths(const std::string& dir)
      : a(dir + "/a.img"), b(dir + "/b.img"), local(dir + "/local.bin"),
        answers(dir + "/answers") {}
};

inline bool decode(const std::uint8_t* data, std::size_t size, const paths& p, decoded& d) {
  if (size < header_size) return false;
  d.op = static_cast<operation>(data[0] & 7);
  d.lay = static_cast<layout>((data[0] >> 3) & 7);
  unsigned choice = (data[0] >> 6) | ((data[1] >> 4) << 2);
  unsigned number = data[1] & 7;
  bool refuse = data[1] & 8;
  d.pad = std::size_t{data[2]} * 1024;
  std::size_t split = (std::size_t{data[3]} << 8) | data[4];
  std::string image(reinterpret_cast<const char*>(data + header_size), size - header_size);

  d.two_drives = d.lay == two_numbered || d.lay == two_prompt || d.lay == autodetect_two ||
                 d.lay == partition_two;
  d.autodetect = d.lay == autodetect_one || d.lay == autodetect_two;
  if (d.two_drives) {
    if (split > image.size()) split = image.size();
    d.drive_a = image.substr(0, split);
    d.drive_b = image.substr(split);
  } else {
    d.drive_a = image;
  }

  bool prompt = d.lay == whole_prompt || d.lay == two_prompt;
  if (prompt) d.answers = std::string(partition_answers[number]) + "\n";
  const char* confirm = refuse ? "n\n" : "y\n";
  for (int i = 0; i < 4; ++i) d.answers += confirm;

  if (!d.autodetect) d.args.push_back(p.a);
  if (d.two_drives && !d.autodetect) d.args.push_back(p.b);
  switch (d.lay) {
    case whole_numbered:
    case two_numbered:
    case autodetect_one:
    case autodetect_two:
      d.args.push_back(std::string("-p") + static_cast<char>('1' + (number & 3)));
      break;
    case partition_image:
    case partition_two:
      d.args.push_back("-p");
      break;
    default:
      break;
  }
  const char* remote = remote_names[choice % remote_name_count];
  switch (d.op) {
    case op_list: d.args.push_back("-l"); break;
    case op_verify: d.args.push_back("-v"); break;
    case op_unlinked: d.args.push_back("-u"); break;
    case op_shows: d.args.push_back("-d"); break;
    case op_extract_all: d.args.push_back("-e"); break;
    case op_extract_one:
      d.args.push_back("-e");
      d.args.push_back(remote);
      break;
    case op_overwrite:
      d.args.push_back("-w");
      d.args.push_back(remote);
      d.args.push_back(p.local);
      d.local_size = local_sizes[(data[0] >> 6) & 3];
      break;
    case op_everything:
      d.args.insert(d.args.end(), {"-v", "-u", "-l", "-e"});
      break;
  }
  return true;
}

inline bool write_whole(const std::string& path, const std::string& bytes, std::size_t pad) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (ok && pad > bytes.size()) ok = ::ftruncate(fd, static_cast<off_t>(pad)) == 0;
  ::close(fd);
  return ok;
}

/// True when the file holds exactly `bytes`, then zeros up to `pad`.
inline bool holds(const std::string& path, const std::string& bytes, std::size_t pad) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return false;
  std::string got;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
  std::fclose(f);
  std::string want = bytes;
  if (pad > want.size()) want.resize(pad, '\0');
  return got == want;
}

struct outcome {
  int status = 0;               // run's return value; -1 also for a fatal error
  bool fatal = false;
  bool images_unchanged = true;
};

/// Resets every piece of process-wide state a run can leave behind, whatever way it
/// ended: pending hints, progress display, console streams, drive namer. (The run's
/// volume, with its views, handles and cluster map, goes with the run; the show-list
/// times are forgotten by each run.)
inline void reset_process_state() {
  hints::clear();
  progress::enable(false);
  platform::set_raw_drive_namer({});
  console::set_streams(stdout, stderr, stdin);
}

/// Runs one decoded input in `dir` (which must be empty and stay otherwise unused):
/// writes the drives, the answers and the local file, runs the tool inside a fresh
/// extraction directory below `dir`, then removes everything it made again.
inline outcome run(const decoded& d, const std::string& dir, std::FILE* out, std::FILE* err) {
  paths p(dir);
  outcome o;
  write_whole(p.a, d.drive_a, d.two_drives ? 0 : d.pad);
  if (d.two_drives) write_whole(p.b, d.drive_b, d.pad);
  write_whole(p.answers, d.answers, 0);
  if (d.op == op_overwrite) {
    std::string local(d.local_size, '\0');
    for (std::size_t i = 0; i < local.size(); ++i) local[i] = static_cast<char>(i * 7 + 1);
    write_whole(p.local, local, 0);
  }

  std::string work = dir + "/x";
  ::mkdir(work.c_str(), 0700);
  char here[4096];
  if (!::getcwd(here, sizeof here)) std::abort();
  if (::chdir(work.c_str()) != 0) std::abort();

  if (d.autodetect) {
    std::string a = p.a, b = d.two_drives ? p.b : dir + "/absent";
    platform::set_raw_drive_namer([a, b](int n) {
      return n == 0 ? a : n == 1 ? b : std::string("/nonexistent/drive");
    });
  }
  std::FILE* in = std::fopen(p.answers.c_str(), "rbe");
  if (!in) std::abort();
  console::set_streams(out, err, in);

  std::vector<std::string> args = d.args;
  args.insert(args.begin(), "spindig");
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  try {
    o.status = ::run(static_cast<int>(args.size()), argv.data());
  } catch (const fatal_exit&) {
    o.status = -1;
    o.fatal = true;
  }
  console::flush();
  reset_process_state();
  std::fclose(in);

  if (::chdir(here) != 0) std::abort();
  o.images_unchanged = d.two_drives
      ? holds(p.a, d.drive_a, 0) && holds(p.b, d.drive_b, d.pad)
      : holds(p.a, d.drive_a, d.pad);
  std::error_code ec;
  std::filesystem::permissions(work, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(work, ec);
  for (const std::string& f : {p.a, p.b, p.local, p.answers}) ::unlink(f.c_str());
  return o;
}

}  // namespace fuzzcase
