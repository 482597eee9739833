// What the overlay needs of a window beyond the builder: click-through, the
// page zoom, the webview's own bounds, placement in physical pixels and
// raising. Each runs on the main thread like every window operation.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace plexa::fw {

class Window;

struct PhysicalRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const PhysicalRect&) const = default;
};

// on: every click goes through the window to what is below it (an empty
// input region); off: the window takes the mouse again.
std::expected<void, std::string> window_set_click_through(const Window& window, bool on);
std::expected<void, std::string> window_set_zoom(const Window& window, double zoom);
// The webview inside the window, relative to the window, physical pixels;
// empty while the window is not shown.
std::expected<PhysicalRect, std::string> window_webview_bounds(const Window& window);
std::expected<void, std::string> window_set_webview_bounds(const Window& window, PhysicalRect bounds);
// Moves and sizes the window itself, in physical pixels, without activating it.
std::expected<void, std::string> window_set_physical_bounds(const Window& window, PhysicalRect bounds);
// Puts the window above every other one, without activating it.
std::expected<void, std::string> window_raise(const Window& window);

}  // namespace plexa::fw
