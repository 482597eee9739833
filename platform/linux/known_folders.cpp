/*
 * Finds the user's desktop, configuration and data folders from environment variables, with
 * fallbacks below the home folder. The two app-data functions differ only in the names they pass
 * to resolve, which tries its sources in a fixed order. The desktop folder is read from
 * user-dirs.dirs in the configuration folder. Nothing is created or checked for existence here, so
 * a returned path may not exist yet.
 */
#include "platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace plexa::platform {
namespace {

// Unset and empty variables look the same to the callers.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::expected<std::filesystem::path, std::string> home_dir() {
  if (std::string home = env_or_empty("HOME"); !home.empty()) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no figure to give, and 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown user is reported as success with a null result, so both have to be tested. pw_dir
  // points into the buffer, and the returned path copies it before the buffer goes away.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::unexpected(std::string("the home folder of this user is unknown"));
}

// An override (Windows-style name, used by tests), then the XDG variable
// (each must be absolute to count: a relative one would name a folder below
// whatever the working folder is), then the default below home.
std::expected<std::filesystem::path, std::string> resolve(const char* override_name, const char* xdg_name,
                                                          const char* home_relative) {
  if (std::string value = env_or_empty(override_name); !value.empty() && value.front() == '/') {
    return std::filesystem::path(value);
  }
  if (std::string value = env_or_empty(xdg_name); !value.empty() && value.front() == '/') {
    return std::filesystem::path(value);
  }
  // The home folder is looked up only when neither variable counts, so an unknown home is no error
  // while one of them is set.
  auto home = home_dir();
  if (!home) return home;
  return *home / home_relative;
}

}  // namespace

std::expected<std::filesystem::path, std::string> xdg_desktop_dir() {
  auto home = home_dir();
  if (!home) return home;
  auto config = resolve("", "XDG_CONFIG_HOME", ".config");
  if (!config) return config;
  std::ifstream dirs(*config / "user-dirs.dirs");
  // A missing file yields no lines and leads to the default at the end. The first usable line
  // wins; one with a relative path is passed over.
  for (std::string line; std::getline(dirs, line);) {
    constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
    if (!line.starts_with(key) || !line.ends_with('"')) continue;
    // Takes what lies between the quotes: the key is 17 characters with its opening quote, so a
    // 28-character line holds a value of 28 - 17 - 1 = 10, such as "$HOME/Desk".
    const std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value == "$HOME") return *home;
    // Six characters go, slash included, because joining a path that starts with a slash would
    // discard the home folder.
    if (value.starts_with("$HOME/")) return *home / value.substr(6);
    if (value.starts_with('/')) return std::filesystem::path(value);
  }
  return *home / "Desktop";
}

std::expected<std::filesystem::path, std::string> roaming_app_data() {
  return resolve("APPDATA", "XDG_CONFIG_HOME", ".config");
}

std::expected<std::filesystem::path, std::string> local_app_data() {
  return resolve("LOCALAPPDATA", "XDG_DATA_HOME", ".local/share");
}

}  // namespace plexa::platform
