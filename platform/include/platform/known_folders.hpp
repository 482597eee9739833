// The user's application-data folders.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace plexa::platform {

// Roaming application data: $APPDATA when set and absolute, else an absolute
// $XDG_CONFIG_HOME, else ~/.config. The folder need not exist.
std::expected<std::filesystem::path, std::string> roaming_app_data();

// Local application data: $LOCALAPPDATA when set and absolute, else an
// absolute $XDG_DATA_HOME, else ~/.local/share. The folder need not exist.
std::expected<std::filesystem::path, std::string> local_app_data();

// The user's Desktop folder: XDG_DESKTOP_DIR of the user-dirs file
// ($XDG_CONFIG_HOME/user-dirs.dirs, "$HOME", "$HOME/..." or an absolute path), else
// ~/Desktop. The folder need not exist.
std::expected<std::filesystem::path, std::string> xdg_desktop_dir();

}  // namespace plexa::platform
