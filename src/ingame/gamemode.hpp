// Game mode: the High performance power plan and background game capture
// switched off, each undone from a backup file that outlives the run
// (`gamemode-backup.json` in the roaming data folder). Category `gamemode`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "ingame/gamemode_backup.hpp"
#include "framework/app.hpp"
#include "platform/power_plans.hpp"
#include "platform/registry.hpp"

namespace plexa {

inline constexpr std::string_view gamedvr_key = "Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR";
inline constexpr std::string_view gamedvr_value = "HistoricalCaptureEnabled";

// Game mode's facilities and its one lock: every command loads, changes and
// saves the backup under it, so overlapping calls never lose an entry.
struct GameMode {
  // Removes the temporaries of backup writes that a kill ended.
  GameMode(std::shared_ptr<platform::Registry> registry, std::shared_ptr<platform::PowerPlans> plans,
           std::filesystem::path backup_path);

  std::shared_ptr<platform::Registry> registry;
  std::shared_ptr<platform::PowerPlans> plans;
  std::filesystem::path backup_path;
  std::mutex mutex;
};

// The registered record; the first call builds it on the shared hive and
// power-profiles-daemon (else the hive's stand-in) and logs which serves.
std::expected<std::shared_ptr<GameMode>, std::string> gamemode_of(const fw::App& app);

// The game-mode state object.
common::OrderedJson gamemode_state(GameMode& mode);

// One switch of `item` ("power" or "gamedvr"): the state afterwards, or the
// failure text. Logs its outcome.
std::expected<common::OrderedJson, std::string> gamemode_set(const fw::App& app, GameMode& mode,
                                                             std::string_view item, bool on);

}  // namespace plexa
