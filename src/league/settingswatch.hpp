// The settings watcher: the thread "settings-watch" notices when League's
// settings files change and tells the main page with "league:settings-file"
// {"file": name}, once the file has stopped changing.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "framework/app.hpp"
#include "league/lcu/settings_files.hpp"

namespace plexa {

// The files watched for a candidate list: for each `game.cfg` candidate, in
// order, `PersistedSettings.json` beside it, then the candidate itself.
std::vector<std::string> settingswatch_files(const std::vector<std::string>& candidates);

// What the watcher remembers between polls. A file's first sight is only
// recorded; a change is held until a poll finds the file unchanged since the
// last one, and reported then. Missing (no state) is a state like any other.
// Entries are never forgotten, so a file that leaves the candidate list and
// comes back is compared with what was last seen of it.
class SettingsWatch {
 public:
  using FileStates = std::vector<std::pair<std::string, std::optional<LeagueFileState>>>;

  // One poll over the watched files and their states, in order: the paths
  // whose change settled, in the same order.
  std::vector<std::string> poll(const FileStates& files);

 private:
  std::map<std::string, std::optional<LeagueFileState>> seen_;
  std::map<std::string, std::optional<LeagueFileState>> pending_;
};

// The pause before each poll: 100 ms, or 250 ms while a game runs.
std::chrono::milliseconds settingswatch_interval(bool in_game);

// One poll of the files of the places' candidates: reads their states
// (metadata only) and, for each settled change, logs "<name> changed:
// reading League's settings again" (category `league`) and sends
// "league:settings-file" to the window `main`.
void settingswatch_poll(const fw::App& app, SettingsWatch& watch, const LeagueConfigPlaces& places);

// The watcher thread's body: forever, sleep (asking `in_game` whether a game
// runs each time), then poll the candidates of what the League connection
// knows once `Core` is registered.
[[noreturn]] void settingswatch_run(const fw::App& app, std::shared_ptr<common::Clock> clock,
                                    std::function<bool()> in_game);

// Starts the thread "settings-watch" and returns at once. A thread that
// cannot be created is logged ("the settings watcher could not start: ...",
// category `league`); the program goes on without it.
void settingswatch_start(const fw::App& app, std::shared_ptr<common::Clock> clock, std::function<bool()> in_game);

}  // namespace plexa
