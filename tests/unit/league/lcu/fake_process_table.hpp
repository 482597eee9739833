// An in-memory process table for the process probe's tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.hpp"

namespace plexa::test {

class FakeProcessTable final : public platform::ProcessTable {
 public:
  // Lists the process; `arguments` is what its command line reads as.
  void add(std::uint32_t pid, std::string name, std::vector<std::string> arguments = {}) {
    listed.push_back({pid, std::move(name)});
    command_lines[pid] = std::move(arguments);
    liveness_of[pid] = platform::ProcessLiveness::Running;
  }

  std::vector<platform::ProcessEntry> list() override { return listed; }

  std::optional<std::vector<std::string>> command_line(std::uint32_t pid) override {
    const auto found = command_lines.find(pid);
    if (found == command_lines.end()) return std::nullopt;
    return found->second;
  }

  platform::ProcessLiveness liveness(std::uint32_t pid) override {
    liveness_asked.push_back(pid);
    const auto found = liveness_of.find(pid);
    return found == liveness_of.end() ? platform::ProcessLiveness::Gone : found->second;
  }

  std::vector<platform::ProcessEntry> listed;
  std::map<std::uint32_t, std::vector<std::string>> command_lines;
  std::map<std::uint32_t, platform::ProcessLiveness> liveness_of;
  std::vector<std::uint32_t> liveness_asked;
};

}  // namespace plexa::test
