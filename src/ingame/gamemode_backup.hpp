// The game-mode backup record (`gamemode-backup.json`): what the host changed
// and can undo, as compact JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plexa {

// What the host changed and can undo.
struct GameModeBackup {
  // The plan active before the switch to High performance.
  std::optional<std::string> power;
  // The capture value before recording was switched off (the inner nothing:
  // the value did not exist).
  std::optional<std::optional<std::uint32_t>> dvr;
  bool operator==(const GameModeBackup&) const = default;
};

// The record's text; anything that is not a valid record (trailing bytes
// included) reads as the empty backup.
GameModeBackup gamemode_parse_backup(std::string_view text);
std::string gamemode_write_backup(const GameModeBackup& backup);

}  // namespace plexa
