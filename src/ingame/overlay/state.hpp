// The overlay state: the open panels and how the page placed them, the
// panel being dragged, and the hold-Tab flags, kept in `Core` under one lock
// (the panels' window facts under a lock of their own);
// beside it the process-wide window slots the panels, the game-window
// tracker, the foreground watch and the coverage check share.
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
// window, its client area's size in physical pixels and its scale.
struct PanelWindowFacts {
  WindowHandle window = 0;
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;
};

// The facts of each open panel's window by surface: written on the main
// thread as the window's events come, read by the panel tracker, which must
// not wait for the main thread. Its own lock, never held while waiting.
class PanelWindowCache {
 public:
  void put(const std::string& surface, const PanelWindowFacts& facts);
  // Changes the surface's facts while `window` is still its window.
  void update(const std::string& surface, WindowHandle window, std::uint32_t width, std::uint32_t height,
              std::optional<double> scale = std::nullopt);
  // Forgets the surface's facts while `window` is still its window.
  void forget(const std::string& surface, WindowHandle window);
  std::optional<PanelWindowFacts> find(const std::string& surface) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PanelWindowFacts> facts_;
};

struct OverlayPanels {
  mutable std::mutex mutex;
  std::optional<std::string> dragging;
  // Keyed by surface name; walked in the key order.
  std::map<std::string, PanelEntry> panels;
  bool tab_down = false;
  bool hold_tab_on = false;
  PanelWindowCache windows;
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

// The panel windows that got the activation guard: (window, surface).
// A pair is dropped when its window is destroyed.
void panel_windows_add(WindowHandle window, const std::string& surface);
void panel_windows_remove(WindowHandle window);
std::optional<std::string> panel_windows_find(WindowHandle window);

}  // namespace plexa
