// The command line of `plexa`: the switches it knows, --help and --version.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plexa {

// A launch that ends at its command line, before anything starts: the exit
// code and the text for standard output (code 0) or standard error.
struct LaunchEnd {
  int exit_code = 0;
  std::string text;
};

// `argv` as the process got it, the program name first. The arguments are
// read in order: "--help" or "-h" ends the launch with the usage, "--version"
// with the version line, anything but "--quit" and "--pl-updated" with a
// refusal and exit code 2. Nothing: the launch goes on.
std::optional<LaunchEnd> lib_command_line(const std::vector<std::string>& argv);

}  // namespace plexa
