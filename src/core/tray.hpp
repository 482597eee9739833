// The tray icon: brings the main window back and offers quitting. Its three
// menu texts are set by the main page in the user's language. Whether a tray
// shows it at all (the desktop may run none) decides where closing the main
// window sends it; the main page asks through the window-control channel
// `window-controls:closesToTray` and hears of each change as `tray:state`.
// The status log says what shows the icon once it has held a moment: once
// at start, then once for each change.
#pragma once

#include <functional>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "platform/tray.hpp"

namespace plexa {

inline constexpr std::size_t tray_label_max_chars = 60;
// How long what shows the icon holds before the log says it: trays that
// hand the icon on (the XEmbed icon docking again when a host ends, a host
// taking over from the system tray at start) make one line, and two lines
// are never in the same second.
inline constexpr std::chrono::milliseconds tray_log_settle{1000};
// The edges panels draw a tray icon at, the desktop's small icon size (X11
// names none: 16 pixels) first.
inline constexpr std::uint32_t tray_icon_edges[] = {16, 22, 24, 32, 48, 64};

// What the tray's items do beyond the tray's own window work, given by
// setup: `main_shown` once the tray has restored, shown and focused the main
// window; `quit` for the quit item, with its reason.
struct TrayActions {
  std::function<void(const fw::App&)> main_shown;
  std::function<void(const fw::App&, std::string_view reason)> quit;
};

// Registered once by tray_build; the icon stays until the process ends.
struct TrayState {
  std::mutex mutex;
  std::unique_ptr<platform::TrayIcon> icon;
  TrayActions actions;
  // A tray shows the icon: written on the main thread, read from any.
  std::atomic<bool> shown{false};
  // Main thread only: what shows the icon, what the log last said shows it
  // (nothing before the first line), and how many changes there were, so
  // that a wait for the log sees whether another change came meanwhile.
  platform::TrayShownBy shown_by = platform::TrayShownBy::none;
  std::optional<platform::TrayShownBy> logged;
  std::uint64_t changes = 0;
};

// Builds the icon (id "main", tooltip "Plexa", menu open / update / quit)
// through the desktop's tray host, registered with the application as
// managed state, and registers TrayState. Fails when there is no host or the
// host cannot build the icon.
std::expected<void, std::string> tray_build(const fw::App& app, TrayActions actions);

// The icon's images: the program's icon from `resources` at each of
// tray_icon_edges, else the context's default window icon alone, else none.
std::vector<platform::TrayImage> tray_images(const fw::AssetSource& resources,
                                             const std::optional<fw::Icon>& default_window_icon);

// Whether a tray shows the icon now (false without an icon). Any thread.
bool tray_shown(const fw::App& app);
// What shows the icon changed: told to the main page, and logged once it
// has held for tray_log_settle.
void tray_on_shown(const fw::App& app, platform::TrayShownBy by);

void tray_on_menu_event(const fw::App& app, std::string_view item_id);
// A left-button release shows the main window; everything else does nothing.
void tray_on_icon_click(const fw::App& app, const platform::TrayIconEvent& event);
// Restores, shows and focuses the main window, when there is one.
void tray_show_main(const fw::App& app);

// The first 60 characters (Unicode scalar values) of a menu text.
std::string_view tray_label_cut(std::string_view text);

}  // namespace plexa
