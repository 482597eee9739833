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
  }

  std::vector<platform::ProcessEntry> list() override { return listed; }

  std::optional<std::vector<std::string>> command_line(std::uint32_t pid) override {
    const auto found = command_lines.find(pid);
    if (found == command_lines.end()) return std::nullopt;
    return found->second;
  }

  std::optional<std::string> environment_variable(std::uint32_t pid, std::string_view name) override {
    const auto found = environments.find(pid);
    if (found == environments.end()) return std::nullopt;
    const auto value = found->second.find(std::string(name));
    if (value == found->second.end()) return std::nullopt;
    return value->second;
  }

  std::vector<platform::ProcessEntry> listed;
  std::map<std::uint32_t, std::vector<std::string>> command_lines;
  std::map<std::uint32_t, std::map<std::string, std::string>> environments;
};

}  // namespace plexa::test
