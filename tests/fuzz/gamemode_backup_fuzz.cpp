// The game-mode backup record on any bytes: the reader never crashes, and
// what it reads is written back to text that reads as the same backup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ingame/gamemode_backup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const plexa::GameModeBackup backup = plexa::gamemode_parse_backup(text);
  if (plexa::gamemode_parse_backup(plexa::gamemode_write_backup(backup)) != backup) std::abort();
  return 0;
}
