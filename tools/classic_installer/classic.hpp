// The classic installer and uninstaller (docs/classic-installer.md).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "carried.hpp"
#include "common/json.hpp"
#include "platform/registry.hpp"

namespace plexa::classic {

namespace fs = std::filesystem;

// The magic of the installer's own payload (the program's files).
inline constexpr std::string_view kClassicMagic = "PLCLASS1";
inline constexpr std::string_view kRecordName = "install-record.json";
inline constexpr std::string_view kUninstallerName = "uninstall.exe";

// Exit codes besides 0.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStillRunning = 3;
inline constexpr int kExitFailed = 4;
inline constexpr int kExitNoDisplay = 1;

struct Switches {
  bool silent = false;          // /S
  bool passive = false;         // /P
  bool update = false;          // /UPDATE
  bool classic = false;         // /PLCLASSIC
  bool relaunch = false;        // /R
  bool desktop = true;          // not /NODESKTOP
  std::optional<fs::path> dir;  // /D= (installer), _?= (uninstaller)
  std::vector<std::string> relaunch_args;  // after /ARGS
};

std::optional<Switches> parse_switches(const std::vector<std::string>& args, bool uninstaller);

// Faults a test build plays ($PLEXA_CLASSIC_FAULTS: a JSON file).
struct Faults {
  std::optional<int> exit_code;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds slow_growth{0};
  bool leave_program = false;
  std::optional<std::string> version;
};
Faults load_faults();

// The hive keys.
std::string uninstall_key(const std::string& product);
std::string settings_key(const std::string& publisher, const std::string& product);

// Asks a `program` of this user that runs to quit (`program --quit`) and waits for it; false
// when one still runs after the wait. Under /UPDATE the program that started the installer is already on its way
// out and has let go of its single-instance socket, so a "--quit" launch
// would not reach it (it finds none running and ends): wait for it to end first.
bool close_running(const fs::path& program, bool updating = false);

// Whether the desktop entry `entry` is one whose Exec starts `program`.
bool entry_starts(const fs::path& entry, const fs::path& program);

// Every desktop entry in `folder` whose Exec starts `program`.
std::vector<fs::path> entries_naming(const fs::path& folder, const fs::path& program);

// The install record in `dir`, or nothing when there is none or it is damaged.
std::optional<Carried> read_record(const fs::path& dir);

// Removes what a killed install left beside `files` in `dir` (each written
// under ".<name>.new-XXXXXX" before its rename), beside its uninstaller and
// beside its install record.
void remove_stale_temps(const fs::path& dir, const std::vector<Carried::File>& files);

// $XDG_DATA_HOME (or ~/.local/share).
std::optional<fs::path> data_home();

int run_install(const fs::path& own_path, const Switches& switches);
int run_uninstall(const fs::path& own_path, const Switches& switches);

// The GTK dialog of /PLCLASSIC: asks, then runs `action` and shows its
// outcome. Without a display the same on the terminal of standard input;
// without either: a message on standard error and exit 1.
int classic_dialog(const std::string& question, const std::string& done_text, int (*action)(const fs::path&, const Switches&),
                   const fs::path& own_path, const Switches& switches);

}  // namespace plexa::classic
