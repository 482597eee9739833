// The process table and the paths of the Windows programs that run under Wine.
//
// The game client is a Windows program. On Linux it runs under Wine, so its
// processes show Windows paths on their command lines ("C:\Riot Games\...")
// and its files live below the Wine prefix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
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

  // The variables `names` in the environment one process of this user was
  // started with, from one read of it: those that are set, by name. Empty
  // when no such process is listed or its environment cannot be read.
  virtual std::map<std::string, std::string, std::less<>> environment_variables(
      std::uint32_t pid, std::span<const std::string_view> names) = 0;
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

// The Wine prefix a Windows program runs in, from the environment it was
// started with: its WINEPREFIX when that is an absolute path, else Wine's
// default, ".wine" in its HOME (an absolute one), else in the home folder of
// this user. Nothing when there is no home folder to be found.
std::optional<std::filesystem::path> wine_prefix_from(const std::optional<std::string>& wineprefix,
                                                      const std::optional<std::string>& home);
// The prefix of this process's own environment: a Windows program it would
// start runs there.
std::optional<std::filesystem::path> own_wine_prefix();

// The host path of a path of the Windows programs' world, whose drives are
// those of the Wine prefix `prefix`. A drive path ("C:\x\y" or "c:/x/y")
// maps to "<prefix>/dosdevices/c:/x/y", the drive letter in lower case and
// the rest as given; '\' and '/' both separate. An absolute host path
// ("/tmp/x") stays as it is. Anything else (relative paths, paths rooted on
// no drive, network paths, drive paths without a prefix) has no host path.
std::optional<std::filesystem::path> windows_path_to_host(std::string_view windows_path,
                                                          const std::optional<std::filesystem::path>& prefix);

// The processes of this system that run the program at `program` (their
// /proc/<pid>/exe, compared with paths_equal; a program file replaced while
// it runs still counts for its path); with `this_user_only`, only those
// owned by this user.
std::vector<std::uint32_t> program_processes(const std::filesystem::path& program, bool this_user_only);
// Some process runs it.
bool program_running(const std::filesystem::path& program);

}  // namespace plexa::platform
