// The fittings every webview window of the program gets: its browser
// arguments, the rule that tells the application's own pages from everything
// else, the guard that keeps a lone Alt or F10 away from the window's own key
// handling, and icons sized for the window's scale.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "framework/window.hpp"

namespace plexa {

// One line, single spaces between the arguments.
inline constexpr std::string_view window_browser_args_text =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-background-timer-throttling "
    "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows";

// Sets the window's additional browser arguments to the text above (any
// earlier value is replaced).
void window_browser_args(fw::WindowSettings& settings);

// True only for a URL of the application's own origin, native://localhost:
// scheme "native", host "localhost" (any letter case), no user, no port,
// followed by nothing, a path, a query or a fragment. Everything else is not
// the application's, a loopback web server included.
bool window_is_app_url(std::string_view url);

// Keeps the window to the application's own pages: its navigation hook lets
// only app URLs load and refuses the rest with a `security` line ("blocked
// navigation to <url>").
void window_keep_to_app_pages(const fw::App& app, fw::WindowSettings& settings);

// The lone-Alt guard's view of one window's keys.
struct LoneAltState {
  bool alt_alone = false;  // an Alt key is down with nothing else so far
};

struct LoneAltDecision {
  // Keep the key from the window's own handling (mnemonics, accelerators,
  // a menu bar's F10): it goes to the page only.
  bool page_only = false;
  // This event completed a lone Alt (press and release with nothing in
  // between) or was a bare F10.
  bool lone_menu_key = false;
};

// Alt pressed with no other modifier starts a lone Alt, and Alt's own
// events go to the page only; any other key pressed in between makes it a
// combination (Alt with a letter reaches the window's mnemonic handling);
// releasing Alt after a lone press is a lone Alt. F10 pressed with no
// modifier is a bare F10 and goes to the page only.
LoneAltDecision window_lone_alt_decide(LoneAltState& state, const fw::KeyEvent& event);

// Installs the lone-Alt guard on the window (from any thread). For the
// window `main`, records its handle and the id of the thread that owns it.
void window_guard_lone_alt(const fw::App& app, const fw::Window& window);

// The main window's handle and its thread's id, as its guard recorded them
// (0 until then); the last main window's values.
extern std::atomic<std::uint64_t> main_guard_handle;
extern std::atomic<std::uint32_t> main_ui_thread_id;

// The program's icon set is app_icon_edges (manifest/context/app_icon.hpp).
inline constexpr std::uint32_t window_small_icon_edge = 16;
inline constexpr std::uint32_t window_big_icon_edge = 32;

struct IconEdges {
  std::uint32_t small = window_small_icon_edge;
  std::uint32_t big = window_big_icon_edge;
};

// The edges of the set that serve a window at `scale`: for each of the small
// and big icon, the smallest edge of the set that is at least the scaled
// size (the largest of the set when none is). An unknown scale (0 or less)
// counts as 1.
IconEdges window_icon_edges_for_scale(double scale);

// Sets the window's icons for its scale now and again on every scale change.
void window_icon_for_dpi(const fw::Window& window);

// The last main window's X11 window id; 0 until one was built.
extern std::atomic<std::uint64_t> main_window_handle;

// Sends `event` without a payload to the main window; false when there is
// none or it could not be reached.
bool window_emit_to_main(const fw::App& app, const std::string& event);

// The end of the desktop session, announced once to the main page.
void window_announce_session_end(const fw::App& app);

// What the main thread's GUI is doing, when another thread can tell.
// GTK on X11 has no query of another thread's menu, move/size or capture
// state (menus and window moves run no modal loop in our thread, and grabs
// can only be read on the main thread itself), so this is always nothing.
std::optional<std::string> gui_thread_modal_state();

}  // namespace plexa
