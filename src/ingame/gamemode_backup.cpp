/*
 * Converts the game-mode backup to and from JSON, where null marks an item with nothing to undo.
 * Reading is all or nothing: one malformed field discards the other one too.
 */
#include "ingame/gamemode_backup.hpp"

#include "common/json.hpp"

namespace plexa {

GameModeBackup gamemode_parse_backup(std::string_view text) {
  auto parsed = common::json_parse_strict(text);
  if (!parsed || !parsed->is_object()) return {};
  GameModeBackup backup;
  if (const auto power = parsed->find("power"); power != parsed->end() && !power->is_null()) {
    if (!power->is_string()) return {};
    backup.power = power->get<std::string>();
  }
  if (const auto dvr = parsed->find("dvr"); dvr != parsed->end() && !dvr->is_null()) {
    if (!dvr->is_object()) return {};
    const auto value = dvr->find("value");
    if (value == dvr->end() || value->is_null()) {
      // Sets the outer optional with an empty inner one: an entry exists, but the value did not.
      // Both {"dvr":{}} and {"dvr":{"value":null}} end here; `nullopt` would clear the entry
      // instead.
      backup.dvr = std::optional<std::uint32_t>();
    } else {
      auto number = common::json_get_u64(*dvr, "value");
      // The range is checked first, so the cast below cannot cut the number.
      if (!number || *number > UINT32_MAX) return {};
      backup.dvr = static_cast<std::uint32_t>(*number);
    }
  }
  return backup;
}

std::string gamemode_write_backup(const GameModeBackup& backup) {
  common::OrderedJson record;
  record["power"] = backup.power ? common::OrderedJson(*backup.power) : common::OrderedJson();
  if (backup.dvr) {
    common::OrderedJson was;
    was["value"] = *backup.dvr ? common::OrderedJson(**backup.dvr) : common::OrderedJson();
    record["dvr"] = std::move(was);
  } else {
    record["dvr"] = nullptr;
  }
  return common::json_write(record);
}

}  // namespace plexa
