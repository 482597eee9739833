/*
 * Holds the steps that installing and uninstalling build on: reading switches, stopping the
 * program, recognising its desktop entries, reading the install record and clearing leftovers. An
 * install stops the program first, then reads the old record, and clears temporaries for both the
 * old and the new file list before it writes anything. Apart from the test faults, nothing is kept
 * between calls; each helper looks at the disk, the processes or the environment afresh.
 */
#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "classic.hpp"
#include "common/files.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/launcher.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"

namespace plexa::classic {

std::optional<Switches> parse_switches(const std::vector<std::string>& args, bool uninstaller) {
  Switches switches;
  const std::string_view dir_switch = uninstaller ? "_?=" : "/D=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "/S") {
      switches.silent = true;
    } else if (arg == "/P") {
      switches.passive = true;
    } else if (arg == "/UPDATE") {
      switches.update = true;
    } else if (arg == "/PLCLASSIC") {
      switches.classic = true;
    } else if (arg == "/R") {
      switches.relaunch = true;
    } else if (arg == "/NODESKTOP" && !uninstaller) {
      switches.desktop = false;
    } else if (arg == "/ARGS") {
      // Everything after /ARGS is passed on unread: "/S /ARGS /P" sets silent, leaves passive
      // false and relaunches the program with "/P".
      switches.relaunch_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (arg.starts_with(dir_switch)) {
      switches.dir = fs::path(arg.substr(dir_switch.size()));
      // An empty folder, as in a bare "/D=", is not absolute either and is refused here.
      if (!switches.dir->is_absolute()) return std::nullopt;
    } else if (arg == "--pl-updated") {
      // The updater's relaunch mark reaches the program only through /ARGS.
    } else {
      // One unknown switch refuses the whole command line, and main then prints the usage. For the
      // uninstaller that includes /NODESKTOP and "/D=".
      return std::nullopt;
    }
  }
  return switches;
}

Faults load_faults() {
  // These defaults change nothing in an install, and they are also the result when the build has
  // no faults enabled or the file cannot be used.
  Faults faults;
#ifdef PLEXA_CLASSIC_FAULTS_ENABLED
  const char* path = std::getenv("PLEXA_CLASSIC_FAULTS");
  if (path == nullptr || *path == '\0') return faults;
  auto text = common::read_file_bounded(path, 64 * 1024);
  if (!text) return faults;
  auto json = common::json_parse(*text);
  if (!json || !json->is_object()) return faults;
  if (auto code = common::json_get_i64(*json, "exit")) faults.exit_code = static_cast<int>(*code);
  if (auto delay = common::json_get_u64(*json, "delay_ms")) faults.delay = std::chrono::milliseconds(*delay);
  if (auto slow = common::json_get_u64(*json, "slow_growth_ms")) faults.slow_growth = std::chrono::milliseconds(*slow);
  if (auto left = common::json_get_bool(*json, "leave_program")) faults.leave_program = *left;
  if (auto version = common::json_get_string(*json, "version")) faults.version = *version;
#endif
  return faults;
}

std::string uninstall_key(const std::string& product) {
  return "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + product;
}

std::string settings_key(const std::string& publisher, const std::string& product) {
  return "Software\\" + publisher + "\\" + product;
}

bool close_running(const fs::path& program, bool updating) {
  // Looks first and sleeps only between looks: 0 means a single look without waiting, 150 means up
  // to 151 looks over about 15 seconds.
  const auto gone_within = [&program](int tenths) {
    for (int i = 0;; ++i) {
      if (platform::program_processes(program, true).empty()) return true;
      if (i == tenths) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  // An update may thus wait twice, about 30 seconds in all, before the caller hears that the
  // program still runs.
  if (gone_within(updating ? 150 : 0)) return true;
  (void)platform::launch_detached(program, {"--quit"});
  // The program answers its page's quit hand-shake first (up to 2.5 s).
  return gone_within(150);
}

bool entry_starts(const fs::path& entry, const fs::path& program) {
  const auto text = platform::desktop_entry_read(entry);
  // An entry that cannot be read counts as someone else's, so write_entries leaves such a launcher
  // alone.
  if (!text) return false;
  const auto exec = platform::desktop_exec_program(*text);
  return exec && platform::paths_equal(*exec, program);
}

std::vector<fs::path> entries_naming(const fs::path& folder, const fs::path& program) {
  std::vector<fs::path> found;
  std::error_code error;
  // With the error code passed, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".desktop" && entry_starts(entry.path(), program)) found.push_back(entry.path());
  }
  return found;
}

std::optional<Carried> read_record(const fs::path& dir) {
  const auto text = common::read_file_bounded(dir / kRecordName, 1024 * 1024);
  // No payload length is passed, as the install folder has no payload to compare with; the name
  // and mode checks still apply.
  return text ? carried_parse(*text) : std::nullopt;
}

void remove_stale_temps(const fs::path& dir, const std::vector<Carried::File>& files) {
  constexpr std::size_t kUniqueLen = 6;  // mkostemp's XXXXXX
  std::vector<fs::path> targets{dir / kUninstallerName};
  for (const auto& file : files) targets.push_back(dir / file.name);
  std::error_code error;
  for (const auto& target : targets) {
    const std::string prefix = fmt::format(".{}.new-", target.filename().string());
    // Searches each target's own folder, because place_file puts its temporary beside the target,
    // which may be in a subfolder.
    for (const auto& entry : fs::directory_iterator(target.parent_path(), error)) {
      const std::string name = entry.path().filename().string();
      // For "x.so" the prefix ".x.so.new-" has 10 characters, so only names of exactly 16 match;
      // ".x.so.new-settings" stays.
      if (name.size() == prefix.size() + kUniqueLen && name.starts_with(prefix)) fs::remove(entry.path(), error);
    }
  }
  common::remove_stale_temporaries(dir, kRecordName);
}

std::optional<fs::path> data_home() {
  // A relative or empty value is passed over in favour of HOME.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') return fs::path(data);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

}  // namespace plexa::classic
