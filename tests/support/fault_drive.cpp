/*
 * Keeps a process-wide list of per-path fault plans and an open hook that wraps drives opened on a
 * planned path in faulty_drive, which shares the plan. Each read logs itself first, then looks for
 * overlapping faults that still have uses left. A hit uses them up, raises the global failure
 * count, sets errno to EIO and fails without calling the inner drive. Replacing a plan marks the
 * old one inactive, so drives already open stop faulting and logging. set_read_faults keeps the
 * path's log, and set_read_log keeps its faults.
 */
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
  // The plan is shared with open drives, so clearing this flag reaches them.
  bool active = true;  // false once replaced: open drives lose the faults
  std::vector<logged_read>* log = nullptr;
};

struct fault_plans {
  std::vector<std::shared_ptr<fault_plan>> plans;
  std::uint64_t failures = 0;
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
    // A read at an unknown position cannot be matched against faults; it is logged at 0 and passed
    // through.
    std::int64_t at = inner().position();
    if (at >= 0 && fail(static_cast<std::uint64_t>(at), n)) return -1;
    if (at < 0) note(0, n);
    return inner().read(buf, n);
  }
  void read_batch(std::span<image::read_request> requests) override {
    std::vector<image::read_request> todo;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // Each request starts at -1, so requests that are skipped read as failures. The no-op check
      // leaves their times and the failure count untouched.
      requests[i].result = -1;
      if (each_active(requests[i].pos, requests[i].len, [](read_fault&) {})) continue;
      todo.push_back(requests[i]);
      index.push_back(i);
    }
    // Only the requests passed on to the inner drive are logged.
    for (const image::read_request& r : todo) note(r.pos, r.len);
    inner().read_batch(todo);
    // index maps each result back to its original slot.
    for (std::size_t k = 0; k < todo.size(); ++k) requests[index[k]].result = todo[k].result;
  }
  bool view_copy(std::uint64_t pos, void* buf, std::size_t n) override {
    if (fail(pos, n)) return false;
    return inner().view_copy(pos, buf, n);
  }

  void note(std::uint64_t pos, std::uint64_t n) {
    if (plan_->active && plan_->log) plan_->log->push_back({pos, n});
  }

 private:
  template <class F>
  bool each_active(std::uint64_t pos, std::size_t n, F on_fault) {
    if (!plan_->active || n == 0) return false;
    bool hit = false;
    for (read_fault& f : plan_->faults) {
      // A used-up fault (times 0) is skipped. So are faults with no overlap: fault [100,200)
      // against a read at 200 of 10 bytes fails end <= pos.
      if (f.times == 0 || f.end <= pos || f.first >= pos + n) continue;
      hit = true;
      on_fault(f);
    }
    return hit;
  }
  bool fail(std::uint64_t pos, std::size_t n) {
    note(pos, n);  // every read that reaches the drive passes here first
    // Only positive counts go down, so negative ones fault for good. A read touching two faults
    // uses one of each but counts one failure.
    if (!each_active(pos, n, [](read_fault& f) { if (f.times > 0) --f.times; })) return false;
    ++all().failures;
    errno = EIO;
    return true;
  }

  std::shared_ptr<fault_plan> plan_;
};

}  // namespace

namespace {
void replace_plan(const std::string& path, std::vector<read_fault> faults, std::vector<logged_read>* log) {
  fault_plans& p = all();
  // Old plans are deactivated before removal, so drives still holding them stop too.
  for (auto& plan : p.plans)
    if (plan->path == path) plan->active = false;
  std::erase_if(p.plans, [&](const auto& plan) { return plan->path == path; });
  // A plan is kept only if it has faults or a log; this leaves at most one plan per path for the
  // hook to find.
  if (!faults.empty() || log) p.plans.push_back(std::make_shared<fault_plan>(fault_plan{path, std::move(faults), true, log}));
  // Set again each time: another seam (the drive model) may have taken the hook since.
  image::set_open_hook([](const std::string& opened, std::unique_ptr<image::drive> d) -> std::unique_ptr<image::drive> {
    for (auto& plan : all().plans)
      if (plan->path == opened) return std::make_unique<faulty_drive>(std::move(d), plan);
    return d;
  });
}

std::vector<logged_read>* log_of(const std::string& path) {
  for (auto& plan : all().plans)
    if (plan->path == path) return plan->log;
  return nullptr;
}
}  // namespace

void set_read_faults(const std::string& path, std::vector<read_fault> faults) {
  all().failures = 0;
  // The failure count restarts, and the path's current log carries over.
  replace_plan(path, std::move(faults), log_of(path));
}

void set_read_log(const std::string& path, std::vector<logged_read>* log) {
  std::vector<read_fault> faults;
  // Faults carry over with the uses they have left.
  for (auto& plan : all().plans)
    if (plan->path == path) faults = plan->faults;
  replace_plan(path, std::move(faults), log);
}

std::uint64_t injected_failures() { return all().failures; }

}  // namespace harness
