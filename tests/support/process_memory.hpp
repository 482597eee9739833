// What a process costs in memory, as the tests of the whole program measure
// it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace plexa::test {

// The proportional set size of one process: its resident pages, each page
// it shares divided among the processes that map it. Resident sizes would
// count a message that the program shares with its web process once in
// each, and every shared library again per process. 0 once it has ended.
inline std::uint64_t proportional_memory(std::uint32_t pid) {
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Pss:")) return std::stoull(line.substr(4)) * 1024;
  }
  return 0;
}

}  // namespace plexa::test
