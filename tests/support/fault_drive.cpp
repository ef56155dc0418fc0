#include "support/fault_drive.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "image/drive.h"

namespace harness {

namespace {

struct fault_plan {
  std::string path;
  std::vector<read_fault> faults;
  bool active = true;  // false once replaced: open drives lose the faults
};

struct fault_plans {
  std::vector<std::shared_ptr<fault_plan>> plans;
  std::uint64_t failures = 0;
  bool hooked = false;
};

fault_plans& all() {
  static fault_plans p;
  return p;
}

class faulty_drive final : public image::drive_layer {
 public:
  faulty_drive(std::unique_ptr<image::drive> inner, std::shared_ptr<fault_plan> plan)
      : drive_layer(std::move(inner)), plan_(std::move(plan)) {}

  std::int64_t read_at(std::uint64_t pos, void* buf, std::size_t n) override {
    if (fail(pos, n)) return -1;
    return inner().read_at(pos, buf, n);
  }
  std::int64_t read_at_unbuffered(std::uint64_t pos, void* buf, std::size_t n) override {
    if (fail(pos, n)) return -1;
    return inner().read_at_unbuffered(pos, buf, n);
  }
  std::int64_t read(void* buf, std::size_t n) override {
    std::int64_t at = inner().position();
    if (at >= 0 && fail(static_cast<std::uint64_t>(at), n)) return -1;
    return inner().read(buf, n);
  }
  void read_batch(std::span<image::read_request> requests) override {
    std::vector<image::read_request> todo;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      requests[i].result = -1;
      if (each_active(requests[i].pos, requests[i].len, [](read_fault&) {})) continue;
      todo.push_back(requests[i]);
      index.push_back(i);
    }
    inner().read_batch(todo);
    for (std::size_t k = 0; k < todo.size(); ++k) requests[index[k]].result = todo[k].result;
  }
  bool view_copy(std::uint64_t pos, void* buf, std::size_t n) override {
    if (fail(pos, n)) return false;
    return inner().view_copy(pos, buf, n);
  }

 private:
  template <class F>
  bool each_active(std::uint64_t pos, std::size_t n, F on_fault) {
    if (!plan_->active || n == 0) return false;
    bool hit = false;
    for (read_fault& f : plan_->faults) {
      if (f.times == 0 || f.end <= pos || f.first >= pos + n) continue;
      hit = true;
      on_fault(f);
    }
    return hit;
  }
  bool fail(std::uint64_t pos, std::size_t n) {
    if (!each_active(pos, n, [](read_fault& f) { if (f.times > 0) --f.times; })) return false;
    ++all().failures;
    errno = EIO;
    return true;
  }

  std::shared_ptr<fault_plan> plan_;
};

}  // namespace

void set_read_faults(const std::string& path, std::vector<read_fault> faults) {
  fault_plans& p = all();
  for (auto& plan : p.plans)
    if (plan->path == path) plan->active = false;
  std::erase_if(p.plans, [&](const auto& plan) { return plan->path == path; });
  p.failures = 0;
  if (!faults.empty()) p.plans.push_back(std::make_shared<fault_plan>(fault_plan{path, std::move(faults)}));
  if (p.hooked) return;
  p.hooked = true;
  image::set_open_hook([](const std::string& opened, std::unique_ptr<image::drive> d) -> std::unique_ptr<image::drive> {
    for (auto& plan : all().plans)
      if (plan->path == opened) return std::make_unique<faulty_drive>(std::move(d), plan);
    return d;
  });
}

std::uint64_t injected_failures() { return all().failures; }

}  // namespace harness
