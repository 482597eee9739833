// Stand-ins for the bodies of `log_line` and `app_version` while their
// module does not define them yet. They are weak: once the program's own
// definitions exist they win, and this file can go.
#include "commands/commands.hpp"

namespace plexa::commands {

__attribute__((weak)) CommandResult cmd_log_line(const CommandCall&, const LogLineArgs&) { return common::Json(); }

__attribute__((weak)) CommandResult cmd_app_version(const CommandCall& call, const AppVersionArgs&) {
  return common::Json(call.app.context().version);
}

}  // namespace plexa::commands
