/*
 * Answers the setup's questions about the user's system by way of the platform layer: registry
 * hive, autostart entries, desktop entries and running processes. win_system finds the two stores
 * and bundles them in a Win, which the registry and autostart functions then take as an argument.
 * No state is kept here, so each call reads the stores anew.
 */
#include "win/win.hpp"

#include "platform/desktop_entry.hpp"
#include "platform/known_folders.hpp"
#include "platform/paths.hpp"
#include "platform/processes.hpp"
#include "platform/webview_runtime.hpp"

namespace plexa::setup {
namespace {

constexpr auto kUser = platform::RegHive::current_user;

// Strips every quote at both ends but keeps those inside. Text of nothing but quotes gives an
// empty string, and past that test the second search is sure to find a character.
std::string trim_quotes(std::string text) {
  const auto first = text.find_first_not_of('"');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of('"') - first + 1);
}

}  // namespace

std::optional<Win> win_system() {
  auto root = platform::registry_default_root();
  auto autostart = platform::xdg_autostart_dir();
  // Either one missing gives nothing, because the functions below use both pointers without
  // testing them.
  if (!root || !autostart) return std::nullopt;
  return Win{platform::make_file_registry(*root), platform::make_xdg_autostart_entries(*autostart)};
}

// The lookup of the installed copy and the check after an uninstall both build the key here, so
// they look at the same place.
std::string win_uninstall_key(std::string_view product) {
  return "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::string(product);
}

std::optional<std::filesystem::path> win_desktop_dir() {
  auto desktop = platform::xdg_desktop_dir();
  if (!desktop) return std::nullopt;
  return *desktop;
}

std::optional<std::string> win_link_target(const std::filesystem::path& link) {
  const auto text = platform::desktop_entry_read(link);
  if (!text) return std::nullopt;
  return platform::desktop_exec_program(*text);
}

std::expected<void, std::string> win_set_run(const Win& win, std::string_view name,
                                             const std::filesystem::path& program, bool on) {
  if (on) return win.autostart->write(name, name, program, {});
  // Switching off returns success whatever the removal did; only writing can hand back an error.
  win.autostart->remove(name);
  return {};
}

bool win_run_enabled(const Win& win, std::string_view name) {
  return platform::autostart_entry_on(win.autostart->read(name));
}

std::optional<std::string> win_run_program(const Win& win, std::string_view name) {
  const auto entry = win.autostart->read(name);
  if (!entry) return std::nullopt;
  return entry->program;
}

std::optional<std::string> win_webview2_version() { return platform::webview_runtime_version(); }

bool win_uninstall_key_exists(const Win& win, std::string_view name) {
  return win.registry->open_key(kUser, win_uninstall_key(name)).has_value();
}

bool win_app_running(const std::filesystem::path& program) { return platform::program_running(program); }

// A copy counts as installed only with an uninstall key, a DisplayVersion and a folder. The
// publisher's product key is asked for the folder first, then InstallLocation.
std::optional<InstalledCopy> win_installed_copy(const Win& win, std::string_view product,
                                                std::string_view publisher) {
  const std::string uninstall = win_uninstall_key(product);
  if (!win.registry->open_key(kUser, uninstall)) return std::nullopt;
  auto version = platform::registry_read_text(*win.registry, kUser, uninstall, "DisplayVersion");
  if (!version) return std::nullopt;
  auto folder = platform::registry_read_text(*win.registry, kUser,
                                             "Software\\" + std::string(publisher) + "\\" + std::string(product), "");
  // Only a missing value leads to the fallback. One that is present but empty does not, and ends
  // in nothing at the check below.
  if (!folder) {
    auto location = platform::registry_read_text(*win.registry, kUser, uninstall, "InstallLocation");
    if (!location) return std::nullopt;
    // InstallLocation may be stored in quotes, which would otherwise become part of the path.
    folder = trim_quotes(std::move(*location));
  }
  if (folder->empty()) return std::nullopt;
  return InstalledCopy{std::move(*version), std::move(*folder)};
}

std::string win_io_reason(int errno_value) { return platform::is_space_error(errno_value) ? "space" : "folder"; }

bool win_path_eq(const std::filesystem::path& a, const std::filesystem::path& b) {
  return platform::paths_equal(a, b);
}

}  // namespace plexa::setup
