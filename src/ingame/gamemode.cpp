/*
 * Switches the High performance power plan and background capture for a game session, and undoes
 * each from a backup file. A command fetches the shared `GameMode`, and under its lock the backup
 * is loaded, one item applied or undone, and the state read afresh. Applying saves the old value
 * before touching the setting; undoing restores the setting before dropping the entry, so a run
 * that ends in between still leaves something to undo. `gamemode_set` takes the lock itself, while
 * `gamemode_state` relies on its caller to hold it.
 */
#include "ingame/gamemode.hpp"

#include <fmt/format.h>

#include "manifest/commands/commands.hpp"
#include "common/files.hpp"
#include "ingame/hive.hpp"
#include "core/ipc.hpp"
#include "core/status.hpp"

namespace plexa {
namespace {

constexpr std::size_t backup_max_bytes = 64 * 1024;

using Outcome = std::expected<std::string, std::string>;

// A backup that cannot be read counts as empty, which means nothing to undo.
GameModeBackup load_backup(const GameMode& mode) {
  auto text = common::read_file_bounded(mode.backup_path, backup_max_bytes);
  if (!text) return {};
  return gamemode_parse_backup(*text);
}

std::expected<void, std::string> save_backup(const GameMode& mode, const GameModeBackup& backup) {
  // The folder may not exist yet at the first save, and the file is written inside it.
  if (auto made = common::create_private_dirs(mode.backup_path.parent_path()); !made) return made;
  return common::atomic_write(mode.backup_path, gamemode_write_backup(backup));
}

std::optional<std::uint32_t> capture_value(GameMode& mode) {
  return platform::registry_read_dword(*mode.registry, platform::RegHive::current_user, gamedvr_key, gamedvr_value);
}

std::string refused_setting(std::uint32_t code) {
  return fmt::format("Windows refused the setting {} ({})", gamedvr_value, code);
}

Outcome apply_power(GameMode& mode, GameModeBackup& backup) {
  // An existing entry ends the call at once, so the plan saved first is not overwritten by a later
  // one.
  if (backup.power) return "applied";
  const std::string high(platform::plan_high_performance);
  if (!mode.plans->plan_present(high)) return std::unexpected(std::string("this PC has no High performance plan"));
  const auto active = mode.plans->active_plan();
  // A plan without an identifier could never be switched back to.
  if (!active || !platform::power_plan_id_valid(*active)) {
    return std::unexpected(std::string("the active power plan could not be read"));
  }
  // High performance was the player's own choice: no entry is made, and a later undo finds nothing
  // to change.
  if (*active == high) return "applied";
  backup.power = *active;
  if (auto saved = save_backup(mode, backup); !saved) return std::unexpected(saved.error());
  if (auto set = mode.plans->set_active_plan(high); !set) {
    // The plan was not switched, so the entry is taken out again in memory and in the file;
    // otherwise the state would show it as applied.
    backup.power.reset();
    (void)save_backup(mode, backup);
    return std::unexpected(fmt::format("Windows refused the power plan change ({})", set.error()));
  }
  return "applied";
}

Outcome undo_power(GameMode& mode, GameModeBackup& backup) {
  if (!backup.power) return "nothing to undo";
  const std::string saved_plan = *backup.power;
  std::string result = "left as the player set it";
  // Only a plan that is still High performance is switched back. If the player has since picked
  // another one, it stays and just the entry is dropped.
  if (mode.plans->active_plan() == std::string(platform::plan_high_performance)) {
    // A saved plan that cannot be switched to would hold the entry for
    // ever: it goes, and the player hears why.
    std::optional<std::string> unusable;
    if (!platform::power_plan_id_valid(saved_plan)) {
      unusable = fmt::format("not a plan id: {}", saved_plan);
    } else if (!mode.plans->plan_present(saved_plan)) {
      unusable = fmt::format("the saved power plan {} no longer exists", saved_plan);
    }
    if (unusable) {
      backup.power.reset();
      if (auto saved = save_backup(mode, backup); !saved) return std::unexpected(saved.error());
      return std::unexpected(*unusable);
    }
    // Returning here keeps the entry, so the undo can be tried again.
    if (auto set = mode.plans->set_active_plan(saved_plan); !set) {
      return std::unexpected(fmt::format("Windows refused the power plan change ({})", set.error()));
    }
    result = "restored";
  }
  backup.power.reset();
  if (auto saved = save_backup(mode, backup); !saved) return std::unexpected(saved.error());
  return result;
}

Outcome apply_gamedvr(GameMode& mode, GameModeBackup& backup) {
  if (backup.dvr) return "applied";
  const auto value = capture_value(mode);
  // A missing value counts as not recording, like 0: nothing is written and no entry is made.
  if (!value || *value == 0) return "applied";
  backup.dvr = value;
  if (auto saved = save_backup(mode, backup); !saved) return std::unexpected(saved.error());
  auto set = mode.registry->set_value(platform::RegHive::current_user, gamedvr_key, gamedvr_value,
                                      platform::RegValue::dword(0), false);
  if (!set) {
    backup.dvr.reset();
    (void)save_backup(mode, backup);
    return std::unexpected(refused_setting(set.error()));
  }
  return "applied";
}

// Unlike the power undo, this does not look at the present value: the saved one is written over
// whatever is there.
Outcome undo_gamedvr(GameMode& mode, GameModeBackup& backup) {
  if (!backup.dvr) return "nothing to undo";
  // The outer optional says an entry exists, the inner one whether the value existed. A saved 1 is
  // written back as 1; a saved nothing deletes the value.
  const auto& was = *backup.dvr;
  const auto done = was ? mode.registry->set_value(platform::RegHive::current_user, gamedvr_key, gamedvr_value,
                                                   platform::RegValue::dword(*was), true)
                        : mode.registry->delete_value(platform::RegHive::current_user, gamedvr_key, gamedvr_value);
  if (!done) return std::unexpected(refused_setting(done.error()));
  backup.dvr.reset();
  // If this save fails the setting is already back, but the file keeps its entry; a later undo
  // then simply writes the same value again.
  if (auto saved = save_backup(mode, backup); !saved) return std::unexpected(saved.error());
  return "restored";
}

}  // namespace

GameMode::GameMode(std::shared_ptr<platform::Registry> registry_, std::shared_ptr<platform::PowerPlans> plans_,
                   std::filesystem::path backup_path_)
    : registry(std::move(registry_)), plans(std::move(plans_)), backup_path(std::move(backup_path_)) {
  // Uses the member: the parameter `backup_path_` has been moved from by now.
  common::remove_stale_temporaries(backup_path.parent_path(), backup_path.filename().string());
}

std::expected<std::shared_ptr<GameMode>, std::string> gamemode_of(const fw::App& app) {
  static std::mutex building;
  // Held from the lookup to the registration, so two first calls cannot build two records, each
  // with a mutex of its own guarding the same file. `settings_hive` takes its own lock inside this
  // one.
  const std::lock_guard lock(building);
  if (auto existing = app.try_state<GameMode>()) return existing;
  auto roaming = app.roaming_data_dir();
  if (!roaming) return std::unexpected(roaming.error());
  auto hive = settings_hive(app);
  if (!hive) return std::unexpected(hive.error());
  const std::shared_ptr<platform::Registry> registry = *hive;
  auto plans = platform::power_plans_daemon();
  if (!plans) plans = platform::power_plans_hive(registry);
  status_log_to(app, "gamemode", fmt::format("power plans: {}", plans->served_by()));
  app.manage(std::make_shared<GameMode>(registry, plans, *roaming / "gamemode-backup.json"));
  return app.try_state<GameMode>();
}

// `applied` comes from the backup, the other fields from the live settings, so they may disagree:
// after the player leaves High performance by hand, power shows `applied` true and `active`
// "other". An active plan that cannot be read gives null.
common::OrderedJson gamemode_state(GameMode& mode) {
  const GameModeBackup backup = load_backup(mode);
  const auto value = capture_value(mode);
  const auto active = mode.plans->active_plan();
  common::OrderedJson dvr;
  dvr["applied"] = backup.dvr.has_value();
  dvr["recording"] = value.has_value() && *value != 0;
  common::OrderedJson power;
  power["active"] = active ? common::OrderedJson(*active == platform::plan_high_performance ? "high" : "other")
                           : common::OrderedJson();
  power["applied"] = backup.power.has_value();
  power["available"] = mode.plans->plan_present(platform::plan_high_performance);
  common::OrderedJson state;
  state["gamedvr"] = std::move(dvr);
  state["power"] = std::move(power);
  return state;
}

std::expected<common::OrderedJson, std::string> gamemode_set(const fw::App& app, GameMode& mode,
                                                             std::string_view item, bool on) {
  // Held until the new state has been built, so the answer belongs to this switch and not to an
  // overlapping one.
  const std::lock_guard lock(mode.mutex);
  GameModeBackup backup = load_backup(mode);
  Outcome outcome;
  if (item == "power") {
    outcome = on ? apply_power(mode, backup) : undo_power(mode, backup);
  } else if (item == "gamedvr") {
    outcome = on ? apply_gamedvr(mode, backup) : undo_gamedvr(mode, backup);
  } else {
    // An unknown item becomes an ordinary failure, so it is logged like the others and the backup
    // stays untouched.
    outcome = std::unexpected(fmt::format("game mode: no item {}", item));
  }
  status_log_to(app, "gamemode",
                fmt::format("{} {}: {}", item, on ? "on" : "undo", outcome ? *outcome : outcome.error()));
  if (!outcome) return std::unexpected(outcome.error());
  return gamemode_state(mode);
}

namespace commands {

CommandResult cmd_gamemode_status(const CommandCall& call, const GamemodeStatusArgs&) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  auto mode = gamemode_of(call.app);
  if (!mode) return std::unexpected(mode.error());
  // Keeps the state from being read halfway through a switch, when the backup is saved but the
  // setting not yet changed.
  const std::lock_guard lock((*mode)->mutex);
  return gamemode_state(**mode);
}

CommandResult cmd_gamemode_set(const CommandCall& call, const GamemodeSetArgs& args) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  auto mode = gamemode_of(call.app);
  if (!mode) return std::unexpected(mode.error());
  // Called without the lock, which `gamemode_set` takes: a `std::mutex` must not be locked twice
  // by one thread.
  auto state = gamemode_set(call.app, **mode, args.item, args.on);
  if (!state) return std::unexpected(state.error());
  return std::move(*state);
}

}  // namespace commands
}  // namespace plexa
