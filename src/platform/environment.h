// What the tool learns about where it runs, for the aids a person at a terminal gets:
// whether a stream is a terminal and how wide, what a device path names, file times,
// and the words for the system's own tools. One interface, a half per system
// (environment_posix.cpp, environment_win.cpp).
#pragma once
#include <cstdint>
#include <cstdio>

namespace platform {

/// True when the stream is a terminal that a person reads.
bool is_terminal(std::FILE* stream);
/// Columns of the terminal behind the stream, 0 when unknown.
int terminal_columns(std::FILE* stream);

/// What a device path names, for advice when it holds no recorder disk.
enum class path_kind { file, drive, directory, other };
path_kind kind_of(const char* path);

/// Gives a local file the modification time `seconds` since 1970 (UTC). False when the
/// system refuses.
bool set_modification_time(const char* path, std::int64_t seconds);

/// What a person can do when a drive cannot be opened for lack of rights.
const char* access_advice();
/// How a person finds the names of the drives attached.
const char* drive_list_advice();

}  // namespace platform
