// The read fault seam as the two halves of the platform layer see it: they report the
// handles they open and close, and ask injected_read_fault before each read.
#pragma once

namespace platform {

/// Notes that `fd` was opened on `path`, so that the path's faults reach it; returns fd.
int note_opened(const char* path, int fd);
/// Forgets a handle that is being closed.
void note_closed(int fd);
/// True while some handle has faults planned: only then is a read's position looked up.
bool faults_armed();

}  // namespace platform
