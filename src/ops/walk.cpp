// The tree walk: visits every entry below a directory depth first, checks each inode,
// records its clusters, and lists (through the report writer), shows or extracts it as
// the run asks. Entry paths are also local paths, so every component is made safe
// before it is used.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs/cluster_map.h"
#include "ops/ops.h"
#include "ops/recording_time.h"
#include "platform/console.h"
#include "platform/platform.h"
#include "volume/volume.h"

namespace {

constexpr std::size_t path_room = 1024;       // 1023 bytes of text and the NUL
constexpr std::size_t max_path = path_room - 1;
constexpr std::size_t max_parent = max_path - 1;  // room left for the "/"
constexpr int max_depth = 256;                // deepest directory level walked into

// Inode clusters met so far in one walk. Only runs without a cluster map keep it:
// there nothing else stops a chain or a directory that leads back into itself.
class visited_set {
 public:
  explicit visited_set(const volume_state& v) {
    // One bit per cluster that begins on the drives; calloc's untouched pages cost
    // nothing, so a large volume with a small tree stays cheap. Clusters a header
    // claims behind the drives' end, and counts too large for bits, are hashed.
    limit_ = std::min(v.cluster_count, clusters_on_drives(v));
    std::uint64_t words = limit_ / 64 + 1;
    if (limit_ < (std::uint64_t{1} << 36))
      bits_.reset(static_cast<std::uint64_t*>(std::calloc(words, sizeof(std::uint64_t))));
  }
  /// False when `cluster` was inserted before.
  bool insert(std::uint64_t cluster) {
    if (!bits_ || cluster > limit_) return others_.insert(cluster).second;
    std::uint64_t& w = bits_[cluster / 64];
    std::uint64_t bit = std::uint64_t{1} << (cluster % 64);
    if (w & bit) return false;
    w |= bit;
    return true;
  }

 private:
  struct free_deleter {
    void operator()(void* p) const { std::free(p); }
  };
  std::uint64_t limit_ = 0;
  std::unique_ptr<std::uint64_t[], free_deleter> bits_;
  std::unordered_set<std::uint64_t> others_;
};

/// Where the walk's read-ahead has left the head, and which way it moves.
struct sweep {
  std::uint64_t at = 0;  // going up: behind the last cluster read; down: the last one
  bool down = false;
};

struct walk_run final : crosslink_observer {
  walk_run(volume_state& vs, visited_set* v, report_writer& w, walk_visitor& vis, bool r)
      : volume(vs), visited(v), out(w), visitor(vis), rescue(r) {}
  void crosslinked(std::uint32_t cluster, const char* label) override {
    out.found_problem({problem_kind::crosslink, cluster, label});
  }

  volume_state& volume;
  visited_set* visited;  // null in runs with a cluster map
  report_writer& out;
  walk_visitor& visitor;
  bool rescue;
  sweep read_ahead_head;
};

/// Maps "|" to "!" and ":" to ".": characters that local file systems reserve.
inline void map_reserved(char* from, char* to) {
  for (char* p = from; p < to; ++p) {
    if (*p == '|') *p = '!';
    else if (*p == ':') *p = '.';
  }
}

inline bool is_dot_name(const char* p, std::size_t n) {
  return n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.');
}

/// Makes the component path[start..len) safe as a local name: separators become "_",
/// and "", "." and ".." get a "_" in front, so no component can climb out of or alias
/// its parent; then the system's own rules for names apply. Returns the new length.
std::size_t make_component_safe(char* path, std::size_t start, std::size_t len) {
  for (std::size_t i = start; i < len; ++i)
    if (path[i] == '/' || path[i] == '\\') path[i] = '_';
  std::size_t n = len - start;
  if (is_dot_name(path + start, n)) {
    // At the limit, an empty component is a name cut away entirely: "<parent>/" names
    // the parent itself and climbs nowhere, so it stays as it is.
    if (len == max_path && n == 0) return len;
    if (len == max_path) {
      --n;  // drop one dot to make room
      --len;
    }
    std::memmove(path + start + 1, path + start, n);
    path[start] = '_';
    ++len;
    path[len] = '\0';
  }
  return platform::fit_local_name(path, start, len, max_path);
}

/// Puts "<parent cut to 1022 bytes>/" into `path`; the length of that prefix.
std::size_t build_prefix(char* path, const char* parent) {
  std::size_t len = ::strnlen(parent, max_parent + 1);
  bool cut = len > max_parent;
  if (cut) len = max_parent;
  std::memcpy(path, parent, len);
  map_reserved(path, path + len);
  if (cut) {
    // A cut inside a name may leave "." or ".." as the last component.
    std::size_t s = len;
    while (s > 0 && path[s - 1] != '/') --s;
    if (len - s > 0 && is_dot_name(path + s, len - s)) path[len - 1] = '_';
  }
  path[len++] = '/';
  path[len] = '\0';
  return len;
}

/// Appends the entry's name behind the prefix (within 1023 bytes) and maps reserved
/// characters; with `safe`, also makes the new component safe as a local name. A bad
/// entry's path is only shown in its report, never used locally, so it stays as stored.
void build_entry_path(char* path, std::size_t prefix, const inode& entry, bool safe) {
  std::size_t room = max_path - prefix;
  std::size_t n = ::strnlen(name_of(entry), room < 255 ? room : 255);
  std::memcpy(path + prefix, name_of(entry), n);
  std::size_t len = prefix + n;
  path[len] = '\0';
  map_reserved(path + prefix, path + len);
  if (safe) make_component_safe(path, prefix, len);
}

enum class entry_state { good, bad, unreadable };

/// Reads the inode at `cluster` and its duplicate and checks them: bad after the
/// message of a failed check, with that check in `why`; unreadable (--rescue only,
/// without a message) when the drive could deliver neither copy. With --rescue, an
/// entry one of whose copies cannot be read is taken from the other, after a message
/// that names the cluster that failed (`parent_path` labels it), and checked without
/// the comparison of the two. Only what is looked at is moved, with every effect of
/// reading both whole: the first 512 bytes hold everything of a file with at most one
/// extent (and all that a failed endptr check prints), and of the duplicate only byte
/// 0 is compared.
entry_state read_entry(const volume_state& v, std::uint64_t cluster, inode& entry, problem_kind& why, bool rescue,
                       const char* parent_path, report_writer& out) {
  std::uint8_t copy_first;
  if (rescue) {
    inode copy;
    bool first = read_cluster_checked(v, entry.raw.data(), 1024, cluster);
    bool second = read_cluster_checked(v, copy.raw.data(), 1024, cluster + 1);
    if (!first && !second) return entry_state::unreadable;
    if (!first || !second) {
      std::uint64_t failed = first ? cluster + 1 : cluster;
      if (!first) entry = copy;
      ++rescue_totals.inode_copies_unreadable;
      note_unread_inode(v, failed);
      console::err("Inode at cluster %" PRIu64 " (%.100s) %s %" PRIu64 "\n", failed, parent_path,
                   problem_text(problem_kind::unreadable_inode_copy), first ? cluster : cluster + 1);
      out.found_problem({problem_kind::unreadable_inode_copy, failed, parent_path});
      copy_first = entry.raw[0];
    } else {
      copy_first = copy.raw[0];
    }
  } else {
    read_inode_prefix(v, entry.raw.data(), 512, cluster);
    std::uint32_t e = endptr(entry);
    if (e > 488 && e <= directory_endptr) read_cluster(v, entry.raw.data(), 1024, cluster);
    copy_first = read_cluster_first_byte(v, 1024, cluster + 1);
  }
  if (entry.raw[0] != copy_first) {
    console::err("%s\n", problem_text(problem_kind::duplicate_mismatch));
    why = problem_kind::duplicate_mismatch;
    return entry_state::bad;
  }
  inode_fault fault;
  if (validate_inode(entry, true, &fault) == 1) return entry_state::good;
  switch (fault) {
    case inode_fault::xor_mismatch: why = problem_kind::xor_mismatch; break;
    case inode_fault::invalid_endptr: why = problem_kind::invalid_endptr; break;
    case inode_fault::crc_mismatch: why = problem_kind::crc_mismatch; break;
    default: why = problem_kind::invalid_extents;
  }
  return entry_state::bad;
}

/// True when the stored bytes are neither all zero bits nor all one bits.
bool is_unusual(const std::uint8_t* p, std::size_t n) {
  bool zeros = true, ones = true;
  for (std::size_t i = 0; i < n; ++i) {
    zeros = zeros && p[i] == 0x00;
    ones = ones && p[i] == 0xFF;
  }
  return !zeros && !ones;
}

/// Reports the header fields that are normally empty, as text and to `out`.
void report_unknown_fields(const inode& e, std::uint64_t cluster, const char* path,
                           report_writer& out) {
  static constexpr struct {
    const char* name;
    std::size_t offset, width;
  } fields[] = {
      {"unknown3", inode_off::unknown3, 2}, {"unknown4", inode_off::unknown4, 4},
      {"unknown7", inode_off::unknown7, 8}, {"unknown8", inode_off::unknown8, 8},
      {"unknown9", inode_off::unknown9, 8},
  };
  for (const auto& f : fields) {
    const std::uint8_t* at = e.raw.data() + f.offset;
    if (!is_unusual(at, f.width)) continue;
    std::uint64_t value = f.width == 2 ? be16(at) : f.width == 4 ? be32(at) : be64(at);
    console::err("Inode at cluster %" PRIu64 " (%.100s) %s %s: %" PRIu64 "\n", cluster, path,
                 problem_text(problem_kind::unknown_field), f.name, value);
    problem p{problem_kind::unknown_field, cluster, path};
    p.field = f.name;
    p.value = value;
    out.found_problem(p);
  }
}

/// Notes the clusters that reading the file's `length` bytes would take from extents
/// whose counts do not fit the 32 bits that are marked: --recover must not take them
/// for free.
void note_reads_past_marks(const volume_state& v, const inode& entry, std::int32_t n,
                           std::uint64_t length) {
  std::uint64_t cs = v.cluster_size, left = length;
  if (cs == 0) return;
  for (std::int32_t k = 0; k < n && left > 0; ++k) {
    std::uint64_t start = extent_start(entry, static_cast<unsigned>(k));
    std::uint64_t count = extent_count(entry, static_cast<unsigned>(k));
    if (start == ~std::uint64_t{0} || count == ~std::uint64_t{0}) return;  // a copy stops here
    std::uint64_t needed = left / cs + (left % cs != 0);
    std::uint64_t clusters = std::min(count, needed);
    if (clusters > (count & 0xFFFFFFFFu)) note_live_reads(v, start, clusters);
    left = clusters == needed ? 0 : left - clusters * cs;
  }
}

/// Reads a directory's inodes ahead of the walk. Of each chain only the next unread inode
/// is known, so they are read in sweeps of the head across the drive, up and down, a short
/// stretch of the drive at a time: an inode that one of them leads to is read in the same
/// sweep when it lies further on. Reading the next inode of every chain as one batch
/// instead crosses the drive once for every link of the longest chain. Chains are
/// followed through the stored bytes alone; the walk checks them as it comes to them.
class chain_read_ahead {
  static constexpr std::uint64_t stretch_bytes = std::uint64_t{2} << 20;  // a cylinder or two

 public:
  chain_read_ahead(const volume_state& v, const inode& dir, int tag, sweep& head)
      : v_(v), tag_(tag), head_(head), stretch_(stretch_bytes / std::max<std::uint64_t>(v.cluster_size, 1)) {
    for (int i = 0; i < bucket_count; ++i) next_[i] = bucket(dir, i);
    fill();
  }
  ~chain_read_ahead() { forget_read_ahead(tag_); }

  /// Called before the walk reads the inode at `cluster` of chain `i`: reads further
  /// ahead when the walk has caught up with what was read.
  void before_reading(int i, std::uint64_t cluster) {
    for (int j = done_; j < i; ++j) next_[j] = 0;  // chains the walk has left behind
    done_ = i;
    if (cluster == next_[i]) fill();
  }

 private:
  void fill() {
    struct pending {
      std::uint64_t cluster;
      int chain;
    };
    std::vector<pending> ahead;
    std::vector<std::uint64_t> batch;
    ahead.reserve(bucket_count);
    batch.reserve(bucket_count);
    room_ = read_ahead_room(v_);
    std::fill(std::begin(taken_), std::end(taken_), 0);
    for (;;) {
      if (read_ahead_room(v_) == 0) return;
      // Far from the store's bound every chain's next inode is safe to take.
      std::uint64_t deepest = 0;
      for (int i = done_; i < bucket_count; ++i) deepest = std::max(deepest, taken_[i]);
      const bool far = (deepest + 1) * static_cast<std::uint64_t>(bucket_count - done_) < room_;
      ahead.clear();
      for (int i = done_; i < bucket_count; ++i)
        if (!is_chain_end(next_[i]) && (far || within_rounds(i))) ahead.push_back({next_[i], i});
      bool had_room;
      if (ahead.empty()) {
        // The store fills up before the chains end: from here on, one inode of every
        // chain at a time in chain order, which is what is read when the store is full.
        batch.clear();
        int least = -1;
        for (int i = done_; i < bucket_count; ++i)
          if (!is_chain_end(next_[i]) && (least < 0 || taken_[i] < taken_[least])) least = i;
        if (least < 0) return;
        for (int i = least; i < bucket_count; ++i)
          if (!is_chain_end(next_[i]) && taken_[i] == taken_[least]) {
            batch.push_back(next_[i]);
            ahead.push_back({next_[i], i});
          }
        had_room = read_ahead_inode_pairs(v_, batch.data(), batch.size(), tag_);
      } else {
        std::sort(ahead.begin(), ahead.end(),
                  [](const pending& a, const pending& b) { return a.cluster < b.cluster; });
        // The next inodes in the direction of the sweep, within a stretch the drive reads
        // past in a turn or two; where none are left, the sweep turns. A batch is read in
        // ascending order whatever the direction, and what it leads to within its own
        // stretch waits for the next batch: a wider one would cost the head more.
        auto split = std::lower_bound(ahead.begin(), ahead.end(), head_.at,
                                      [](const pending& a, std::uint64_t c) { return a.cluster < c; });
        if (head_.down ? split == ahead.begin() : split == ahead.end()) head_.down = !head_.down;
        auto from = split, to = split;
        if (head_.down) {
          const std::uint64_t top = (--from)->cluster;
          while (from != ahead.begin() && top - (from - 1)->cluster <= stretch_) --from;
        } else {
          const std::uint64_t bottom = (to++)->cluster;
          while (to != ahead.end() && to->cluster - bottom <= stretch_) ++to;
        }
        ahead.erase(to, ahead.end());
        ahead.erase(ahead.begin(), from);
        batch.clear();
        for (const pending& p : ahead) batch.push_back(p.cluster);
        had_room = read_ahead_inode_pairs(v_, batch.data(), batch.size(), tag_);
        // Where the next batch begins: inodes this one leads to that lie within its own
        // stretch are still ahead, and cost a short step back rather than another sweep.
        head_.at = head_.down ? batch.back() + 1 : batch.front();
      }
      for (const pending& p : ahead) {
        std::uint64_t& c = next_[p.chain];
        const std::uint8_t* bytes = read_ahead_bytes(v_, c);
        if (!bytes) {
          // Not read: a failed read is left to the walk, which reports it; a chain the
          // room ran out for is read when the walk has made room.
          if (had_room) c = 0;
          continue;
        }
        ++taken_[p.chain];
        // A chain that comes back on itself is the walk's to report; stop reading it.
        std::uint64_t after = be64(bytes + inode_off::chain_next);
        c = read_ahead_bytes(v_, after) ? 0 : after;
      }
      if (!had_room) return;
    }
  }

  /// True when the next inode of chain `c` is sure to be among those that reading one
  /// inode of every chain at a time, in chain order, would read before the store is
  /// full. What is read ahead is copied by --image, so a store too small for a
  /// directory must end up with the same inodes as that order gives, whatever the order
  /// of the reads; chains whose end is not known yet count as running on.
  bool within_rounds(int c) const {
    const std::uint64_t r = taken_[c];
    std::uint64_t before = 0;  // inodes that order reads first
    for (int j = done_; j < bucket_count; ++j) {
      std::uint64_t upto = r + (j < c ? 1 : 0);
      before += is_chain_end(next_[j]) ? std::min(taken_[j], upto) : upto;
    }
    return before < room_;
  }

  const volume_state& v_;
  int tag_;
  sweep& head_;
  std::uint64_t stretch_;  // a batch's clusters lie within this many of each other
  std::size_t room_ = 0;  // pairs the store took when this fill began
  std::uint64_t taken_[bucket_count];  // inodes of each chain this fill has read
  int done_ = 0;
  std::uint64_t next_[bucket_count];
};

/// Walks the 73 chains of `dir`, `depth` levels below the start. Fails fatally only
/// through the reads, the cluster marking and the extraction it calls.
void walk_level(const inode& dir, const char* parent_path, int depth, walk_run& run) {
  inode entry;             // stays unchanged while a subdirectory is walked
  char path[path_room];    // the entry path
  std::size_t prefix = build_prefix(path, parent_path);
  chain_read_ahead ahead(run.volume, dir, depth, run.read_ahead_head);

  for (int i = 0; i < bucket_count; ++i) {
    for (std::uint64_t cluster = bucket(dir, i); !is_chain_end(cluster);
         cluster = chain_next(entry)) {
      ahead.before_reading(i, cluster);
      if (run.visited && !run.visited->insert(cluster)) {
        console::err("Inode at cluster %" PRIu64 " (%.100s) %s\n", cluster, parent_path,
                     problem_text(problem_kind::loop));
        run.out.found_problem({problem_kind::loop, cluster, parent_path});
        break;
      }
      mark_clusters(run.volume, static_cast<std::uint32_t>(cluster), 2, parent_path, &run);
      problem_kind why{};
      entry_state state =
          read_entry(run.volume, cluster, entry, why, run.rescue, parent_path, run.out);
      forget_inode_pair(cluster);
      if (state == entry_state::unreadable) {
        ++rescue_totals.inodes_unreadable;
        note_unread_inode(run.volume, cluster);
        note_unread_inode(run.volume, cluster + 1);
        console::err("Inode at cluster %" PRIu64 " (%.100s) %s\n", cluster, parent_path,
                     problem_text(problem_kind::unreadable_inode));
        run.out.found_problem({problem_kind::unreadable_inode, cluster, parent_path});
        break;
      }
      bool good = state == entry_state::good;
      entry.raw[407] = 0;
      build_entry_path(path, prefix, entry, good);
      if (!good) {
        console::err(" at cluster %" PRIu64 " (%.100s)\n", cluster, path);
        run.out.found_problem({why, cluster, path});
        break;
      }
      report_unknown_fields(entry, cluster, path, run.out);

      std::uint32_t e = endptr(entry);
      if (e == 472) {
        run.visitor.file({path, cluster, entry, nullptr, 0, 0});
        continue;
      }
      if (e == directory_endptr) {
        run.visitor.directory(path);
        if (depth >= max_depth) {
          console::err("Inode at cluster %" PRIu64 " (%.100s) is a directory more than %d %s\n",
                       cluster, path, max_depth, problem_text(problem_kind::too_deep));
          run.out.found_problem({problem_kind::too_deep, cluster, path});
          continue;
        }
        walk_level(entry, path, depth + 1, run);
        continue;
      }
      std::int32_t n = extent_total(entry);
      for (std::int32_t k = 0; k < n; ++k)
        mark_clusters(run.volume,
                      static_cast<std::uint32_t>(extent_start(entry, static_cast<unsigned>(k))),
                      static_cast<std::uint32_t>(extent_count(entry, static_cast<unsigned>(k))),
                      path, &run);
      std::uint64_t length = file_length(entry);
      if (run.volume.cluster_map) note_reads_past_marks(run.volume, entry, n, length);
      run.visitor.file({path, cluster, entry, extent_table(entry), n, length});
    }
  }
}

/// The command line's listing, progress lines and extract-all.
class run_visitor final : public walk_visitor {
 public:
  run_visitor(const volume_state& v, report_writer& out, bool list, bool extract,
              const extract_options& how, bool known_damage)
      : v_(v), out_(out), list_(list), extract_(extract), known_damage_(known_damage), how_(how) {
    how_.existing = existing_file::skip;
  }

  void directory(const char* path) override {
    if (!extract_) return;
    console::err("%-76.76s\r", path);
    if (!platform::make_directory(path)) console::err("Unable to create directory %s\n", path);
  }

  void file(const walk_entry& f) override {
    if (list_)
      out_.file({f.path, f.cluster, f.length, f.extents, f.extent_count});
    else
      console::err("Scan: %-70.70s\r", f.path);
    if (known_damage_) describe_known_damage(v_, f, out_);
    if (!extract_) return;
    // A file without an extent table has no recording to take a time from.
    bool written = extract_file(v_, f.extents, f.extent_count, f.length, f.path, how_);
    if (written && f.extents) stamp_recording_time(v_, name_of(f.node), f.path);
  }

 private:
  const volume_state& v_;
  report_writer& out_;
  bool list_, extract_, known_damage_;
  extract_options how_;
};

}  // namespace

std::string local_name(const inode& entry, std::size_t max_bytes) {
  inode cut = entry;
  if (max_bytes < 255) cut.raw[inode_off::name + max_bytes] = 0;
  char path[path_room];
  build_entry_path(path, 0, cut, true);
  return path;
}

std::unique_ptr<walk_visitor> make_run_visitor(const volume_state& v, report_writer& out,
                                               bool list, bool extract,
                                               const extract_options& how, bool known_damage) {
  return std::make_unique<run_visitor>(v, out, list, extract, how, known_damage);
}

void walk_directory(volume_state& v, const inode& dir, const char* parent_path,
                    std::uint64_t dir_cluster, report_writer& out, walk_visitor& visitor,
                    bool rescue) {
  inode_read_ahead read_ahead(v);
  if (v.cluster_map) {
    walk_run run{v, nullptr, out, visitor, rescue};
    walk_level(dir, parent_path, 0, run);
    return;
  }
  visited_set visited(v);
  if (dir_cluster != 0) visited.insert(dir_cluster);
  walk_run run{v, &visited, out, visitor, rescue};
  walk_level(dir, parent_path, 0, run);
}
