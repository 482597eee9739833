// League's settings files, `game.cfg` and `PersistedSettings.json`, in the
// `Config` folder of its install folder: where they may lie, their state on
// disk, and reading them for the main page.
//
// Paths are texts of the Windows world, as the League connection learns
// them ("C:\Riot Games\League of Legends\lockfile"); the file system is
// reached through platform::windows_path_to_host, with the drives of the
// Wine prefix the client runs in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace plexa {

struct LcuState;

inline constexpr std::string_view league_game_cfg_name = "game.cfg";
inline constexpr std::string_view league_persisted_settings_name = "PersistedSettings.json";
inline constexpr std::size_t league_game_cfg_limit = 512 * 1024;
inline constexpr std::size_t league_persisted_settings_limit = 4 * 1024 * 1024;

// The places `game.cfg` may lie, in order and without repeats: the Config
// folders of the lockfile's folder and of its parent, then of the install
// folder (white space around it and trailing separators dropped; nothing when
// that leaves nothing).
std::vector<std::string> league_config_candidates(const std::optional<std::string>& lockfile_path,
                                                  const std::optional<std::string>& install_dir);

// Where the settings files may lie as the League connection knows it now:
// the candidates of the lockfile's path and the install folder, and the Wine
// prefix of the client that named them.
struct LeagueConfigPlaces {
  std::vector<std::string> candidates;
  std::optional<std::filesystem::path> wine_prefix;
};
LeagueConfigPlaces league_config_places(const LcuState& lcu);

// The file `name` in the folder of `path`.
std::string league_config_sibling(std::string_view path, std::string_view name);

// The last component of a path ('\' and '/' both separate); empty when the
// path ends in a separator.
std::string_view league_file_name(std::string_view path);

// What the watcher compares: the last-write time and the size. Two states
// differ when any member differs.
struct LeagueFileState {
  std::int64_t write_seconds = 0;
  std::int64_t write_nanoseconds = 0;
  std::uint64_t size = 0;
  friend bool operator==(const LeagueFileState&, const LeagueFileState&) = default;
};

// The state of the file at `path` in the prefix's drives (links followed);
// nothing when its metadata cannot be read, which the watcher counts as
// missing.
std::optional<LeagueFileState> league_file_state(std::string_view path,
                                                 const std::optional<std::filesystem::path>& wine_prefix);

// A last-write time as whole milliseconds since 1970-01-01 UTC, truncated;
// nothing for a time before 1970.
std::optional<std::int64_t> league_unix_ms(std::timespec write_time);

// The first candidate whose `name` (in the candidate's folder) is a regular
// file of at most `limit` bytes that reads: {"path", "text", "modifiedMs"},
// the text decoded as UTF-8 with U+FFFD for ill-formed bytes. Directories,
// links, special files, larger files and unreadable ones are passed over.
// Nothing when no candidate gives one.
std::optional<common::Json> league_settings_read_from(const LeagueConfigPlaces& places, std::string_view name,
                                                      std::size_t limit);

// league_settings_read_from over the places the League connection knows now.
std::optional<common::Json> league_settings_read(const LcuState& lcu, std::string_view name, std::size_t limit);

}  // namespace plexa
