// The system's process table, restricted to the processes a test shows it:
// other tests may run League client doubles of their own at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.hpp"

namespace plexa::test {

class ShownProcesses final : public platform::ProcessTable {
 public:
  void show(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    shown_.insert(pid);
  }
  std::vector<platform::ProcessEntry> list() override {
    auto all = system_->list();
    std::lock_guard lock(mutex_);
    std::erase_if(all, [&](const platform::ProcessEntry& entry) { return !shown_.contains(entry.pid); });
    return all;
  }
  std::optional<std::vector<std::string>> command_line(std::uint32_t pid) override {
    return system_->command_line(pid);
  }
  std::map<std::string, std::string, std::less<>> environment_variables(
      std::uint32_t pid, std::span<const std::string_view> names) override {
    return system_->environment_variables(pid, names);
  }

 private:
  std::shared_ptr<platform::ProcessTable> system_ = platform::system_process_table();
  std::mutex mutex_;
  std::set<std::uint32_t> shown_;
};

}  // namespace plexa::test
