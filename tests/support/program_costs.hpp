// What the whole program costs, as its tests measure it: a process's memory
// and the holds of its main thread.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <regex>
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

// The private anonymous memory one process holds now (its heap and the
// like; "RssAnon"), 0 once it has ended. Unlike the proportional set size it
// does not move when another process starts or stops sharing a library's
// pages with it.
inline std::uint64_t anonymous_memory(std::uint32_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8)) * 1024;
  }
  return 0;
}

// The same split by what backs the pages: the process's data (anonymous
// memory, and shared memory such as a message on its way to another
// process) and the files it maps (its program and libraries). The files'
// share moves with whatever else on the machine maps the same libraries,
// and their pages are read in as code first runs; the data is what the
// process holds.
struct ProportionalParts {
  std::uint64_t data = 0;
  std::uint64_t files = 0;
};

inline ProportionalParts proportional_memory_parts(std::uint32_t pid) {
  ProportionalParts parts;
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  for (std::string line; std::getline(rollup, line);) {
    const auto kilobytes = [&](std::size_t skip) { return std::stoull(line.substr(skip)) * 1024; };
    if (line.starts_with("Pss_Anon:")) parts.data += kilobytes(9);
    if (line.starts_with("Pss_Shmem:")) parts.data += kilobytes(10);
    if (line.starts_with("Pss_File:")) parts.files += kilobytes(9);
  }
  return parts;
}

// The longest hold of the main thread that the program's own probe wrote to
// the log ("the host's main thread was held N ms"), 0 when none.
inline long longest_logged_hold_ms(const std::string& log) {
  static const std::regex held(R"(\[perf\] the host's main thread was held ([0-9]+) ms)");
  long longest = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), held), end; it != end; ++it) {
    longest = std::max(longest, std::stol((*it)[1].str()));
  }
  return longest;
}

}  // namespace plexa::test
