// Advice lines for a person at a terminal; the specified messages stay as they are.
#include "cli/hints.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/environment.h"
#include "platform/platform.h"
#include "volume/format.h"

namespace hints {
namespace {

bool on = false;
char pending[512];  // advice for a fatal error, "" when none

/// The types of the four partition-table entries in `sector0`; the first entry of type
/// 0x4d (1..4), 0 when none.
int recorder_entry(const std::uint8_t* sector0) {
  for (int n = 0; n < 4; ++n)
    if (entry_type(partition_entry_at(sector0, n)) == partition_entry::recorder_type) return n + 1;
  return 0;
}

}  // namespace

void enable(bool enabled) {
  on = enabled;
  pending[0] = '\0';
}

bool enabled() { return on; }

void say(const char* fmt, ...) {
  if (!on) return;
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
  std::vsnprintf(pending, sizeof pending, fmt, ap);
  va_end(ap);
}

void clear() { pending[0] = '\0'; }

void after_fatal() {
  if (!on || pending[0] == '\0') return;
  console::err("Hint: %s\n", pending);
  pending[0] = '\0';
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

void before_setup(int fd, const char* path, bool device_is_partition) {
  if (!on) return;
  clear();
  platform::path_kind kind = platform::kind_of(path);
  if (kind == platform::path_kind::directory) {
    on_fatal("%s is a directory; name the recorder's drive (%s) or an image file of it.", path,
             platform::drive_list_advice());
    return;
  }
  std::uint8_t sector0[512];
  std::int64_t got = platform::read_at(fd, sector0, sizeof sector0, 0);
  if (got <= 0) {
    on_fatal("%s holds no data (%s); name the recorder's drive or an image file of it.", path,
             kind == platform::path_kind::file ? "an empty file" : "nothing could be read");
    return;
  }
  std::int64_t size = platform::regular_file_size(fd);
  if (size >= 0 && size < 1024) {
    on_fatal("%s holds only %lld bytes; an image of a recorder's disk is far larger.", path,
             static_cast<long long>(size));
    return;
  }
  if (!device_is_partition && got == 512 && recorder_entry(sector0) == 0)
    on_fatal("the partition table of %s has no recorder partition (type 0x4d); if it is an "
             "image of the recorder's partition alone, add -p.",
             path);
}

void before_volume_header(int fd, const char* path, bool device_is_partition) {
  if (!on) return;
  clear();
  if (!device_is_partition) return;
  std::uint8_t sector0[512];
  if (platform::read_at(fd, sector0, sizeof sector0, 0) != 512) return;
  int entry = recorder_entry(sector0);
  if (entry == 0) return;
  on_fatal("%s starts with a partition table whose entry %d is a recorder partition: it is a "
           "whole drive, so leave out -p (or use -p%d).",
           path, entry, entry);
}

}  // namespace hints
