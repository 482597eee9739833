/*
 * Turns the process's arguments into a LaunchRequest in one pass and prints nothing itself. Known
 * switches are collected for handing over, help and version fill in the answer text, and
 * everything else is described in the ignored text.
 */
#include "lib/command_line.hpp"

#include <fmt/format.h>

#include <string_view>

#include "common/utf8.hpp"
#include "lib/quit.hpp"
#include "manifest/context/app_context.hpp"
#include "online/updater.hpp"

namespace plexa {
namespace {

constexpr std::string_view usage_text =
    "Usage: plexa [--quit] [--pl-updated]\n"
    "Starts Plexa, or hands the command line to the Plexa that already runs.\n"
    "\n"
    "  --quit        ask the running Plexa to quit; with none running, start nothing\n"
    "  --pl-updated  the updater's relaunch: restore the window after an update\n"
    "  -h, --help    print this help and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "Any other argument is named on standard error and ignored.\n";

}  // namespace

LaunchRequest lib_command_line(const std::vector<std::string>& argv) {
  LaunchRequest request;
  // An empty argv leaves the request at its defaults, with nothing to hand over.
  if (!argv.empty()) request.handed_over.push_back(argv.front());
  // The first answer ends the loop, so later arguments go unread: "--version --quit" leaves quit
  // false, while "--quit --version" sets both quit and the answer.
  for (std::size_t i = 1; i < argv.size() && !request.answer; ++i) {
    const std::string& arg = argv[i];
    if (arg == quit_switch) {
      request.quit = true;
      request.handed_over.push_back(arg);
    } else if (arg == updater_relaunch_switch) {
      // No flag is set for this switch here; it is only passed on.
      request.handed_over.push_back(arg);
    } else if (arg == "--help" || arg == "-h") {
      request.answer = std::string(usage_text);
    } else if (arg == "--version") {
      const PackageInfo package = app_package_info();
      request.answer = fmt::format("{} {}\n", package.name, package.version.to_string());
    } else {
      const std::string_view what = arg.starts_with('-') ? "unknown option" : "unexpected argument";
      request.ignored += fmt::format("plexa: ignoring {} '", what);
      common::append_escaped_controls(request.ignored, arg);
      request.ignored += "'\n";
    }
  }
  return request;
}

}  // namespace plexa
