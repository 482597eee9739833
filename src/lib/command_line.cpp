#include "lib/command_line.hpp"

#include <fmt/format.h>

#include <string_view>

#include "lib/quit.hpp"
#include "manifest/context/app_context.hpp"
#include "online/updater.hpp"

namespace plexa {
namespace {

constexpr std::string_view usage_text =
    "Usage: plexa [--quit] [--pl-updated]\n"
    "Starts Plexa, or hands the command line to the Plexa that already runs.\n"
    "\n"
    "  --quit        ask the running Plexa to quit\n"
    "  --pl-updated  the updater's relaunch: restore the window after an update\n"
    "  -h, --help    print this help and exit\n"
    "  --version     print the version and exit\n";

constexpr int usage_error_code = 2;

}  // namespace

std::optional<LaunchEnd> lib_command_line(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == quit_switch || arg == updater_relaunch_switch) continue;
    if (arg == "--help" || arg == "-h") return LaunchEnd{0, std::string(usage_text)};
    if (arg == "--version") {
      const PackageInfo package = app_package_info();
      return LaunchEnd{0, fmt::format("{} {}\n", package.name, package.version.to_string())};
    }
    const std::string_view what = arg.starts_with('-') ? "unknown option" : "unexpected argument";
    return LaunchEnd{usage_error_code,
                     fmt::format("plexa: {} '{}'\nTry 'plexa --help' for more information.\n", what, arg)};
  }
  return std::nullopt;
}

}  // namespace plexa
