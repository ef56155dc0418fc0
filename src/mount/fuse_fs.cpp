// The FUSE low-level operations over the mounted tree. Node i is inode i + 1, so the
// root is FUSE_ROOT_ID. Nothing here changes after mounting: the tree is read-only and
// file reads are positioned reads of the drives, so requests run on as many threads as
// libfuse starts (-s asks for one), and no request waits on another's seek.
#define FUSE_USE_VERSION 312
#include "mount/fuse_fs.h"

#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "volume/volume.h"

namespace {

// Attributes and names never change while mounted: the kernel may keep them for a day.
constexpr double cache_seconds = 86400;
// Requests of up to a MiB: the kernel's limit for one FUSE read on current kernels.
constexpr std::size_t max_request = std::size_t{1} << 20;

const mount_tree* served;
// Sizes of the two drives when they are regular files (0 otherwise), for splicing.
int drive_end_fd[2] = {-1, -1};
std::uint64_t drive_end[2] = {0, 0};
uid_t owner_uid;
gid_t owner_gid;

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
  st.st_blksize = 128 * 1024;
  st.st_atim.tv_sec = st.st_mtim.tv_sec = st.st_ctim.tv_sec = static_cast<time_t>(n.time);
}

void op_init(void*, fuse_conn_info* conn) {
  // A read-only tree: the page cache may keep file data across opens, and reads may be
  // sent while others are in flight.
  if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_AUTO_INVAL_DATA);
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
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
  fi->keep_cache = 1;  // the bytes never change
  fuse_reply_open(req, fi);
}

/// True when every drive part lies wholly inside its drive, so that splicing it cannot
/// come up short (a short splice would read as the end of the file, not as EIO).
bool inside_drives(const std::vector<range_part>& parts) {
  for (const range_part& p : parts) {
    if (p.mem) continue;
    std::uint64_t end = p.fd == drive_end_fd[0] ? drive_end[0] : p.fd == drive_end_fd[1] ? drive_end[1] : 0;
    if (p.drive_offset + p.size > end) return false;
  }
  return true;
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
  const tree_node* n = node_of(ino);
  if (!n || n->is_dir) return static_cast<void>(fuse_reply_err(req, EISDIR));
  if (size > max_request) size = max_request;
  try {
    // Drive bytes go from the image's page cache to the kernel without passing through
    // this process where the kernel can splice them.
    thread_local std::vector<range_part> parts;
    std::int64_t total = map_range(n->file, static_cast<std::uint64_t>(off), size, parts);
    if (total < 0) return static_cast<void>(fuse_reply_err(req, static_cast<int>(-total)));
    if (total > 0 && inside_drives(parts)) {
      thread_local std::vector<std::uint8_t> vec_room;
      vec_room.resize(sizeof(fuse_bufvec) + parts.size() * sizeof(fuse_buf));
      auto* v = reinterpret_cast<fuse_bufvec*>(vec_room.data());
      v->count = parts.size();
      v->idx = 0;
      v->off = 0;
      for (std::size_t k = 0; k < parts.size(); ++k) {
        fuse_buf& b = v->buf[k];
        b = fuse_buf{};
        b.size = parts[k].size;
        if (parts[k].mem) {
          b.mem = const_cast<std::uint8_t*>(parts[k].mem);
        } else {
          b.flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
          b.fd = parts[k].fd;
          b.pos = static_cast<off_t>(parts[k].drive_offset);
        }
      }
      fuse_reply_data(req, v, FUSE_BUF_SPLICE_MOVE);
      return;
    }
    thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[max_request]);
    std::int64_t got = read_file(n->file, static_cast<std::uint64_t>(off), size, buf.get());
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
  owner_uid = getuid();
  owner_gid = getgid();
  int fds[2] = {vol.primary_fd, vol.secondary_fd > 0 ? vol.secondary_fd : -1};
  for (int k = 0; k < 2; ++k) {
    std::int64_t end = fds[k] >= 0 ? platform::regular_file_size(fds[k]) : -1;
    drive_end_fd[k] = fds[k];
    drive_end[k] = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  }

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
  words.insert(words.end(), {"-o", "ro"});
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
      if (opt.single_thread) {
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
