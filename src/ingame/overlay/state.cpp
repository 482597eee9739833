#include "ingame/overlay/state.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace plexa {

std::atomic<WindowHandle> followed_game_window{0};
std::atomic<WindowHandle> last_foreground_window{0};
std::atomic<std::uint64_t> game_events_seen{0};
std::atomic<std::uint64_t> game_events_followed{0};

namespace {

std::mutex panel_windows_mutex;
std::vector<std::pair<WindowHandle, std::string>> panel_windows;

}  // namespace

void PanelWindowCache::put(const std::string& surface, const PanelWindowFacts& facts) {
  std::lock_guard lock(mutex_);
  facts_[surface] = facts;
}

void PanelWindowCache::update(const std::string& surface, WindowHandle window, std::uint32_t width,
                              std::uint32_t height, std::optional<double> scale) {
  std::lock_guard lock(mutex_);
  const auto found = facts_.find(surface);
  if (found == facts_.end() || found->second.window != window) return;
  found->second.width = width;
  found->second.height = height;
  if (scale) found->second.scale = *scale;
}

void PanelWindowCache::forget(const std::string& surface, WindowHandle window) {
  std::lock_guard lock(mutex_);
  if (const auto found = facts_.find(surface); found != facts_.end() && found->second.window == window) {
    facts_.erase(found);
  }
}

std::optional<PanelWindowFacts> PanelWindowCache::find(const std::string& surface) const {
  std::lock_guard lock(mutex_);
  const auto found = facts_.find(surface);
  if (found == facts_.end()) return std::nullopt;
  return found->second;
}

void panel_windows_add(WindowHandle window, const std::string& surface) {
  std::lock_guard lock(panel_windows_mutex);
  std::erase_if(panel_windows, [&](const auto& pair) { return pair.first == window; });
  panel_windows.emplace_back(window, surface);
}

void panel_windows_remove(WindowHandle window) {
  std::lock_guard lock(panel_windows_mutex);
  std::erase_if(panel_windows, [&](const auto& pair) { return pair.first == window; });
}

std::optional<std::string> panel_windows_find(WindowHandle window) {
  std::lock_guard lock(panel_windows_mutex);
  const auto found = std::ranges::find(panel_windows, window, &std::pair<WindowHandle, std::string>::first);
  if (found == panel_windows.end()) return std::nullopt;
  return found->second;
}

}  // namespace plexa
