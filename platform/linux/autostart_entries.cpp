/*
 * Reads, writes and removes per-user autostart entries, each one a .desktop file in a single
 * folder. Each operation first turns the entry's name into a path through entry_path, so a refused
 * name never reaches the disk. Reading and writing share the desktop-entry helpers: one builds the
 * Exec line with its quoting, another takes the program back out of it. The folder is handed in by
 * the caller, and xdg_autostart_dir works out the usual one from the environment.
 */
#include "platform/autostart_entries.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/files.hpp"
#include "platform/desktop_entry.hpp"

namespace plexa::platform {
namespace {

class XdgAutostartEntries final : public AutostartEntries {
 public:
  explicit XdgAutostartEntries(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // A file that cannot be read gives the same empty result as a missing one. A key that is absent
  // equals neither "true" nor "false", so an entry with neither switch counts as on; the
  // comparison is exact, so "Hidden=True" does not disable it.
  std::optional<AutostartEntry> read(std::string_view name) override {
    auto path = entry_path(name);
    if (!path) return std::nullopt;
    auto text = desktop_entry_read(*path);
    if (!text) return std::nullopt;
    // GNOME's own switch turns an entry off as Hidden does.
    const bool disabled = desktop_entry_value(*text, "Hidden") == "true" ||
                          desktop_entry_value(*text, "X-GNOME-Autostart-enabled") == "false";
    return AutostartEntry{disabled, desktop_exec_program(*text)};
  }

  std::expected<void, WindowsError> remove(std::string_view name) override {
    auto path = entry_path(name);
    if (!path) return std::unexpected(error_file_not_found);
    // errno has to be read straight after unlink, before another library call can change it.
    // Unlike a read, removing an entry that does not exist is reported as an error.
    if (::unlink(path->c_str()) != 0) return std::unexpected(windows_error_from_errno(errno));
    return {};
  }

  std::expected<void, std::string> write(std::string_view name, std::string_view display_name,
                                         const std::filesystem::path& program,
                                         const std::vector<std::string>& args) override {
    auto path = entry_path(name);
    if (!path) return std::unexpected("not a name for an autostart entry: " + std::string(name));
    // The command line is built before the folder is created, so an argument that cannot be
    // written leaves nothing on disk.
    auto exec = desktop_exec_line(program, args);
    if (!exec) return std::unexpected(exec.error());
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    if (error) return std::unexpected(folder_.string() + ": " + error.message());
    // The text replaces the whole file, so a Hidden=true left by an earlier entry is gone and the
    // new entry reads as on. The display name has its line breaks turned into spaces, or it could
    // start a key line of its own.
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + desktop_entry_text_value(display_name) +
                             "\nExec=" + *exec + "\nX-GNOME-Autostart-enabled=true\n";
    using std::filesystem::perms;
    return common::atomic_write(*path, text,
                                perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
  }

 private:
  // A name that would leave the folder names no entry.
  std::optional<std::filesystem::path> entry_path(std::string_view name) const {
    // The slash check matters for the join below: an absolute right-hand side would replace
    // folder_ altogether. A dot further on is fine, so "a.b" becomes "a.b.desktop" in the folder.
    if (name.empty() || name.starts_with('.') || name.find('/') != std::string_view::npos)
      return std::nullopt;
    return folder_ / (std::string(name) + ".desktop");
  }

  std::filesystem::path folder_;
};

}  // namespace

// A relative value in either variable is passed over as if unset. With XDG_CONFIG_HOME=/x the
// result is /x/autostart; with only HOME=/home/u it is /home/u/.config/autostart.
std::expected<std::filesystem::path, std::string> xdg_autostart_dir() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::filesystem::path(config) / "autostart";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".config" / "autostart";
  }
  return std::unexpected(std::string("the home folder of this user is unknown"));
}

// A missing entry counts as off.
bool autostart_entry_on(const std::optional<AutostartEntry>& entry) { return entry && !entry->disabled; }

std::unique_ptr<AutostartEntries> make_xdg_autostart_entries(std::filesystem::path folder) {
  return std::make_unique<XdgAutostartEntries>(std::move(folder));
}

}  // namespace plexa::platform
