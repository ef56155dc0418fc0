// Advice lines for a person at a terminal; the specified messages stay as they are.
#include "cli/hints.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ops/progress.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "volume/format.h"

namespace hints {
namespace {

// Module state for hints: whether they are on, how the run reads, advice waiting for a fatal
// error, and the device name used in read-error advice.
bool on = false;
bool rescuing = false;  // the run reads with --rescue
char pending[512];  // advice for a fatal error, "" when none
char device[256];   // the first drive as named, for advice after a read error

/// The types of the four partition-table entries in `sector0`; the first entry of type
/// 0x4d (1..4), 0 when none.
int recorder_entry(const std::uint8_t* sector0) {
  // Entries are numbered from 1 so that the result can go straight into "-pN" advice. For example,
  // a recorder partition in the third slot gives 3.
  for (int n = 0; n < 4; ++n)
    if (entry_type(partition_entry_at(sector0, n)) == partition_entry::recorder_type) return n + 1;
  return 0;
}

/// True when the device starts as a recorder's partition does: a cluster size in the
/// first sector and, one cluster further, a superblock that repeats its cluster count.
bool starts_with_volume_header(image::drive& d, const std::uint8_t* sector0) {
  // Tests the count and size before the read, so a zero, unaligned or absurd size above 16 MiB
  // never leads to a read at a wild offset.
  std::uint64_t count = header_cluster_count(sector0);
  std::uint32_t size = header_cluster_size(sector0);
  if (count == 0 || size == 0 || size % 512 != 0 || size > (1u << 24)) return false;
  std::uint8_t superblock[512];
  // The superblock sits one cluster in. For example, a cluster size of 4096 reads bytes 4096 to
  // 4607 and compares their cluster count with the one in sector 0.
  if (d.read_at(size, superblock, sizeof superblock) != 512) return false;
  return superblock_cluster_count(superblock) == count;
}

/// The folder part of a local path ("." when it has none), in `out`.
void folder_of(const char* path, char* out, std::size_t size) {
  // Stops at the last '/' or '\'. "out/a.mpg" gives "out", "a.mpg" gives ".", and "/a.mpg" gives
  // "/", because a separator at the very start keeps one character.
  const char* end = nullptr;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') end = p;
  if (!end) {
    std::snprintf(out, size, ".");
    return;
  }
  std::snprintf(out, size, "%.*s", static_cast<int>(end == path ? 1 : end - path), path);
}

/// Why a local file could not be written, from the system's error number.
void advise_local_write(const char* message, int error) {
  // An error number of 0 is taken to mean the file was never opened for writing.
  if (error == 0) return;  // the answer to "Overwrite?" was not y: nothing to explain
  char path[512];
  // Takes the path out of the fatal message: it ends before the "  (Disk full?)" tail if there is
  // one, else before the last newline. It is cut to 400 bytes so the advice still fits the
  // 512-byte hint line.
  const char* from = message + std::strlen("Error writing file ");
  const char* cut = std::strstr(from, "  (Disk full?)\n");
  if (!cut) cut = std::strrchr(from, '\n');
  std::size_t n = cut ? static_cast<std::size_t>(cut - from) : std::strlen(from);
  std::snprintf(path, sizeof path, "%.*s", static_cast<int>(n < 400 ? n : 400), from);
  const char* reason = std::strerror(error);
  char folder[512];
  folder_of(path, folder, sizeof folder);
  if (error == ENOENT) {
    say("%s: %s; the folder %s does not exist: create it first or give a local name in an "
        "existing folder.", path, reason, folder);
    return;
  }
  if (error == EACCES || error == EPERM || error == EROFS) {
    say("%s: %s; extract into a folder you may write to (cd there first, or give a local name "
        "there).", path, reason);
    return;
  }
  if (error == EISDIR) {
    say("%s: %s; give the local file a name of its own after the recorder's name.", path, reason);
    return;
  }
  if (error == ENOSPC) {
    say("%s: %s; make room on the local disk or extract to another one.", path, reason);
    return;
  }
  say("%s: the system's reason is: %s.", path, reason);
}

/// What to do when the recorder's drive cannot read a sector.
void advise_read_error(bool cluster_read) {
  // Names the file whose data was being copied when there is one. Otherwise it names the
  // filesystem structure that the failing kind of read was fetching.
  const char* copy = progress::current_copy();
  char what[600];
  if (copy)
    std::snprintf(what, sizeof what, "the data of %.400s", copy);
  else
    std::snprintf(what, sizeof what, "%s",
                  cluster_read ? "an inode of the recorder's filesystem" : "the show list");
  const char* dev = device[0] ? device : "<drive>";
  // A failing drive gets worse with every pass: imaging it comes first.
  if (rescuing) {
    say("%s could not read %s, which --rescue does not go past: image the drive once with GNU "
        "ddrescue (ddrescue -d -n %s rescue.img rescue.map) and work on rescue.img.",
        dev, what, dev);
    return;
  }
  say("%s could not read %s: image the drive once with GNU ddrescue (ddrescue -d -n %s "
      "rescue.img rescue.map) and work on rescue.img, or run again with --rescue to go past "
      "unreadable sectors.",
      dev, what, dev);
}

bool starts_with(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// Any advice left over from an earlier run is dropped here.
void enable(bool enabled) {
  on = enabled;
  pending[0] = '\0';
}

void set_rescue(bool rescue) { rescuing = rescue; }

bool enabled() { return on; }

void say(const char* fmt, ...) {
  if (!on) return;
  // Text longer than 511 bytes is cut off by vsnprintf rather than overflowing.
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  console::err("Hint: %s\n", text);
}

void on_fatal(const char* fmt, ...) {
  if (!on) return;
  va_list ap;
  va_start(ap, fmt);
  // Stores the advice without printing it. after_fatal prints it only if a fatal error really
  // follows, and a later call overwrites it.
  std::vsnprintf(pending, sizeof pending, fmt, ap);
  va_end(ap);
}

void clear() { pending[0] = '\0'; }

// Prepared advice wins over advice worked out from the message. It is printed once and then
// dropped. With no prepared advice, only two kinds of message get advice: local-write errors, and
// device read errors that carry EIO.
void after_fatal() {
  if (!on) return;
  if (pending[0] != '\0') {
    console::err("Hint: %s\n", pending);
    pending[0] = '\0';
    return;
  }
  const char* message = last_fatal_message();
  int error = last_fatal_error();
  if (starts_with(message, "Error writing file ")) {
    advise_local_write(message, error);
    return;
  }
  if (error == EIO && starts_with(message, "Disk image read error: ")) advise_read_error(false);
  if (error == EIO && starts_with(message, "Cluster read error: ")) advise_read_error(true);
}

void open_failed(const char* path, int error) {
  if (!on) return;
  if (error == EACCES || error == EPERM) {
    say("no permission to read %s; %s.", path, platform::access_advice());
    return;
  }
  if (error == ENOENT || error == ENXIO || error == ENODEV) {
    say("%s does not exist; %s, or name an image file.", path, platform::drive_list_advice());
    return;
  }
  if (error == EBUSY) {
    say("%s is in use by another program; close it and try again.", path);
    return;
  }
  say("%s could not be opened: %s.", path, std::strerror(error));
}

void before_setup(image::drive& d, const char* path, bool device_is_partition, const char* partition_option,
                  std::int32_t partition_index) {
  if (!on) return;
  // Drops advice prepared for an earlier device or step, so it cannot be printed for this one.
  clear();
  // Kept for advise_read_error, cut to 200 bytes so the "ddrescue ... %s" hint line stays within
  // its buffer.
  std::snprintf(device, sizeof device, "%.200s", path);
  platform::path_kind kind = platform::kind_of(path);
  if (kind == platform::path_kind::directory) {
    on_fatal("%s is a directory; name the recorder's drive (%s) or an image file of it.", path,
             platform::drive_list_advice());
    return;
  }
  std::uint8_t sector0[512];
  std::int64_t got = d.read_at(0, sector0, sizeof sector0);
  if (got <= 0) {
    on_fatal("%s holds no data (%s); name the recorder's drive or an image file of it.", path,
             kind == platform::path_kind::file ? "an empty file" : "nothing could be read");
    return;
  }
  std::int64_t size = d.file_size();
  // A negative size means it is unknown, and then this test is skipped.
  if (size >= 0 && size < 1024) {
    on_fatal("%s holds only %lld bytes; an image of a recorder's disk is far larger.", path,
             static_cast<long long>(size));
    return;
  }
  // A partition image has no partition table, and a short first sector cannot hold one, so the
  // table checks below do not apply.
  if (device_is_partition || got != 512) return;
  int entry = recorder_entry(sector0);
  if (entry == 0) {
    std::uint8_t sector1[512];
    bool signed_drive = d.read_at(512, sector1, sizeof sector1) == 512 &&
                        has_signature(sector1);
    // The three cases go from most to least specific: a bare partition image, then the second
    // drive of a set, then something that is not a recorder disk at all.
    if (starts_with_volume_header(d, sector0))
      on_fatal("the partition table of %s has no recorder partition (type 0x4d); if it is an "
               "image of the recorder's partition alone, add -p.",
               path);
    else if (signed_drive)
      on_fatal("%s carries a recorder's signature but no recorder partition (type 0x4d): if it is "
               "the second drive of a two-drive set, name the first drive first.",
               path);
    else
      on_fatal("%s is not a recorder's disk: it has no partition of type 0x4d, no recorder "
               "signature and no recorder volume at its start; name the recorder's drive (%s) or "
               "an image file of it.",
               path, platform::drive_list_advice());
    return;
  }
  // Only an index in 0..3 names a table entry. Any other value falls through to the prompt advice
  // below.
  if (partition_index >= 0 && partition_index <= 3) {
    // Reads the type byte of that entry straight from the table. For example, -p2 gives index 1,
    // which reads the byte at 446 + 16 + 4 = 466.
    std::uint8_t type = sector0[446 + 16 * partition_index + 4];
    if (type == 0x4D) return;
    char what[32];
    if (type == 0)
      std::snprintf(what, sizeof what, "empty");
    else
      std::snprintf(what, sizeof what, "of type 0x%02x", type);
    on_fatal("entry %d of the partition table of %s is %s, not a recorder partition (type 0x4d); "
             "the recorder's partition is entry %d: use -p%d.",
             partition_index + 1, path, what, entry, entry);
    return;
  }
  // Said at once because the prompt comes before any fatal error, so the user sees the explanation
  // before being asked.
  if (partition_option)
    say("%s names no entry of the partition table (-p1 to -p4 do), so spindig asks; the "
        "recorder's partition is entry %d.",
        partition_option, entry);
  on_fatal("answer with the number of an entry of type 0x4d, here %d (or give -p%d).", entry,
           entry);
}

void before_volume_header(image::drive& d, const char* path, bool device_is_partition) {
  if (!on) return;
  clear();
  // Without -p, these volume-header checks have nothing to add to what before_setup prepared.
  if (!device_is_partition) return;
  std::uint8_t sector0[512];
  if (d.read_at(0, sector0, sizeof sector0) != 512) return;
  int entry = recorder_entry(sector0);
  if (entry != 0) {
    // A partition table with a recorder entry means -p was given for a whole drive.
    on_fatal("%s starts with a partition table whose entry %d is a recorder partition: it is a "
             "whole drive, so leave out -p (or use -p%d).",
             path, entry, entry);
    return;
  }
  if (!starts_with_volume_header(d, sector0))
    on_fatal("%s is not a recorder's disk: it is neither a drive with a partition of type 0x4d "
             "nor a recorder's partition (no volume header at its start).",
             path);
}

}  // namespace hints
