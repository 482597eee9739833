// The setup's system-facing operations: the Desktop folder and launchers, the
// start-at-sign-in entry `plexa` also reads and writes, the webview runtime
// test, the uninstall key and the installed copy, whether the application
// runs, the reasons of I/O errors and path comparison. Plain functions over
// the hive and the autostart entries they are given; none shows a message.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/autostart_entries.hpp"
#include "platform/registry.hpp"

namespace plexa::setup {

// The hive and the autostart folder the operations work on.
struct Win {
  std::shared_ptr<platform::Registry> registry;
  std::shared_ptr<platform::AutostartEntries> autostart;
};

// This user's hive and autostart folder; nothing when neither can be found.
std::optional<Win> win_system();

struct InstalledCopy {
  std::string version;
  std::filesystem::path dir;
  bool operator==(const InstalledCopy&) const = default;
};

// The uninstall key of a product, below the current user's hive.
std::string win_uninstall_key(std::string_view product);

std::optional<std::filesystem::path> win_desktop_dir();
// The program a desktop launcher starts; nothing when the file is missing or
// names none.
std::optional<std::string> win_link_target(const std::filesystem::path& link);
// On: writes the entry `name` starting `program` (a disabled mark goes);
// off: removes it.
std::expected<void, std::string> win_set_run(const Win& win, std::string_view name,
                                             const std::filesystem::path& program, bool on);
// The entry `name` is present and not disabled.
bool win_run_enabled(const Win& win, std::string_view name);
// The program the entry `name` starts, when it is present.
std::optional<std::string> win_run_program(const Win& win, std::string_view name);
std::optional<std::string> win_webview2_version();
bool win_uninstall_key_exists(const Win& win, std::string_view name);
bool win_app_running(const std::filesystem::path& program);
std::optional<InstalledCopy> win_installed_copy(const Win& win, std::string_view product, std::string_view publisher);
// "space" for ENOSPC and EDQUOT, "folder" for every other error.
std::string win_io_reason(int errno_value);
bool win_path_eq(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace plexa::setup
