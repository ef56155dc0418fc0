// An image served through spindig-faultfs: a real FUSE mount whose reads of chosen
// sectors fail with EIO in the kernel, for tests of the tool on failing drives.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/harness.h"

namespace harness {

class fault_mount {
 public:
  /// Serves `image` with the helper's `options` (e.g. "--fail=10-12:2", "--cached").
  /// When this machine cannot mount FUSE file systems, nothing is mounted and
  /// skip_reason() says why; a mount that starts but never shows its file throws.
  fault_mount(const std::string& image, const std::vector<std::string>& options);
  ~fault_mount();
  fault_mount(const fault_mount&) = delete;
  fault_mount& operator=(const fault_mount&) = delete;

  /// Empty when mounted.
  const std::string& skip_reason() const { return skip_; }
  /// The served image on the mount.
  std::string path() const;
  /// Reads the helper has failed so far.
  std::uint64_t failures() const;
  /// Every read of the image so far (failed ones too): position and byte count.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads() const;

 private:
  /// Unmounts and ends the helper.
  void stop();

  scratch_dir dir_;
  std::string mountpoint_, name_, skip_;
  pid_t pid_ = -1;
};

}  // namespace harness
