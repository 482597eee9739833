/*
 * Keeps a process-wide list of the overlay's panel windows, with the surface of each and, when
 * known, its position, size and scale. One mutex guards the list, and lookups hand out copies, so
 * a caller never holds a reference into it. Changes for a window that is not listed, or has no
 * facts, do nothing.
 */
#include "ingame/overlay/state.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace plexa {

std::atomic<WindowHandle> followed_game_window{0};
std::atomic<WindowHandle> last_foreground_window{0};
std::atomic<std::uint64_t> game_events_seen{0};
std::atomic<std::uint64_t> game_events_followed{0};

namespace {

struct PanelWindow {
  WindowHandle window = 0;
  std::string surface;
  std::optional<PanelWindowFacts> facts;
};

std::mutex panel_windows_mutex;
std::vector<PanelWindow> panel_windows;

}  // namespace

void panel_windows_add(WindowHandle window, const std::string& surface, std::optional<PanelWindowFacts> facts) {
  std::lock_guard lock(panel_windows_mutex);
  // Dropping the old entry first keeps one entry per window handle, and puts a window added again
  // at the back, as the newest.
  std::erase_if(panel_windows, [&](const PanelWindow& each) { return each.window == window; });
  panel_windows.push_back({window, surface, facts});
}

namespace {

// Changes the facts of a window that has them.
void panel_window_facts_change(WindowHandle window, const std::function<void(PanelWindowFacts&)>& change) {
  std::lock_guard lock(panel_windows_mutex);
  const auto found = std::ranges::find(panel_windows, window, &PanelWindow::window);
  // `change` runs with the mutex held, so it must not call a function that locks it again.
  if (found != panel_windows.end() && found->facts) change(*found->facts);
}

}  // namespace

void panel_windows_resize(WindowHandle window, std::uint32_t width, std::uint32_t height,
                          std::optional<double> scale) {
  panel_window_facts_change(window, [&](PanelWindowFacts& facts) {
    facts.width = width;
    facts.height = height;
    // A resize without a scale keeps the one known before.
    if (scale) facts.scale = *scale;
  });
}

void panel_windows_move(WindowHandle window, std::int32_t x, std::int32_t y) {
  panel_window_facts_change(window, [&](PanelWindowFacts& facts) {
    facts.x = x;
    facts.y = y;
  });
}

void panel_windows_remove(WindowHandle window) {
  std::lock_guard lock(panel_windows_mutex);
  std::erase_if(panel_windows, [&](const PanelWindow& each) { return each.window == window; });
}

std::optional<std::string> panel_windows_find(WindowHandle window) {
  std::lock_guard lock(panel_windows_mutex);
  const auto found = std::ranges::find(panel_windows, window, &PanelWindow::window);
  if (found == panel_windows.end()) return std::nullopt;
  return found->surface;
}

std::optional<PanelWindowFacts> panel_window_of(const std::string& surface) {
  std::lock_guard lock(panel_windows_mutex);
  // Searches from the newest; an entry without facts is passed over for an older one of the same
  // surface.
  for (auto each = panel_windows.rbegin(); each != panel_windows.rend(); ++each) {
    if (each->surface == surface && each->facts) return each->facts;
  }
  return std::nullopt;
}

}  // namespace plexa
