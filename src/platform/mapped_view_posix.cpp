// POSIX memory views. A view of a file whose bytes the kernel cannot deliver raises
// SIGBUS on access; the copy is guarded so that such a fault returns false instead.
#include "platform/mapped_view.h"
#include "platform/platform.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace platform {

namespace {

sigjmp_buf fault_jump;
volatile sig_atomic_t copy_armed = 0;
struct sigaction previous_bus;
bool handler_installed = false;

void on_bus_error(int sig, siginfo_t* info, void* context) {
  if (copy_armed) {
    copy_armed = 0;
    siglongjmp(fault_jump, 1);
  }
  // Not ours: behave as if we had never been there.
  sigaction(SIGBUS, &previous_bus, nullptr);
  if (previous_bus.sa_flags & SA_SIGINFO) {
    if (previous_bus.sa_sigaction) previous_bus.sa_sigaction(sig, info, context);
  } else if (previous_bus.sa_handler != SIG_IGN && previous_bus.sa_handler != SIG_DFL) {
    previous_bus.sa_handler(sig);
  }
  // Returning re-executes the faulting access under the restored disposition.
}

bool install_handler() {
  if (handler_installed) return true;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_bus_error;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;  // leaving by siglongjmp must not keep it blocked
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGBUS, &sa, &previous_bus) != 0) return false;
  handler_installed = true;
  return true;
}

}  // namespace

#ifdef __linux__
#ifdef MADV_POPULATE_READ
constexpr int populate_read = MADV_POPULATE_READ;
#else
constexpr int populate_read = 22;  // Linux 5.14; older kernels refuse it with EINVAL
#endif
#endif

bool mapped_view::map(int fd, std::uint64_t pos, std::size_t n, bool populate) {
  unmap();
  if (n == 0 || !install_handler()) return false;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return false;
  std::uint64_t aligned = pos - pos % static_cast<std::uint64_t>(page);
  std::size_t size = n + static_cast<std::size_t>(pos - aligned);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(aligned));
  if (p == MAP_FAILED) return false;
  // One pass over the page tables instead of a fault per page. Not MAP_POPULATE: over a
  // page the drive cannot deliver it retries in the kernel without end (a -u scan hung
  // there), while MADV_POPULATE_READ returns an error. The range is then left to come
  // in page by page, where the failing page faults with SIGBUS, which copy() reports.
#ifdef __linux__
  if (populate) ::madvise(p, size, populate_read);
#else
  (void)populate;
#endif
  region_ = p;
  region_size_ = size;
  base_ = static_cast<const std::uint8_t*>(p) + (pos - aligned);
  start_ = pos;
  return true;
}

void mapped_view::unmap() {
  if (region_) ::munmap(region_, region_size_);
  region_ = nullptr;
  region_size_ = 0;
  base_ = nullptr;
}

bool mapped_view::copy(void* dst, std::uint64_t pos, std::size_t n) const {
  return copy_from_view(dst, at(pos), n);
}

void mapped_view::release(std::uint64_t pos, std::size_t n) const {
  if (!region_) return;
  auto* region = static_cast<std::uint8_t*>(region_);
  std::uint8_t* from = const_cast<std::uint8_t*>(at(pos));
  std::uint8_t* to = from + n;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  std::uintptr_t p = reinterpret_cast<std::uintptr_t>(from);
  from -= p % static_cast<std::uintptr_t>(page);
  if (from < region) from = region;
  if (to > region + region_size_) to = region + region_size_;
  if (to > from) ::madvise(from, static_cast<std::size_t>(to - from), MADV_DONTNEED);
}

bool copy_from_view(void* dst, const std::uint8_t* src, std::size_t n) {
  if (sigsetjmp(fault_jump, 0) != 0) return false;
  copy_armed = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);  // the copy stays inside the guard
  std::memcpy(dst, src, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  copy_armed = 0;
  return true;
}

}  // namespace platform
