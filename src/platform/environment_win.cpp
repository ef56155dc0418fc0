// Windows half of the environment queries.
#include "platform/environment.h"

#include <io.h>
#include <windows.h>

#include <cstring>

namespace platform {

bool is_terminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

int terminal_columns(std::FILE* stream) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (h == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(h, &info)) return 0;
  // The visible window's width, not the buffer's, because the buffer can be wider than what is
  // shown.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

path_kind kind_of(const char* path) {
  // Paths in the "\\.\" device namespace count as drives without asking the system, since their
  // attributes are not looked up.
  if (std::strncmp(path, "\\\\.\\", 4) == 0) return path_kind::drive;
  DWORD attributes = ::GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return path_kind::other;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return path_kind::directory;
  // Device names such as consoles carry this attribute and are not regular files.
  if (attributes & FILE_ATTRIBUTE_DEVICE) return path_kind::other;
  return path_kind::file;
}

bool set_modification_time(const char* path, std::int64_t seconds) {
  HANDLE h = ::CreateFileA(path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // 100-nanosecond steps since 1601-01-01.
  ULARGE_INTEGER t;
  // The shift moves the 1970-based count onto the 1601 origin, then scales seconds to
  // 100-nanosecond steps. For example, 0 seconds gives 116444736000000000.
  t.QuadPart = static_cast<ULONGLONG>((seconds + 11644473600LL) * 10000000LL);
  FILETIME written;
  written.dwLowDateTime = t.LowPart;
  written.dwHighDateTime = t.HighPart;
  // Only the write time is set; the null creation and access times stay unchanged.
  bool ok = ::SetFileTime(h, nullptr, nullptr, &written) != 0;
  ::CloseHandle(h);
  return ok;
}

const char* access_advice() {
  return "run spindig from a command prompt opened with \"Run as administrator\"";
}

const char* drive_list_advice() {
  return "Get-Disk in PowerShell lists the drives; drive N is \\\\.\\PhysicalDriveN";
}

}  // namespace platform
