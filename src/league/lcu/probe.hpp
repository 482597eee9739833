// What the running processes say about the League client: whether it runs,
// what its UX process's command line holds, the Wine prefix it runs in, and
// whether a lockfile is the running client's. The lockfile alone is not
// trusted: it may be stale or missing. Only the player's own processes are
// looked at (the process table lists no other user's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/processes.hpp"

namespace plexa {

struct Lockfile;

struct ClientCommandLine {
  // A "LeagueClient.exe" or "LeagueClientUx.exe" is listed.
  bool league_processes = false;
  // Every one of them, by id.
  std::vector<platform::ProcessEntry> league;
  // The Wine prefix the client runs in, from the environment of its UX
  // process (else of another League process): its drives hold the client's
  // lockfile and settings. Absent when no League process is listed or its
  // environment could not be read.
  std::optional<std::filesystem::path> wine_prefix;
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

// Whose a lockfile's process id is.
// A lockfile's id is never taken for another program's: under Wine it names
// no Linux process, so "another program now has the id" cannot be told.
struct PidOwnerLeague {
  std::string exe;
};
struct PidOwnerGone {};
struct PidOwnerUndisclosed {};
using PidOwner = std::variant<PidOwnerLeague, PidOwnerGone, PidOwnerUndisclosed>;

// "LeagueClient.exe" or "LeagueClientUx.exe", ASCII case ignored.
bool lcu_is_client_exe(std::string_view name);

// Scans the process table for the client, reads the options of the last
// listed "LeagueClientUx.exe" and the Wine prefix it runs in. Blocks while it
// reads the table.
ClientCommandLine lcu_read_command_line(platform::ProcessTable& processes);

// Whose the lockfile's process id is, judged by what the lockfile shares with
// the running client of `client` (a scan of this pass), never by looking the
// id up among the system's processes: under Wine it is a Windows process id,
// which /proc knows nothing of, or knows as some unrelated program. League
// with the name of the League process when the id is one's own, or the UX
// process's --app-pid, or the lockfile's port is its --app-port; Gone when
// no League process runs (and for an id outside 1..2^32-1); Undisclosed when
// League runs but nothing ties the lockfile to it.
PidOwner lcu_process_alive(const ClientCommandLine& client, const Lockfile& lockfile);

// The value of "<option>=<value>" in one argument, quotes and white space
// around the argument and the value removed; nothing when the argument is
// another option or the value is empty.
std::optional<std::string> lcu_option_value(std::string_view argument, std::string_view option);

}  // namespace plexa
