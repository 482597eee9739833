// Start-at-sign-in entries: this program's own (shared by `plexa` and
// `pl-setup`) and other programs' (the predecessor app's, which is taken over
// and removed). On this desktop an entry is an XDG autostart file
// `<autostart folder>/<name>.desktop`: its presence is the program's "start
// at sign-in" value, `Hidden=true` in its main group is the user's "disabled"
// mark, and the first word of its Exec is the program it starts.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows_error.hpp"

namespace plexa::platform {

struct AutostartEntry {
  // The user turned the entry off (Hidden=true, or GNOME's
  // X-GNOME-Autostart-enabled=false) without removing it.
  bool disabled = false;
  // The program it starts; nothing when its Exec cannot be read.
  std::optional<std::string> program;
  bool operator==(const AutostartEntry&) const = default;
};

class AutostartEntries {
 public:
  virtual ~AutostartEntries() = default;
  // The entry `name`, or nothing when it does not exist or cannot be read.
  virtual std::optional<AutostartEntry> read(std::string_view name) = 0;
  // Removes the entry `name` (its disabled mark goes with it). On failure
  // the entry is left as it was and the Windows error code is returned;
  // error_file_not_found (2) when there is no such entry.
  virtual std::expected<void, WindowsError> remove(std::string_view name) = 0;
  // Writes the entry `name` (replacing one that exists, its disabled mark
  // included) that starts `program` with `args`; `display_name` is its Name.
  virtual std::expected<void, std::string> write(std::string_view name, std::string_view display_name,
                                                 const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) = 0;
};

// On: present and not disabled.
bool autostart_entry_on(const std::optional<AutostartEntry>& entry);

// The user's autostart folder: $XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart.
std::expected<std::filesystem::path, std::string> xdg_autostart_dir();

// Entries in `folder` (normally xdg_autostart_dir()).
std::unique_ptr<AutostartEntries> make_xdg_autostart_entries(std::filesystem::path folder);

}  // namespace plexa::platform
