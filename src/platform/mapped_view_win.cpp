// Windows memory views. A page of a view that the system cannot read in raises
// EXCEPTION_IN_PAGE_ERROR at the access (wine, whose host raises SIGBUS, reports an
// access violation instead). mingw's g++ has no __try, so a vectored exception handler
// takes either exception while a copy is armed and the faulting address lies in the
// bytes being copied, and jumps back into copy_from_view, which then returns false: the
// same contract as the POSIX SIGBUS guard. Any other fault stays fatal.
// Views stay (rather than ReadFile for image files) because scans touch a few bytes of
// every cluster; a file with a view cannot be cut short on Windows, so the exception
// means a read error of the medium, which the caller then meets again by ReadFile and
// reports as always.
#include "platform/mapped_view.h"
#include "platform/platform.h"

#include <windows.h>

#include <cstring>

namespace platform {

void* native_handle(int fd);  // platform_win.cpp

namespace {

// __builtin_setjmp/__builtin_longjmp only restore registers: mingw's longjmp would
// unwind through the exception dispatcher's frames, which it cannot do from a handler.
void* fault_jump[5];
volatile LONG copy_armed = 0;
const std::uint8_t* volatile armed_from = nullptr;  // the bytes being copied
volatile std::size_t armed_size = 0;
bool handler_installed = false;

LONG CALLBACK on_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* r = info->ExceptionRecord;
  if (!copy_armed) return EXCEPTION_CONTINUE_SEARCH;
  if (r->ExceptionCode != EXCEPTION_IN_PAGE_ERROR && r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
    return EXCEPTION_CONTINUE_SEARCH;
  // Both carry the address of the access in their second parameter.
  auto at = reinterpret_cast<const std::uint8_t*>(r->NumberParameters >= 2 ? r->ExceptionInformation[1] : 0);
  if (at < armed_from || at >= armed_from + armed_size) return EXCEPTION_CONTINUE_SEARCH;  // not ours
  copy_armed = 0;
  __builtin_longjmp(fault_jump, 1);
}

bool install_handler() {
  if (handler_installed) return true;
  if (!::AddVectoredExceptionHandler(1, on_exception)) return false;
  handler_installed = true;
  return true;
}

std::uint64_t allocation_granularity() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwAllocationGranularity;
}

}  // namespace

bool mapped_view::map(int fd, std::uint64_t pos, std::size_t n, bool populate) {
  // populate has no counterpart: the system reads a mapped file's pages in clusters
  // as they are touched.
  (void)populate;
  unmap();
  if (n == 0 || !install_handler()) return false;
  std::uint64_t aligned = pos - pos % allocation_granularity();  // views start on its multiples
  std::size_t size = n + static_cast<std::size_t>(pos - aligned);
  HANDLE mapping = ::CreateFileMappingA(static_cast<HANDLE>(native_handle(fd)), nullptr,
                                        PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) return false;
  void* p = ::MapViewOfFile(mapping, FILE_MAP_READ, static_cast<DWORD>(aligned >> 32),
                            static_cast<DWORD>(aligned), size);
  ::CloseHandle(mapping);  // the view keeps the mapping alive
  if (!p) return false;
  region_ = p;
  region_size_ = size;
  base_ = static_cast<const std::uint8_t*>(p) + (pos - aligned);
  start_ = pos;
  return true;
}

void mapped_view::unmap() {
  if (region_) ::UnmapViewOfFile(region_);
  region_ = nullptr;
  region_size_ = 0;
  base_ = nullptr;
}

bool mapped_view::copy(void* dst, std::uint64_t pos, std::size_t n) const {
  return copy_from_view(dst, at(pos), n);
}

void mapped_view::release(std::uint64_t pos, std::size_t n) const {
  if (!region_ || n == 0) return;
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  auto* region = static_cast<std::uint8_t*>(region_);
  std::uint8_t* from = const_cast<std::uint8_t*>(at(pos));
  std::uint8_t* to = from + n;
  from -= reinterpret_cast<std::uintptr_t>(from) % info.dwPageSize;
  if (from < region) from = region;
  if (to > region + region_size_) to = region + region_size_;
  // Unlocking pages that were never locked takes them out of the working set (and says
  // ERROR_NOT_LOCKED): they stay mapped and come back from the cache or the file when
  // touched again.
  if (to > from) ::VirtualUnlock(from, static_cast<SIZE_T>(to - from));
}

bool copy_from_view(void* dst, const std::uint8_t* src, std::size_t n) {
  if (__builtin_setjmp(fault_jump) != 0) return false;
  armed_from = src;
  armed_size = n;
  copy_armed = 1;
  MemoryBarrier();  // the copy stays inside the guard
  std::memcpy(dst, src, n);
  MemoryBarrier();
  copy_armed = 0;
  return true;
}

}  // namespace platform
