// spindig-faultfs: a FUSE file system for the tests that serves one image file and makes
// reads of chosen sector ranges fail with EIO, as a failing drive does, so the tool meets
// real kernel errors through its ordinary reads and memory views.
//
//   spindig-faultfs <image> <mountpoint> [--cached] [--delay-ms=N] [--fail=FIRST-LAST[:N]]...
//
// The image appears as <mountpoint>/<its file name>. FIRST and LAST are 512-byte sector
// numbers of the image (LAST included); a read that touches an active range fails whole.
// With :N the range fails N reads and then reads again. Without --cached every read
// reaches this process as the tool made it (direct I/O, no page cache, no memory views);
// with --cached the kernel's page cache and read-ahead sit in between, which is what
// memory views need. <mountpoint>/failures holds the number of reads failed so far, and
// <mountpoint>/reads every read of the image so far, one "position count" line each.
// --delay-ms=N makes every read of the image take N milliseconds longer, as a slow drive
// does, so that a person (or a test) can act while the tool is still reading.
// Runs in the foreground until unmounted (fusermount3 -u).
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct bad_range {
  std::uint64_t first, end;  // bytes
  long times;                // reads left to fail; negative: for good
};

struct served {
  int fd = -1;
  std::string name;  // "/<file name>"
  std::uint64_t size = 0;
  bool cached = false;
  long delay_ms = 0;
  std::vector<bad_range> bad;
  std::uint64_t failures = 0;
};
served srv;

constexpr const char* failures_name = "/failures";

std::string failures_text() { return std::to_string(srv.failures) + "\n"; }
constexpr const char* reads_name = "/reads";
std::string reads_log;

int fs_getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  st->st_nlink = 1;
  if (srv.name == path) {
    st->st_mode = S_IFREG | 0444;
    st->st_size = static_cast<off_t>(srv.size);
    return 0;
  }
  if (std::strcmp(path, failures_name) == 0) {
    st->st_mode = S_IFREG | 0444;
    st->st_size = static_cast<off_t>(failures_text().size());
    return 0;
  }
  if (std::strcmp(path, reads_name) == 0) {
    st->st_mode = S_IFREG | 0444;
    st->st_size = static_cast<off_t>(reads_log.size());
    return 0;
  }
  return -ENOENT;
}

int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
  fill(buf, srv.name.c_str() + 1, nullptr, 0, fuse_fill_dir_flags{});
  fill(buf, failures_name + 1, nullptr, 0, fuse_fill_dir_flags{});
  fill(buf, reads_name + 1, nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
  bool log = std::strcmp(path, failures_name) == 0 || std::strcmp(path, reads_name) == 0;
  if (srv.name != path && !log) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  fi->direct_io = !srv.cached || log;
  fi->keep_cache = 0;
  return 0;
}

int fs_read(const char* path, char* buf, size_t n, off_t off, fuse_file_info*) {
  if (std::strcmp(path, failures_name) == 0) {
    std::string t = failures_text();
    if (off >= static_cast<off_t>(t.size())) return 0;
    std::size_t k = std::min(n, t.size() - static_cast<std::size_t>(off));
    std::memcpy(buf, t.data() + off, k);
    return static_cast<int>(k);
  }
  if (std::strcmp(path, reads_name) == 0) {
    if (off >= static_cast<off_t>(reads_log.size())) return 0;
    std::size_t k = std::min(n, reads_log.size() - static_cast<std::size_t>(off));
    std::memcpy(buf, reads_log.data() + off, k);
    return static_cast<int>(k);
  }
  std::uint64_t pos = static_cast<std::uint64_t>(off);
  reads_log += std::to_string(pos) + " " + std::to_string(n) + "\n";
  bool hit = false;
  for (bad_range& b : srv.bad) {
    if (b.times == 0 || b.end <= pos || b.first >= pos + n) continue;
    hit = true;
    if (b.times > 0) --b.times;
  }
  if (hit) {
    ++srv.failures;
    return -EIO;
  }
  if (srv.delay_ms > 0) ::usleep(static_cast<useconds_t>(srv.delay_ms) * 1000);
  ssize_t r = ::pread(srv.fd, buf, n, off);
  return r < 0 ? -errno : static_cast<int>(r);
}

void* fs_init(fuse_conn_info*, fuse_config* cfg) {
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->direct_io = srv.cached ? 0 : 1;
  return nullptr;
}

bool parse_fail(const char* text) {
  char* end = nullptr;
  std::uint64_t first = std::strtoull(text, &end, 10);
  if (end == text || *end != '-') return false;
  const char* p = end + 1;
  std::uint64_t last = std::strtoull(p, &end, 10);
  if (end == p || last < first) return false;
  long times = -1;
  if (*end == ':') {
    p = end + 1;
    times = std::strtol(p, &end, 10);
    if (end == p || times < 0) return false;
  }
  if (*end != '\0') return false;
  srv.bad.push_back({first * 512, (last + 1) * 512, times});
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: spindig-faultfs <image> <mountpoint> [--cached] [--delay-ms=N] "
               "[--fail=FIRST-LAST[:N]]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const char* image = argv[1];
  const char* mountpoint = argv[2];
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cached") == 0)
      srv.cached = true;
    else if (std::strncmp(argv[i], "--delay-ms=", 11) == 0)
      srv.delay_ms = std::strtol(argv[i] + 11, nullptr, 10);
    else if (std::strncmp(argv[i], "--fail=", 7) != 0 || !parse_fail(argv[i] + 7))
      return usage();
  }
  srv.fd = ::open(image, O_RDONLY);
  if (srv.fd < 0) {
    std::perror(image);
    return 1;
  }
  struct stat st;
  if (::fstat(srv.fd, &st) != 0) {
    std::perror(image);
    return 1;
  }
  srv.size = static_cast<std::uint64_t>(st.st_size);
  const char* slash = std::strrchr(image, '/');
  srv.name = std::string("/") + (slash ? slash + 1 : image);

  fuse_operations ops{};
  ops.getattr = fs_getattr;
  ops.readdir = fs_readdir;
  ops.open = fs_open;
  ops.read = fs_read;
  ops.init = fs_init;
  // Foreground, one thread: the failure counts stay exact.
  std::vector<char*> args = {argv[0], const_cast<char*>(mountpoint), const_cast<char*>("-f"),
                             const_cast<char*>("-s")};
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
