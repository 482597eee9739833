#include "platform/autostart_entries.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "common/files.hpp"

namespace plexa::platform {
namespace {

constexpr std::size_t entry_max_bytes = 64 * 1024;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Hidden=true inside the [Desktop Entry] group; other groups (actions) do
// not count.
bool hidden_in(const std::string& text) {
  std::istringstream lines(text);
  std::string group;
  for (std::string line; std::getline(lines, line);) {
    const std::string_view t = trimmed(line);
    if (t.starts_with('[')) {
      group = t;
    } else if (group == "[Desktop Entry]" && t.starts_with("Hidden")) {
      const std::string_view rest = trimmed(t.substr(6));
      if (rest.starts_with('=') && trimmed(rest.substr(1)) == "true") return true;
    }
  }
  return false;
}

class XdgAutostartEntries final : public AutostartEntries {
 public:
  explicit XdgAutostartEntries(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::optional<AutostartEntry> read(std::string_view name) override {
    auto path = entry_path(name);
    if (!path) return std::nullopt;
    auto text = common::read_file_bounded(*path, entry_max_bytes);
    if (!text) return std::nullopt;
    return AutostartEntry{hidden_in(*text)};
  }

  std::expected<void, WindowsError> remove(std::string_view name) override {
    auto path = entry_path(name);
    if (!path) return std::unexpected(error_file_not_found);
    if (::unlink(path->c_str()) != 0) return std::unexpected(windows_error_from_errno(errno));
    return {};
  }

 private:
  // A name that would leave the folder names no entry.
  std::optional<std::filesystem::path> entry_path(std::string_view name) const {
    if (name.empty() || name.starts_with('.') || name.find('/') != std::string_view::npos)
      return std::nullopt;
    return folder_ / (std::string(name) + ".desktop");
  }

  std::filesystem::path folder_;
};

}  // namespace

std::expected<std::filesystem::path, std::string> xdg_autostart_dir() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::filesystem::path(config) / "autostart";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config" / "autostart";
  }
  return std::unexpected(std::string("the home folder of this user is unknown"));
}

std::unique_ptr<AutostartEntries> make_xdg_autostart_entries(std::filesystem::path folder) {
  return std::make_unique<XdgAutostartEntries>(std::move(folder));
}

}  // namespace plexa::platform
