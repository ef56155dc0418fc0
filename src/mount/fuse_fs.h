// Serving a built tree through the kernel's FUSE interface.
#pragma once
#include "mount/options.h"
#include "mount/tree.h"

/// Mounts `tree` read-only at opt.mount_point and serves it until unmounted or
/// signalled; goes to the background first unless opt.foreground. 0 after a clean
/// unmount, 1 when the mount cannot be made (FUSE's message on the error stream).
int serve_tree(const char* program, const mount_options& opt, const mount_tree& tree);

/// The libfuse version text, for --version.
const char* fuse_library_version();
