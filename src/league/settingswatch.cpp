/*
 * Polls League's settings files from one endless thread and turns each settled change into a log
 * line and a page event. The thread's loop owns the SettingsWatch, so its maps need no lock. Each
 * round sleeps, lists the files for the current candidates, reads their states and lets the watch
 * compare them with what it saw before.
 */
#include "league/settingswatch.hpp"

#include <fmt/format.h>

#include "common/threads.hpp"
#include "core/core.hpp"
#include "core/status.hpp"

namespace plexa {

std::vector<std::string> settingswatch_files(const std::vector<std::string>& candidates) {
  std::vector<std::string> files;
  files.reserve(candidates.size() * 2);
  for (const std::string& candidate : candidates) {
    files.push_back(league_config_sibling(candidate, league_persisted_settings_name));
    files.push_back(candidate);
  }
  return files;
}

std::vector<std::string> SettingsWatch::poll(const FileStates& files) {
  std::vector<std::string> settled;
  for (const auto& [path, state] : files) {
    auto seen = seen_.find(path);
    // With the states A, A, B, C, C, the third and fourth polls store B and C and mark the path
    // pending. The fifth finds C again, erases the mark and reports the path once.
    if (seen == seen_.end()) {
      seen_.emplace(path, state);
    } else if (seen->second != state) {
      seen->second = state;
      pending_.insert_or_assign(path, state);
    } else if (pending_.erase(path) != 0) {
      settled.push_back(path);
    }
  }
  return settled;
}

std::chrono::milliseconds settingswatch_interval(bool in_game) {
  return std::chrono::milliseconds(in_game ? 250 : 100);
}

void settingswatch_poll(const fw::App& app, SettingsWatch& watch, const LeagueConfigPlaces& places) {
  SettingsWatch::FileStates files;
  for (std::string& path : settingswatch_files(places.candidates)) {
    auto state = league_file_state(path, places.wine_prefix);
    files.emplace_back(std::move(path), state);
  }
  for (const std::string& path : watch.poll(files)) {
    const std::string name(league_file_name(path));
    status_log_to(app, "league", fmt::format("{} changed: reading League's settings again", name));
    (void)app.emit_to("main", "league:settings-file", common::Json{{"file", name}});
  }
}

void settingswatch_run(const fw::App& app, std::shared_ptr<common::Clock> clock, std::function<bool()> in_game) {
  SettingsWatch watch;
  for (;;) {
    clock->sleep_for(settingswatch_interval(in_game()));
    const auto core = app.try_state<Core>();
    // The sleep stands first in the loop, so a round without Core still waits a full interval
    // instead of spinning.
    if (!core) continue;
    settingswatch_poll(app, watch, league_config_places(*core->lcu));
  }
}

void settingswatch_start(const fw::App& app, std::shared_ptr<common::Clock> clock, std::function<bool()> in_game) {
  // The closure keeps its own copies, since this function returns while the thread goes on using
  // them.
  auto thread = common::spawn_named("settings-watch", [app, clock = std::move(clock), in_game = std::move(in_game)] {
    settingswatch_run(app, clock, in_game);
  });
  if (!thread) {
    status_log_to(app, "league", fmt::format("the settings watcher could not start: {}", thread.error()));
    return;
  }
  // Runs until the process ends; never joined.
  thread->detach();
}

}  // namespace plexa
