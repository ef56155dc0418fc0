// Everything the operating system decides: drive and image handles, 64-bit positions,
// local files and directories, the system's error text, local time and the names of
// the raw physical drives. Handles are plain ints; -1 means failure with errno set.
// One interface, two halves: platform_posix.cpp and platform_win.cpp; platform.cpp
// holds what both share.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

/// Opens /dev/null on standard handles that are closed, so that no drive handle can
/// take their numbers (a prompt would otherwise read its answer from the drive).
void ensure_standard_handles();

/// Opens a drive or image read-only, in binary mode. -1 on failure.
int open_read(const char* path);
/// Opens a drive or image for reading and writing. -1 on failure.
int open_read_write(const char* path);
/// Creates a local file for writing, or cuts an existing one to zero length. -1 on failure.
int create_file(const char* path);
/// Closes a handle. False when the system reports that written data may be lost.
bool close_handle(int fd);

/// Absolute seek; the position reached, or -1 on failure.
std::int64_t seek(int fd, std::uint64_t pos);
/// The handle's position, or -1 on failure.
std::int64_t position(int fd);
/// Reads at the handle's position; bytes read, 0 at end, -1 on failure.
std::int64_t read(int fd, void* buf, std::size_t n);
/// Reads at an absolute position without moving the handle; as read().
std::int64_t read_at(int fd, void* buf, std::size_t n, std::uint64_t pos);
/// read_at past the system's cache, where the drive allows it: a failing sector then
/// fails the sectors asked for and no more, not the whole page (or larger folio) a cached
/// read of a block device fetches. Falls back to read_at where unbuffered reads are
/// refused. At most 64 KiB per call; one thread at a time (the aligned buffer is shared).
std::int64_t read_at_unbuffered(int fd, void* buf, std::size_t n, std::uint64_t pos);
/// Writes at the handle's position; bytes written or -1.
std::int64_t write(int fd, const void* buf, std::size_t n);
/// Writes at an absolute position without moving the handle; bytes written or -1.
std::int64_t write_at(int fd, const void* buf, std::size_t n, std::uint64_t pos);
/// Makes a local file `size` bytes long, growing it sparsely (without writing the new
/// bytes, where the file system allows) or cutting it. False on failure.
bool set_file_size(int fd, std::uint64_t size);
/// Makes written data durable on the device. False on failure.
bool sync(int fd);
/// Tells the kernel that a long sequential read starts here (keeps read-ahead on).
void advise_sequential(int fd);
/// Tells the kernel that reads jump about (the walk's inodes): no read-ahead around them.
void advise_random(int fd);
/// Back to the system's default read-ahead.
void advise_normal(int fd);
/// Size of a regular file, -1 when the handle is not one.
std::int64_t regular_file_size(int fd);
/// Bytes a drive holds: the size of a regular file or of a block device; -1 when the
/// handle is neither (pipes, character devices) or the system cannot tell.
std::int64_t drive_size(int fd);
/// Start of the next byte at or after pos that may hold data (skips holes of sparse
/// files); pos itself when the file system cannot tell; -1 past the last data.
std::int64_t next_data(int fd, std::uint64_t pos);

/// Fits the last component path[start, len) of a local path to what the system keeps as
/// written: Windows drops trailing dots and spaces, takes CON, NUL and the like for
/// devices and refuses some characters, so there such a name gets a "_" and such a
/// character becomes one. Elsewhere nothing changes. The path stays within `max_len`
/// bytes (the buffer holds one more for the NUL); returns its new length.
std::size_t fit_local_name(char* path, std::size_t start, std::size_t len, std::size_t max_len);
/// Creates a local directory. False when it cannot be created (also when it exists).
bool make_directory(const char* path);
/// Removes a local file. False when it cannot be removed.
bool remove_file(const char* path);
/// Gives local file `from` the name `to`, replacing a file of that name in one step.
/// False when it cannot.
bool rename_file(const char* from, const char* to);
/// True when nothing exists at `path` or a regular file does (itself, not a link to
/// one); false for a device, a pipe, a directory, a link (/dev/stdout) and the like.
bool regular_or_absent(const char* path);
/// True when a local file can be opened for reading.
bool can_open_for_reading(const char* path);

/// Local time of `seconds` since 1970 as "Www Mmm dd hh:mm:ss yyyy" (24 characters).
/// False when the value cannot be converted.
bool local_time_text(std::int64_t seconds, char out[32]);

/// Name of raw physical drive n (0..15) in a buffer of 32 bytes.
void raw_drive_name(int n, char out[32]);
/// Test seam: replaces the drive names; an empty function restores the real ones.
void set_raw_drive_namer(std::function<std::string(int)> namer);

/// Test seam for raw drives as Windows has them (\\.\PhysicalDriveN), which move whole
/// sectors at sector positions and refuse any other transfer: handles opened on `path`
/// from now on are such a drive with sectors of `sector` bytes (a power of two from 512);
/// 0 removes it. The POSIX half, whose raw drives take any transfer, ignores it.
void set_sector_drive(const std::string& path, std::uint32_t sector);
}  // namespace platform
