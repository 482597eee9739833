// A Tab press on the X server, four ways in the same run. Needs a display:
// run it under scripts/with-display.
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
//             event delivery alone costs);
//   floor:    XTest Tab down until a bare WebKitWebView's page has answered
//             the press through a script message handler: a bare XInput2
//             listener hands it to GTK's loop, which gives it to the page
//             (no program code; what keys:tab cannot go below).
//
// keys:tab, grip and bare share their presses; the floor's page gets
// presses of its own, in blocks taking turns with the program's (A B B A
// ...), the other side idle meanwhile: the program's listener is off, the
// floor's listener passes the presses by.
//
// Counters: each side's median and p95 in microseconds; keys_tab_over_floor
// (and its p95 twin) against the floor; keys_tab_over_bare, grip_over_bare
// (and their p95 twins) against the bare listener.
//
// Where the time of a hold's first tracker pass went (steady-clock marks
// in the tracker, one run, medians): before, the pass asked the main thread
// for each panel's handle, size and scale (three waits behind the page's
// work on the main thread) and read the panel's geometry (five X round
// trips with the error syncs): 660 us of it; the missed-release check's
// keymap read came first (260 us: the first round trip after the press
// waits behind the server's backlog); the pointer and its button took two
// round trips; the tracker was woken after the page's event was sent.
//   1. The handle, size and scale kept from the panel window's own events
//      (configure and scale), the hit test with no main-thread wait: grip
//      1.9 -> 1.0 ms median (9.3x -> 4.7x bare).
//   2. The keymap read after the grip, the tracker woken before the page's
//      event is sent: 0.8-1.6 ms (3.3x-6.4x; waking it after costs both
//      sides, 5 runs: grip 3.25x, keys:tab 1.51x the floor, medians).
//   3. The panel's origin in one round trip (a translation to the root) and
//      the pointer with its button in one: the pass is now two round trips
//      and the show, grip 0.34-0.48 ms.
// What is left of keys:tab beyond the floor: the listener's hand-off to its
// consumer thread (35 us median), the tracker's wake (14 us), the emit
// (48 us) and the framework's delivery to the page and the page's call back.
//
// Runs on Xvfb (load average beside each, on 8 cores shared by six
// developers: high and varying), keys_tab_over_floor / grip_over_bare:
//   before: 1.73 / 10.4 (9.7), 1.72 / 7.37 (9.2), 1.72 / 8.25 (9.2),
//           2.24 / 11.4 (8.8), 2.09 / 13.0 (8.9); medians 1.73 / 10.4.
//   after:  1.29 / 2.42 (13.0), 1.28 / 2.62 (13.0), 1.37 / 2.47 (12.3),
//           1.31 / 2.39 (12.3), 1.51 / 3.21 (11.6); medians 1.31 / 2.47;
//           beside a sanitizer build of this developer's own:
//           1.71 / 4.71 (11.3), 1.63 / 5.01 (11.3), 1.64 / 2.80 (11.6),
//           1.23 / 3.57 (11.8), 1.81 / 3.96 (12.1), 1.66 / 3.29 (12.1),
//           1.58 / 3.68 (12.3); medians 1.64 / 3.68;
//           then without it: 1.33 / 2.93 (6.3), 1.38 / 4.08 (5.9),
//           1.36 / 3.76 (5.9), 1.36 / 3.06 (6.3), 1.39 / 3.50 (6.2),
//           1.17 / 3.53 (6.2), 1.43 / 3.92 (6.6); medians 1.36 / 3.53.
//   Over all 19 runs: 1.38 / 3.50. Neither goal (1.3x the floor, 3x the
//   bare listener) holds run after run on this machine: the grip is now
//   three thread wakes (listener, consumer, tracker), two round trips
//   (pointer 130 us, origin 77 us median, the first paying the server's
//   backlog of the press) and the map; the panel's origin from its own
//   configure events would save the second round trip.
//
// Then, marks from the raw event on the listener's thread to the page's call
// back reaching the host (one run each, medians, load 1-4): the consumer's
// wake 35-44 us, the tracker's wake 9-18 us, the emit to the main thread's
// start of the delivery 13 us, the delivery on the main thread 48-58 us (of
// it 31-39 us the webview's call of the page function: WebKit turns its
// arguments into script values in this process first, 11 us more to build
// them), the page 700-900 us, the host's reading of the call back 25-29 us;
// the floor's page 660-970 us from its listener's hand-off.
//   4. The panel's origin kept from its window's own move events, as its
//      size is: the tracker asks X for the pointer alone. Grip 2.22x ->
//      2.12x the bare listener (medians of 5 runs each, same session).
//   5. Events reach the page through the web process's extension: one
//      message with the two texts, which the extension hands to the page
//      script's deliver; no script call with arguments. The delivery on the
//      main thread 28-34 us; the page's part of keys:tab is now below the
//      floor's (660-735 us against 690-820 us). keys:tab 1.30x -> 1.15x.
// What is left beyond the floor (marks, medians): the hand-off to the
// consumer thread 36-39 us (the listener only hands the edge on), the
// tracker's wake 9-15 us (before the page's event, for the grip), the emit
// 15 us to the main thread, the message to the page 25-31 us and the host's
// reading of the call back 25 us.
//
// Runs in one session (load average beside each), keys_tab_over_floor /
// grip_over_bare:
//   before (main): 1.31 / 2.28 (1.57), 1.32 / 2.17 (1.44), 1.19 / 2.22 (1.44),
//           1.32 / 2.31 (1.33), 1.28 / 2.16 (1.33); medians 1.31 / 2.22.
//   step 4: 1.38 / 2.17 (1.20), 1.30 / 2.15 (1.11), 1.19 / 2.12 (1.11),
//           1.22 / 2.03 (1.34), 1.30 / 2.08 (1.34); medians 1.30 / 2.12.
//   step 5: 1.15 / 2.02 (1.75), 1.19 / 2.12 (1.69), 1.23 / 2.13 (1.69),
//           1.13 / 2.12 (1.71), 1.15 / 2.24 (1.71), 1.08 / 2.10 (1.65),
//           1.06 / 2.03 (1.65), 1.15 / 2.13 (1.50), 1.19 / 2.16 (1.62),
//           1.19 / 2.15 (1.62), 1.11 / 1.99 (1.65), 1.14 / 2.09 (1.65);
//           medians 1.15 / 2.12;
//           beside the thread sanitizer's suites: 1.20 / 2.33 (1.59),
//           1.09 / 2.41 (1.46), 1.28 / 2.20 (1.46), 1.24 / 2.34 (1.58),
//           1.28 / 2.04 (1.58); medians 1.24 / 2.33.
//   An edge recorded and told to the page in one step (a lock over both, so
//   a release from another thread never overtakes its press), against the
//   build before the change, runs taking turns, 15 each, load 0.8-4:
//   before 1.35 / 2.25, after 1.37 / 2.24 (medians); the runs' spread is
//   1.20-1.55 on either side. On a machine this busy keys:tab sits at
//   1.3-1.4x the floor.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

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
constexpr int kPresses = 200;  // per side
constexpr int kBlock = 20;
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
constexpr const char* kFloorPage = R"(<!doctype html><html><head><script>
const handlers = window.webkit.messageHandlers;
function press(event) { handlers.tab.postMessage({ down: event.down }); }
handlers.ready.postMessage(true);
</script></head><body>floor</body></html>)";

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

// A bare XInput2 listener: raw key presses of Tab on the root window, each
// handed to `on_press` with the time it arrived.
std::unique_ptr<XWatch> raw_tab_listener(std::function<void(Clock::time_point)> on_press) {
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
      [opcode, tab, on_press = std::move(on_press)](Display* display, XEvent& event) {
        const auto now = Clock::now();
        if (event.xcookie.type != GenericEvent || event.xcookie.extension != *opcode) return;
        if (!XGetEventData(display, &event.xcookie)) return;
        const bool is_tab = event.xcookie.evtype == XI_RawKeyPress &&
                            static_cast<XIRawEvent*>(event.xcookie.data)->detail == *tab;
        XFreeEventData(display, &event.xcookie);
        if (is_tab) on_press(now);
      });
}

// The floor of `keys:tab`: a bare WebKitWebView whose page answers each
// press it is given through a script message handler. No code of the
// program's: the press goes from a bare listener's thread to GTK's loop,
// into the page, and back to the loop.
struct FloorPage {
  Arrivals replies;
  bool ready = false;
  // Whether the listener's presses go to the page.
  std::atomic<bool> armed{false};
  WebKitWebView* view = nullptr;

  void start() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "ready");
    webkit_user_content_manager_register_script_message_handler(content, "tab");
    g_signal_connect(content, "script-message-received::ready",
                     G_CALLBACK(+[](WebKitUserContentManager*, gpointer, FloorPage* self) { self->ready = true; }),
                     this);
    g_signal_connect(content, "script-message-received::tab",
                     G_CALLBACK(+[](WebKitUserContentManager*, gpointer, FloorPage* self) {
                       self->replies.add(Clock::now());
                     }),
                     this);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(window), 900, 100);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_html(view, kFloorPage, "http://floor.invalid/");
  }

  // From the listener's thread: the press goes to the page on GTK's loop.
  void post_press() {
    if (!armed) return;
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          constexpr std::string_view press = R"(press({"down":true}))";
          webkit_web_view_evaluate_javascript(static_cast<FloorPage*>(data)->view, press.data(),
                                              static_cast<gssize>(press.size()), nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
          return G_SOURCE_REMOVE;
        },
        this);
  }
};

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
  FloorPage& floor = *new FloorPage;
  floor.start();
  if (!pump_until([&] { return floor.ready; }, 60s)) {
    state.SkipWithError("the floor's page did not start");
    XCloseDisplay(input);
    return;
  }
  pump_until([] { return false; }, 1s);
  Arrivals raw, maps, unmaps;
  std::atomic<int> misplaced{0};
  const auto bare = raw_tab_listener([&raw](Clock::time_point at) { raw.add(at); });
  const auto floor_listener = raw_tab_listener([&floor](Clock::time_point) { floor.post_press(); });
  const auto watch = grip_watch(maps, unmaps, misplaced);
  if (!bare->ok() || !floor_listener->ok() || !watch->ok()) {
    state.SkipWithError("could not watch the display");
    XCloseDisplay(input);
    return;
  }

  // One press of each side; false (and the benchmark's error) when it did
  // not get through.
  std::vector<double> page_us, grip_us, bare_us, floor_us;
  auto program_press = [&](bool record) {
    const std::size_t downs = host.downs.count(), ups = host.ups.count(), mapped = maps.count(),
                      unmapped = unmaps.count(), raws = raw.count();
    const auto start = Clock::now();
    key(XK_Tab, true);
    if (!pump_until([&] { return host.downs.count() > downs && maps.count() > mapped && raw.count() > raws; })) {
      state.SkipWithError("a Tab press did not reach the page, the grip or the bare listener");
      return false;
    }
    key(XK_Tab, false);
    if (!pump_until([&] { return host.ups.count() > ups && unmaps.count() > unmapped; })) {
      state.SkipWithError("a Tab release did not reach the page or hide the grip");
      return false;
    }
    if (record) {
      page_us.push_back(micros(host.downs.at(downs) - start));
      grip_us.push_back(micros(maps.at(mapped) - start));
      bare_us.push_back(micros(raw.at(raws) - start));
    }
    return true;
  };
  auto floor_press = [&](bool record) {
    const std::size_t replies = floor.replies.count();
    const auto start = Clock::now();
    key(XK_Tab, true);
    if (!pump_until([&] { return floor.replies.count() > replies; })) {
      state.SkipWithError("a Tab press did not reach the floor's page");
      return false;
    }
    key(XK_Tab, false);
    if (record) floor_us.push_back(micros(floor.replies.at(replies) - start));
    return true;
  };
  // The sides take turns in blocks, A B B A A B ..., one side at a time: the
  // program's listener is off while the floor's page gets the presses, and
  // the floor's listener passes them by while the program has them. Each
  // block's first press is not counted.
  auto program_turn = [&](bool on) {
    floor.armed = !on;
    plexa::overlay_set_hold_tab_listener(*host.app, on);
    if (on && !plexa::overlay_view(*host.core->overlay).hold_tab_on) {
      state.SkipWithError("the hold-Tab listener did not start again");
      return false;
    }
    return true;
  };
  for (auto _ : state) {
    bool going = true;
    for (int press = 0; going && press < kWarmUp; ++press) going = program_press(false);
    going = going && program_turn(false);
    for (int press = 0; going && press < kWarmUp; ++press) going = floor_press(false);
    for (int block = 0; going && block < 2 * kPresses / kBlock; ++block) {
      const bool program = block % 4 == 0 || block % 4 == 3;
      going = program_turn(program);
      for (int press = 0; going && press <= kBlock; ++press) {
        going = program ? program_press(press > 0) : floor_press(press > 0);
      }
    }
  }
  plexa::overlay_set_hold_tab_listener(*host.app, false);
  XCloseDisplay(input);
  if (misplaced > 0) state.SkipWithError("the grip was mapped away from the cursor");
  if (page_us.empty()) return;
  const Spread page = spread(page_us), grip = spread(grip_us), raw_only = spread(bare_us),
               floor_page = spread(floor_us);
  state.counters["keys_tab_median_us"] = page.median_us;
  state.counters["keys_tab_p95_us"] = page.p95_us;
  state.counters["grip_median_us"] = grip.median_us;
  state.counters["grip_p95_us"] = grip.p95_us;
  state.counters["bare_median_us"] = raw_only.median_us;
  state.counters["bare_p95_us"] = raw_only.p95_us;
  state.counters["floor_median_us"] = floor_page.median_us;
  state.counters["floor_p95_us"] = floor_page.p95_us;
  state.counters["keys_tab_over_floor"] = page.median_us / floor_page.median_us;
  state.counters["keys_tab_p95_over_floor"] = page.p95_us / floor_page.p95_us;
  state.counters["keys_tab_over_bare"] = page.median_us / raw_only.median_us;
  state.counters["grip_over_bare"] = grip.median_us / raw_only.median_us;
  state.counters["keys_tab_p95_over_bare"] = page.p95_us / raw_only.p95_us;
  state.counters["grip_p95_over_bare"] = grip.p95_us / raw_only.p95_us;
}

}  // namespace

BENCHMARK(BM_TabPressToPageAndGripAgainstBareRawListener)->Iterations(1)->Unit(benchmark::kMillisecond);
