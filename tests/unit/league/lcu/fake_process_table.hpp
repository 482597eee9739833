// An in-memory process table for the process probe's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/processes.hpp"

namespace plexa::test {

class FakeProcessTable final : public platform::ProcessTable {
 public:
  // Lists the process; `arguments` is what its command line reads as.
  void add(std::uint32_t pid, std::string name, std::vector<std::string> arguments = {}) {
    listed.push_back({pid, std::move(name)});
    command_lines[pid] = std::move(arguments);
  }

  std::vector<platform::ProcessEntry> list() override {
    std::this_thread::sleep_for(listing_takes);
    return listed;
  }

  std::optional<std::vector<std::string>> command_line(std::uint32_t pid) override {
    const auto found = command_lines.find(pid);
    if (found == command_lines.end()) return std::nullopt;
    return found->second;
  }

  std::map<std::string, std::string, std::less<>> environment_variables(
      std::uint32_t pid, std::span<const std::string_view> names) override {
    ++environment_reads;
    std::map<std::string, std::string, std::less<>> values;
    const auto found = environments.find(pid);
    if (found == environments.end()) return values;
    for (std::string_view name : names) {
      if (const auto value = found->second.find(std::string(name)); value != found->second.end()) {
        values.emplace(name, value->second);
      }
    }
    return values;
  }

  std::vector<platform::ProcessEntry> listed;
  // How long each listing takes: a machine busier than any limit of real
  // time a test could choose.
  std::chrono::milliseconds listing_takes{0};
  std::map<std::uint32_t, std::vector<std::string>> command_lines;
  std::map<std::uint32_t, std::map<std::string, std::string>> environments;
  // Each read of a process's environment, as /proc/<pid>/environ would be read.
  std::atomic<int> environment_reads{0};
};

}  // namespace plexa::test
