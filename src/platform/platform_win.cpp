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
//
// Raw drives also move only whole sectors at sector positions; a request of any other
// size or place fails. Their handles therefore read and write through an aligned
// buffer of their own, widened to whole sectors and cut back to what was asked; a
// write that covers part of a sector reads the rest of it first.
#include "platform/platform.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform {

namespace {

constexpr int first_handle = 3;
constexpr int handle_slots = 256;
// Fixed slots: lookups need no lock, as a table that grows would.
HANDLE handles[handle_slots];
std::mutex handles_lock;

/// What a handle's drive allows: any transfer (sector 0), or whole sectors only.
struct sector_drive {
  std::uint32_t sector = 0;
  std::int64_t length = -1;  // bytes on the drive: reads stop there, as a file's do
  bool strict = false;       // the test seam: refuse what a raw drive refuses
};
sector_drive sector_drives[handle_slots];
std::vector<std::pair<std::string, std::uint32_t>> sector_seam;  // path, sector size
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

namespace {

bool is_sector_size(std::uint64_t s) { return s >= 512 && s <= 65536 && (s & (s - 1)) == 0; }

/// Learns whether the drive `fd` was opened on takes whole sectors only: a raw drive
/// says so through its geometry; a path under the test seam is taken for one.
int note_sectors(const char* path, int fd) {
  if (fd < 0) return fd;
  sector_drive d;
  HANDLE h = handle_of(fd);
  for (const auto& [seam_path, sector] : sector_seam)
    if (seam_path == path) {
      LARGE_INTEGER size;
      d = {sector, ::GetFileSizeEx(h, &size) ? size.QuadPart : -1, true};
    }
  if (!d.strict && regular_file_size(fd) < 0) {
    // Room for the partition and detection data the driver may append.
    alignas(8) unsigned char room[256];
    DWORD got = 0;
    if (::DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, room, sizeof room,
                          &got, nullptr) &&
        got >= sizeof(DISK_GEOMETRY)) {
      const auto* g = reinterpret_cast<const DISK_GEOMETRY_EX*>(room);
      std::uint64_t sector = g->Geometry.BytesPerSector;
      d.sector = is_sector_size(sector) ? static_cast<std::uint32_t>(sector) : 512;
      d.length = drive_size(fd);
    }
  }
  sector_drives[fd - first_handle] = d;
  return fd;
}

}  // namespace

void set_sector_drive(const std::string& path, std::uint32_t sector) {
  std::erase_if(sector_seam, [&](const auto& e) { return e.first == path; });
  if (is_sector_size(sector)) sector_seam.emplace_back(path, sector);
}

int open_read(const char* path) {
  return note_sectors(path, open_with(path, GENERIC_READ));
}

int open_read_write(const char* path) {
  return note_sectors(path, open_with(path, GENERIC_READ | GENERIC_WRITE));
}

int create_file(const char* path) { return open_with(path, GENERIC_WRITE, CREATE_ALWAYS); }

bool close_handle(int fd) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return true;
  std::lock_guard<std::mutex> lock(handles_lock);
  handles[fd - first_handle] = nullptr;
  sector_drives[fd - first_handle] = {};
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

const sector_drive* sectors_of(int fd) {
  if (fd < first_handle || fd >= first_handle + handle_slots) return nullptr;
  const sector_drive& d = sector_drives[fd - first_handle];
  return d.sector ? &d : nullptr;
}

/// True (with the error a raw drive gives) when the test seam's drive would refuse a
/// transfer of n bytes at pos.
bool refused(const sector_drive* d, std::size_t n, std::uint64_t pos) {
  if (!d || !d->strict || (pos % d->sector == 0 && n % d->sector == 0)) return false;
  fail(ERROR_INVALID_PARAMETER);
  return true;
}

/// A positioned ReadFile, as the drive takes it.
std::int64_t plain_read_at(int fd, void* buf, std::size_t n, std::uint64_t pos) {
  if (refused(sectors_of(fd), n, pos)) return -1;
  return at_position(fd, pos, [&](HANDLE h, OVERLAPPED* at) -> std::int64_t {
    DWORD got = 0;
    if (::ReadFile(h, buf, request_size(n), &got, at)) return got;
    DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF) return 0;
    fail(e);
    return -1;
  });
}

/// A positioned WriteFile, as the drive takes it.
std::int64_t plain_write_at(int fd, const void* buf, std::size_t n, std::uint64_t pos) {
  if (refused(sectors_of(fd), n, pos)) return -1;
  return at_position(fd, pos, [&](HANDLE h, OVERLAPPED* at) -> std::int64_t {
    DWORD put = 0;
    if (::WriteFile(h, buf, request_size(n), &put, at)) return put;
    fail();
    return -1;
  });
}

/// The aligned buffer of the sector paths: page-aligned, as direct transfers want.
constexpr std::size_t bounce_size = std::size_t{1} << 20;  // a multiple of every sector size
std::mutex bounce_lock;
std::uint8_t* bounce() {
  static std::uint8_t* buffer = static_cast<std::uint8_t*>(
      ::VirtualAlloc(nullptr, bounce_size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  return buffer;
}

/// The next piece of a transfer of n bytes at pos of which `done` have moved: it starts
/// `skip` bytes into the sector at `first`, takes `want` bytes, and widened to whole
/// sectors spans `span` bytes, which fit the aligned buffer.
struct sector_piece {
  std::uint64_t first;
  std::size_t skip, want, span;
};
sector_piece piece_at(std::uint64_t pos, std::size_t done, std::size_t n, std::uint64_t s) {
  std::uint64_t at = pos + done;
  sector_piece p;
  p.first = at - at % s;
  p.skip = static_cast<std::size_t>(at - p.first);
  p.want = std::min(n - done, bounce_size - p.skip);
  p.span = static_cast<std::size_t>((p.skip + p.want + s - 1) / s * s);
  return p;
}

/// read_at on a drive of whole sectors: each piece widened to whole sectors in the
/// aligned buffer, then cut back. Stops at the drive's end as a file does at its own.
std::int64_t sector_read_at(int fd, const sector_drive& d, std::uint8_t* buf, std::size_t n,
                            std::uint64_t pos) {
  std::lock_guard<std::mutex> lock(bounce_lock);
  std::uint8_t* b = bounce();
  if (!b) {
    fail(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  if (d.length >= 0) {
    std::uint64_t length = static_cast<std::uint64_t>(d.length);
    if (pos >= length) return 0;
    if (n > length - pos) n = static_cast<std::size_t>(length - pos);
  }
  const std::uint64_t s = d.sector;
  std::size_t done = 0;
  while (done < n) {
    auto [first, skip, want, span] = piece_at(pos, done, n, s);
    std::int64_t got = plain_read_at(fd, b, span, first);
    if (got < 0) return done > 0 ? static_cast<std::int64_t>(done) : -1;
    if (static_cast<std::uint64_t>(got) <= skip) break;  // the end of the drive
    std::size_t use = std::min(static_cast<std::size_t>(got) - skip, want);
    std::memcpy(buf + done, b + skip, use);
    done += use;
    if (use < want) break;
  }
  return static_cast<std::int64_t>(done);
}

/// write_at on a drive of whole sectors: the sectors a piece covers only in part are
/// read first, so that their other bytes are written back as they were.
std::int64_t sector_write_at(int fd, const sector_drive& d, const std::uint8_t* buf,
                             std::size_t n, std::uint64_t pos) {
  std::lock_guard<std::mutex> lock(bounce_lock);
  std::uint8_t* b = bounce();
  if (!b) {
    fail(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  const std::uint64_t s = d.sector;
  std::size_t done = 0;
  while (done < n) {
    auto [first, skip, want, span] = piece_at(pos, done, n, s);
    // A sector the drive cannot deliver whole cannot be written back whole either.
    auto whole_sector = [&](std::uint8_t* into, std::uint64_t at_sector) {
      std::int64_t got = plain_read_at(fd, into, s, at_sector);
      if (got >= 0 && got < static_cast<std::int64_t>(s)) fail(ERROR_HANDLE_DISK_FULL);
      return got == static_cast<std::int64_t>(s);
    };
    bool ok = skip == 0 || whole_sector(b, first);
    if (ok && (skip + want) % s != 0 && (skip == 0 || span > s))
      ok = whole_sector(b + span - s, first + span - s);
    if (!ok) return done > 0 ? static_cast<std::int64_t>(done) : -1;
    std::memcpy(b + skip, buf + done, want);
    std::int64_t put = plain_write_at(fd, b, span, first);
    if (put != static_cast<std::int64_t>(span)) {
      std::size_t kept = put > static_cast<std::int64_t>(skip)
                             ? std::min(static_cast<std::size_t>(put) - skip, want)
                             : 0;
      done += kept;
      return done > 0 ? static_cast<std::int64_t>(done) : -1;
    }
    done += want;
  }
  return static_cast<std::int64_t>(done);
}

/// The handle's own position, for read() and write() of a drive of whole sectors.
bool position_of(int fd, std::uint64_t& pos) {
  LARGE_INTEGER zero, here;
  zero.QuadPart = 0;
  if (!::SetFilePointerEx(handle_of(fd), zero, &here, FILE_CURRENT)) {
    fail();
    return false;
  }
  pos = static_cast<std::uint64_t>(here.QuadPart);
  return true;
}

void move_on(int fd, std::uint64_t pos, std::int64_t moved) {
  if (moved <= 0) return;
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(pos + static_cast<std::uint64_t>(moved));
  ::SetFilePointerEx(handle_of(fd), to, nullptr, FILE_BEGIN);
}
}  // namespace

std::int64_t position(int fd) {
  std::uint64_t pos;
  return position_of(fd, pos) ? static_cast<std::int64_t>(pos) : -1;
}

std::int64_t read(int fd, void* buf, std::size_t n) {
  if (const sector_drive* d = sectors_of(fd)) {
    std::uint64_t pos;
    if (!position_of(fd, pos)) return -1;
    std::int64_t got = sector_read_at(fd, *d, static_cast<std::uint8_t*>(buf), n, pos);
    move_on(fd, pos, got);
    return got;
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

std::int64_t read_at(int fd, void* buf, std::size_t n, std::uint64_t pos) {
  if (const sector_drive* d = sectors_of(fd))
    return sector_read_at(fd, *d, static_cast<std::uint8_t*>(buf), n, pos);
  return plain_read_at(fd, buf, n, pos);
}

// Raw drives are read past the cache already, whole sectors at a time (see above);
// image files are left to the cache manager.
std::int64_t read_at_unbuffered(int fd, void* buf, std::size_t n, std::uint64_t pos) {
  return read_at(fd, buf, n, pos);
}

std::int64_t write(int fd, const void* buf, std::size_t n) {
  if (const sector_drive* d = sectors_of(fd)) {
    std::uint64_t pos;
    if (!position_of(fd, pos)) return -1;
    std::int64_t put = sector_write_at(fd, *d, static_cast<const std::uint8_t*>(buf), n, pos);
    move_on(fd, pos, put);
    return put;
  }
  DWORD put = 0;
  if (!::WriteFile(handle_of(fd), buf, request_size(n), &put, nullptr)) {
    fail();
    return -1;
  }
  return put;
}

std::int64_t write_at(int fd, const void* buf, std::size_t n, std::uint64_t pos) {
  if (const sector_drive* d = sectors_of(fd))
    return sector_write_at(fd, *d, static_cast<const std::uint8_t*>(buf), n, pos);
  return plain_write_at(fd, buf, n, pos);
}

bool set_file_size(int fd, std::uint64_t size) {
  HANDLE h = handle_of(fd);
  // Sparse, so that a drive-sized image takes only the space of what is written into it;
  // a file system without sparse files refuses, and the file is then allocated in full.
  DWORD returned = 0;
  ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (size > static_cast<std::uint64_t>(INT64_MAX) || !::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(h)) {
    fail();
    return false;
  }
  return true;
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
  if (sectors_of(fd)) return -1;  // also an image that the test seam makes a raw drive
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
  if (const sector_drive* d = sectors_of(fd)) return d->length;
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

bool rename_file(const char* from, const char* to) {
  // The ANSI form, as every other name here is opened: both names are read in the same
  // code page as the CreateFileA that made the file.
  if (::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return true;
  fail();
  return false;
}

bool regular_or_absent(const char* path) {
  // Opened without access rights, the handle only tells what the name is: devices such
  // as NUL or CON answer with a file type other than FILE_TYPE_DISK. A link (reparse
  // point) is opened itself, not followed, and is no regular file.
  HANDLE h = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool regular = ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
                 !(info.dwFileAttributes &
                   (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  ::CloseHandle(h);
  return regular;
}

}  // namespace platform
