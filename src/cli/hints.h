// One line of advice after a message that a person cannot act on by itself. Only for a
// person at a terminal: when standard error goes anywhere else, nothing is added.
#pragma once
#include "image/drive.h"
#include <cstdint>

namespace hints {

/// Turns hints on (standard error is a terminal) or off. Off at start.
void enable(bool on);
/// Tells the advice whether the run reads with --rescue.
void set_rescue(bool rescue);
bool enabled();

/// "Hint: <text>\n" on standard error, when hints are on.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// Advice for a fatal error that may come in the next steps; main prints it after the
/// error's message. Replaces an earlier one; clear() drops it.
void on_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void clear();
/// Prints the pending fatal-error advice, or else advice for the fatal error that ended
/// the run: the system's reason for a local file that could not be written, what to do
/// about a drive that cannot read (main only).
void after_fatal();

/// After "Unable to open ...": names the path and says what to do. `error` is the
/// system's error number of the failed open.
void open_failed(const char* path, int error);

/// Looks at the device before the set-up reads it and prepares the advice for the
/// errors a wrong device, a wrong -p / -pN or no -p brings; a -pN that names no entry
/// (`partition_option` as given, `partition_index` out of 0..3) is explained at once,
/// before the prompt. `d` is open on `path`, which read errors are later told against.
void before_setup(image::drive& d, const char* path, bool device_is_partition, const char* partition_option,
                  std::int32_t partition_index);
/// The same for the volume-header checks that follow the partition choice.
void before_volume_header(image::drive& d, const char* path, bool device_is_partition);

}  // namespace hints
