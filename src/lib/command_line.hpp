// The command line of `plexa`: the switches it knows, --help and --version.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plexa {

// What the command line asks of this launch.
struct LaunchRequest {
  // The usage ("--help", "-h") or the version line ("--version"), the first
  // of them: the launch prints it on standard output and ends with code 0.
  std::optional<std::string> answer;
  // "--quit" stands anywhere: the launch only asks the running Plexa to quit.
  bool quit = false;
  // One line for each argument plexa does not know, for standard error, its
  // control characters escaped (an argument cannot steer the terminal). The
  // launch goes on: a first start runs, a second launch hands its command
  // line over, and the running Plexa looks only at what it knows.
  std::string ignored;
  // What a second launch hands to the running Plexa: the program, then the
  // switches plexa knows, in order. Arguments it does not know stay behind,
  // so that none of them (one of any length) keeps the rest from going.
  std::vector<std::string> handed_over;
};

// `argv` as the process got it, the program name first, read in order.
LaunchRequest lib_command_line(const std::vector<std::string>& argv);

}  // namespace plexa
