// What the running processes say about the League client: whether it runs,
// what its UX process's command line holds, and who owns a process id now.
// The lockfile alone is not trusted: it may be stale or missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/processes.hpp"

namespace plexa {

struct ClientCommandLine {
  // A "LeagueClient.exe" or "LeagueClientUx.exe" is listed.
  bool league_processes = false;
  // The "LeagueClientUx.exe" whose command line was read.
  std::optional<std::uint32_t> ux_pid;
  // Its command line could be read (it was still listed and not empty). The
  // fields below are set only when it could.
  bool readable = false;
  std::optional<std::uint16_t> app_port;
  // The API password; never logged.
  std::optional<std::string> remoting_auth_token;
  std::optional<std::int64_t> app_pid;
  std::optional<std::string> install_directory;
};

// Who owns a process id now.
struct PidOwnerLeague {
  std::string exe;
};
struct PidOwnerNotLeague {
  std::string exe;
};
struct PidOwnerGone {};
struct PidOwnerUndisclosed {};
using PidOwner = std::variant<PidOwnerLeague, PidOwnerNotLeague, PidOwnerGone, PidOwnerUndisclosed>;

// "LeagueClient.exe" or "LeagueClientUx.exe", ASCII case ignored.
bool lcu_is_client_exe(std::string_view name);

// Scans the process table for the client and reads the options of the last
// listed "LeagueClientUx.exe". Blocks while it reads the table.
ClientCommandLine lcu_read_command_line(platform::ProcessTable& processes);

// Who owns `pid` now (as read from a lockfile, hence signed 64-bit).
PidOwner lcu_process_alive(platform::ProcessTable& processes, std::int64_t pid);

// The value of "<option>=<value>" in one argument, quotes and white space
// around the argument and the value removed; nothing when the argument is
// another option or the value is empty.
std::optional<std::string> lcu_option_value(std::string_view argument, std::string_view option);

}  // namespace plexa
