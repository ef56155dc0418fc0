// Extracted recordings get the time they were recorded, as the show list gives it, as
// their modification time, so a file manager sorts them by when they were on air.
#pragma once
#include <cstdint>

#include "fs/inode.h"
#include "volume/volume.h"

/// Forgets the show list of an earlier run; this run's list lies below `root` and is
/// read at its first use.
void begin_recording_times(const inode& root);

/// The recording time of video file `file_number` from the in-use show records, as
/// -d prints it; the list is read from `v` at the first use. False when no record names
/// it or the list cannot be read. Quiet, and never fails fatally: the list is read with
/// bound checks of its own.
bool recording_time(const volume_state& v, std::int32_t file_number, std::int64_t& seconds);

/// After recorder file `name` of `v` was extracted into `local_path`: when `name` is
/// "N.mpg" and the show list has a time for N, that time becomes the local file's
/// modification time. Prints nothing.
void stamp_recording_time(const volume_state& v, const char* name, const char* local_path);
