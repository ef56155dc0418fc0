// The Windows half of the platform layer. Handles are small ints naming slots of a
// table of Win32 file handles (3 and up, so never a standard stream's number); reads
// and writes go straight to ReadFile and WriteFile with 64-bit positions.
//
// Access hints. FILE_FLAG_RANDOM_ACCESS and FILE_FLAG_SEQUENTIAL_SCAN are fixed when a
// handle is opened, and the first handle serves the inode hops and the extent copies
// alike, so neither is given. RANDOM_ACCESS stops the cache manager's read-ahead for the
// whole handle, which would make every extent copy of an image file wait on the disk
// request by request; SEQUENTIAL_SCAN enlarges read-ahead and drops cached pages behind
// the reader, which wastes the disk's time on the hops. With no flag the cache manager
// reads ahead once it sees a handle read on from where it stopped, as the copies do in
// their 128 KiB requests (the free-space scan in 1 MiB ones), and not after a hop, so
// advise_sequential, advise_random and advise_normal have nothing to add. Raw drives
// (\\.\PhysicalDriveN) are not cached at all: the disk driver reads what is asked,
// and the large requests are what keeps their copies fast.
#include "platform/platform.h"
#include "platform/fault_seam.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

constexpr int first_handle = 3;
constexpr int handle_slots = 256;
// Fixed slots: lookups need no lock, as a table that grows would.
HANDLE handles[handle_slots];
std::mutex handles_lock;
/// Records a Win32 error as errno, as the POSIX half leaves it: callers tell a missing
/// drive from a refused one by errno, and print strerror's text for it.
void fail(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      errno = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      errno = EACCES;
      break;
    case ERROR_TOO_MANY_OPEN_FILES:
      errno = EMFILE;
      break;
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:  // what reading a directory's handle gives
      errno = EINVAL;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    default:
      errno = EIO;
      break;
  }
}
void fail() { fail(::GetLastError()); }

HANDLE handle_of(int fd) {
  if (fd < first_handle || fd >= first_handle + handle_slots) return INVALID_HANDLE_VALUE;
  HANDLE h = handles[fd - first_handle];
  return h ? h : INVALID_HANDLE_VALUE;
}

int open_with(const char* path, DWORD access, DWORD disposition = OPEN_EXISTING) {
  // Drives are shared with the system, which keeps them open for reading and writing.
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory open, as it does on POSIX, so that it
  // is refused the same way there and here: as a handle that is not a file, or by its
  // failing reads.
  HANDLE h = ::CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    fail();
    return -1;
  }
  std::lock_guard<std::mutex> lock(handles_lock);
  for (int i = 0; i < handle_slots; ++i) {
    if (handles[i]) continue;
    handles[i] = h;
    return first_handle + i;
  }
  ::CloseHandle(h);
  fail(ERROR_TOO_MANY_OPEN_FILES);
  return -1;
}

/// Largest request given to one ReadFile or WriteFile; callers accept short counts.
DWORD request_size(std::size_t n) {
  constexpr std::size_t most = std::size_t{1} << 30;
  return static_cast<DWORD>(n < most ? n : most);
}

}  // namespace

void* native_handle(int fd) { return handle_of(fd); }

void ensure_standard_handles() {
  // Text mode would turn every "\n" of a listing into "\r\n". Standard input stays in
  // text mode, so that an answer typed at the console ends like one read from a file.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

int open_read(const char* path) { return note_opened(path, open_with(path, GENERIC_READ)); }

int open_read_write(const char* path) {
  return note_opened(path, open_with(path, GENERIC_READ | GENERIC_WRITE));
}

int create_file(const char* path) { return open_with(path, GENERIC_WRITE, CREATE_ALWAYS); }

bool close_handle(int fd) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return true;
  note_closed(fd);
  std::lock_guard<std::mutex> lock(handles_lock);
  handles[fd - first_handle] = nullptr;
  if (::CloseHandle(h)) return true;
  fail();
  return false;
}

std::int64_t seek(int fd, std::uint64_t pos) {
  if (pos > static_cast<std::uint64_t>(INT64_MAX)) {
    fail(ERROR_NEGATIVE_SEEK);  // the system takes a signed offset; such positions do not exist
    return -1;
  }
  LARGE_INTEGER to, reached;
  to.QuadPart = static_cast<LONGLONG>(pos);
  if (!::SetFilePointerEx(handle_of(fd), to, &reached, FILE_BEGIN)) {
    fail();
    return -1;
  }
  return reached.QuadPart;
}

std::int64_t read(int fd, void* buf, std::size_t n) {
  if (faults_armed()) {
    LARGE_INTEGER zero, here;
    zero.QuadPart = 0;
    if (::SetFilePointerEx(handle_of(fd), zero, &here, FILE_CURRENT) &&
        injected_read_fault(fd, static_cast<std::uint64_t>(here.QuadPart), n))
      return -1;
  }
  DWORD got = 0;
  if (!::ReadFile(handle_of(fd), buf, request_size(n), &got, nullptr)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF) return 0;
    fail(e);
    return -1;
  }
  return got;
}

namespace {
/// Runs `io` (a ReadFile or WriteFile given the OVERLAPPED that names position `pos`)
/// on fd's handle. On a synchronous handle such a call also moves the handle's position,
/// so the position is put back: a later read() or write() continues where it was.
/// `io` returns the bytes moved, or -1 with the error set.
template <class F>
std::int64_t at_position(int fd, std::uint64_t pos, F io) {
  if (pos > static_cast<std::uint64_t>(INT64_MAX)) {
    fail(ERROR_NEGATIVE_SEEK);
    return -1;
  }
  HANDLE h = handle_of(fd);
  LARGE_INTEGER zero, here;
  zero.QuadPart = 0;
  if (!::SetFilePointerEx(h, zero, &here, FILE_CURRENT)) {
    fail();
    return -1;
  }
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(pos);
  at.OffsetHigh = static_cast<DWORD>(pos >> 32);
  std::int64_t result = io(h, &at);
  ::SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
  return result;
}
}  // namespace

std::int64_t read_at(int fd, void* buf, std::size_t n, std::uint64_t pos) {
  if (pos <= static_cast<std::uint64_t>(INT64_MAX) && injected_read_fault(fd, pos, n)) return -1;
  return at_position(fd, pos, [&](HANDLE h, OVERLAPPED* at) -> std::int64_t {
    DWORD got = 0;
    if (::ReadFile(h, buf, request_size(n), &got, at)) return got;
    DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF) return 0;
    fail(e);
    return -1;
  });
}

std::int64_t write(int fd, const void* buf, std::size_t n) {
  DWORD put = 0;
  if (!::WriteFile(handle_of(fd), buf, request_size(n), &put, nullptr)) {
    fail();
    return -1;
  }
  return put;
}

std::int64_t write_at(int fd, const void* buf, std::size_t n, std::uint64_t pos) {
  return at_position(fd, pos, [&](HANDLE h, OVERLAPPED* at) -> std::int64_t {
    DWORD put = 0;
    if (::WriteFile(h, buf, request_size(n), &put, at)) return put;
    fail();
    return -1;
  });
}

bool sync(int fd) {
  if (::FlushFileBuffers(handle_of(fd))) return true;
  fail();
  return false;
}

// See the access hints above.
void advise_sequential(int) {}
void advise_random(int) {}
void advise_normal(int) {}

std::int64_t regular_file_size(int fd) {
  HANDLE h = handle_of(fd);
  BY_HANDLE_FILE_INFORMATION info;
  // Drives and other devices have no file information; directories are not opened.
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return -1;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(h, &size)) return -1;
  return size.QuadPart;
}

std::int64_t drive_size(int fd) {
  std::int64_t size = regular_file_size(fd);
  if (size >= 0) return size;
  // A raw drive: its length from the disk driver. Anything else has no size.
  GET_LENGTH_INFORMATION length;
  DWORD got = 0;
  if (!::DeviceIoControl(handle_of(fd), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                         sizeof length, &got, nullptr))
    return -1;
  return length.Length.QuadPart;
}

std::int64_t next_data(int fd, std::uint64_t pos) {
  std::int64_t size = regular_file_size(fd);
  if (size < 0 || pos >= static_cast<std::uint64_t>(size)) return static_cast<std::int64_t>(pos);
  FILE_ALLOCATED_RANGE_BUFFER want, first;
  want.FileOffset.QuadPart = static_cast<LONGLONG>(pos);
  want.Length.QuadPart = size - static_cast<LONGLONG>(pos);
  DWORD got = 0;
  // Only the first range is wanted: ERROR_MORE_DATA still delivers it.
  BOOL ok = ::DeviceIoControl(handle_of(fd), FSCTL_QUERY_ALLOCATED_RANGES, &want, sizeof want,
                              &first, sizeof first, &got, nullptr);
  if (!ok && ::GetLastError() != ERROR_MORE_DATA) return static_cast<std::int64_t>(pos);
  if (got < sizeof first) return -1;  // no data from pos to the end
  std::int64_t start = first.FileOffset.QuadPart;
  return start > static_cast<std::int64_t>(pos) ? start : static_cast<std::int64_t>(pos);
}

namespace {

/// True for the names Win32 opens as devices: CON, PRN, AUX, NUL, COM0-9 and LPT0-9
/// (also with the superscript digits 1-3 of the ANSI code page), in any case, alone or
/// before an extension, spaces before the extension ignored.
bool is_device_name(const char* name, std::size_t n) {
  std::size_t base = 0;
  while (base < n && name[base] != '.') ++base;
  while (base > 0 && name[base - 1] == ' ') --base;
  auto is = [&](const char* word) {
    for (std::size_t i = 0; i < 3; ++i)
      if ((name[i] | 0x20) != word[i]) return false;
    return true;
  };
  if (base == 3) return is("con") || is("prn") || is("aux") || is("nul");
  if (base != 4 || !(is("com") || is("lpt"))) return false;
  unsigned char d = static_cast<unsigned char>(name[3]);
  return (d >= '0' && d <= '9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
}

}  // namespace

std::size_t fit_local_name(char* path, std::size_t start, std::size_t len, std::size_t max_len) {
  for (std::size_t i = start; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '"' || c == '?' || c == '*') path[i] = '_';
  }
  if (is_device_name(path + start, len - start)) {
    if (len == max_len) --len;  // drop the last byte to make room
    std::memmove(path + start + 1, path + start, len - start);
    path[start] = '_';
    ++len;
  }
  if (len > start && (path[len - 1] == '.' || path[len - 1] == ' ')) {
    if (len == max_len) path[len - 1] = '_';
    else path[len++] = '_';
  }
  path[len] = '\0';
  return len;
}

bool make_directory(const char* path) {
  if (::CreateDirectoryA(path, nullptr)) return true;
  fail();
  return false;
}

bool remove_file(const char* path) {
  if (::DeleteFileA(path)) return true;
  fail();
  return false;
}

}  // namespace platform
