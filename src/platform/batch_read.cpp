// Batched positioned reads. The Linux path drives an io_uring with the raw system calls
// (no library at run time); a kernel or sandbox that refuses one gets the loop.
#include "platform/batch_read.h"

#include "platform/platform.h"

#include <algorithm>
#include <vector>

#ifdef __linux__
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#endif

namespace platform {

#ifdef __linux__

// Owns the io_uring descriptor and up to three shared mappings. The pointer and mask fields point
// into those mappings and are valid only after open has returned true.
struct batch_reader::ring {
  int fd = -1;
  // The submission slots the kernel granted, which can differ from the number asked for. read_all
  // never hands run more requests than this at once.
  unsigned entries = 0;
  void* sq_map = nullptr;
  std::size_t sq_size = 0;
  void* cq_map = nullptr;
  std::size_t cq_size = 0;
  io_uring_sqe* sqes = nullptr;
  std::size_t sqes_size = 0;
  unsigned* sq_tail = nullptr;
  unsigned sq_mask = 0;
  unsigned* sq_array = nullptr;
  unsigned* cq_head = nullptr;
  unsigned* cq_tail = nullptr;
  unsigned cq_mask = 0;
  io_uring_cqe* cqes = nullptr;

  // Works after a partly failed open too, since only what was obtained is released. The completion
  // mapping is skipped when it is the same single mapping as the submission ring.
  ~ring() {
    if (sqes) ::munmap(sqes, sqes_size);
    if (cq_map && cq_map != sq_map) ::munmap(cq_map, cq_size);
    if (sq_map) ::munmap(sq_map, sq_size);
    if (fd >= 0) ::close(fd);
  }

  // When setup is refused, errno is put back as it was, so falling back to the loop leaves no
  // error number behind.
  bool open(unsigned want) {
    io_uring_params p;
    std::memset(&p, 0, sizeof p);
    int saved = errno;
    long r = ::syscall(__NR_io_uring_setup, want, &p);
    if (r < 0) {
      errno = saved;
      return false;
    }
    fd = static_cast<int>(r);
    entries = p.sq_entries;
    // Each size runs up to the end of that ring's last array: the index array for submissions, the
    // entry array for completions.
    sq_size = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cq_size = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    // With one shared mapping, both rings live in it, so it must be as large as the larger of the
    // two.
    if (single && cq_size > sq_size) sq_size = cq_size;
    sq_map = ::mmap(nullptr, sq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                    IORING_OFF_SQ_RING);
    if (sq_map == MAP_FAILED) {
      sq_map = nullptr;
      return false;
    }
    if (single) {
      cq_map = sq_map;
    } else {
      cq_map = ::mmap(nullptr, cq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                      IORING_OFF_CQ_RING);
      if (cq_map == MAP_FAILED) {
        cq_map = nullptr;
        return false;
      }
    }
    sqes_size = p.sq_entries * sizeof(io_uring_sqe);
    void* s = ::mmap(nullptr, sqes_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                     IORING_OFF_SQES);
    // Earlier mappings stay recorded and are released by the destructor.
    if (s == MAP_FAILED) return false;
    sqes = static_cast<io_uring_sqe*>(s);
    auto* sq = static_cast<std::uint8_t*>(sq_map);
    auto* cq = static_cast<std::uint8_t*>(cq_map);
    sq_tail = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
    sq_mask = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
    sq_array = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
    cq_head = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
    cq_tail = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
    cq_mask = *reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
    cqes = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
    return true;
  }

  // The kernel reads sq_tail and writes cq_tail concurrently. The release store publishes filled
  // entries before the new tail, and the acquire load makes completion entries visible before they
  // are read.
  static unsigned load(unsigned* p) {
    return std::atomic_ref<unsigned>(*p).load(std::memory_order_acquire);
  }
  static void store(unsigned* p, unsigned v) {
    std::atomic_ref<unsigned>(*p).store(v, std::memory_order_release);
  }

  /// Hands requests [0, n) (n at most `entries`) to the kernel and waits until every one
  /// handed over has completed. False when the kernel refused some: those keep result -1,
  /// and the ring is not to be used again (they may still sit in its queue).
  bool run(read_request* const* req, unsigned n) {
    // Read without an atomic because only this process writes the submission tail.
    unsigned tail = *sq_tail;
    for (unsigned i = 0; i < n; ++i) {
      // The mask wraps slots around the ring. For example, tail 250, mask 255 and i 10 give slot
      // 4.
      unsigned idx = (tail + i) & sq_mask;
      io_uring_sqe& s = sqes[idx];
      std::memset(&s, 0, sizeof s);
      s.opcode = IORING_OP_READ;
      s.fd = req[i]->fd;
      s.off = req[i]->pos;
      s.addr = reinterpret_cast<std::uintptr_t>(req[i]->buf);
      s.len = req[i]->len;
      // Completions arrive in any order, so the request's index is carried along to find it again.
      s.user_data = i;
      sq_array[idx] = idx;
    }
    store(sq_tail, tail + n);
    unsigned submitted = 0, done = 0;
    bool refused = false;
    while (done < submitted || (!refused && submitted < n)) {
      unsigned to_submit = refused ? 0 : n - submitted;
      // Each call submits what is left and blocks until at least one completion is there. A
      // non-negative r counts entries the kernel took.
      long r = ::syscall(__NR_io_uring_enter, fd, to_submit, 1u, IORING_ENTER_GETEVENTS,
                         nullptr, 0);
      if (r < 0) {
        // Transient failures repeat the same call.
        if (errno == EINTR || errno == EAGAIN || errno == EBUSY) continue;
        if (to_submit == 0) return false;  // cannot wait: nothing more can be learnt
        // Nothing more is submitted, but the loop keeps waiting for what was already taken,
        // because the kernel still writes into those buffers.
        refused = true;
      } else {
        submitted += static_cast<unsigned>(r);
      }
      unsigned head = *cq_head;
      unsigned end = load(cq_tail);
      for (; head != end; ++head) {
        const io_uring_cqe& c = cqes[head & cq_mask];
        // A negative res (an error) becomes -1. A short count is kept as it is.
        if (c.user_data < n) req[c.user_data]->result = c.res < 0 ? -1 : c.res;
        ++done;
      }
      store(cq_head, head);
    }
    return !refused;
  }
};

// If the kernel refuses a ring of 256, ring_ stays null and every read goes through read_at.
batch_reader::batch_reader() {
  ring_ = new ring;
  if (!ring_->open(256)) {
    delete ring_;
    ring_ = nullptr;
  }
}

batch_reader::~batch_reader() { delete ring_; }

#else

struct batch_reader::ring {};
batch_reader::batch_reader() = default;
batch_reader::~batch_reader() = default;

#endif

// Every result starts at -1. Requests whose position does not fit a signed 64-bit offset are never
// read and keep -1.
void batch_reader::read_all(std::span<read_request> requests) {
  std::vector<read_request*> todo;
  todo.reserve(requests.size());
  for (read_request& r : requests) {
    r.result = -1;
    if (r.pos <= static_cast<std::uint64_t>(INT64_MAX))
      todo.push_back(&r);
  }
  std::size_t next = 0;
#ifdef __linux__
  while (ring_ && next < todo.size()) {
    // Batches are at most entries long: 600 requests with 256 entries run as 256, 256 and 88.
    unsigned n = static_cast<unsigned>(std::min<std::size_t>(todo.size() - next, ring_->entries));
    // After a refused batch, next still moves past it, so its unread requests keep -1. Only the
    // batches after it go to read_at.
    if (!ring_->run(todo.data() + next, n)) {
      delete ring_;
      ring_ = nullptr;
    }
    next += n;
  }
#endif
  for (std::size_t i = next; i < todo.size(); ++i)
    todo[i]->result = read_at(todo[i]->fd, todo[i]->buf, todo[i]->len, todo[i]->pos);
}

}  // namespace platform
