// The main window: the window labelled `main` that shows the product's pages.
// How it is sized and placed, its first-run screen, its page hooks and what
// its window events do.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "online/updater.hpp"

namespace plexa {

inline constexpr fw::LogicalSize main_default_size{1440, 900};
inline constexpr fw::LogicalSize main_min_size{640, 560};
// A work area at least this large (logical pixels) takes the default size.
inline constexpr fw::LogicalSize main_roomy_work_area{1488, 948};
// Kept free on each axis of a smaller work area.
inline constexpr double main_work_area_margin = 48;
inline constexpr fw::Color main_background{10, 11, 13, 255};

// The first-run marker in the page file store and the route it opens.
inline constexpr std::string_view main_first_run_marker = "account-invite.json";
inline constexpr std::string_view main_first_run_marker_text = R"({"invited":true})";
inline constexpr std::string_view main_first_run_route = "/start";

// The inner size for a primary monitor (nothing when it is unknown): the
// default size on a roomy work area, else the work area less the margin,
// at most the default and at least the minimum, on both sides.
fw::LogicalSize main_window_size_rule(const std::optional<fw::Monitor>& primary);

// Whether the placement's centre lies on one of the monitors (each taken in
// logical pixels: its position and size divided by its own scale; left and
// top edges inside, right and bottom edges outside).
bool main_window_place_on_monitors(const WindowPlace& place, const std::vector<fw::Monitor>& monitors);

// Where and how the main window opens.
struct MainWindowPlan {
  fw::LogicalSize inner_size = main_default_size;
  // A restored position; nothing: centred.
  std::optional<fw::LogicalPosition> position;
  bool visible = true;
  bool focused = true;
  bool maximized = false;
  // Minimise right after building (a placement saved while minimised).
  bool minimize_after_build = false;
};

// The size rule, then a saved placement when there is one and its centre is
// on a monitor of the list (an error or nothing: the placement is dropped).
MainWindowPlan main_window_plan(const std::expected<std::optional<fw::Monitor>, std::string>& primary,
                                const std::optional<WindowPlace>& place,
                                const std::expected<std::vector<fw::Monitor>, std::string>& monitors);

// The script that sends a page without a hash to `route`:
// if(!location.hash)location.hash="#/start";
std::string main_first_run_script(std::string_view route);

// Builds the main window (needs `Core`). Any thread: the framework creates
// the window on the main thread.
std::expected<fw::Window, std::string> lib_build_main_window(const fw::App& app);

// A task of the pool: builds the main window again, logging a failure.
void lib_reopen_main_window(const fw::App& app);

// Where no tray shows the icon, the main window itself offers Quit: Ctrl+Q
// and the page's "Quit Plexa" (the command `app_quit`, the main page's only).
// The reasons their quits give.
inline constexpr std::string_view main_quit_key_reason = "Ctrl+Q in the main window";
inline constexpr std::string_view main_quit_button_reason = "Quit Plexa in the main window";

// Whether a key of the main window quits: Ctrl+Q pressed (no other
// modifier), and no tray shows the icon.
bool lib_main_window_quits_on(const fw::KeyEvent& event, bool tray_shows_icon);

// Puts the main window away as its close button asks (outside a quit):
// hidden to the tray while a tray shows the icon; else minimised, and
// logged, since nothing would bring a hidden window back. Answers whether it
// went to the tray.
std::expected<bool, std::string> lib_main_window_put_away(const fw::App& app, const fw::Window& window);

// The main window's event handler.
void lib_on_main_window_event(const fw::App& app, const fw::Window& window, const fw::WindowEvent& event);

// The page-load hook of the main window.
void window_on_main_page_load(const fw::App& app, const fw::PageLoad& load);

}  // namespace plexa
