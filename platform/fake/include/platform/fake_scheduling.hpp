// Efficiency mode recorded instead of applied: which processes are in it,
// every call in order, and processes that refuse.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/scheduling.hpp"

namespace plexa::platform {

class FakeProcessScheduling final : public ProcessScheduling {
 public:
  bool set_efficiency(ProcessIdentity process, bool on) override {
    const std::lock_guard lock(mutex_);
    calls_.emplace_back(process, on);
    if (refusing_.contains(process.pid)) return false;
    if (on) {
      in_efficiency_.insert(process);
    } else {
      in_efficiency_.erase(process);
    }
    return true;
  }

  // Whether efficiency mode may lower the priority.
  std::atomic<bool> priority_undoable{true};

  bool lowers_priority(std::uint32_t) override { return priority_undoable; }

  // Throttling recorded as efficiency mode.
  bool set_below_normal(ProcessIdentity process, bool throttled) override { return set_efficiency(process, throttled); }

  void refuse(std::uint32_t pid) {
    const std::lock_guard lock(mutex_);
    refusing_.insert(pid);
  }
  std::set<ProcessIdentity> in_efficiency() const {
    const std::lock_guard lock(mutex_);
    return in_efficiency_;
  }
  std::vector<std::pair<ProcessIdentity, bool>> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::uint32_t> refusing_;
  std::set<ProcessIdentity> in_efficiency_;
  std::vector<std::pair<ProcessIdentity, bool>> calls_;
};

}  // namespace plexa::platform
