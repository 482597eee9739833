#include "ingame/overlay/track.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "manifest/commands/commands.hpp"
#include "common/threads.hpp"
#include "common/utf8.hpp"
#include "core/ipc.hpp"
#include "core/core.hpp"
#include "core/window_labels.hpp"
#include "ingame/overlay/panels.hpp"
#include "core/status.hpp"

namespace plexa {
namespace {

constexpr auto handshake_limit = std::chrono::seconds(2);
constexpr int tracker_wait_ms = 250;
constexpr auto poll_period = std::chrono::milliseconds(500);
constexpr int hook_wait_ms = 1000;
constexpr std::size_t class_name_max = 127;
constexpr std::size_t title_max = 255;

common::Json rect_json(const platform::ScreenRect& r) {
  return common::Json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

std::int64_t overlap(const platform::ScreenRect& a, const platform::ScreenRect& b) {
  const std::int64_t w = std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width) -
                         std::max<std::int64_t>(a.x, b.x);
  const std::int64_t h = std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height) -
                         std::max<std::int64_t>(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// The squared gap between two rectangles; 0 when they touch or overlap.
double gap_squared(const platform::ScreenRect& a, const platform::ScreenRect& b) {
  const auto gap = [](std::int64_t a_start, std::int64_t a_size, std::int64_t b_start, std::int64_t b_size) {
    return std::max<std::int64_t>({0, b_start - (a_start + a_size), a_start - (b_start + b_size)});
  };
  const std::int64_t dx = gap(a.x, a.width, b.x, b.width);
  const std::int64_t dy = gap(a.y, a.height, b.y, b.height);
  return static_cast<double>(dx) * static_cast<double>(dx) + static_cast<double>(dy) * static_cast<double>(dy);
}

// The one tracker thread and what it follows. A tracker that answers its
// hand-shake late is still the only one: it takes over the followed process
// whenever it gets going.
struct Tracker {
  std::mutex mutex;
  std::condition_variable ready_changed;
  bool started = false;
  bool ready = false;
  std::atomic<std::uint32_t> pid{0};
  std::atomic<std::uint64_t> generation{0};
};

// Never destroyed: the detached tracker thread still uses it at exit.
Tracker& tracker() {
  static Tracker& instance = *new Tracker;
  return instance;
}

}  // namespace

void overlay_watch_process(platform::Desktop& desktop, std::uint32_t pid, std::vector<platform::XWindow>& watched) {
  // The windows of an earlier game process would still count as events.
  for (platform::XWindow window : watched) desktop.unwatch(window);
  watched.clear();
  desktop.watch(0);
  for (platform::XWindow window : desktop.stacking()) {
    if (desktop.window_pid(window) == pid) {
      desktop.watch(window);
      watched.push_back(window);
    }
  }
  const WindowHandle followed = followed_game_window.load();
  if (followed != 0 && std::ranges::find(watched, followed) == watched.end()) {
    desktop.watch(followed);
    watched.push_back(followed);
  }
}

void overlay_game_tracker_loop(const fw::App& app, std::shared_ptr<platform::Desktop> desktop) {
  Tracker& t = tracker();
  {
    std::lock_guard lock(t.mutex);
    t.ready = true;
  }
  t.ready_changed.notify_all();
  std::uint64_t seen_generation = ~std::uint64_t{0};
  std::vector<platform::XWindow> watched;
  const platform::XWindow root = desktop->root();
  for (;;) {
    if (const auto generation = t.generation.load(); generation != seen_generation) {
      seen_generation = generation;
      overlay_watch_process(*desktop, t.pid.load(), watched);
      // A move between the command's own reading and this watch taking hold
      // sent its event to nobody: read the area once more now.
      overlay_report_game_area(app, *desktop, overlay_game_area_state());
    }
    const auto changes = desktop->wait_change(tracker_wait_ms);
    // Without a display no window event ever comes: the area is left to the
    // foreground poll.
    if (!changes) return;
    bool client_list_changed = false;
    bool followed_changed = false;
    const WindowHandle followed = followed_game_window.load();
    for (platform::XWindow about : *changes) {
      if (about == root) {
        client_list_changed = true;
        continue;
      }
      ++game_events_seen;
      if (followed != 0 && about == followed) {
        ++game_events_followed;
        followed_changed = true;
      }
    }
    if (followed_changed) overlay_report_game_area(app, *desktop, overlay_game_area_state());
    if (client_list_changed && t.pid.load() != 0) overlay_watch_process(*desktop, t.pid.load(), watched);
  }
}

namespace {

// Starts the tracker once and waits up to 2 s for it; false when it has
// not answered yet (it still takes over when it does).
bool tracker_start(const fw::App& app, const std::shared_ptr<platform::Desktop>& desktop) {
  Tracker& t = tracker();
  std::unique_lock lock(t.mutex);
  if (!t.started) {
    auto thread = common::spawn_named("", [app, desktop] { overlay_game_tracker_loop(app, desktop); });
    if (!thread) return false;
    thread->detach();
    t.started = true;
  }
  return t.ready_changed.wait_for(lock, handshake_limit, [&] { return t.ready; });
}

}  // namespace

std::optional<GameArea> overlay_game_area(platform::Desktop& desktop, WindowHandle window) {
  if (window == 0) return std::nullopt;
  const auto facts = desktop.facts(window);
  if (!facts) return std::nullopt;
  GameArea area;
  area.client = facts->client;
  const platform::FrameExtents& f = facts->frame;
  area.window = {facts->client.x - f.left, facts->client.y - f.top, facts->client.width + f.left + f.right,
                 facts->client.height + f.top + f.bottom};
  area.minimized = !facts->viewable || facts->iconic;
  area.caption = facts->caption;
  const auto monitors = desktop.monitors();
  // The monitor it overlaps most; off every monitor, the nearest one.
  const platform::DesktopMonitor* best = nullptr;
  std::int64_t best_overlap = 0;
  double best_gap = 0;
  for (const auto& monitor : monitors) {
    const std::int64_t o = overlap(area.window, monitor.rect);
    const double g = gap_squared(area.window, monitor.rect);
    if (!best || o > best_overlap || (best_overlap == 0 && o == 0 && g < best_gap)) {
      best = &monitor;
      best_overlap = o;
      best_gap = g;
    }
  }
  if (best) {
    area.monitor = best->rect;
    area.scale = std::max(best->scale, 1.0);
  }
  return area;
}

common::Json overlay_game_area_json(const GameArea& area) {
  common::Json monitor = rect_json(area.monitor);
  monitor["scale"] = area.scale;
  return common::Json{{"client", rect_json(area.client)},
                      {"window", rect_json(area.window)},
                      {"minimized", area.minimized},
                      {"caption", area.caption},
                      {"monitor", monitor}};
}

bool GameAreaState::record(WindowHandle window, const std::optional<GameArea>& area) {
  std::lock_guard lock(mutex_);
  if (window != window_) {
    window_ = window;
    reported_ = false;
  }
  if (reported_ && last_ == area) return false;
  reported_ = true;
  last_ = area;
  return true;
}

void GameAreaState::reset() {
  std::lock_guard lock(mutex_);
  reported_ = false;
  window_ = 0;
}

GameAreaState& overlay_game_area_state() {
  static GameAreaState state;
  return state;
}

void overlay_report_game_area(const fw::App& app, platform::Desktop& desktop, GameAreaState& state) {
  // The command, the tracker and the poll read in turn: a reading recorded
  // is also the one sent, and an older reading never follows a newer one.
  // Never destroyed: the detached threads still report at exit.
  static std::mutex& reporting = *new std::mutex;
  const std::lock_guard turn(reporting);
  WindowHandle followed = followed_game_window.load();
  if (followed == 0) return;
  const auto area = overlay_game_area(desktop, followed);
  if (!state.record(followed, area)) return;
  // Stop following only the window that went: a window the page followed
  // meanwhile stays.
  if (!area) followed_game_window.compare_exchange_strong(followed, 0);
  if (!overlay_app()) return;
  auto core = app.try_state<Core>();
  const std::uint64_t at = core ? core->clock->now_unix_ms() : common::SystemClock().now_unix_ms();
  common::Json payload{{"hwnd", static_cast<std::int64_t>(followed)}};
  if (area) {
    payload["area"] = overlay_game_area_json(*area);
  } else {
    payload["gone"] = true;
  }
  payload["at"] = at;
  (void)app.emit_to("main", "game:area", payload);
}

std::optional<platform::ScreenRect> overlay_followed_game_client(platform::Desktop& desktop) {
  const WindowHandle followed = followed_game_window.load();
  if (followed == 0) return std::nullopt;
  const auto area = overlay_game_area(desktop, followed);
  if (!area || area->minimized) return std::nullopt;
  return area->client;
}

void overlay_note_foreground(WindowHandle window) {
  if (window == 0) return;
  if (!panel_windows_find(window)) last_foreground_window = window;
}

std::optional<ForegroundWindow> overlay_foreground_window(platform::Desktop& desktop) {
  const WindowHandle active = desktop.active_window();
  if (active == 0) return std::nullopt;
  ForegroundWindow foreground{active, {}, {}, {}, overlay_game_area(desktop, active)};
  foreground.pid = desktop.window_pid(active);
  foreground.class_name = common::utf8_cut_utf16_units(desktop.window_class(active), class_name_max);
  foreground.title = common::utf8_cut_utf16_units(desktop.window_title(active), title_max);
  return foreground;
}

common::Json overlay_foreground_json(const ForegroundWindow& foreground) {
  // The panel windows are listed with their surfaces as they are made, so
  // that no reading waits on the main thread for a panel's handle.
  const bool own_overlay = overlay_app() && panel_windows_find(foreground.window).has_value();
  const auto& area = foreground.area;
  return common::Json{{"hwnd", static_cast<std::int64_t>(foreground.window)},
                      {"pid", foreground.pid ? common::Json(*foreground.pid) : common::Json(0)},
                      {"selfPid", static_cast<std::uint32_t>(::getpid())},
                      {"ownOverlay", own_overlay},
                      {"className", foreground.class_name},
                      {"title", foreground.title},
                      {"rect", area ? rect_json(area->window) : rect_json({})},
                      {"area", area ? overlay_game_area_json(*area) : common::Json(nullptr)}};
}

std::optional<common::Json> overlay_foreground_facts(platform::Desktop& desktop) {
  auto foreground = overlay_foreground_window(desktop);
  if (!foreground) return std::nullopt;
  return overlay_foreground_json(*foreground);
}

std::string overlay_foreground_key(const common::Json& facts) {
  auto text = [&](const char* key) { return facts.contains(key) ? facts[key].dump() : std::string("null"); };
  return fmt::format("{}|{}|{}|{}|{}", text("pid"), text("className"), text("title"), text("ownOverlay"),
                     text("area"));
}

bool ForegroundCadence::should_emit(const std::string& key) {
  if (last_key_ == key && ++unchanged_ < 4) return false;
  last_key_ = key;
  unchanged_ = 0;
  return true;
}

void overlay_foreground_hook_loop(const fw::App& app) {
  auto desktop = app.try_state<platform::Desktop>();
  if (!desktop) return;
  desktop->watch(0);
  WindowHandle last = desktop->active_window();
  for (;;) {
    if (!desktop->wait_change(hook_wait_ms)) {
      overlay_log(app, "could not watch the foreground window (no connection to the X display)");
      return;
    }
    const WindowHandle active = desktop->active_window();
    if (active == last) continue;
    last = active;
    overlay_note_foreground(active);
    if (auto facts = overlay_foreground_facts(*desktop); facts && overlay_app()) {
      (void)app.emit_to("main", "fg:change", *facts);
    }
  }
}

void overlay_foreground_poll(const fw::App& app, platform::Desktop& desktop, ForegroundPoll& poll) {
  // What the last pass read stands while the desktop says nothing of it
  // changed: reading it again would give the same.
  const WindowHandle followed = followed_game_window.load();
  const bool unchanged = desktop.unchanged() && poll.read && poll.followed == followed;
  if (!unchanged) {
    overlay_report_game_area(app, desktop, overlay_game_area_state());
    poll.followed = followed;
    poll.foreground = overlay_foreground_window(desktop);
    poll.read = true;
  }
  overlay_note_foreground(poll.foreground ? poll.foreground->window : 0);
  if (!poll.foreground || !overlay_app()) return;
  const common::Json facts = overlay_foreground_json(*poll.foreground);
  if (poll.cadence.should_emit(overlay_foreground_key(facts))) (void)app.emit_to("main", "fg:change", facts);
}

void overlay_foreground_poll_loop(const fw::App& app) {
  auto desktop = app.try_state<platform::Desktop>();
  if (!desktop) return;
  desktop->hear_changes();
  ForegroundPoll poll;
  for (;;) {
    std::this_thread::sleep_for(poll_period);
    overlay_foreground_poll(app, *desktop, poll);
  }
}

}  // namespace plexa

namespace plexa::commands {

CommandResult cmd_overlay_track(const CommandCall& call, const OverlayTrackArgs& args) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  auto desktop = call.app.try_state<platform::Desktop>();
  if (args.hwnd <= 0 || !desktop || !desktop->is_window(static_cast<WindowHandle>(args.hwnd))) {
    return std::unexpected(std::string("no such window"));
  }
  const auto window = static_cast<WindowHandle>(args.hwnd);
  overlay_app_fill(call.app);
  (void)tracker_start(call.app, desktop);
  if (followed_game_window.load() != window) {
    // The state is reset before the window is published: the tracker may
    // report the new window as soon as it sees it, and a reset after that
    // would send the same reading twice.
    overlay_game_area_state().reset();
    followed_game_window = window;
    const auto pid = desktop->window_pid(window);
    Tracker& t = tracker();
    t.pid = pid.value_or(0);
    ++t.generation;
    status_log_to(call.app, "overlay",
                  fmt::format("following the game window (pid {}): its client area, moves, resizes and minimise",
                              pid.value_or(0)));
  }
  overlay_report_game_area(call.app, *desktop, overlay_game_area_state());
  return common::Json(nullptr);
}

CommandResult cmd_overlay_foreground(const CommandCall& call, const OverlayForegroundArgs&) {
  auto desktop = call.app.try_state<platform::Desktop>();
  if (!desktop) return common::Json(nullptr);
  auto facts = overlay_foreground_facts(*desktop);
  return facts ? std::move(*facts) : common::Json(nullptr);
}

}  // namespace plexa::commands
