/*
 * Finds League's settings files from what the connection has learnt and answers the main window
 * with their text. A command passes the checks of read_for_main, then league_config_places copies
 * the paths and Wine prefix out of the shared record, and league_config_candidates turns them into
 * an ordered list of game.cfg paths. The reader walks that list without the record's lock, swaps
 * in the wanted file name, and answers with the first file that reads. Paths stay Windows texts
 * until host_text maps them, just before the file system is asked. Nothing is cached, so each call
 * looks at the disk anew.
 */
#include "league/lcu/settings_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "manifest/commands/commands.hpp"
#include "common/files.hpp"
#include "common/utf8.hpp"
#include "league/lcu/lockfile.hpp"
#include "league/lcu/mod.hpp"
#include "core/core.hpp"
#include "platform/processes.hpp"

namespace plexa {
namespace {

// Length of the root of a path: "C:\" 3, "C:" 2, "\" 1, none 0.
std::size_t root_length(std::string_view path) {
  std::size_t root = path.size() >= 2 && lcu_is_drive(path.substr(0, 2)) ? 2 : 0;
  if (path.size() > root && lcu_is_path_separator(path[root])) ++root;
  return root;
}

// The folder a path lies in, under the Windows rules (either separator,
// repeated separators as one): "C:\a\b" gives "C:\a", "C:\a" gives "C:\".
// Nothing for a root or a name without a folder.
std::optional<std::string> parent_folder(std::string_view path) {
  const std::size_t root = root_length(path);
  // Trailing separators go first, so that "C:\a\" has the same parent as "C:\a" and not itself.
  const std::string_view rest = lcu_without_trailing_separators(path.substr(root));
  if (rest.empty()) return std::nullopt;
  const std::size_t cut = rest.find_last_of("\\/");
  if (cut == std::string_view::npos) {
    // A bare name after a root lies in that root: "C:lockfile" gives "C:".
    if (root == 0) return std::nullopt;
    return std::string(path.substr(0, root));
  }
  // The cut is at the last separator, so a doubled one leaves its twin behind: "C:\a\\b" cuts the
  // rest to "a\", and the second trim makes that "C:\a".
  return std::string(path.substr(0, root)) + std::string(lcu_without_trailing_separators(rest.substr(0, cut)));
}

// `folder`\Config\game.cfg, joined as Windows joins paths: no separator
// after one that is there already, nor after a bare drive ("C:"). A host
// folder ("/home/...", where the client runs on a Linux path) keeps '/'.
std::string config_candidate(std::string_view folder) {
  const char separator = folder.starts_with('/') ? '/' : '\\';
  std::string path(folder);
  // "C:\" gives "C:\Config\game.cfg" and "C:" gives "C:Config\game.cfg"; a separator added to the
  // latter would turn a drive-relative path into one from the drive's root.
  if (!path.empty() && !lcu_is_path_separator(path.back()) && !lcu_is_drive(path)) path += separator;
  path += "Config";
  path += separator;
  path += league_game_cfg_name;
  return path;
}

// Repeats are found by exact text, and the first keeps its place. One folder spelled with other
// case or separators stays in the list twice, which costs a second look at the same file.
void add_candidate(std::vector<std::string>& candidates, std::string_view folder) {
  std::string path = config_candidate(folder);
  if (std::ranges::find(candidates, path) == candidates.end()) candidates.push_back(std::move(path));
}

std::optional<std::string> host_text(std::string_view path, const std::optional<std::filesystem::path>& wine_prefix) {
  auto host = platform::windows_path_to_host(path, wine_prefix);
  if (!host) return std::nullopt;
  return host->string();
}

}  // namespace

std::vector<std::string> league_config_candidates(const std::optional<std::string>& lockfile_path,
                                                  const std::optional<std::string>& install_dir) {
  std::vector<std::string> candidates;
  if (lockfile_path) {
    if (auto folder = parent_folder(*lockfile_path)) {
      add_candidate(candidates, *folder);
      // A lockfile straight in a root ("C:\lockfile") has no folder above, so it adds one
      // candidate.
      if (auto above = parent_folder(*folder)) add_candidate(candidates, *above);
    }
  }
  if (install_dir) {
    const std::string_view trimmed = lcu_trim_white_space(*install_dir);
    if (!trimmed.empty()) add_candidate(candidates, lcu_without_trailing_separators(trimmed));
  }
  return candidates;
}

LeagueConfigPlaces league_config_places(const LcuState& lcu) {
  std::optional<std::string> lockfile_path;
  std::optional<std::string> install_dir;
  LeagueConfigPlaces places;
  {
    // One lock round copies the three values, so they belong to the same moment; the paths are
    // built after it is released.
    std::lock_guard lock(lcu.mutex);
    lockfile_path = lcu.inner.lockfile_path;
    install_dir = lcu.inner.install_dir;
    places.wine_prefix = lcu.inner.wine_prefix;
  }
  places.candidates = league_config_candidates(lockfile_path, install_dir);
  return places;
}

std::string league_config_sibling(std::string_view path, std::string_view name) {
  const std::size_t cut = path.find_last_of("\\/");
  // The cut keeps the separator, so "C:\L\Config\game.cfg" with "PersistedSettings.json" gives
  // "C:\L\Config\PersistedSettings.json". A path without a separator gives the name alone.
  std::string sibling(cut == std::string_view::npos ? std::string_view() : path.substr(0, cut + 1));
  sibling += name;
  return sibling;
}

std::string_view league_file_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::optional<LeagueFileState> league_file_state(std::string_view path,
                                                 const std::optional<std::filesystem::path>& wine_prefix) {
  const auto host = host_text(path, wine_prefix);
  struct stat info {};
  if (!host || ::stat(host->c_str(), &info) != 0) return std::nullopt;
  return LeagueFileState{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                         static_cast<std::int64_t>(info.st_mtim.tv_nsec), static_cast<std::uint64_t>(info.st_size)};
}

std::optional<std::int64_t> league_unix_ms(std::timespec write_time) {
  // The nanoseconds are always 0..999999999, so any negative second lies
  // before 1970.
  if (write_time.tv_sec < 0) return std::nullopt;
  // One second below the largest quotient leaves room for the up to 999 ms added below, so neither
  // the product nor the sum can overflow.
  constexpr std::int64_t max_seconds = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
  const std::int64_t seconds = std::min<std::int64_t>(write_time.tv_sec, max_seconds);
  // 5 s and 1,999,999 ns give 5001 ms.
  return seconds * 1000 + write_time.tv_nsec / 1'000'000;
}

std::optional<common::Json> league_settings_read_from(const LeagueConfigPlaces& places, std::string_view name,
                                                      std::size_t limit) {
  for (const std::string& candidate : places.candidates) {
    const std::string path = league_config_sibling(candidate, name);
    const auto host = host_text(path, places.wine_prefix);
    struct stat info {};
    // lstat looks at a link itself, where league_file_state follows it; with stat, the check for
    // regular files would let links through.
    if (!host || ::lstat(host->c_str(), &info) != 0) continue;
    // Regular files only: folders and links are not League's files, and a
    // FIFO or device could block the main thread.
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > limit) continue;
    // The limit is passed again because the file may grow after lstat measured it.
    auto bytes = common::read_file_bounded(*host, limit);
    if (!bytes) continue;
    common::Json answer = common::Json::object();
    // The Windows text, not the host path, so it can be given to league_file_state again.
    answer["path"] = path;
    answer["text"] = common::utf8_sanitize(*bytes);
    // The time was taken before the read: a write in between gives newer text under the older
    // time.
    const auto modified = league_unix_ms(info.st_mtim);
    answer["modifiedMs"] = modified ? common::Json(*modified) : common::Json(nullptr);
    return answer;
  }
  return std::nullopt;
}

std::optional<common::Json> league_settings_read(const LcuState& lcu, std::string_view name, std::size_t limit) {
  return league_settings_read_from(league_config_places(lcu), name, limit);
}

}  // namespace plexa

namespace plexa::commands {

namespace {

// Both readers answer the main window only, whatever the authority grants.
CommandResult read_for_main(const CommandCall& call, std::string_view name, std::size_t limit) {
  if (call.caller.window_label != "main") {
    return std::unexpected(std::string("only the main window reads League's settings"));
  }
  const auto core = call.app.try_state<Core>();
  if (!core) return std::unexpected(std::string("the application state is not ready"));
  auto answer = league_settings_read(*core->lcu, name, limit);
  // No readable file is an answer of null, not an error.
  return Answer(answer ? std::move(*answer) : common::Json(nullptr));
}

}  // namespace

CommandResult cmd_league_game_cfg(const CommandCall& call, const LeagueGameCfgArgs&) {
  return read_for_main(call, league_game_cfg_name, league_game_cfg_limit);
}

// The candidates name game.cfg; the reader replaces that last component with this name in each
// folder.
CommandResult cmd_league_persisted_settings(const CommandCall& call, const LeaguePersistedSettingsArgs&) {
  return read_for_main(call, league_persisted_settings_name, league_persisted_settings_limit);
}

}  // namespace plexa::commands
