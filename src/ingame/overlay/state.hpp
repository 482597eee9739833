// The overlay state: the open panels and how the page placed them, the
// panel being dragged, and the hold-Tab flags, kept in `Core` under one lock;
// beside it the process-wide window slots the panels, the panel tracker, the
// game-window tracker, the foreground watch and the coverage check share.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace plexa {

// A rectangle in page (logical) units.
struct PanelRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PanelRect&) const = default;
};

// How the main page last placed one panel (written by `overlay_apply`).
struct PanelEntry {
  std::optional<double> grab_width;  // kept only while visible
  std::optional<PanelRect> plate;    // finite x, y; width and height > 0
  double grab_height = 0;
  double zoom = 1.0;                 // in [0.5, 2.0]
  bool grip_on_right = true;         // the grip corner sits bottom right
  bool visible = false;
  bool take_mouse = false;
  bool click_through = true;         // not (visible and take_mouse)
  bool operator==(const PanelEntry&) const = default;
};

// A native window handle: the X11 window id; 0 is none.
using WindowHandle = std::uint64_t;

// A panel's window as its own window events last described it: the X
// window, its client area's origin on the root and its size, in physical
// pixels, and its scale.
struct PanelWindowFacts {
  WindowHandle window = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;
};

struct OverlayPanels {
  mutable std::mutex mutex;
  std::optional<std::string> dragging;
  // Keyed by surface name; walked in the key order.
  std::map<std::string, PanelEntry> panels;
  bool tab_down = false;
  bool hold_tab_on = false;
};

// A copy of the overlay state, taken under its lock.
struct OverlayView {
  std::optional<std::string> dragging;
  std::map<std::string, PanelEntry> panels;
  bool tab_down = false;
  bool hold_tab_on = false;
};

inline OverlayView overlay_view(const OverlayPanels& overlay) {
  std::lock_guard lock(overlay.mutex);
  return {overlay.dragging, overlay.panels, overlay.tab_down, overlay.hold_tab_on};
}

// True while Tab is held down (the hold-Tab listener saw the press).
inline bool overlay_tab_held(const OverlayPanels& overlay) {
  std::lock_guard lock(overlay.mutex);
  return overlay.tab_down;
}

// The game window the main page follows (0: none), and the last foreground
// window that is not one of our panels.
extern std::atomic<WindowHandle> followed_game_window;
extern std::atomic<WindowHandle> last_foreground_window;

// Every window event the game-window tracker received, and those that
// concern the followed window itself.
extern std::atomic<std::uint64_t> game_events_seen;
extern std::atomic<std::uint64_t> game_events_followed;

// The panel windows that got the activation guard, each with its surface
// and, once measured, its facts; an entry is dropped when its window is
// destroyed. Written on the main thread as the windows' events come, read by
// the panel tracker and the foreground watch, which must not wait for the
// main thread: one lock, never held while waiting.
void panel_windows_add(WindowHandle window, const std::string& surface,
                       std::optional<PanelWindowFacts> facts = std::nullopt);
// A new client size (and scale) of a window that has its facts.
void panel_windows_resize(WindowHandle window, std::uint32_t width, std::uint32_t height,
                          std::optional<double> scale = std::nullopt);
// A new client origin of a window that has its facts.
void panel_windows_move(WindowHandle window, std::int32_t x, std::int32_t y);
void panel_windows_remove(WindowHandle window);
std::optional<std::string> panel_windows_find(WindowHandle window);
// The facts of the surface's newest measured window.
std::optional<PanelWindowFacts> panel_window_of(const std::string& surface);

}  // namespace plexa
