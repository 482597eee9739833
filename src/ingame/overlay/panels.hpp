// The overlay panels: opening one per surface, its window attributes, the
// click-through switch, the frameless check, the activation guard and
// closing. Log category `overlay`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/commands/args.hpp"
#include "framework/app.hpp"
#include "ingame/overlay/state.hpp"

namespace plexa::platform {
class Desktop;
}

namespace plexa {

// The application handle the overlay's threads emit through: filled once
// (by setup or the first overlay command); threads stay silent until then.
void overlay_app_fill(const fw::App& app);
std::optional<fw::App> overlay_app();
// Logs under `overlay` from a thread of the overlay: nothing while the
// application slot is empty.
void overlay_log(const fw::App& app, std::string_view message);

// The routes a surface's panel may show.
bool overlay_route_allowed(std::string_view surface, std::string_view route);

inline constexpr std::string_view overlay_transparent_script =
    "(function(){var s=document.createElement('style');s.textContent='html,body{background:transparent!important}';"
    "(document.head||document.documentElement).appendChild(s);})();";

// The window a new panel is built with.
fw::WindowSettings overlay_panel_settings(std::string_view surface, std::string_view route,
                                          const commands::Rect& bounds);

// Lets the mouse through the panel (on) or makes it take the mouse (off).
void overlay_set_click_through(const fw::Window& panel, bool on);

// Closes the surface's panel window when it exists, then forgets its entry.
void overlay_close_panel(const fw::App& app, std::string_view surface);

// ---- the frameless check ---------------------------------------------------

// Style words of a measured panel, as the check reports them.
inline constexpr std::uint32_t ws_popup = 0x80000000, ws_border = 0x00800000, ws_dlgframe = 0x00400000,
                               ws_sysmenu = 0x00080000, ws_thickframe = 0x00040000,
                               ws_minimizebox = 0x00020000, ws_maximizebox = 0x00010000;
inline constexpr std::uint32_t ws_ex_topmost = 0x8, ws_ex_transparent = 0x20, ws_ex_toolwindow = 0x80,
                               ws_ex_layered = 0x80000, ws_ex_noactivate = 0x08000000;
inline constexpr std::uint32_t ws_ex_dlgmodalframe = 0x1, ws_ex_windowedge = 0x100, ws_ex_clientedge = 0x200,
                               ws_ex_staticedge = 0x20000;

struct PixelSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const PixelSize&) const = default;
};

// One measurement of a panel, physical pixels: the X window, the size GTK
// gives its client area, the frame drawn around it when there is one, and
// the webview's allocation when it answered.
struct FrameMeasure {
  PixelSize window;
  PixelSize client;
  std::optional<PixelSize> extended_frame;
  std::optional<PixelSize> page;
  std::uint32_t style = ws_popup;
  std::uint32_t ex_style = 0;
};

// The first problem of a measurement, or nothing.
std::optional<std::string_view> overlay_frame_problem(const FrameMeasure& m);
std::string overlay_frame_line(std::string_view surface, const FrameMeasure& m);

// What the check does on the window, so that it runs against fakes.
struct FramelessProbe {
  std::function<std::optional<FrameMeasure>()> measure;
  // Sets the webview to the client area.
  std::function<void(PixelSize)> fit_page;
};

// The check; answers the line to log, if any. A repeated finding after "a
// show" or "a resize" is logged at most once a minute per panel.
std::optional<std::string> overlay_frameless_check(std::string_view surface, std::string_view reason,
                                                   const FramelessProbe& probe,
                                                   std::chrono::steady_clock::time_point now);
// The probe of a real panel window.
FramelessProbe overlay_frameless_probe(platform::Desktop& desktop, const fw::Window& panel);
// Runs the check on a panel and logs its line.
void overlay_frameless_check_panel(const fw::App& app, std::string_view surface, const fw::Window& panel,
                                   std::string_view reason);

// ---- the activation guard --------------------------------------------------

// Lists the panel window with its facts, keeps them as the window's events
// report them, answers its activation by handing the foreground back to the
// game, and drops the window when it goes.
void overlay_guard_activation(const fw::App& app, const fw::Window& panel, const std::string& surface);
// A panel was activated: gives the foreground back to the followed game
// window when it had it; answers the log line (rate-limited to one per
// 10 s; nothing when skipped).
std::optional<std::string> overlay_hand_back(platform::Desktop& desktop, WindowHandle panel,
                                             std::chrono::steady_clock::time_point now);

}  // namespace plexa
