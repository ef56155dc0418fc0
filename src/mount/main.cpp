// Entry point of spindig-mount: options, the volume checks and tree, then the mount.
#include <cstdio>

#include "mount/fuse_fs.h"
#include "mount/options.h"
#include "mount/setup.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "volume/volume.h"

int main(int argc, char** argv) {
  platform::ensure_standard_handles();
  mount_options opt;
  if (parse_mount_options(argc, argv, opt) != 0) return 1;
  if (opt.help) {
    print_mount_usage(argv[0]);
    return 0;
  }
  if (opt.version) {
    console::out("spindig-mount 1.0\nFUSE library version %s\n", fuse_library_version());
    return 0;
  }
  // The volume's drives serve every read of the tree's files until the mount ends.
  volume_state volume;
  mount_tree tree;
  try {
    if (open_volume(volume, opt, tree) != 0) return 255;
  } catch (const fatal_exit&) {
    console::flush();
    return 255;
  }
  return serve_tree(argv[0], opt, tree);
}
