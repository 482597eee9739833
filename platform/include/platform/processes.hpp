// The process table and the paths of the Windows programs that run under Wine.
//
// The game client is a Windows program. On Linux it runs under Wine, so its
// processes show Windows paths on their command lines ("C:\Riot Games\...")
// and its files live below the Wine prefix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  // The program's file name ("LeagueClientUx.exe"); may be empty when the
  // system does not tell.
  std::string name;
};

enum class ProcessLiveness {
  // No process has the id, or it has ended.
  Gone,
  // A process with the id exists and has not ended.
  Running,
  // The system would not tell.
  Unknown,
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // A fresh list of this user's processes (those whose /proc folder is the
  // user's), with id and program name only. Other users' processes are not
  // listed: their command lines carry their own secrets, and a process that
  // anyone may start under the client's name must not stand in for the
  // player's own client.
  virtual std::vector<ProcessEntry> list() = 0;

  // The command line of one process of this user, split into its arguments
  // (the program name first). Absent when no such process is listed (it
  // ended, or it is another user's); empty when its command line cannot be
  // read.
  virtual std::optional<std::vector<std::string>> command_line(std::uint32_t pid) = 0;

  // Whether the process with this id still runs; Unknown for another user's.
  virtual ProcessLiveness liveness(std::uint32_t pid) = 0;
};

// The table of this system, read from /proc: each process through its /proc
// folder held open, so that an id handed to another process meanwhile is
// never read as the one listed. Texts that are not valid UTF-8 have the
// faulty bytes replaced by U+FFFD.
std::shared_ptr<ProcessTable> system_process_table();

// The program name of a command line's first word: its last path component,
// where both '/' and '\' separate components (Windows programs under Wine show
// Windows paths).
std::string process_name_from_argument(std::string_view first_argument);

// The host path of a path of the Windows programs' world. A drive path
// ("C:\x\y" or "c:/x/y") maps into the Wine prefix ($WINEPREFIX, default
// ~/.wine) as "<prefix>/dosdevices/c:/x/y", the drive letter in lower case
// and the rest as given; '\' and '/' both separate. An absolute host path
// ("/tmp/x") stays as it is. Anything else (relative paths, paths rooted on no
// drive, network paths) has no host path.
std::optional<std::filesystem::path> windows_path_to_host(std::string_view windows_path);

// The processes of this system that run the program at `program` (their
// /proc/<pid>/exe, compared with paths_equal; a program file replaced while
// it runs still counts for its path); with `this_user_only`, only those
// owned by this user.
std::vector<std::uint32_t> program_processes(const std::filesystem::path& program, bool this_user_only);
// Some process runs it.
bool program_running(const std::filesystem::path& program);

}  // namespace plexa::platform
