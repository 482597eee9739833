// The overlay on a real X server with a window manager (the suite runs under
// Xvfb and openbox): real GTK panels, the game window double, input made with
// XTest. The main window's page logs every overlay event it hears, so the
// tests read what the page got from the status log.
//
// One application serves every test of the suite; this thread is its main
// thread and runs GTK's loop while it waits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "manifest/commands/commands.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "framework/app.hpp"
#include "framework/gtk.hpp"
#include "core/core.hpp"
#include "lib/dispatch.hpp"
#include "lib/main_window.hpp"
#include "lib/quit.hpp"
#include "ingame/overlay/holdtab.hpp"
#include "ingame/overlay/panels.hpp"
#include "ingame/overlay/shortcuts.hpp"
#include "ingame/overlay/track.hpp"
#include "ingame/perf.hpp"
#include "platform/desktop.hpp"
#include "ingame/shown.hpp"
#include "core/status.hpp"
#include "core/window.hpp"
#include "overlay_host.hpp"
#include "game_window_double.hpp"
#include "temp_dir.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace plexa {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMainPage =
    R"(<!doctype html><html><head><script src="main.js"></script></head><body>main</body></html>)";
constexpr const char* kMainScript = R"(
const api = window.__PLEXA__;
const events = ['keys:tab', 'overlay:drag', 'overlay:cycle', 'overlay:hotkey', 'game:area', 'fg:change', 'main:shown'];
(async () => {
  for (const name of events) {
    await api.listen(name, (event) => api.invoke('log_line', { line: 'heard ' + name + ' ' + JSON.stringify(event.payload) }));
  }
  api.invoke('log_line', { line: 'page listening' });
})();
)";
// Every panel's page; one opened on its tool route logs the grip's hand
// events sent to its own window.
constexpr const char* kPanelPage =
    R"(<!doctype html><html><head><script src="panel.js"></script></head><body>panel</body></html>)";
constexpr const char* kPanelScript = R"(
const api = window.__PLEXA__;
const tool = /^#\/overlay\/tool\/(.+)$/.exec(location.hash);
if (tool) {
  (async () => {
    await api.listen('native-overlay:hand', (event) => api.invoke('log_line', { line: 'hand ' + JSON.stringify(event.payload) }),
                     { target: 'overlay-' + tool[1] });
    api.invoke('log_line', { line: 'panel listening ' + tool[1] });
  })();
}
)";

// Runs GTK's loop until `done` holds or the (generous) limit passes.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
}

// The game window double, waited for with GTK's loop running.
class GameDouble : public test::GameWindowDouble {
 public:
  GameDouble() : GameWindowDouble([](const std::function<bool()>& done) { return pump_until(done); }) {}
};

// XTest input on a connection of the test's own.
class Input {
 public:
  // The server switches to the XTest keyboard at its first key, changing
  // the mapping under every client: done once here, before the tests' keys.
  Input() : display_(XOpenDisplay(nullptr)) {
    key(XK_Shift_L, true);
    key(XK_Shift_L, false);
    pump_for(100ms);
  }
  ~Input() {
    if (display_) XCloseDisplay(display_);
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  void move(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  void button(bool down) {
    XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  void click(int x, int y) {
    move(x, y);
    button(true);
    button(false);
  }
  Display* display() const { return display_; }

 private:
  Display* display_;
};

class OverlayX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    fw::AppBuilder builder;
    builder.invoke_handler(lib_invoke_handler);
    builder.global_shortcut(shortcut_on_press);
    store_ = new test::TempDir();
    auto host = test::overlay_host_start(std::move(builder), store_->path(),
                                         {{"/main.html", kMainPage},
                                          {"/main.js", kMainScript},
                                          {"/index.html", kPanelPage},
                                          {"/panel.js", kPanelScript}},
                                         fw::LogicalPosition{300, 300});
    ASSERT_TRUE(host) << host.error();
    desktop_ = host->desktop;
    core_ = host->core;
    app_ = new fw::App(*host->app);
    main_window_handle = handle("main");
    ASSERT_TRUE(pump_until([] { return heard("page listening") > 0; }, 60s)) << log();
  }

  static std::string log() {
    std::string out;
    for (const auto& line : status_log_copy(core_->status)) out += line + "\n";
    return out;
  }
  static std::size_t heard(const std::string& part) {
    std::size_t n = 0;
    for (const auto& line : status_log_copy(core_->status)) n += line.find(part) != std::string::npos;
    return n;
  }

  // The grip's hand events the panels' pages heard, in order.
  static std::vector<common::Json> hands() {
    std::vector<common::Json> out;
    for (const auto& line : status_log_copy(core_->status)) {
      const auto at = line.find("hand {");
      if (at == std::string::npos) continue;
      if (auto payload = common::json_parse(std::string_view(line).substr(at + 5))) out.push_back(*payload);
    }
    return out;
  }

  // Whether the grip window is shown over the point.
  static bool grip_over(Display* display, int x, int y) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes where{};
      if (!XGetWindowAttributes(display, children[i], &where) || where.map_state != IsViewable ||
          !where.override_redirect || x < where.x || x >= where.x + where.width || y < where.y ||
          y >= where.y + where.height) {
        continue;
      }
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) && name) {
        found = std::string_view(name) == "Plexa panel grip";
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }

  // A command body called as the given window would call it.
  template <class Args>
  static commands::CommandResult as(const std::string& label,
                                    commands::CommandResult (*body)(const commands::CommandCall&, const Args&),
                                    const Args& args) {
    commands::CommandCall call{*app_, fw::InvokeCaller{label, label, "native://localhost", true}, std::nullopt};
    return body(call, args);
  }

  static platform::XWindow handle(const std::string& label) {
    auto window = app_->get_window(label);
    return window ? window->native_handle().value_or(0) : 0;
  }

  static void open_panel(const std::string& surface, commands::Rect bounds,
                         const std::string& route = "/overlay/main") {
    auto opened = as("main", commands::cmd_overlay_open, commands::OverlayOpenArgs{surface, route, bounds});
    ASSERT_TRUE(opened) << opened.error();
    pump_for(100ms);
  }

  static void apply(const std::string& surface, bool visible, bool take_mouse, std::optional<commands::Rect> bounds,
                    std::optional<double> grab_width = std::nullopt) {
    commands::OverlayApplyArgs args;
    args.surface = surface;
    args.visible = visible;
    args.take_mouse = take_mouse;
    args.bounds = bounds;
    args.grab_width = grab_width;
    auto applied = as("main", commands::cmd_overlay_apply, args);
    ASSERT_TRUE(applied) << applied.error();
    pump_for(200ms);
  }

  static inline std::shared_ptr<platform::Desktop> desktop_;
  static inline std::shared_ptr<Core> core_;
  static inline fw::App* app_ = nullptr;
  static inline test::TempDir* store_ = nullptr;
};

TEST_F(OverlayX11, ANewPanelIsHiddenUnmanagedAndClickThrough) {
  open_panel("build", {50, 50, 200, 120});
  const auto panel = handle("overlay-build");
  ASSERT_NE(panel, 0u);
  const auto facts = desktop_->facts(panel);
  ASSERT_TRUE(facts);
  EXPECT_FALSE(facts->viewable);
  EXPECT_TRUE(facts->override_redirect);
  EXPECT_TRUE(facts->input_empty);
  EXPECT_TRUE(facts->argb);
  EXPECT_EQ(std::ranges::count(desktop_->stacking(), panel), 0);
}

TEST_F(OverlayX11, ClicksGoThroughAClickThroughPanelAndAMousePanelNeverTakesTheFocus) {
  GameDouble game;
  game.command("move 0 0");
  game.command("activate");
  ASSERT_TRUE(pump_until([&] { return desktop_->active_window() == game.window(); }));
  open_panel("gold-read", {100, 100, 200, 150});
  apply("gold-read", true, false, commands::Rect{100, 100, 200, 150});
  ASSERT_TRUE(pump_until([&] { return desktop_->facts(handle("overlay-gold-read"))->viewable; }));
  Input input;
  const auto area = overlay_game_area(*desktop_, game.window());
  ASSERT_TRUE(area);
  // The double's own area starts below its frame; click inside both.
  const int x = std::max(area->client.x, 100) + 50, y = std::max(area->client.y, 100) + 50;
  input.click(x, y);
  EXPECT_FALSE(game.wait_line("button press 1").empty()) << "the click did not reach the double";

  apply("gold-read", true, true, std::nullopt);
  const std::size_t before = game.count("button press 1 " + std::to_string(x) + " " + std::to_string(y));
  input.click(x, y);
  pump_for(300ms);
  EXPECT_EQ(game.count("button press 1 " + std::to_string(x) + " " + std::to_string(y)), before);
  EXPECT_EQ(desktop_->active_window(), game.window());
  apply("gold-read", false, false, std::nullopt);
}

TEST_F(OverlayX11, ATabHoldIsOneDownAndOneUpWhileTheGameGetsEveryTab) {
  GameDouble game;
  game.command("activate");
  ASSERT_TRUE(pump_until([&] { return desktop_->active_window() == game.window(); }));
  overlay_set_hold_tab_listener(*app_, true);
  ASSERT_TRUE(overlay_view(*core_->overlay).hold_tab_on) << log();
  const std::size_t downs = heard("heard keys:tab {\"down\":true}");
  const std::size_t ups = heard("heard keys:tab {\"down\":false}");
  Input input;
  // Two holds (the server sends no repeats for XTest input; the listener's
  // own edge rule covers those).
  for (int hold = 0; hold < 2; ++hold) {
    input.key(XK_Tab, true);
    pump_for(100ms);
    input.key(XK_Tab, false);
    ASSERT_TRUE(pump_until([&] { return heard("heard keys:tab {\"down\":false}") == ups + hold + 1; })) << log();
  }
  pump_for(200ms);
  EXPECT_EQ(heard("heard keys:tab {\"down\":true}"), downs + 2);
  EXPECT_EQ(heard("heard keys:tab {\"down\":false}"), ups + 2);
  ASSERT_TRUE(pump_until([&] { return game.count("key release Tab") == 2; }));
  EXPECT_EQ(game.count("key press Tab"), 2u);
  // Other keys pass the listener by.
  input.key(XK_a, true);
  input.key(XK_a, false);
  pump_for(200ms);
  EXPECT_EQ(heard("heard keys:tab"), downs + ups + 4);

  // Quit releases the hook and waits for its thread.
  lib_release_input_hooks(*app_, "tray menu");
  EXPECT_EQ(hold_tab_hook_thread_id.load(), 0u);
  EXPECT_EQ(heard("the hook thread had not finished"), 0u) << log();
}

TEST_F(OverlayX11, TheGripMovesAPanel) {
  open_panel("pathfinder", {600, 400, 200, 100});
  apply("pathfinder", true, false, commands::Rect{600, 400, 200, 100}, 200.0);
  overlay_set_hold_tab_listener(*app_, true);
  Input input;
  input.move(650, 410);
  input.key(XK_Tab, true);
  const auto panel = handle("overlay-pathfinder");
  ASSERT_TRUE(pump_until([&] { return grip_over(input.display(), 650, 410); })) << log();
  // The grip is one of the program's windows for the performance report.
  std::vector<std::string> ours;
  for (const PerfWindow& window : perf_seams_of(*app_).our_windows()) ours.push_back(window.title);
  EXPECT_EQ(std::ranges::count(ours, "Plexa panel grip"), 1) << fmt::format("{}", fmt::join(ours, " | "));
  const std::size_t drags = heard("heard overlay:drag");
  input.button(true);
  input.move(700, 450);
  pump_for(200ms);
  input.button(false);
  ASSERT_TRUE(pump_until([&] { return heard("heard overlay:drag") >= drags + 2; })) << log();
  ASSERT_TRUE(pump_until([&] { return desktop_->facts(panel)->client.x == 650; })) << desktop_->facts(panel)->client.x;
  EXPECT_EQ(desktop_->facts(panel)->client.y, 440);
  // The grip follows the panel to where the drag left it: this point lies
  // on the bar there, and off the bar where it was.
  input.move(820, 455);
  EXPECT_TRUE(pump_until([&] { return grip_over(input.display(), 820, 455); })) << log();
  input.key(XK_Tab, false);
  pump_for(200ms);
  overlay_set_hold_tab_listener(*app_, false);
  apply("pathfinder", false, false, std::nullopt);
}

TEST_F(OverlayX11, AStillPressOnTheBarIsATapAndTheCornerGivesDownMovesUp) {
  open_panel("math-items", {1000, 400, 200, 100}, "/overlay/tool/math-items");
  ASSERT_TRUE(pump_until([&] { return heard("panel listening math-items") > 0; })) << log();
  apply("math-items", true, false, commands::Rect{1000, 400, 200, 100}, 200.0);
  const auto panel = handle("overlay-math-items");
  overlay_set_hold_tab_listener(*app_, true);
  Input input;
  const std::size_t seen = hands().size();
  const std::size_t drags = heard("heard overlay:drag");
  input.move(1050, 410);
  input.key(XK_Tab, true);
  ASSERT_TRUE(pump_until([&] { return grip_over(input.display(), 1050, 410); })) << log();
  input.button(true);
  input.button(false);
  ASSERT_TRUE(pump_until([&] { return hands().size() > seen; })) << log();
  EXPECT_EQ(hands()[seen], (common::Json{{"phase", "tap"}, {"x", 50}, {"y", 10}}));
  // The grip comes back over the bar for the next press of the same hold.
  ASSERT_TRUE(pump_until([&] { return grip_over(input.display(), 1050, 410); })) << log();
  input.button(true);
  input.button(false);
  ASSERT_TRUE(pump_until([&] { return hands().size() > seen + 1; })) << log();
  EXPECT_EQ(hands()[seen + 1].value("phase", ""), "tap");
  // Each press was a drag of the bar that left the panel where it was.
  ASSERT_TRUE(pump_until([&] { return heard("heard overlay:drag") >= drags + 4; })) << log();
  EXPECT_EQ(desktop_->facts(panel)->client.x, 1000);

  // The corner, 22 px square at the zone's bottom right: the page resizes.
  input.move(1190, 490);
  ASSERT_TRUE(pump_until([&] { return grip_over(input.display(), 1190, 490); })) << log();
  const std::size_t corner = hands().size();
  input.button(true);
  input.move(1220, 510);
  pump_for(50ms);
  input.move(1240, 530);
  pump_for(50ms);
  input.button(false);
  ASSERT_TRUE(pump_until([&] { return !hands().empty() && hands().back().value("phase", "") == "up"; })) << log();
  auto resize = hands();
  resize.erase(resize.begin(), resize.begin() + static_cast<std::ptrdiff_t>(corner));
  ASSERT_GE(resize.size(), 3u) << log();
  EXPECT_EQ(resize.front(), (common::Json{{"phase", "down"}, {"x", 190}, {"y", 90}}));
  EXPECT_EQ(resize.back(), (common::Json{{"phase", "up"}, {"x", 240}, {"y", 130}}));
  for (std::size_t i = 1; i + 1 < resize.size(); ++i) EXPECT_EQ(resize[i].value("phase", ""), "move") << i;
  // Only the page moves or sizes a panel for its corner.
  EXPECT_EQ(desktop_->facts(panel)->client.x, 1000);
  EXPECT_EQ(desktop_->facts(panel)->client.width, 200);
  input.key(XK_Tab, false);
  pump_for(200ms);
  overlay_set_hold_tab_listener(*app_, false);
  apply("math-items", false, false, std::nullopt);
}

// The tracker keeps each panel window's place and size from the window's own
// events: the grip follows a panel that grows, moves, is hidden and shown
// again elsewhere at another size, and is closed and opened again as a new
// window. Each point lies on the bar only at the panel's newest place and
// size.
TEST_F(OverlayX11, TheGripFollowsAPanelThatResizesMovesHidesAndReopens) {
  overlay_set_hold_tab_listener(*app_, true);
  Input input;
  const auto grip_during_a_hold_at = [&](int x, int y) {
    input.move(x, y);
    input.key(XK_Tab, true);
    const bool shown = pump_until([&] { return grip_over(input.display(), x, y); });
    input.key(XK_Tab, false);
    EXPECT_TRUE(pump_until([&] { return !grip_over(input.display(), x, y); }));
    return shown;
  };
  open_panel("duel-check", {200, 600, 200, 100});
  apply("duel-check", true, false, commands::Rect{200, 600, 200, 100}, 500.0);
  EXPECT_TRUE(grip_during_a_hold_at(250, 610)) << log();
  apply("duel-check", true, false, commands::Rect{200, 600, 400, 100}, 500.0);
  EXPECT_TRUE(grip_during_a_hold_at(550, 610)) << log();
  apply("duel-check", true, false, commands::Rect{700, 300, 400, 100}, 500.0);
  EXPECT_TRUE(grip_during_a_hold_at(1050, 310)) << log();
  apply("duel-check", false, false, std::nullopt);
  apply("duel-check", true, false, commands::Rect{100, 200, 450, 150}, 500.0);
  EXPECT_TRUE(grip_during_a_hold_at(520, 210)) << log();
  // What the tracker keeps of the panel's window is where X has it; a
  // closed window's facts go with it.
  const auto closed = handle("overlay-duel-check");
  const auto kept = panel_window_of("duel-check");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->window, closed);
  EXPECT_EQ((platform::ScreenRect{kept->x, kept->y, static_cast<std::int32_t>(kept->width),
                                  static_cast<std::int32_t>(kept->height)}),
            desktop_->facts(closed)->client);

  overlay_close_panel(*app_, "duel-check");
  ASSERT_TRUE(pump_until([] { return handle("overlay-duel-check") == 0; }));
  EXPECT_TRUE(pump_until([&] { return !panel_windows_find(closed); }));
  open_panel("duel-check", {900, 700, 500, 100});
  apply("duel-check", true, false, commands::Rect{900, 700, 500, 100}, 500.0);
  EXPECT_TRUE(grip_during_a_hold_at(1370, 710)) << log();
  overlay_set_hold_tab_listener(*app_, false);
  apply("duel-check", false, false, std::nullopt);
}

TEST_F(OverlayX11, GameAreaFollowsTheDoubleAndItsEndIsOneGone) {
  GameDouble game;
  auto tracked = as("main", commands::cmd_overlay_track,
                    commands::OverlayTrackArgs{static_cast<std::int64_t>(game.window())});
  ASSERT_TRUE(tracked) << tracked.error();
  ASSERT_TRUE(pump_until([&] { return heard("heard game:area {\"area\"") > 0; })) << log();
  EXPECT_NE(log().find("following the game window (pid " + std::to_string(game.pid()) + ")"), std::string::npos);
  const std::size_t areas = heard("heard game:area");
  game.command("move 300 200");
  ASSERT_TRUE(pump_until([&] { return heard("heard game:area") > areas; })) << log();
  game.command("destroy");
  ASSERT_TRUE(pump_until([&] { return heard("\"gone\":true") == 1; })) << log();
  pump_for(1200ms);
  EXPECT_EQ(heard("\"gone\":true"), 1u);
  EXPECT_EQ(followed_game_window.load(), 0u);
  auto stale = as("main", commands::cmd_overlay_track,
                  commands::OverlayTrackArgs{static_cast<std::int64_t>(game.window())});
  EXPECT_EQ(stale.error(), "no such window");
}

TEST_F(OverlayX11, ForegroundChangesFollowActivation) {
  // The watch threads of setup, here started by the test.
  static std::once_flag once;
  std::call_once(once, [] {
    overlay_app_fill(*app_);
    std::thread([app = *app_] { overlay_foreground_hook_loop(app); }).detach();
  });
  GameDouble game;
  const std::string game_change = "\"className\":\"League of Legends.exe\",\"hwnd\":" + std::to_string(game.window());
  // The window manager activates the new window; then the main window and
  // the game again.
  game.command("activate");
  ASSERT_TRUE(pump_until([&] { return heard(game_change) >= 1; })) << log();
  EXPECT_EQ(last_foreground_window.load(), game.window());
  const std::string main_change = "\"hwnd\":" + std::to_string(handle("main")) + ",\"ownOverlay\":false";
  const std::size_t before = heard(main_change);
  ASSERT_TRUE(desktop_->activate(handle("main")));
  ASSERT_TRUE(pump_until([&] { return heard(main_change) > before; })) << log();
}

TEST_F(OverlayX11, AFullscreenGameCoversTheMainWindowAndAnotherDesktopIsItsOwnReason) {
  GameDouble game;
  followed_game_window = game.window();
  game.command("fullscreen");
  ASSERT_TRUE(pump_until([&] {
    shown_check_now(*app_);
    return shown_last_reason() == ShownReason::covered;
  })) << log();
  game.command("minimise");
  ASSERT_TRUE(pump_until([&] {
    shown_check_now(*app_);
    return shown_last_reason() == ShownReason::shown;
  }));
  // The main window to the second desktop.
  XEvent event{};
  Input input;
  event.xclient.type = ClientMessage;
  event.xclient.window = handle("main");
  event.xclient.message_type = XInternAtom(input.display(), "_NET_WM_DESKTOP", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;
  event.xclient.data.l[1] = 2;
  XSendEvent(input.display(), DefaultRootWindow(input.display()), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(input.display(), False);
  ASSERT_TRUE(pump_until([&] {
    shown_check_now(*app_);
    return shown_last_reason() == ShownReason::other_desktop || shown_last_reason() == ShownReason::minimised;
  })) << "the window manager kept the window on this desktop";
  event.xclient.data.l[0] = 0;
  XSendEvent(input.display(), DefaultRootWindow(input.display()), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(input.display(), False);
  followed_game_window = 0;
}

// A watcher's passes on a thread of its own, its connection hearing changes,
// every 20 ms until it goes.
class WatcherThread {
 public:
  WatcherThread(platform::Desktop& desktop, std::function<void()> pass)
      : thread_([this, &desktop, pass = std::move(pass)] {
          desktop.hear_changes();
          while (!stop_) {
            pass();
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~WatcherThread() {
    stop_ = true;
    thread_.join();
  }
  WatcherThread(const WatcherThread&) = delete;
  WatcherThread& operator=(const WatcherThread&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The watcher measures again only when its connection hears a change: each
// change that decides is heard.
TEST_F(OverlayX11, TheMainWindowWatcherHearsEveryChangeThatDecides) {
  followed_game_window = 0;
  ShownWatch watch;
  WatcherThread watcher(*desktop_, [&] { shown_watch_check(*app_, *desktop_, watch); });
  const auto becomes = [](ShownReason reason) {
    return pump_until([&] { return shown_last_reason() == reason; });
  };
  {
    GameDouble game;
    game.command("fullscreen");
    EXPECT_TRUE(becomes(ShownReason::covered)) << "a window over it";
    game.command("opacity 0.5");
    EXPECT_TRUE(becomes(ShownReason::shown)) << "the window made translucent";
    game.command("opacity 1");
    EXPECT_TRUE(becomes(ShownReason::covered)) << "and opaque again";
    game.command("input-empty");
    EXPECT_TRUE(becomes(ShownReason::shown)) << "its input shape made empty";
    followed_game_window = game.window();
    EXPECT_TRUE(becomes(ShownReason::covered)) << "the followed game covers even so";
    game.command("minimise");
    EXPECT_TRUE(becomes(ShownReason::shown)) << "the game minimised";
    followed_game_window = 0;
  }
  {
    GameDouble game;
    game.command("fullscreen");
    EXPECT_TRUE(becomes(ShownReason::covered));
    game.command("destroy");
    EXPECT_TRUE(becomes(ShownReason::shown)) << "the covering window gone";
  }
  auto main = app_->get_window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->hide());
  EXPECT_TRUE(becomes(ShownReason::in_tray));
  ASSERT_TRUE(main->show());
  EXPECT_TRUE(becomes(ShownReason::shown));
  ASSERT_TRUE(main->minimize());
  EXPECT_TRUE(becomes(ShownReason::minimised));
  ASSERT_TRUE(main->unminimize());
  EXPECT_TRUE(becomes(ShownReason::shown));
}

// The performance report's own windows as the window manager keeps them: a
// minimised window is still one of those on screen, marked minimised; one
// hidden to the tray (withdrawn, minimised before or not) is hidden.
TEST_F(OverlayX11, TheReportCountsAMinimisedWindowAsShownMinimisedAndAHiddenOneAsHidden) {
  auto main = app_->get_window("main");
  ASSERT_TRUE(main);
  const platform::XWindow main_handle = handle("main");
  Perf perf(platform::system_process_facts(), platform::system_process_scheduling(),
            std::make_shared<common::SystemClock>());
  perf.seams = perf_seams_of(*app_);
  // The report's list of own windows.
  const auto windows_part = [&] {
    const std::string report = perf_report(perf, "t");
    const std::string_view head = "our windows on screen: ";
    const auto from = report.find(head);
    const auto to = report.find("; main page: ");
    if (from == std::string::npos || to == std::string::npos) return report;
    return report.substr(from + head.size(), to - from - head.size());
  };
  const auto lists = [&](std::string_view entry) {
    const std::string part = windows_part();
    return part.starts_with(fmt::format("shown {},", entry)) || part.find(fmt::format(", {},", entry)) != std::string::npos;
  };
  const auto facts_become = [&](const std::function<bool(const platform::WindowFacts&)>& wanted) {
    return pump_until([&] {
      const auto facts = desktop_->facts(main_handle);
      return facts && wanted(*facts);
    });
  };

  ASSERT_TRUE(facts_become([](const platform::WindowFacts& facts) { return facts.viewable && !facts.iconic; }));
  EXPECT_TRUE(lists("Plexa")) << windows_part();
  ASSERT_TRUE(main->hide());
  EXPECT_TRUE(pump_until([&] { return !lists("Plexa"); })) << windows_part();
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(facts_become([](const platform::WindowFacts& facts) { return facts.viewable && !facts.iconic; }));

  ASSERT_TRUE(main->minimize());
  ASSERT_TRUE(facts_become([](const platform::WindowFacts& facts) { return facts.iconic; }));
  EXPECT_TRUE(lists("Plexa [minimised]")) << windows_part();

  // Hidden while minimised: the window manager withdraws it.
  ASSERT_TRUE(main->hide());
  EXPECT_TRUE(pump_until([&] { return !lists("Plexa [minimised]") && !lists("Plexa"); })) << windows_part();

  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->unminimize());
  ASSERT_TRUE(facts_become([](const platform::WindowFacts& facts) { return facts.viewable && !facts.iconic; }));
  EXPECT_TRUE(lists("Plexa")) << windows_part();
}

TEST_F(OverlayX11, TheForegroundPollHearsANewTitleAndTheFollowedWindowsMoves) {
  overlay_app_fill(*app_);
  ForegroundPoll poll;
  WatcherThread poller(*desktop_, [&] { overlay_foreground_poll(*app_, *desktop_, poll); });
  GameDouble game;
  game.command("activate");
  const std::string game_change = "\"className\":\"League of Legends.exe\",\"hwnd\":" + std::to_string(game.window());
  ASSERT_TRUE(pump_until([&] { return heard(game_change) >= 1; })) << log();
  game.command("retitle A title of the loading screen");
  EXPECT_TRUE(pump_until([&] { return heard("\"title\":\"A title of the loading screen\"") >= 1; })) << log();

  const std::size_t followed = heard("heard game:area {\"area\"");
  followed_game_window = game.window();
  ASSERT_TRUE(pump_until([&] { return heard("heard game:area {\"area\"") > followed; })) << log();
  const std::size_t areas = heard("heard game:area");
  game.command("move 320 240");
  EXPECT_TRUE(pump_until([&] { return heard("heard game:area") > areas; })) << log();
  followed_game_window = 0;
  overlay_game_area_state().reset();
}

TEST_F(OverlayX11, AShortcutPressIsACycleAndATakenOneAnswersFalse) {
  Input input;
  auto set = as("main", commands::cmd_shortcut_set, commands::ShortcutSetArgs{"Ctrl+Shift+K", std::nullopt});
  ASSERT_TRUE(set);
  ASSERT_EQ(std::get<common::Json>(*set), true);
  const std::size_t before = heard("heard overlay:cycle");
  input.key(XK_Control_L, true);
  input.key(XK_Shift_L, true);
  input.key(XK_k, true);
  input.key(XK_k, true);
  input.key(XK_k, false);
  input.key(XK_Shift_L, false);
  input.key(XK_Control_L, false);
  ASSERT_TRUE(pump_until([&] { return heard("heard overlay:cycle") == before + 1; })) << log();
  pump_for(200ms);
  EXPECT_EQ(heard("heard overlay:cycle"), before + 1);

  // Another client holds Ctrl+Shift+L.
  const KeyCode held = XKeysymToKeycode(input.display(), XK_l);
  XGrabKey(input.display(), held, ControlMask | ShiftMask, DefaultRootWindow(input.display()), False, GrabModeAsync,
           GrabModeAsync);
  XSync(input.display(), False);
  set = as("main", commands::cmd_shortcut_set, commands::ShortcutSetArgs{"Ctrl+Shift+L", std::nullopt});
  ASSERT_TRUE(set);
  EXPECT_EQ(std::get<common::Json>(*set), false);
}

}  // namespace
}  // namespace plexa
