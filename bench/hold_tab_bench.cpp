// A Tab press on the X server, three ways in the same run, for the same
// presses. Needs a display: run it under scripts/with-display.
//
//   keys:tab: XTest Tab down until the main page's `keys:tab` listener has
//             run and its acknowledgement reached the host (the hold-Tab
//             listener's raw event, its edge channel and consumer thread,
//             the event to the page, the page's call back);
//   grip:     XTest Tab down until the panel grip window is mapped under the
//             cursor (the tracker thread of the hold, its hit test on the
//             panel's move bar, the grip window shown there);
//   bare:     XTest Tab down until a bare XInput2 raw key listener on a
//             connection of its own gets the press (what the server's raw
//             event delivery alone costs).
//
// Counters: each side's median and p95 in microseconds, and their ratios to
// the bare listener's (keys_tab_over_bare, grip_over_bare: medians;
// *_p95_over_bare: p95s).
//
// On Xvfb at a load of 20-25 on 8 cores: bare 81-84 us median; keys:tab
// 0.83-1.0 ms (10-12x); grip 2.5-3.0 ms (31-35x), p95 9-11 ms. The grip's
// first pass is a new tracker thread, three main-thread queries per panel
// and the panel's geometry: that read took a dozen X round trips (every
// fact of the window) and now takes two (2.96 -> 2.54 ms median).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "manifest/commands/commands.hpp"
#include "framework/app.hpp"
#include "lib/dispatch.hpp"
#include "ingame/overlay/holdtab.hpp"
#include "overlay_host.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWarmUp = 10;
constexpr int kPresses = 200;
// The panel and the cursor on its move bar.
const plexa::commands::Rect kPanel{600, 400, 200, 100};
constexpr int kCursorX = 650, kCursorY = 410;
constexpr const char* kGripName = "Plexa panel grip";

constexpr const char* kMainPage =
    R"(<!doctype html><html><head><script src="main.js"></script></head><body>main</body></html>)";
constexpr const char* kMainScript = R"(
const api = window.__PLEXA__;
(async () => {
  await api.listen('keys:tab', (event) => api.invoke('bench_tab', { down: event.payload.down }));
  api.invoke('bench_tab', { ready: true });
})();
)";

// The times one kind of arrival was seen, in order.
class Arrivals {
 public:
  void add(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    times_.push_back(at);
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return times_.size();
  }
  Clock::time_point at(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return times_.at(index);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

// A connection of its own, read on a thread of its own until stopped;
// `on_event` sees every event.
class XWatch {
 public:
  XWatch(const std::function<bool(Display*)>& select, std::function<void(Display*, XEvent&)> on_event)
      : display_(XOpenDisplay(nullptr)), on_event_(std::move(on_event)) {
    if (!display_ || ::pipe2(stop_, O_CLOEXEC) != 0 || !select(display_)) return;
    XSync(display_, False);
    thread_ = std::thread([this] { loop(); });
  }
  ~XWatch() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "q", 1);
      thread_.join();
    }
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return thread_.joinable(); }

 private:
  void loop() {
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        on_event_(display_, event);
      }
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  Display* display_;
  int stop_[2] = {-1, -1};
  std::function<void(Display*, XEvent&)> on_event_;
  std::thread thread_;
};

// The bare listener: XInput2 raw key presses of Tab on the root window.
std::unique_ptr<XWatch> bare_raw_listener(Arrivals& presses) {
  auto opcode = std::make_shared<int>(0);
  auto tab = std::make_shared<int>(0);
  return std::make_unique<XWatch>(
      [opcode, tab](Display* display) {
        int event = 0, error = 0, major = 2, minor = 2;
        if (!XQueryExtension(display, "XInputExtension", opcode.get(), &event, &error) ||
            XIQueryVersion(display, &major, &minor) != Success) {
          return false;
        }
        *tab = XKeysymToKeycode(display, XK_Tab);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
        return true;
      },
      [opcode, tab, &presses](Display* display, XEvent& event) {
        const auto now = Clock::now();
        if (event.xcookie.type != GenericEvent || event.xcookie.extension != *opcode) return;
        if (!XGetEventData(display, &event.xcookie)) return;
        const bool is_tab = event.xcookie.evtype == XI_RawKeyPress &&
                            static_cast<XIRawEvent*>(event.xcookie.data)->detail == *tab;
        XFreeEventData(display, &event.xcookie);
        if (is_tab) presses.add(now);
      });
}

// Maps and unmaps of the grip window; a map counts only when the window
// lies under the cursor.
std::unique_ptr<XWatch> grip_watch(Arrivals& maps, Arrivals& unmaps, std::atomic<int>& misplaced) {
  auto grip = std::make_shared<Window>(0);
  return std::make_unique<XWatch>(
      [](Display* display) {
        XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
        return true;
      },
      [grip, &maps, &unmaps, &misplaced](Display* display, XEvent& event) {
        const auto now = Clock::now();
        if (event.type == UnmapNotify && event.xunmap.window == *grip) unmaps.add(now);
        if (event.type != MapNotify || !event.xmap.override_redirect) return;
        if (*grip == 0) {
          char* name = nullptr;
          if (XFetchName(display, event.xmap.window, &name) && name) {
            if (std::string(name) == kGripName) *grip = event.xmap.window;
            XFree(name);
          }
        }
        if (event.xmap.window != *grip) return;
        XWindowAttributes where{};
        if (!XGetWindowAttributes(display, *grip, &where) || kCursorX < where.x || kCursorX >= where.x + where.width ||
            kCursorY < where.y || kCursorY >= where.y + where.height) {
          ++misplaced;
        }
        maps.add(now);
      });
}

// Runs GTK's loop, blocking between events, until `done` or the limit.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
  const guint tick = g_timeout_add(2, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto end = Clock::now() + limit;
  bool reached = done();
  while (!reached && Clock::now() < end) {
    g_main_context_iteration(nullptr, TRUE);
    reached = done();
  }
  g_source_remove(tick);
  return reached;
}

struct Spread {
  double median_us = 0, p95_us = 0;
};

Spread spread(std::vector<double> us) {
  std::ranges::sort(us);
  auto rank = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * (us.size() - 1) + 0.5))]; };
  return {rank(0.5), rank(0.95)};
}

double micros(Clock::duration span) { return std::chrono::duration<double, std::micro>(span).count(); }

// The program's pieces for the hold: an application with its core and
// desktop, the main page, one visible panel with a move bar.
struct Host {
  std::optional<plexa::fw::App> app;
  std::shared_ptr<plexa::Core> core;
  plexa::bench::ScratchFolder store;
  Arrivals downs, ups;
  std::atomic<bool> page_ready{false};

  std::optional<std::string> start() {
    namespace fw = plexa::fw;
    fw::AppBuilder builder;
    builder.invoke_handler([this](const fw::App& app, fw::Invoke invoke) {
      if (invoke.command != "bench_tab") return plexa::lib_invoke_handler(app, std::move(invoke));
      const auto now = Clock::now();
      if (invoke.args.contains("ready")) {
        page_ready = true;
      } else {
        (invoke.args.value("down", false) ? downs : ups).add(now);
      }
      invoke.responder.resolve(nullptr);
    });
    auto host = plexa::test::overlay_host_start(std::move(builder), store.path(),
                                                {{"/main.html", kMainPage}, {"/main.js", kMainScript}},
                                                fw::LogicalPosition{100, 100});
    if (!host) return host.error();
    app = host->app;
    core = host->core;
    if (!pump_until([this] { return page_ready.load(); }, 60s)) return "the main page did not start";

    plexa::commands::CommandCall call{*app, fw::InvokeCaller{"main", "main", "native://localhost", true},
                                      std::nullopt};
    if (auto opened = plexa::commands::cmd_overlay_open(call, {"build", "/overlay/main", kPanel}); !opened) {
      return opened.error();
    }
    plexa::commands::OverlayApplyArgs apply;
    apply.surface = "build";
    apply.visible = true;
    apply.take_mouse = false;
    apply.bounds = kPanel;
    apply.grab_width = static_cast<double>(kPanel.width);
    if (auto applied = plexa::commands::cmd_overlay_apply(call, apply); !applied) return applied.error();
    plexa::overlay_set_hold_tab_listener(*app, true);
    if (!plexa::overlay_view(*core->overlay).hold_tab_on) return "the hold-Tab listener did not start";
    return std::nullopt;
  }
};

void BM_TabPressToPageAndGripAgainstBareRawListener(benchmark::State& state) {
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  // Left to the end of the process: the listener's threads hold the
  // application until then.
  Host& host = *new Host;
  if (auto failed = host.start()) {
    state.SkipWithError(("no host (no display? run under scripts/with-display): " + *failed).c_str());
    return;
  }
  Display* input = XOpenDisplay(nullptr);
  if (!input) {
    state.SkipWithError("no display");
    return;
  }
  auto key = [input](KeySym sym, bool down) {
    XTestFakeKeyEvent(input, XKeysymToKeycode(input, sym), down ? True : False, CurrentTime);
    XSync(input, False);
  };
  // The server switches to the XTest keyboard at its first key, which
  // changes the mapping under every client: done before the watches start.
  key(XK_Shift_L, true);
  key(XK_Shift_L, false);
  XTestFakeMotionEvent(input, -1, kCursorX, kCursorY, CurrentTime);
  XSync(input, False);
  pump_until([] { return false; }, 1s);
  Arrivals raw, maps, unmaps;
  std::atomic<int> misplaced{0};
  const auto bare = bare_raw_listener(raw);
  const auto watch = grip_watch(maps, unmaps, misplaced);
  if (!bare->ok() || !watch->ok()) {
    state.SkipWithError("could not watch the display");
    XCloseDisplay(input);
    return;
  }

  std::vector<double> page_us, grip_us, bare_us;
  for (auto _ : state) {
    for (int press = 0; press < kWarmUp + kPresses; ++press) {
      const auto n = static_cast<std::size_t>(press);
      const auto start = Clock::now();
      key(XK_Tab, true);
      if (!pump_until([&] { return host.downs.count() > n && maps.count() > n && raw.count() > n; })) {
        state.SkipWithError("a Tab press did not reach the page, the grip or the bare listener");
        break;
      }
      key(XK_Tab, false);
      if (!pump_until([&] { return host.ups.count() > n && unmaps.count() > n; })) {
        state.SkipWithError("a Tab release did not reach the page or hide the grip");
        break;
      }
      if (press < kWarmUp) continue;
      page_us.push_back(micros(host.downs.at(n) - start));
      grip_us.push_back(micros(maps.at(n) - start));
      bare_us.push_back(micros(raw.at(n) - start));
    }
  }
  plexa::overlay_set_hold_tab_listener(*host.app, false);
  XCloseDisplay(input);
  if (misplaced > 0) state.SkipWithError("the grip was mapped away from the cursor");
  if (page_us.empty()) return;
  const Spread page = spread(page_us), grip = spread(grip_us), raw_only = spread(bare_us);
  state.counters["keys_tab_median_us"] = page.median_us;
  state.counters["keys_tab_p95_us"] = page.p95_us;
  state.counters["grip_median_us"] = grip.median_us;
  state.counters["grip_p95_us"] = grip.p95_us;
  state.counters["bare_median_us"] = raw_only.median_us;
  state.counters["bare_p95_us"] = raw_only.p95_us;
  state.counters["keys_tab_over_bare"] = page.median_us / raw_only.median_us;
  state.counters["grip_over_bare"] = grip.median_us / raw_only.median_us;
  state.counters["keys_tab_p95_over_bare"] = page.p95_us / raw_only.p95_us;
  state.counters["grip_p95_over_bare"] = grip.p95_us / raw_only.p95_us;
}

}  // namespace

BENCHMARK(BM_TabPressToPageAndGripAgainstBareRawListener)->Iterations(1)->Unit(benchmark::kMillisecond);
