// plexa's launchers, as the classic installer writes them (its menu entry
// and Desktop launcher) and as the setup writes the Desktop launcher in place
// of a file of the player's that it set aside.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plexa::setup {

// The desktop entry that starts `program` under the name `product`, its icon
// the theme's icon named after the program. It carries the action "Quit
// <product>" (`<program> --quit`, which ends a running copy in order) and,
// with `uninstaller`, the action "Uninstall <product>" that starts it.
std::string launcher_text(std::string_view product, const std::filesystem::path& program,
                          const std::optional<std::filesystem::path>& uninstaller = std::nullopt);

// Marks a Desktop launcher as one the user may start (`gio set <launcher>
// metadata::trusted true`, gio from PATH); false where the desktop keeps no
// such marks or gio cannot run. Whatever gio prints goes to standard error.
bool launcher_mark_trusted(const std::filesystem::path& launcher);

}  // namespace plexa::setup
