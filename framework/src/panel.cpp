/*
 * Free functions over a window's implementation: each wraps one operation in a lambda and passes
 * it to act, or to query when a value has to come back. The lambdas capture their arguments by
 * value, so they hold no reference into the caller's frame.
 */
#include "framework/panel.hpp"

#include "framework/window.hpp"
#include "window_marshal.hpp"

namespace plexa::fw {

std::expected<void, std::string> window_set_click_through(const Window& window, bool on) {
  return act(window.impl(), [on](WindowImpl& w) { w.set_click_through(on); });
}

std::expected<void, std::string> window_set_zoom(const Window& window, double zoom) {
  return act(window.impl(), [zoom](WindowImpl& w) { w.set_zoom(zoom); });
}

// The result type is named explicitly for query; the rectangle or an error text comes back in the
// expected.
std::expected<PhysicalRect, std::string> window_webview_bounds(const Window& window) {
  return query<PhysicalRect>(window.impl(), [](WindowImpl& w) { return w.webview_bounds(); });
}

std::expected<void, std::string> window_set_webview_bounds(const Window& window, PhysicalRect bounds) {
  return act(window.impl(), [bounds](WindowImpl& w) { w.set_webview_bounds(bounds); });
}

std::expected<void, std::string> window_set_physical_bounds(const Window& window, PhysicalRect bounds) {
  return act(window.impl(), [bounds](WindowImpl& w) { w.set_physical_bounds(bounds); });
}

std::expected<void, std::string> window_raise(const Window& window) {
  return act(window.impl(), [](WindowImpl& w) { w.raise(); });
}

}  // namespace plexa::fw
