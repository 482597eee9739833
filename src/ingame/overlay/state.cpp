#include "ingame/overlay/state.hpp"

#include <algorithm>

namespace plexa {

std::atomic<WindowHandle> followed_game_window{0};
std::atomic<WindowHandle> last_foreground_window{0};
std::atomic<std::uint64_t> game_events_seen{0};
std::atomic<std::uint64_t> game_events_followed{0};

namespace {

std::mutex panel_windows_mutex;
std::vector<std::pair<WindowHandle, std::string>> panel_windows;

}  // namespace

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

std::vector<std::pair<WindowHandle, std::string>> panel_windows_list() {
  std::lock_guard lock(panel_windows_mutex);
  return panel_windows;
}

}  // namespace plexa
