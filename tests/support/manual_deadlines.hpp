// Deadlines in fake time: nothing fires until the test moves time forward.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/ipc.hpp"

namespace plexa::test {

class ManualDeadlines final : public Deadlines {
 public:
  std::expected<void, std::string> after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    armed_.emplace_back(now_ + delay, std::move(fn));
    return {};
  }

  // Moves time forward and runs, on the calling thread, what fell due.
  void advance(std::chrono::milliseconds by) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      std::erase_if(armed_, [&](auto& entry) {
        if (entry.first > now_) return false;
        due.push_back(std::move(entry.second));
        return true;
      });
    }
    for (auto& fn : due) fn();
  }

  std::size_t armed() const {
    std::lock_guard lock(mutex_);
    return armed_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> armed_;
};

}  // namespace plexa::test
