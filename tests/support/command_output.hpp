// The standard output of a shell command line, without its last line break
// (for tests that check our output with outside tools).
#pragma once

#include <cstdio>
#include <string>

namespace plexa::test {

inline std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace plexa::test
