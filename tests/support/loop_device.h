// A loop device over an image file: a real block device for the tests, as /dev/sdb is.
#pragma once
#ifndef _WIN32
#include <unistd.h>
#endif

#include <string>

#include "support/harness.h"

namespace harness {

/// A read-only loop device over `image`, detached when the object goes.
class loop_device {
 public:
  explicit loop_device(const std::string& image) {
#ifdef _WIN32
    why_ = "needs loop devices, which Windows lacks";
    (void)image;
    return;
#else
    if (::geteuid() != 0) {
      why_ = "loop devices need root";
      return;
    }
    name_ = harness::shell_output("losetup -f --show -r '" + image + "' 2>/dev/null");
    while (!name_.empty() && (name_.back() == '\n' || name_.back() == ' ')) name_.pop_back();
    if (name_.empty()) why_ = "no loop device could be attached";
#endif
  }
  ~loop_device() {
    if (!name_.empty()) harness::shell("losetup -d " + name_);
  }
  loop_device(const loop_device&) = delete;
  loop_device& operator=(const loop_device&) = delete;

  const std::string& name() const { return name_; }
  const std::string& why_not() const { return why_; }

 private:
  std::string name_, why_;
};

}  // namespace harness
