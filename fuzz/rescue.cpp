// fuzz_rescue: extraction from failing drives, held against the same extraction from the
// sound drives. The input chooses the disk (a fuzz_run input), the failing bytes of each
// drive (some failing only a few times), whether they come as a fault layer under the
// image layer or as the non-finished blocks of a --map mapfile, the retry budget, and
// extract-all or `-e name`. Every extracted byte must be the sound run's, or lie in a
// range the rescue reported for its file and be zero; the ranges reported unreadable
// must be exactly the file's failing bytes, with the right sectors; the status and the
// summary must say what the ranges say.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "fs/file_runs.h"
#include "fs/inode.h"
#include "fs/lookup.h"
#include "image/drive.h"
#include "ops/ops.h"
#include "ops/report.h"
#include "fuzz_case.h"
#include "rescue_case.h"
#include "sandbox.h"

namespace {

constexpr std::uint64_t sector = 512;
constexpr std::uint64_t header_bytes = 56, end_code_bytes = 4;  // a framed recording's

// ---------------------------------------------------------------------------------------
// The fault layer.

/// Failing bytes [from, to) of a drive: `left` more reads fail, or every read when
/// `permanent`.
struct fault {
  std::uint64_t from, to;
  bool permanent;
  int left;
  char status;  // in a mapfile
};
using fault_list = std::vector<fault>;

/// A drive whose reads that touch an active fault fail with EIO, as a kernel reports a
/// bad sector; each failure uses up one read of every transient fault it touches. Batched
/// requests that would meet a fault are left unread without using it up, as the product
/// reads those again the ordinary way.
class failing_drive final : public image::drive_layer {
 public:
  failing_drive(std::unique_ptr<image::drive> inner, std::shared_ptr<fault_list> faults)
      : drive_layer(std::move(inner)), faults_(std::move(faults)) {}

  std::int64_t read_at(std::uint64_t pos, void* buf, std::size_t n) override {
    if (fail(pos, n)) return -1;
    return inner().read_at(pos, buf, n);
  }
  std::int64_t read_at_unbuffered(std::uint64_t pos, void* buf, std::size_t n) override {
    if (fail(pos, n)) return -1;
    return inner().read_at_unbuffered(pos, buf, n);
  }
  std::int64_t read(void* buf, std::size_t n) override {
    std::int64_t at = inner().position();
    if (at >= 0 && fail(static_cast<std::uint64_t>(at), n)) return -1;
    return inner().read(buf, n);
  }
  void read_batch(std::span<image::read_request> requests) override {
    std::vector<image::read_request> todo;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      requests[i].result = -1;
      if (touches(requests[i].pos, requests[i].len)) continue;
      todo.push_back(requests[i]);
      index.push_back(i);
    }
    inner().read_batch(todo);
    for (std::size_t k = 0; k < todo.size(); ++k) requests[index[k]].result = todo[k].result;
  }
  bool view_copy(std::uint64_t pos, void* buf, std::size_t n) override {
    if (fail(pos, n)) return false;
    return inner().view_copy(pos, buf, n);
  }

 private:
  static bool active(const fault& f) { return f.permanent || f.left > 0; }
  bool touches(std::uint64_t pos, std::size_t n) const {
    for (const fault& f : *faults_)
      if (active(f) && n > 0 && f.from < pos + n && f.to > pos) return true;
    return false;
  }
  bool fail(std::uint64_t pos, std::size_t n) {
    if (!touches(pos, n)) return false;
    for (fault& f : *faults_)
      if (!f.permanent && f.left > 0 && f.from < pos + n && f.to > pos) --f.left;
    errno = EIO;
    return true;
  }

  std::shared_ptr<fault_list> faults_;
};

/// While it lives, drives opened on the given paths come through a failing_drive.
class fault_hook {
 public:
  explicit fault_hook(std::map<std::string, std::shared_ptr<fault_list>> by_path) {
    image::set_open_hook([by_path](const std::string& path, std::unique_ptr<image::drive> d)
                             -> std::unique_ptr<image::drive> {
      auto it = by_path.find(path);
      if (it == by_path.end() || !d) return d;
      return std::make_unique<failing_drive>(std::move(d), it->second);
    });
  }
  ~fault_hook() { image::set_open_hook({}); }
  fault_hook(const fault_hook&) = delete;
  fault_hook& operator=(const fault_hook&) = delete;
};

/// A ddrescue mapfile of a drive of `size` bytes: the faults (joined where they meet)
/// in their statuses, every other byte finished.
std::string mapfile_of(fault_list faults, std::uint64_t size) {
  std::sort(faults.begin(), faults.end(), [](const fault& a, const fault& b) { return a.from < b.from; });
  std::string text = "# Mapfile of a failing drive made by fuzz_rescue\n0x00000000     +               1\n";
  char line[96];
  auto block = [&](std::uint64_t from, std::uint64_t to, char status) {
    if (to <= from) return;
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", from, to - from, status);
    text += line;
  };
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < faults.size();) {
    std::uint64_t from = std::max(faults[i].from, at), to = faults[i].to;
    char status = faults[i].status;
    for (++i; i < faults.size() && faults[i].from <= to; ++i) to = std::max(to, faults[i].to);
    if (to <= from) continue;
    block(at, from, '+');
    block(from, to, status);
    at = to;
  }
  block(at, size, '+');
  return text;
}

// ---------------------------------------------------------------------------------------
// Running the tool, and what the sound run's disk says about each file.

/// Bytes of a file's data on the drives, and how many the copy gives.
struct file_layout {
  std::vector<file_run> runs;
  std::uint64_t data_len = 0;
};
using layouts = std::map<std::string, file_layout>;  // by local path without "./"

std::string without_dot_slash(std::string p) {
  while (p.size() >= 2 && p[0] == '.' && p[1] == '/') p.erase(0, 2);
  return p;
}

/// The local name `-e name` gives a file: what follows the last separator.
std::string tail_of(const std::string& remote) {
  std::size_t cut = remote.find_last_of("/\\");
  return cut == std::string::npos ? remote : remote.substr(cut + 1);
}

class layout_visitor final : public walk_visitor {
 public:
  layout_visitor(const volume_state& v, layouts& found) : v_(v), found_(found) {}
  void directory(const char*) override {}
  void file(const walk_entry& f) override {
    std::string path = without_dot_slash(f.path);
    if (found_.count(path)) return;  // extraction skips a later entry of the same local path
    file_runs r = runs_of(v_, f.extents, f.extent_count, f.length, extents_taken::until_length,
                          first_drive_end(v_));
    found_[path] = {r.runs, r.end_offset};
  }

 private:
  const volume_state& v_;
  layouts& found_;
};

/// Geometry of the volume a run set up.
struct geometry {
  std::uint64_t partition_offset = 0, cluster_size = 0, span_start = 0;
};

/// Right after a sound run, from the geometry its volume `ran` holds: the runs of every
/// file that run extracted, found with the product's own walk and lookup on the sound
/// drives. False when they cannot be worked out.
bool learn_layouts(const volume_state& ran, const std::string& a, const std::string* b,
                   const char* remote, geometry& g, layouts& out) {
  g = {ran.partition_offset, ran.cluster_size, ran.span_start};
  volume_state v;
  v.partition_offset = g.partition_offset;
  v.span_start = g.span_start;
  v.drives[0] = image::open_drive(a.c_str());
  if (b) v.drives[1] = image::open_drive(b->c_str());
  if (!v.drives[0] || (b && !v.drives[1])) return false;
  try {
    inode root;
    std::uint64_t root_cluster = check_volume_header(v, false, true, 0, root.raw.data());
    layout_visitor visitor(v, out);
    if (!remote) {
      walk_directory(v, root, ".", root_cluster, text_report(), visitor);
      return true;
    }
    inode found;
    std::uint64_t cluster = find_path(v, root, normalise_remote_path(remote), &found);
    if (cluster == 0) return true;
    if (is_directory(found)) {
      walk_directory(v, found, ".", cluster, text_report(), visitor);
      return true;
    }
    file_runs r = runs_of(v, extent_table(found), extent_total(found), file_length(found),
                          extents_taken::until_length, first_drive_end(v));
    out[tail_of(remote)] = {r.runs, r.end_offset};
    return true;
  } catch (const fatal_exit&) {
    return false;
  }
}

struct tool_run {
  int status = 0;
  std::string err;
};

/// Runs the tool in process inside `work` (made here), with `answers` on standard input
/// and standard error captured; `after` sees the status and the volume the run leaves.
tool_run run_tool(std::vector<std::string> args, const std::string& work, const std::string& answers,
                  const std::function<void(int, const volume_state&)>& after = {}) {
  tool_run r;
  ::mkdir(work.c_str(), 0700);
  char here[4096];
  if (!::getcwd(here, sizeof here)) std::abort();
  if (::chdir(work.c_str()) != 0) std::abort();
  std::FILE* in = std::fopen(answers.c_str(), "rbe");
  if (!in) std::abort();
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* err = open_memstream(&text, &size);
  console::set_streams(fuzzbox::sink(), err, in);

  args.insert(args.begin(), "spindig");
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  volume_state ran;
  try {
    r.status = ::run(static_cast<int>(args.size()), argv.data(), ran);
  } catch (const fatal_exit&) {
    r.status = -1;
  }
  console::flush();
  console::set_streams(fuzzbox::sink(), fuzzbox::sink(), in);
  if (after) after(r.status, ran);
  fuzzcase::reset_process_state();
  std::fclose(in);
  std::fclose(err);
  r.err.assign(text, size);
  std::free(text);
  if (::chdir(here) != 0) std::abort();
  return r;
}

/// Regular files below `dir` by their path relative to it, with their bytes.
std::map<std::string, std::string> files_below(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::FILE* f = std::fopen(it->path().c_str(), "rbe");
    if (!f) continue;
    std::string bytes;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
    files[std::filesystem::relative(it->path(), dir, ec).generic_string()] = bytes;
  }
  return files;
}

// ---------------------------------------------------------------------------------------
// What the rescue run said.

/// One "Unreadable sectors ..." or "Untried sectors ..." line.
struct range_line {
  bool tried;
  std::uint64_t first_sector, last_sector;
  int drive;
  std::uint64_t first_byte, last_byte;
  std::string path;  // without "./"
  std::string text;
  std::string raw;   // up to the next line break
};

struct rescue_report {
  std::vector<range_line> ranges;
  bool summary = false;
  std::uint64_t complete = 0, damaged = 0, unreadable = 0, untried = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> copies_used;  // failed cluster, copy
  std::size_t chains_left = 0;   // inodes neither of whose copies could be read
  bool skipped_existing = false; // extract-all met a local file that exists
};

/// Where each occurrence of `what` in `text` begins.
std::vector<std::size_t> places_of(const std::string& text, const std::string& what) {
  std::vector<std::size_t> at;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) at.push_back(p);
  return at;
}

/// The messages of the rescue run that matter here. Names may hold any byte but NUL (a
/// line break too), so messages are found by their fixed words, and a range line's path
/// is the longest name of a written file that the line ends with.
rescue_report read_report(const std::string& err, const std::map<std::string, std::string>& files) {
  rescue_report r;
  for (bool tried : {true, false}) {
    const std::string head = tried ? "Unreadable sectors " : "Untried sectors ";
    for (std::size_t at : places_of(err, head)) {
      if (at > 0 && err[at - 1] != '\n' && err[at - 1] != '\r') continue;
      range_line l{tried, 0, 0, 0, 0, 0, {}, {}, {}};
      int used = 0;
      const char* rest = err.c_str() + at + head.size();
      if (std::sscanf(rest, "%" SCNu64 "-%" SCNu64 " of drive %d: bytes %" SCNu64 "-%" SCNu64 " of %n",
                      &l.first_sector, &l.last_sector, &l.drive, &l.first_byte, &l.last_byte, &used) != 5 ||
          used == 0)
        continue;  // not a range line; the summary's byte counts show a range line that went wrong
      std::size_t path_at = at + head.size() + static_cast<std::size_t>(used);
      std::size_t end = err.find('\n', path_at);
      l.path = without_dot_slash(err.substr(path_at, end == std::string::npos ? std::string::npos : end - path_at));
      std::size_t longest = 0;
      for (const auto& [name, bytes] : files)
        for (const std::string& shown : {name, "./" + name}) {
          std::size_t after = path_at + shown.size();
          if (shown.size() > longest && err.compare(path_at, shown.size(), shown) == 0 &&
              (after == err.size() || err[after] == '\n')) {
            longest = shown.size();
            l.path = name;
          }
        }
      l.text = err.substr(at, path_at - at) + l.path;
      l.raw = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
      r.ranges.push_back(l);
    }
  }
  std::sort(r.ranges.begin(), r.ranges.end(), [](const range_line& a, const range_line& b) {
    return a.path != b.path ? a.path < b.path : a.first_byte < b.first_byte;
  });

  std::vector<std::size_t> summaries = places_of(err, "Rescue summary: ");
  if (!summaries.empty()) {
    r.summary = true;
    std::uint64_t inodes = 0;
    int used = 0;
    const char* line = err.c_str() + summaries.back();
    if (std::sscanf(line,
                    "Rescue summary: %" SCNu64 " files complete, %" SCNu64 " files damaged, %" SCNu64
                    " bytes unreadable, %" SCNu64 " inodes unreadable%n",
                    &r.complete, &r.damaged, &r.unreadable, &inodes, &used) != 4 ||
        used == 0)
      fuzzbox::finding("a summary line the fuzzer cannot read");
    if (line[used] != '\n' && std::sscanf(line + used, ", %" SCNu64 " bytes not tried\n", &r.untried) != 1)
      fuzzbox::finding("a summary line the fuzzer cannot read");
  }

  const std::string copy = " could not be read; using its copy at cluster ";
  for (std::size_t at : places_of(err, copy)) {
    std::size_t inode_at = err.rfind("Inode at cluster ", at);
    if (inode_at == std::string::npos) continue;
    r.copies_used.push_back({std::strtoull(err.c_str() + inode_at + 17, nullptr, 10),
                             std::strtoull(err.c_str() + at + copy.size(), nullptr, 10)});
  }
  r.chains_left = places_of(err, " could not be read; skipping the rest of the chain").size();
  r.skipped_existing = !places_of(err, " already exists.  Skipping.").empty();
  return r;
}

/// The rescue run's report less what the sound run printed as well: names are shown in
/// problem messages, and a name may hold the words of any message.
void take_away(rescue_report& r, const rescue_report& sound) {
  for (const range_line& l : sound.ranges)
    for (auto it = r.ranges.begin(); it != r.ranges.end(); ++it)
      if (it->raw == l.raw) {
        r.ranges.erase(it);
        break;
      }
  for (const auto& c : sound.copies_used) {
    auto it = std::find(r.copies_used.begin(), r.copies_used.end(), c);
    if (it != r.copies_used.end()) r.copies_used.erase(it);
  }
  r.chains_left -= std::min(r.chains_left, sound.chains_left);
}

// ---------------------------------------------------------------------------------------
// The checks.

[[noreturn]] void finding_about(const std::string& path, const std::string& what) {
  fuzzbox::finding((what + " (file " + path + ")").c_str());
}

/// The drives as the input wrote them, with the faults of the rescue run.
struct drives_seen {
  std::string bytes[2];
  std::uint64_t size[2] = {0, 0};
  fault_list faults[2];
  geometry geo;

  /// Byte `pos` of the volume's byte space, as the sound drives hold it.
  std::uint8_t volume_byte(std::uint64_t pos) const {
    drive_place at = place_of(pos, geo.span_start);
    const std::string& b = bytes[at.drive];
    return at.offset < b.size() ? static_cast<std::uint8_t>(b[at.offset]) : 0;
  }
  /// Whether the 1024 bytes at two clusters are the same on the sound drives.
  bool same_inodes(std::uint64_t c1, std::uint64_t c2) const {
    for (std::uint64_t i = 0; i < 1024; ++i)
      if (volume_byte(c1 * geo.cluster_size + geo.partition_offset + i) !=
          volume_byte(c2 * geo.cluster_size + geo.partition_offset + i))
        return false;
    return true;
  }
  /// Whether a byte of [from, to) on `drive` fails at least once (permanent: for good).
  bool fails(int drive, std::uint64_t from, std::uint64_t to, bool permanent_only = false) const {
    for (const fault& f : faults[drive])
      if ((f.permanent || !permanent_only) && f.from < to && f.to > from) return true;
    return false;
  }
};

/// Pieces of a file's data offsets [from, to) on the drives, in order.
struct piece {
  std::uint64_t data_offset;
  int drive;
  std::uint64_t pos, n;
};
std::vector<piece> pieces_of(const file_layout& l, std::uint64_t from, std::uint64_t to) {
  std::vector<piece> out;
  for (const file_run& r : l.runs) {
    std::uint64_t a = std::max(from, r.file_offset), b = std::min(to, r.file_offset + r.length);
    if (a < b) out.push_back({a, r.drive, r.drive_offset + (a - r.file_offset), b - a});
  }
  return out;
}

/// Sorted, apart ranges of a local file [from, to) that the rescue reported.
using spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
bool covered(const spans& s, std::uint64_t at) {
  auto it = std::upper_bound(s.begin(), s.end(), at,
                             [](std::uint64_t v, const std::pair<std::uint64_t, std::uint64_t>& r) {
                               return v < r.second;
                             });
  return it != s.end() && it->first <= at;
}

/// 0 or 56: where a copy of `data_len` bytes into a file of `size` bytes puts its data;
/// -1 when the size fits neither a plain copy nor a framed recording.
int shift_of(std::uint64_t size, std::uint64_t data_len) {
  if (size == data_len) return 0;
  if (size == data_len + header_bytes + end_code_bytes) return static_cast<int>(header_bytes);
  return -1;
}

/// Checks one file the rescue run wrote against the sound run's copy.
void check_file(const std::string& path, const std::string& sound, const std::string& got,
                const std::vector<const range_line*>& lines, const file_layout* layout,
                const drives_seen& drives) {
  spans reported;
  spans unreadable;
  for (const range_line* l : lines) {
    if (l->first_byte > l->last_byte || l->last_byte >= got.size())
      finding_about(path, "a reported range lies outside the file: " + l->text);
    if (l->first_sector > l->last_sector || l->drive < 1 || l->drive > 2)
      finding_about(path, "a reported range names impossible sectors: " + l->text);
    for (std::uint64_t i = l->first_byte; i <= l->last_byte; ++i)
      if (got[i] != 0) finding_about(path, "a reported range does not hold zeros: " + l->text);
    reported.push_back({l->first_byte, l->last_byte + 1});
    if (l->tried) unreadable.push_back({l->first_byte, l->last_byte + 1});
  }
  std::sort(reported.begin(), reported.end());
  for (std::size_t i = 1; i < reported.size(); ++i)
    if (reported[i].first < reported[i - 1].second) finding_about(path, "two reported ranges overlap");

  const int got_shift = layout ? shift_of(got.size(), layout->data_len) : -1;
  const int sound_shift = layout ? shift_of(sound.size(), layout->data_len) : -1;
  if (got_shift < 0 || sound_shift < 0) {
    // Without a layout the copies can only be compared where they line up.
    if (got.size() != sound.size()) {
      if (lines.empty()) finding_about(path, "the file's length differs from the sound run's, and nothing was reported");
      return;
    }
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i] != sound[i] && !covered(reported, i))
        finding_about(path, "a byte differs from the sound run's outside every reported range at " + std::to_string(i));
    return;
  }

  const std::uint64_t n = layout->data_len;
  const std::uint64_t gs = static_cast<std::uint64_t>(got_shift), ss = static_cast<std::uint64_t>(sound_shift);
  auto fails_in_data = [&](std::uint64_t from, std::uint64_t to, bool permanent_only) {
    for (const piece& p : pieces_of(*layout, from, to))
      if (drives.fails(p.drive, p.pos, p.pos + p.n, permanent_only)) return true;
    return false;
  };

  // Framing: it depends on the first block alone, which the rescue retries at once.
  if (gs != 0 && ss == 0) finding_about(path, "the rescue framed a recording that the sound run did not");
  if (gs == 0 && ss != 0 && !fails_in_data(0, std::min<std::uint64_t>(n, sector), false))
    finding_about(path, "the rescue dropped the framing of a recording whose first block reads");
  if (gs != 0 && (got.compare(0, gs, sound, 0, gs) != 0 ||
                  got.compare(gs + n, end_code_bytes, sound, ss + n, end_code_bytes) != 0))
    finding_about(path, "the stream headers differ from the sound run's");

  for (const range_line* l : lines) {
    if (l->first_byte < gs || l->last_byte >= gs + n)
      finding_about(path, "a reported range covers bytes that are not the file's data: " + l->text);
    std::uint64_t from = l->first_byte - gs, to = l->last_byte + 1 - gs;
    std::vector<piece> ps = pieces_of(*layout, from, to);
    for (std::size_t i = 1; i < ps.size(); ++i)
      if (ps[i].drive != ps[0].drive || ps[i].pos != ps[i - 1].pos + ps[i - 1].n)
        finding_about(path, "a reported range is not one stretch of one drive: " + l->text);
    std::uint64_t pos = ps.empty() ? 0 : ps[0].pos;
    if (ps.empty() || l->drive != ps[0].drive + 1 || l->first_sector != pos / sector ||
        l->last_sector != (pos + (to - from) - 1) / sector)
      finding_about(path, "a reported range names other sectors than those its bytes lie in: " + l->text);
    if (!l->tried) continue;
    // Every sector named unreadable failed: the reads that narrow a failure are the
    // file's bytes of one sector, so each such piece holds a failing byte.
    for (std::uint64_t s = l->first_sector; s <= l->last_sector; ++s) {
      std::uint64_t a = std::max(pos, s * sector), b = std::min(pos + (to - from), (s + 1) * sector);
      if (!drives.fails(ps[0].drive, a, b))
        finding_about(path, "sector " + std::to_string(s) + " is reported unreadable but never failed: " + l->text);
    }
  }

  for (std::uint64_t o = 0; o < n; ++o)
    if (got[gs + o] != sound[ss + o] && !covered(reported, gs + o))
      finding_about(path, "a byte differs from the sound run's outside every reported range at data offset " +
                              std::to_string(o));

  // Every byte that never reads is reported (unreadable, or untried where the budget ran out).
  for (const piece& p : pieces_of(*layout, 0, n))
    for (const fault& f : drives.faults[p.drive]) {
      if (!f.permanent) continue;
      std::uint64_t a = std::max(p.pos, f.from), b = std::min(p.pos + p.n, f.to);
      for (std::uint64_t q = a; q < b; ++q)
        if (!covered(reported, gs + p.data_offset + (q - p.pos)))
          finding_about(path, "byte " + std::to_string(q) + " of drive " + std::to_string(p.drive + 1) +
                                  " never reads, but data offset " + std::to_string(p.data_offset + (q - p.pos)) +
                                  " that it holds was not reported");
    }
  if (!lines.empty() && !fails_in_data(0, n, false))
    finding_about(path, "ranges reported for a file none of whose bytes failed: " + lines[0]->text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzbox::scratch();
  fuzzbox::sink();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& dir = fuzzbox::scratch();
  const int free_handle = fuzzbox::lowest_free_handle();
  const bool show = std::getenv("SPINDIG_FUZZ_SHOW") != nullptr;
  rescuecase::plan plan;
  std::size_t rest = 0;
  if (!rescuecase::decode(data, size, plan, rest)) return -1;
  std::vector<std::uint8_t> disk_input = rescuecase::as_extraction(
      data + rest, size - rest, plan.one_name ? fuzzcase::op_extract_one : fuzzcase::op_extract_all);
  fuzzcase::paths p(dir);
  fuzzcase::decoded d;
  if (!fuzzcase::decode(disk_input.data(), disk_input.size(), p, d)) return -1;

  drives_seen drives;
  drives.bytes[0] = d.drive_a;
  drives.bytes[1] = d.drive_b;
  drives.size[0] = d.two_drives ? d.drive_a.size() : std::max(d.drive_a.size(), d.pad);
  drives.size[1] = d.two_drives ? std::max(d.drive_b.size(), d.pad) : 0;
  fuzzcase::write_whole(p.a, d.drive_a, d.two_drives ? 0 : d.pad);
  if (d.two_drives) fuzzcase::write_whole(p.b, d.drive_b, d.pad);
  fuzzcase::write_whole(p.answers, d.answers, 0);
  const std::string sound_dir = dir + "/s", rescue_dir = dir + "/f";
  const std::string map_a = dir + "/a.map", map_b = dir + "/b.map";
  auto clean_up = [&] {
    std::error_code ec;
    for (const std::string& w : {sound_dir, rescue_dir}) {
      std::filesystem::permissions(w, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
      std::filesystem::remove_all(w, ec);
    }
    for (const std::string& f : {p.a, p.b, p.answers, map_a, map_b}) ::unlink(f.c_str());
  };

  // The sound run, and where each file it extracts lies on the drives.
  const char* remote = d.op == fuzzcase::op_extract_one ? d.args.back().c_str() : nullptr;
  layouts layout;
  bool layout_known = false;
  tool_run sound = run_tool(d.args, sound_dir, p.answers, [&](int status, const volume_state& ran) {
    if (status == 0 || status == 1)
      layout_known =
          learn_layouts(ran, p.a, d.two_drives ? &p.b : nullptr, remote, drives.geo, layout);
  });
  if (show) std::fprintf(stderr, "== sound run: status %d\n%s", sound.status, sound.err.c_str());
  if (sound.status != 0 && sound.status != 1) {
    clean_up();
    return 0;
  }

  // The failing drives.
  const bool as_map = plan.as_map && drives.size[0] > 0 && (!d.two_drives || drives.size[1] > 0);
  for (const rescuecase::failing_range& r : plan.ranges) {
    int drive = d.two_drives ? r.drive : 0;
    std::uint64_t sectors = (drives.size[drive] + sector - 1) / sector;
    if (sectors == 0) continue;
    std::uint64_t first = r.first_sector % sectors;
    std::uint64_t count = std::min<std::uint64_t>(r.sectors, sectors - first);
    std::uint64_t lo = first * sector, hi = std::min((first + count) * sector, drives.size[drive]);
    std::uint64_t from = lo + r.good_front, to = hi > r.good_back ? hi - r.good_back : 0;
    if (from >= to) from = lo, to = lo + 1;
    bool permanent = as_map || r.times == 0;
    drives.faults[drive].push_back({from, to, permanent, permanent ? 0 : r.times, r.status});
  }
  std::vector<std::string> args = d.args;
  args.push_back("--rescue");
  if (plan.budget >= 0) args.insert(args.end(), {"--retry-budget", std::to_string(plan.budget)});
  std::map<std::string, std::shared_ptr<fault_list>> by_path;
  if (as_map) {
    fuzzcase::write_whole(map_a, mapfile_of(drives.faults[0], drives.size[0]), 0);
    args.insert(args.end(), {"--map", map_a});
    if (d.two_drives) {
      fuzzcase::write_whole(map_b, mapfile_of(drives.faults[1], drives.size[1]), 0);
      args.insert(args.end(), {"--map", map_b});
    }
  } else {
    by_path[p.a] = std::make_shared<fault_list>(drives.faults[0]);
    if (d.two_drives) by_path[p.b] = std::make_shared<fault_list>(drives.faults[1]);
  }
  tool_run rescued;
  {
    fault_hook hook(by_path);
    rescued = run_tool(args, rescue_dir, p.answers);
  }
  if (show) std::fprintf(stderr, "== rescue run: status %d\n%s", rescued.status, rescued.err.c_str());

  std::map<std::string, std::string> sound_files = files_below(sound_dir);
  std::map<std::string, std::string> rescued_files = files_below(rescue_dir);
  clean_up();
  rescue_report report = read_report(rescued.err, rescued_files);
  take_away(report, read_report(sound.err, sound_files));

  // What the rescue run may have seen otherwise than the sound run: an inode taken from
  // a copy that differs, or entries left behind with their chain.
  bool copies_alike = true;
  for (auto [failed, copy] : report.copies_used)
    if (!drives.same_inodes(failed, copy)) copies_alike = false;
  const bool fatal = rescued.status == -1;
  const bool same_tree = copies_alike && report.chains_left == 0 && !fatal;
  if (show) std::fprintf(stderr, "== copies read alike: %d, chains left: %zu\n", copies_alike, report.chains_left);

  std::map<std::string, std::vector<const range_line*>> lines_of;
  std::uint64_t unreadable = 0, untried = 0;
  for (const range_line& l : report.ranges) {
    lines_of[l.path].push_back(&l);
    (l.tried ? unreadable : untried) += l.last_byte - l.first_byte + 1;
    if (!rescued_files.count(l.path))
      fuzzbox::finding(("a range was reported for a file that was not written: " + l.text).c_str());
  }

  // The status and the summary say what the ranges say.
  const bool left_behind = !report.ranges.empty() || !report.copies_used.empty() || report.chains_left > 0;
  if (fatal) {
    // Only the metadata that --rescue does not cover ends a run at a read error; a copy
    // that differs from its inode may hold anything, as a damaged inode may.
    if (copies_alike && rescued.err.find("Cluster read error: Input/output error\n") == std::string::npos)
      fuzzbox::finding("a --rescue run ended at a fatal error that the sound run did not meet");
  } else {
    if (!copies_alike) {
      // A copy that differs from its inode may name other entries: a lookup through it
      // may find nothing, or what the sound run did not find.
      if (rescued.status != 1 && rescued.status != 2)
        fuzzbox::finding("a rescue run that took an inode from its copy ended with neither 1 nor 2");
    } else if (sound.status == 1 && rescued.status != 1) {
      fuzzbox::finding("the sound run's status is 1, the rescue run's is not");
    } else if (sound.status == 0 && rescued.status != (left_behind ? 2 : 0)) {
      fuzzbox::finding(left_behind ? "a rescue run that reported unread bytes or inodes did not end with status 2"
                                   : "a rescue run that reported nothing did not end with status 0");
    }
    if (!report.summary) fuzzbox::finding("a completed rescue run printed no summary");
    if (report.unreadable != unreadable) fuzzbox::finding("the summary's unreadable bytes are not those of the ranges");
    if (report.untried != untried) fuzzbox::finding("the summary's untried bytes are not those of the ranges");
    if (report.damaged != lines_of.size()) fuzzbox::finding("the summary's damaged files are not those with ranges");
    if (same_tree && !report.skipped_existing && report.complete + report.damaged != rescued_files.size())
      fuzzbox::finding("the summary does not count every extracted file");
  }

  // The files: the same ones, and the same bytes apart from the reported ranges.
  for (const auto& [path, bytes] : sound_files)
    if (same_tree && !rescued_files.count(path)) finding_about(path, "the rescue run did not write a file that the sound run wrote");
  const bool comparable = copies_alike && (same_tree || !report.skipped_existing);
  for (const auto& [path, bytes] : rescued_files) {
    auto sound_file = sound_files.find(path);
    if (sound_file == sound_files.end()) {
      if (copies_alike) finding_about(path, "the rescue run wrote a file that the sound run did not");
      continue;
    }
    if (!comparable) continue;
    auto l = layout.find(path);
    check_file(path, sound_file->second, bytes, lines_of[path],
               layout_known && l != layout.end() ? &l->second : nullptr, drives);
  }

  if (fuzzbox::lowest_free_handle() != free_handle) fuzzbox::finding("a handle was left open");
  if (fuzzbox::entries_in(dir) != 0) fuzzbox::finding("a file was left outside the run's directory");
  return 0;
}
