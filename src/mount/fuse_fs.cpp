// The FUSE low-level operations over the mounted tree. Node i is inode i + 1, so the
// root is FUSE_ROOT_ID. Nothing here changes after mounting: the tree is read-only and
// file reads are positioned reads of the drives with per-thread scratch, so any number
// of threads may serve requests. One thread does unless -m asks for more: a reader's
// requests come one after another, and with several threads waiting the kernel hands
// each to the one that has waited longest, so every request wakes another thread, often
// on another processor: for a single reader that measured slower than one thread.
#define FUSE_USE_VERSION 312
#include "mount/fuse_fs.h"

#include <fuse_lowlevel.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <mutex>
#include <set>
#include <tuple>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/fatal.h"
#include "volume/volume.h"

namespace {

// Attributes and names never change while mounted: the kernel may keep them for a day.
constexpr double cache_seconds = 86400;
// The largest read request. Replies are spliced through pipes, and a process without
// CAP_SYS_RESOURCE can grow a pipe to 1 MiB (fs.pipe-max-size); libfuse's pipe must hold
// the data, the reply header and a page per piece, or it copies the reply through a
// buffer it allocates for each request, several times slower.
constexpr std::size_t max_request = std::size_t{512} << 10;
// The block size files report, by which tools such as cat and cp size their buffers and
// so their requests. Larger ones save round trips, but those tools then also write their
// copies in pieces as large, and ext4 here took up to three times as long to take 2 GiB
// in 512 KiB writes as in 128 or 256 KiB ones.
constexpr blksize_t block_size = 256 << 10;

const mount_tree* served;
uid_t owner_uid;
gid_t owner_gid;
bool cache_file_data;  // -c
bool rescue_reads;     // --rescue

/// The path of node `i` below the mount point, by its first name in its parent.
std::string path_of(std::uint32_t i) {
  std::string path;
  while (i != 0) {
    const tree_node& n = served->node(i);
    const tree_node& parent = served->node(n.parent);
    for (const dir_entry& e : parent.entries)
      if (e.node == i) {
        path = "/" + e.name + path;
        break;
      }
    i = n.parent;
  }
  return path.empty() ? "/" : path;
}

/// Reports the bytes of a run of unreadable sectors that a --rescue read gave as zeros,
/// each drive byte once: a player that reads the same place again does not fill the log.
void report_zeros(std::uint32_t node, int drive, std::uint64_t drive_offset, std::uint64_t n,
                  std::uint64_t file_offset) {
  static std::mutex m;
  static std::set<std::tuple<int, std::uint64_t, std::uint64_t>> told;  // drive, [from, to)
  std::lock_guard<std::mutex> hold(m);
  auto say = [&](std::uint64_t from, std::uint64_t to) {
    std::uint64_t f = file_offset + (from - drive_offset);
    console::err("Unreadable sectors %" PRIu64 "-%" PRIu64 " of drive %d: bytes %" PRIu64
                 "-%" PRIu64 " of %s read as zeros\n",
                 from / 512, (to - 1) / 512, drive + 1, f, f + (to - from) - 1,
                 path_of(node).c_str());
  };
  // The parts of [at, end) that no earlier report covered, in order.
  std::uint64_t at = drive_offset, end = drive_offset + n;
  for (const auto& [d, from, to] : told) {
    if (d != drive || to <= at || from >= end) continue;
    if (from > at) say(at, from);
    at = std::max(at, to);
  }
  if (at < end) say(at, end);
  told.insert({drive, drive_offset, end});
  console::flush();
}

/// The node of inode `ino`, or null for a number the tree does not have.
const tree_node* node_of(fuse_ino_t ino) {
  if (ino == 0 || ino > served->size()) return nullptr;
  return &served->node(static_cast<std::uint32_t>(ino - 1));
}

void fill_attr(fuse_ino_t ino, const tree_node& n, struct stat& st) {
  std::memset(&st, 0, sizeof st);
  st.st_ino = ino;
  st.st_mode = n.is_dir ? (S_IFDIR | 0555) : (S_IFREG | 0444);
  st.st_nlink = n.links;
  st.st_uid = owner_uid;
  st.st_gid = owner_gid;
  if (!n.is_dir) {
    st.st_size = static_cast<off_t>(n.file.size());
    st.st_blocks = static_cast<blkcnt_t>((n.file.size() + 511) / 512);
  }
  st.st_blksize = block_size;
  st.st_atim.tv_sec = st.st_mtim.tv_sec = st.st_ctim.tv_sec = static_cast<time_t>(n.time);
}

void op_init(void*, fuse_conn_info* conn) {
  // A read-only tree: with -c the page cache may keep file data across opens, and reads
  // may be sent while others are in flight.
  if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  conn->max_read = max_request;  // must equal the max_read mount option
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const tree_node* dir = node_of(parent);
  if (!dir || !dir->is_dir) return static_cast<void>(fuse_reply_err(req, ENOTDIR));
  std::int64_t found = served->find(static_cast<std::uint32_t>(parent - 1), name);
  fuse_entry_param e;
  std::memset(&e, 0, sizeof e);
  e.attr_timeout = e.entry_timeout = cache_seconds;
  if (found < 0) {  // ino 0: the kernel remembers that the name is absent
    fuse_reply_entry(req, &e);
    return;
  }
  e.ino = static_cast<fuse_ino_t>(found) + 1;
  fill_attr(e.ino, served->node(static_cast<std::uint32_t>(found)), e.attr);
  fuse_reply_entry(req, &e);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  const tree_node* n = node_of(ino);
  if (!n) return static_cast<void>(fuse_reply_err(req, ENOENT));
  struct stat st;
  fill_attr(ino, *n, st);
  fuse_reply_attr(req, &st, cache_seconds);
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const tree_node* n = node_of(ino);
  if (!n) return static_cast<void>(fuse_reply_err(req, ENOENT));
  if (!n->is_dir) return static_cast<void>(fuse_reply_err(req, ENOTDIR));
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return static_cast<void>(fuse_reply_err(req, EROFS));
  fi->cache_readdir = 1;  // listings are built once; the kernel may keep them
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  const tree_node* n = node_of(ino);
  if (!n || !n->is_dir) return static_cast<void>(fuse_reply_err(req, ENOTDIR));
  std::vector<char> buf(size);
  std::size_t used = 0;
  // Offsets: 0 ".", 1 "..", 2 + k entry k; each entry carries the offset of the next.
  for (auto i = static_cast<std::size_t>(off); i < n->entries.size() + 2; ++i) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    const char* name;
    if (i < 2) {
      name = i == 0 ? "." : "..";
      st.st_ino = i == 0 ? ino : n->parent + 1;
      st.st_mode = S_IFDIR;
    } else {
      const dir_entry& e = n->entries[i - 2];
      name = e.name.c_str();
      st.st_ino = e.node + 1;
      st.st_mode = served->node(e.node).is_dir ? S_IFDIR : S_IFREG;
    }
    std::size_t need = fuse_add_direntry(req, buf.data() + used, size - used, name, &st,
                                         static_cast<off_t>(i + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const tree_node* n = node_of(ino);
  if (!n) return static_cast<void>(fuse_reply_err(req, ENOENT));
  if (n->is_dir) return static_cast<void>(fuse_reply_err(req, EISDIR));
  if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC))
    return static_cast<void>(fuse_reply_err(req, EROFS));
  // Unless -c asks for the kernel's cache, reads come straight to this process, not
  // through a page cache of the mounted file: the drive's bytes already sit in the page
  // cache of the image (or the block device), and a second cache would hold every byte
  // twice and cost a copy and a page of bookkeeping more per page read. The reply is
  // spliced from the drive into the reader's buffer, one copy in all, as extraction
  // makes. Readers that ask for small pieces pay a round trip each (the block size asks
  // for large ones), and the kernel refuses shared memory maps of such files.
  if (cache_file_data)
    fi->keep_cache = 1;  // the bytes never change
  else
    fi->direct_io = 1;
  fuse_reply_open(req, fi);
}

// Bytes of a reply wait in a pipe of the serving thread until all of them have been read
// from the drives: a drive read that fails or comes up short then fails the request with
// EIO before anything is sent (a short reply would read as the end of the file). Drive
// pages enter the pipe by reference and the kernel copies them once, into the reader's
// buffer.
class staging_pipe {
 public:
  staging_pipe() { open(); }
  ~staging_pipe() { close(); }
  staging_pipe(const staging_pipe&) = delete;
  staging_pipe& operator=(const staging_pipe&) = delete;

  bool usable() const { return out_ >= 0; }
  int out() const { return out_; }
  int in() const { return in_; }
  /// Empties the pipe by replacing it.
  void reset() {
    close();
    open();
  }

 private:
  void open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Room for a whole request whatever its pieces (each may add a part-filled page); a
    // pipe that cannot grow this far (a user's pipe quota) is not used.
    if (::fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(2 * max_request)) < static_cast<int>(2 * max_request)) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    out_ = fds[0];
    in_ = fds[1];
  }
  void close() {
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    out_ = in_ = -1;
  }

  int out_ = -1, in_ = -1;
};

// More pieces in one request than this go through memory: each may take a pipe slot of
// its own, and the pipe must never fill (a full pipe would block the thread for good).
constexpr std::size_t max_spliced_parts = 32;
// libfuse copies replies smaller than two pages through memory anyway.
constexpr std::int64_t min_spliced_reply = 8192;

enum class staged { all, drive_failed, not_spliceable };

/// Puts the bytes of `parts` into `p`, in order. drive_failed when a drive read fails
/// or its drive ends inside the range; not_spliceable when the kernel cannot splice from
/// the drive (the bytes can still be read into memory). After anything but `all` the
/// pipe may hold some of the bytes.
staged stage(const std::vector<range_part>& parts, const staging_pipe& p) {
  for (const range_part& part : parts) {
    for (std::size_t done = 0; done < part.size;) {
      ssize_t n;
      if (part.mem) {
        n = ::write(p.in(), part.mem + done, part.size - done);
      } else {
        // Only a drive whose handle reads as the drive does can be spliced from.
        if (!part.d || part.d->handle() < 0) return staged::not_spliceable;
        loff_t at = static_cast<loff_t>(part.drive_offset + done);
        n = ::splice(part.d->handle(), &at, p.in(), nullptr, part.size - done, 0);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (part.mem || errno == EINVAL || errno == ENOSYS)) return staged::not_spliceable;
      if (n <= 0) return staged::drive_failed;
      done += static_cast<std::size_t>(n);
    }
  }
  return staged::all;
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  const tree_node* n = node_of(ino);
  if (!n || n->is_dir) return static_cast<void>(fuse_reply_err(req, EISDIR));
  if (size > max_request) size = max_request;
  try {
    thread_local std::vector<range_part> parts;
    std::int64_t total = map_range(n->file, static_cast<std::uint64_t>(off), size, parts);
    if (total < 0) return static_cast<void>(fuse_reply_err(req, static_cast<int>(-total)));
    thread_local staging_pipe pipe;
    thread_local bool drives_splice = true;  // until the kernel says otherwise
    if (total >= min_spliced_reply && parts.size() <= max_spliced_parts && drives_splice && pipe.usable()) {
      staged s = stage(parts, pipe);
      if (s == staged::all) {
        fuse_bufvec v = FUSE_BUFVEC_INIT(static_cast<std::size_t>(total));
        v.buf[0].flags = FUSE_BUF_IS_FD;
        v.buf[0].fd = pipe.out();
        int left = 0;
        // Bytes left behind (a request the reader gave up) must not start the next reply.
        if (fuse_reply_data(req, &v, static_cast<fuse_buf_copy_flags>(0)) != 0 ||
            ::ioctl(pipe.out(), FIONREAD, &left) != 0 || left != 0)
          pipe.reset();
        return;
      }
      pipe.reset();
      // With --rescue a failed drive read goes on below, where sectors that fail give zeros.
      if (s == staged::drive_failed && !rescue_reads)
        return static_cast<void>(fuse_reply_err(req, EIO));
      if (s != staged::drive_failed) drives_splice = false;
    }
    thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[max_request]);
    std::int64_t got;
    if (rescue_reads) {
      auto node = static_cast<std::uint32_t>(ino - 1);
      got = read_file_rescuing(n->file, static_cast<std::uint64_t>(off), size, buf.get(),
                               [node](int drive, std::uint64_t at, std::uint64_t k, std::uint64_t f) {
                                 report_zeros(node, drive, at, k, f);
                               });
    } else {
      got = read_file(n->file, static_cast<std::uint64_t>(off), size, buf.get());
    }
    if (got < 0) return static_cast<void>(fuse_reply_err(req, static_cast<int>(-got)));
    fuse_reply_buf(req, reinterpret_cast<const char*>(buf.get()), static_cast<std::size_t>(got));
  } catch (const fatal_exit&) {  // nothing on this path ends the process; if it did, EIO
    fuse_reply_err(req, EIO);
  }
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs s;
  std::memset(&s, 0, sizeof s);
  s.f_bsize = s.f_frsize = 512;
  s.f_files = served->size();
  s.f_namemax = 255;
  s.f_flag = ST_RDONLY;
  fuse_reply_statfs(req, &s);
}

}  // namespace

const char* fuse_library_version() { return fuse_pkgversion(); }

int serve_tree(const char* program, const mount_options& opt, const mount_tree& tree) {
  served = &tree;
  cache_file_data = opt.cache_file_data;
  rescue_reads = opt.rescue;
  owner_uid = getuid();
  owner_gid = getgid();

  fuse_lowlevel_ops ops;
  std::memset(&ops, 0, sizeof ops);
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.getattr = op_getattr;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.read = op_read;
  ops.statfs = op_statfs;

  // The user's -o come first, so that the "ro" behind them wins over any "rw".
  std::vector<std::string> words = {program};
  std::string fsname = std::string("fsname=spindig:") + opt.device_name;
  for (char& c : fsname)
    if (c == ',') c = '_';
  words.insert(words.end(), {"-o", "default_permissions,subtype=spindig," + fsname});
  for (const std::string& o : opt.fuse_options) words.insert(words.end(), {"-o", o});
  // Last again: the request size must be the one op_init gives libfuse.
  words.insert(words.end(), {"-o", "ro,max_read=" + std::to_string(max_request)});
  if (opt.debug) words.push_back("-d");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());

  console::flush();
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (!se) {
    fuse_opt_free_args(&args);
    return 1;
  }
  int status = 1;
  if (fuse_set_signal_handlers(se) == 0) {
    if (fuse_session_mount(se, opt.mount_point) == 0) {
      fuse_daemonize(opt.foreground ? 1 : 0);
      int r;
      if (!opt.several_threads) {
        r = fuse_session_loop(se);
      } else {
        fuse_loop_config* cfg = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(cfg, 0);
        fuse_loop_cfg_set_max_threads(cfg, 4);
        r = fuse_session_loop_mt(se, cfg);
        fuse_loop_cfg_destroy(cfg);
      }
      status = r < 0 ? 1 : 0;  // a signal ends the mount as cleanly as an unmount
      fuse_session_unmount(se);
    }
    fuse_remove_signal_handlers(se);
  }
  fuse_session_destroy(se);
  fuse_opt_free_args(&args);  // parsing may have copied them
  return status;
}
