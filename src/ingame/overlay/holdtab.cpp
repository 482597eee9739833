#include "ingame/overlay/holdtab.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "manifest/commands/commands.hpp"
#include "common/threads.hpp"
#include "core/ipc.hpp"
#include "core/core.hpp"
#include "core/window_labels.hpp"
#include "ingame/overlay/placement.hpp"
#include "ingame/overlay/track.hpp"
#include "core/status.hpp"

namespace plexa {

std::atomic<std::uint32_t> hold_tab_hook_thread_id{0};

namespace {

constexpr auto handshake_limit = std::chrono::seconds(2);
constexpr auto tracker_period = std::chrono::milliseconds(30);
constexpr auto hand_move_gap = std::chrono::milliseconds(8);
constexpr auto hit_memory = std::chrono::milliseconds(89);
constexpr auto missed_release_after = std::chrono::milliseconds(150);
constexpr int missed_release_passes = 3;
constexpr double grip_side = 22;
constexpr double bar_height = 28;
constexpr std::int32_t tap_slack = 4;

std::atomic<bool> tab_key_down{false};
// Counts Tab presses: the tracker follows the hold of the newest one.
std::atomic<std::uint64_t> hold_generation{0};

std::uint32_t this_thread_id() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

std::int32_t clamp_i32(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<std::int32_t>(std::clamp(value, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}
std::int32_t px(double value) { return clamp_i32(std::round(value)); }

// ---- the edge channel and its consumer -------------------------------------

struct TabEdge {
  bool down = false;
  // The application that was listening when the key moved: an edge still
  // queued when another one turns the listener on is not its own.
  std::optional<fw::App> app;
};

struct EdgeChannel {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<TabEdge> edges;
  // The application that turned the listener on last.
  std::optional<fw::App> app;
};

// Never destroyed: its consumer thread waits on it until the process ends,
// and destroying a condition variable with a waiter blocks the exit.
EdgeChannel& edge_channel() {
  static EdgeChannel& channel = *new EdgeChannel;
  return channel;
}

void start_consumer_once(const fw::App& app) {
  EdgeChannel& channel = edge_channel();
  {
    std::lock_guard lock(channel.mutex);
    channel.app = app;
  }
  static std::once_flag once;
  std::call_once(once, [&] {
    auto thread = common::spawn_named("", [&channel] {
      for (;;) {
        TabEdge edge;
        {
          std::unique_lock lock(channel.mutex);
          channel.wake.wait(lock, [&] { return !channel.edges.empty(); });
          edge = std::move(channel.edges.front());
          channel.edges.pop_front();
        }
        if (edge.app) overlay_on_tab(*edge.app, edge.down);
      }
    });
    if (thread) thread->detach();
  });
}

// The hook procedure's whole work: an exchange, and on an edge one send.
void on_tab_key(bool down) {
  if (tab_key_down.exchange(down) == down) return;
  EdgeChannel& channel = edge_channel();
  {
    std::lock_guard lock(channel.mutex);
    channel.edges.push_back({down, channel.app});
  }
  channel.wake.notify_one();
}

// ---- the hook thread -------------------------------------------------------

struct Handshake {
  std::mutex mutex;
  std::condition_variable changed;
  enum class State { waiting, installed, failed } state = State::waiting;
  bool abandoned = false;
};

std::mutex listener_mutex;
platform::TabListener* current_listener = nullptr;

void hook_thread(const fw::App& app, std::shared_ptr<platform::Desktop> desktop,
                 std::shared_ptr<Handshake> handshake) {
  const std::uint32_t me = this_thread_id();
  // Efficiency mode during a game leaves this thread as it sets itself.
  (void)common::keep_scheduling_of_this_thread();
  const bool priority = ::setpriority(PRIO_PROCESS, me, -20) == 0;
  sched_param normal{};
  const bool efficiency_off = ::sched_setscheduler(0, SCHED_OTHER, &normal) == 0;
  overlay_log(app, fmt::format("hold-Tab listener thread: time-critical priority {}, efficiency mode {}",
                          priority ? "on" : "refused", efficiency_off ? "off for it" : "could not be turned off for it"));
  std::unique_ptr<platform::TabListener> listener = desktop->tab_listener();
  {
    // Kept before "installed" goes out, so an "off" that follows finds it.
    std::lock_guard lock(listener_mutex);
    current_listener = listener.get();
    hold_tab_hook_thread_id = me;
  }
  const bool ran = listener->run(
      [&] {
        std::lock_guard lock(handshake->mutex);
        if (handshake->abandoned) {
          // Too late: the caller counts the listener as off; end at once.
          listener->stop();
          return;
        }
        handshake->state = Handshake::State::installed;
        handshake->changed.notify_all();
      },
      on_tab_key);
  if (!ran) {
    std::lock_guard lock(handshake->mutex);
    handshake->state = Handshake::State::failed;
    handshake->changed.notify_all();
  }
  std::lock_guard lock(listener_mutex);
  if (current_listener == listener.get()) current_listener = nullptr;
  std::uint32_t expected = me;
  hold_tab_hook_thread_id.compare_exchange_strong(expected, 0);
}

// ---- the grip window -------------------------------------------------------

struct GripDrag {
  GripHit hit;
  std::optional<std::chrono::steady_clock::time_point> last_hand_at;
  platform::ScreenPoint press;
  platform::ScreenRect start;  // the panel window at the press
  platform::ScreenPoint last;
  // The followed game's client area, which a moved panel stays within.
  std::optional<platform::ScreenRect> within;
};

struct Grip {
  std::mutex window_mutex;
  std::shared_ptr<platform::GripWindow> window;
  // The desktop the window is on: one desktop per program, but a test may
  // bring another.
  platform::Desktop* desktop = nullptr;
  std::atomic<bool> creating{false};
  std::atomic<bool> dragging{false};
  std::mutex hit_mutex;
  std::optional<GripHit> hit;
  std::mutex drag_mutex;
  std::optional<GripDrag> drag;
  // Presses ended: each hides the grip, which the tracker then shows again
  // over the zone still under the cursor.
  std::atomic<std::uint64_t> releases{0};
};

// Never destroyed: the detached edge consumer, and a tracker that did not
// end in time at quit, still use it at exit.
Grip& grip() {
  static Grip& instance = *new Grip;
  return instance;
}

std::shared_ptr<platform::GripWindow> grip_window() {
  std::lock_guard lock(grip().window_mutex);
  return grip().window;
}

// The grip window when it is on this application's desktop.
std::shared_ptr<platform::GripWindow> grip_window_of(const fw::App& app) {
  auto desktop = app.try_state<platform::Desktop>();
  std::lock_guard lock(grip().window_mutex);
  return desktop && desktop.get() == grip().desktop ? grip().window : nullptr;
}

std::chrono::steady_clock::time_point clock_now(const fw::App& app) {
  auto core = app.try_state<Core>();
  return core ? core->clock->monotonic_now() : std::chrono::steady_clock::now();
}

void emit_hand(const fw::App& app, const GripDrag& drag, std::string_view phase, platform::ScreenPoint at) {
  const HandPoint point = overlay_hand_point(at, {drag.start.x, drag.start.y}, drag.hit.scale, drag.hit.zoom);
  (void)app.emit_to(fmt::format("overlay-{}", drag.hit.surface), "native-overlay:hand",
                    common::Json{{"phase", std::string(phase)}, {"x", point.x}, {"y", point.y}});
}

void grip_press(const fw::App& app, platform::Desktop& desktop, platform::ScreenPoint at) {
  std::optional<GripHit> hit;
  {
    std::lock_guard lock(grip().hit_mutex);
    hit = grip().hit;
  }
  if (!hit || !overlay_app()) return;
  const auto rect = desktop.geometry(hit->panel_window);
  if (!rect) return;
  grip().dragging = true;
  if (auto window = grip_window()) (void)window->capture();
  GripDrag drag{*hit, std::nullopt, at, *rect, {rect->x, rect->y}, overlay_followed_game_client(desktop)};
  {
    std::lock_guard lock(grip().drag_mutex);
    grip().drag = drag;
  }
  if (hit->kind == GripKind::bar) {
    overlay_drag_begin(app, hit->surface);
  } else {
    emit_hand(app, drag, "down", at);
  }
}

void grip_motion(const fw::App& app, platform::Desktop& desktop, platform::ScreenPoint at) {
  std::optional<GripDrag> emit;
  {
    std::lock_guard lock(grip().drag_mutex);
    auto& drag = grip().drag;
    if (!drag) return;
    if (drag->hit.kind == GripKind::bar) {
      const platform::ScreenPoint next = overlay_drag_point(drag->start, drag->press, at, drag->within);
      if (next != drag->last) {
        (void)desktop.move(drag->hit.panel_window, next);
        drag->last = next;
      }
      return;
    }
    const auto now = clock_now(app);
    if (drag->last_hand_at && now - *drag->last_hand_at < hand_move_gap) return;
    drag->last_hand_at = now;
    emit = drag;
  }
  if (emit && overlay_app()) emit_hand(app, *emit, "move", at);
}

void grip_release(const fw::App& app, platform::Desktop& desktop, std::optional<platform::ScreenPoint> at,
                  bool completed) {
  std::optional<GripDrag> drag;
  {
    std::lock_guard lock(grip().drag_mutex);
    drag.swap(grip().drag);
  }
  grip().dragging = false;
  auto window = grip_window();
  if (completed && window) window->release_capture();
  if (!drag) return;
  {
    std::lock_guard lock(grip().hit_mutex);
    grip().hit.reset();
  }
  if (window) window->hide();
  ++grip().releases;
  if (!overlay_app()) return;
  // A release posted by the program says nothing of the pointer: ask.
  if (!at) at = desktop.pointer().value_or(drag->press);
  if (drag->hit.kind == GripKind::bar) {
    overlay_drag_end(app, drag->hit.surface,
                     {drag->last.x, drag->last.y, static_cast<std::uint32_t>(std::max(drag->start.width, 0)),
                      static_cast<std::uint32_t>(std::max(drag->start.height, 0))},
                     drag->hit.scale);
    if (std::abs(at->x - drag->press.x) <= tap_slack && std::abs(at->y - drag->press.y) <= tap_slack) {
      emit_hand(app, *drag, "tap", *at);
    }
  } else {
    emit_hand(app, *drag, "up", *at);
  }
}

struct GripHandshake {
  std::mutex mutex;
  std::condition_variable changed;
  bool answered = false;
  bool abandoned = false;
  std::shared_ptr<platform::GripWindow> window;
};

void grip_thread(const fw::App& app, std::shared_ptr<platform::Desktop> desktop,
                 std::shared_ptr<GripHandshake> handshake) {
  std::shared_ptr<platform::GripWindow> window = desktop->grip_window();
  {
    std::lock_guard lock(handshake->mutex);
    if (handshake->abandoned) return;  // too late: the window goes with us
    handshake->window = window;
    handshake->answered = true;
    handshake->changed.notify_all();
  }
  if (!window) return;
  window->run([&](const platform::GripInput& input) {
    switch (input.kind) {
      case platform::GripInput::Kind::press:
        if (input.at) grip_press(app, *desktop, *input.at);
        break;
      case platform::GripInput::Kind::motion:
        if (input.at) grip_motion(app, *desktop, *input.at);
        break;
      case platform::GripInput::Kind::release: grip_release(app, *desktop, input.at, true); break;
      case platform::GripInput::Kind::grab_lost: grip_release(app, *desktop, input.at, false); break;
    }
  });
}

// Makes the grip window (once for the process); nothing when it could not
// be made within 2 s.
std::shared_ptr<platform::GripWindow> grip_make(const fw::App& app) {
  if (auto window = grip_window_of(app)) return window;
  if (grip().creating.exchange(true)) return nullptr;
  auto desktop = app.try_state<platform::Desktop>();
  auto handshake = std::make_shared<GripHandshake>();
  std::shared_ptr<platform::GripWindow> window;
  if (desktop) {
    auto thread = common::spawn_named("", [app, desktop, handshake] { grip_thread(app, desktop, handshake); });
    if (thread) {
      thread->detach();
      std::unique_lock lock(handshake->mutex);
      if (!handshake->changed.wait_for(lock, handshake_limit, [&] { return handshake->answered; })) {
        handshake->abandoned = true;
      }
      window = handshake->window;
    }
  }
  if (!window) {
    grip().creating = false;
    overlay_log(app, "could not make the panel grip window; panels cannot be moved or resized during a Tab hold");
    return nullptr;
  }
  std::lock_guard lock(grip().window_mutex);
  if (grip().window) grip().window->stop();
  grip().window = window;
  grip().desktop = desktop.get();
  grip().creating = false;
  return window;
}

// ---- the tracker -----------------------------------------------------------

// A panel the tracker may hit, with its window's facts.
struct TrackedPanel {
  GripCandidate grip;
  PanelWindowFacts window;
};

std::vector<TrackedPanel> tracked_panels(const OverlayPanels& overlay) {
  std::vector<TrackedPanel> out;
  for (const auto& [surface, entry] : overlay.panels) {
    if (!entry.visible || !entry.grab_width) continue;
    const auto window = panel_window_of(surface);
    if (!window) continue;
    out.push_back({{surface, entry.plate, *entry.grab_width, entry.grab_height, entry.zoom, entry.grip_on_right},
                   *window});
  }
  return out;
}

// Hit-tests the cursor against each panel's zones, where the panel's window
// last said it is.
std::optional<GripHit> find_hit(const std::vector<TrackedPanel>& panels, platform::ScreenPoint cursor) {
  for (const auto& [candidate, window] : panels) {
    const platform::ScreenPoint inner{window.x, window.y};
    const GripZones zones = overlay_grip_zones(candidate, inner, {window.width, window.height}, window.scale);
    if (auto hit = overlay_grip_hit(zones, cursor)) {
      hit->surface = candidate.surface;
      hit->panel_window = window.window;
      hit->inner = inner;
      hit->scale = window.scale;
      hit->zoom = candidate.zoom;
      return hit;
    }
  }
  return std::nullopt;
}

// The one panel tracker of the program: a thread with its own connection to
// the display, started when first needed and ended at quit. Between holds it
// waits; each press hands it the hold to follow, and a newer press moves it
// on from an older one.
struct PanelTracker {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended_changed;
  // The application of the newest press and that press's generation; the
  // application is handed over, so the tracker holds none between holds.
  std::optional<fw::App> app;
  std::uint64_t press = 0;
  std::atomic<bool> ending{false};
  bool ended = false;
  std::optional<common::ThreadHandle> thread;
};

// Never destroyed: a tracker that did not end in time at quit still uses it.
PanelTracker& panel_tracker() {
  static PanelTracker& instance = *new PanelTracker;
  return instance;
}

// Waits the period between two passes of the hold of press `generation`;
// a newer press or quit ends the wait at once, so a quick new hold is not
// left waiting for the old one's pass.
void pause_between_passes(common::Clock& clock, std::uint64_t generation) {
  PanelTracker& tracker = panel_tracker();
  std::unique_lock lock(tracker.mutex);
  clock.sleep_unless(tracker_period, tracker.wake, lock,
                     [&] { return tracker.ending || tracker.press != generation; });
}

void follow_hold(const fw::App& app, std::uint64_t generation) {
  auto core = app.try_state<Core>();
  auto desktop = app.try_state<platform::Desktop>();
  if (!core || !desktop) return;
  common::Clock& clock = *core->clock;
  MissedRelease missed(clock.monotonic_now());
  GripMemory memory;
  std::optional<GripHit> published;
  std::uint64_t releases_seen = grip().releases.load();
  for (;;) {
    std::vector<TrackedPanel> panels;
    {
      std::lock_guard lock(core->overlay->mutex);
      if (!core->overlay->tab_down || hold_generation.load() != generation || panel_tracker().ending) break;
      panels = tracked_panels(*core->overlay);
    }
    if (!grip().dragging) {
      // A press that ended hid the grip: what is under the cursor now is new.
      if (const std::uint64_t releases = grip().releases.load(); releases != releases_seen) {
        releases_seen = releases;
        published.reset();
      }
      // While the button is held the grip stays where it is: a press on it
      // may not have reached the grip's thread yet, and the pointer then
      // says where that drag went, not where it began. Both are read at one
      // instant, so a button found up was up where the pointer was.
      const auto pointer = desktop->pointer_state();
      if (!pointer || !pointer->button1) {
        std::optional<GripHit> found;
        if (pointer) found = find_hit(panels, pointer->at);
        const auto result = memory.pass(found, clock.monotonic_now());
        if (result != published) {
          published = result;
          overlay_grip_update(app, result);
        }
      }
    }
    // After the grip: a release is never found missed on the first pass,
    // and the grip of a fresh hold waits for no more than it needs.
    if (missed.pass(desktop->tab_down(), clock.monotonic_now())) {
      tab_key_down = false;
      overlay_on_tab(app, false);
      return;
    }
    pause_between_passes(clock, generation);
  }
  // Only the tracker of the current hold hides the grip.
  if (hold_generation.load() == generation) overlay_grip_update(app, std::nullopt);
}

void panel_tracker_loop(PanelTracker& tracker) {
  std::uint64_t followed = 0;
  for (;;) {
    std::optional<fw::App> app;
    std::uint64_t generation = 0;
    {
      std::unique_lock lock(tracker.mutex);
      tracker.wake.wait(lock, [&] { return tracker.ending || tracker.press != followed; });
      if (tracker.ending) break;
      followed = generation = tracker.press;
      app.swap(tracker.app);
    }
    if (app) follow_hold(*app, generation);
  }
  {
    std::lock_guard lock(tracker.mutex);
    tracker.ended = true;
  }
  tracker.ended_changed.notify_all();
}

// Starts the tracker when none runs; the caller holds its lock. One that was
// left to end by itself at quit is waited out: it still reads this state.
void panel_tracker_start_locked(PanelTracker& tracker) {
  if (tracker.thread || (tracker.ending && !tracker.ended)) return;
  tracker.ending = false;
  tracker.ended = false;
  if (auto thread = common::spawn_named("", [&tracker] { panel_tracker_loop(tracker); })) {
    tracker.thread = std::move(*thread);
  }
}

void panel_tracker_start() {
  PanelTracker& tracker = panel_tracker();
  std::lock_guard lock(tracker.mutex);
  panel_tracker_start_locked(tracker);
}

// Hands the hold of press `generation` to the tracker.
void panel_tracker_follow(const fw::App& app, std::uint64_t generation) {
  PanelTracker& tracker = panel_tracker();
  {
    std::lock_guard lock(tracker.mutex);
    panel_tracker_start_locked(tracker);
    tracker.app = app;
    tracker.press = generation;
  }
  tracker.wake.notify_all();
}

}  // namespace

GripZones overlay_grip_zones(const GripCandidate& c, platform::ScreenPoint inner, PixelSize client, double s) {
  GripZones zones;
  const std::int32_t g = px(grip_side * c.zoom * s);
  const auto iw = static_cast<std::int32_t>(std::min<std::uint32_t>(client.width, INT32_MAX));
  const auto ih = static_cast<std::int32_t>(std::min<std::uint32_t>(client.height, INT32_MAX));
  if (c.plate) {
    const std::int32_t x = clamp_i32(static_cast<double>(px(c.plate->x * s)) + inner.x);
    const std::int32_t y = clamp_i32(static_cast<double>(px(c.plate->y * s)) + inner.y);
    const std::int32_t w = px(c.plate->width * s);
    const std::int32_t h = px(c.plate->height * s);
    zones.corner = {clamp_i32(static_cast<double>(x) + (c.grip_on_right ? w - g : 0)),
                    clamp_i32(static_cast<double>(y) + h - g), g, g};
    zones.corner_right = c.grip_on_right;
    zones.bar = {x, y, w, px(std::min(bar_height * c.zoom, c.plate->height) * s)};
    return zones;
  }
  const std::int32_t zw = c.grab_width > 0 ? std::min(px(s * c.grab_width * c.zoom), iw) : iw;
  const std::int32_t zh = c.grab_height > 0 ? std::min(px(s * c.grab_height * c.zoom), ih) : ih;
  zones.corner = {clamp_i32(static_cast<double>(inner.x) + zw - g), clamp_i32(static_cast<double>(inner.y) + zh - g), g,
                  g};
  zones.corner_right = true;
  zones.bar = {inner.x, inner.y, zw, std::min(px(s * bar_height * c.zoom), ih)};
  return zones;
}

std::optional<GripHit> overlay_grip_hit(const GripZones& zones, platform::ScreenPoint cursor) {
  auto inside = [&](const platform::ScreenRect& r) {
    return std::int64_t{r.x} <= cursor.x && cursor.x < std::int64_t{r.x} + r.width && std::int64_t{r.y} <= cursor.y &&
           cursor.y < std::int64_t{r.y} + r.height;
  };
  GripHit hit;
  if (inside(zones.corner)) {
    hit.zone = zones.corner;
    hit.kind = GripKind::corner;
    hit.right = zones.corner_right;
    return hit;
  }
  if (inside(zones.bar)) {
    hit.zone = zones.bar;
    hit.kind = GripKind::bar;
    return hit;
  }
  return std::nullopt;
}

std::optional<GripHit> GripMemory::pass(std::optional<GripHit> found, std::chrono::steady_clock::time_point now) {
  if (found) {
    remembered_ = found;
    at_ = now;
    return found;
  }
  if (remembered_ && now - at_ <= hit_memory) return remembered_;
  return std::nullopt;
}

bool MissedRelease::pass(bool tab_down, std::chrono::steady_clock::time_point now) {
  passes_ = tab_down ? 0 : passes_ + 1;
  return passes_ >= missed_release_passes && now - start_ >= missed_release_after;
}

HandPoint overlay_hand_point(platform::ScreenPoint cursor, platform::ScreenPoint panel_origin, double scale,
                             double zoom) {
  const double h = std::max(scale * zoom, 0.01);
  return {(cursor.x - panel_origin.x) / h, (cursor.y - panel_origin.y) / h};
}

std::optional<WindowHandle> overlay_grip_handle(const fw::App& app) {
  auto window = grip_window_of(app);
  if (!window) return std::nullopt;
  return window->handle();
}

void overlay_grip_update(const fw::App& app, const std::optional<GripHit>& hit) {
  if (grip().dragging) return;
  {
    std::lock_guard lock(grip().hit_mutex);
    grip().hit = hit;
  }
  if (!hit) {
    if (auto window = grip_window()) window->hide();
    return;
  }
  auto window = grip_make(app);
  if (!window) return;
  window->set_cursor(hit->kind == GripKind::bar ? platform::GripCursor::move
                     : hit->right               ? platform::GripCursor::corner_right
                                                : platform::GripCursor::corner_left);
  (void)window->show_at(hit->zone);
}

void overlay_on_tab(const fw::App& app, bool down) {
  auto core = app.try_state<Core>();
  if (!core) return;
  {
    // Recording an edge and telling the page of it are one step: a release
    // from another thread (the listener turned off, a missed release) that
    // came between them would reach the page ahead of its press.
    static std::mutex edge_order;
    std::lock_guard in_order(edge_order);
    {
      std::lock_guard lock(core->overlay->mutex);
      if (core->overlay->tab_down == down) return;
      core->overlay->tab_down = down;
    }
    // The tracker is on its way before the page hears of the press.
    if (down) panel_tracker_follow(app, ++hold_generation);
    (void)app.emit_to("main", "keys:tab", common::Json{{"down", down}});
  }
  if (down) return;
  if (grip().dragging) {
    if (auto window = grip_window()) window->post_release();
  }
  overlay_grip_update(app, std::nullopt);
}

void overlay_set_hold_tab_listener(const fw::App& app, bool on) {
  auto core = app.try_state<Core>();
  if (!core) return;
  OverlayPanels& overlay = *core->overlay;
  std::unique_lock lock(overlay.mutex);
  if (on) {
    if (overlay.hold_tab_on) return;
    overlay_app_fill(app);
    start_consumer_once(app);
    panel_tracker_start();
    bool installed = false;
    if (auto desktop = app.try_state<platform::Desktop>()) {
      auto handshake = std::make_shared<Handshake>();
      if (auto thread = common::spawn_named("", [app, desktop, handshake] { hook_thread(app, desktop, handshake); })) {
        thread->detach();
        std::unique_lock wait(handshake->mutex);
        if (!handshake->changed.wait_for(wait, handshake_limit,
                                         [&] { return handshake->state != Handshake::State::waiting; })) {
          handshake->abandoned = true;
        }
        installed = handshake->state == Handshake::State::installed;
      }
    }
    status_log_line(core->status, "overlay",
                    installed ? "hold-Tab listener on (observe only; keys still reach the game)"
                              : "hold-Tab listener could not start; panels fall back to the hotkey");
    overlay.hold_tab_on = installed;
    return;
  }
  if (!overlay.hold_tab_on) return;
  {
    std::lock_guard hook(listener_mutex);
    if (current_listener) current_listener->stop();
  }
  overlay.hold_tab_on = false;
  const bool was_down = overlay.tab_down;
  lock.unlock();
  if (was_down) {
    tab_key_down = false;
    overlay_on_tab(app, false);
  }
  status_log_line(core->status, "overlay", "hold-Tab listener off");
}

bool overlay_end_panel_tracker(std::chrono::milliseconds limit) {
  PanelTracker& tracker = panel_tracker();
  std::unique_lock lock(tracker.mutex);
  if (!tracker.thread) return true;
  tracker.ending = true;
  tracker.app.reset();
  tracker.wake.notify_all();
  const bool ended = tracker.ended_changed.wait_for(lock, limit, [&] { return tracker.ended; });
  std::optional<common::ThreadHandle> thread;
  thread.swap(tracker.thread);
  lock.unlock();
  if (ended) {
    thread->join();
  } else {
    thread->detach();
  }
  return ended;
}

}  // namespace plexa

namespace plexa::commands {

CommandResult cmd_keys_hook(const CommandCall& call, const KeysHookArgs& args) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  overlay_set_hold_tab_listener(call.app, args.on);
  return common::Json(nullptr);
}

}  // namespace plexa::commands
