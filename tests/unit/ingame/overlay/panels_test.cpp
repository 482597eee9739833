// Opening and closing panels, their window, the frameless check and the
// activation guard.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <limits>

#include "ingame/overlay/panels.hpp"
#include "overlay_app.hpp"

namespace plexa {
namespace {

using Kind = fw::headless::Answer::Kind;
using namespace std::chrono_literals;

// Both strings are matched exactly, so "Build" and a tool route with a trailing space are refused.
// A tool route has to name its own surface: build may not take pathfinder's. The HUD and the
// reminder take one route each, and plan-reminder is refused even the tool route that carries its
// name.
TEST(OverlayRoutes, EachSurfaceTakesItsOwnRoutes) {
  struct Case {
    const char* surface;
    const char* route;
    bool allowed;
  } cases[] = {
      {"build", "/overlay/tool/build", true},      {"build", "/overlay/main", true},
      {"build", "/overlay/hud", false},            {"build", "/overlay/tool/pathfinder", false},
      {"skill-hud", "/overlay/hud", true},         {"skill-hud", "/overlay/main", false},
      {"plan-reminder", "/overlay/reminder", true}, {"plan-reminder", "/overlay/tool/plan-reminder", false},
      {"Build", "/overlay/main", false},           {"build", "/overlay/tool/build ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(overlay_route_allowed(c.surface, c.route), c.allowed) << c.surface << c.route;
}

// Each call breaks a single rule, so the error text shows which check refused it. gold-read with
// /overlay/main would be fine from the main window; only the calling window is wrong there. The
// last two lines make sure that a refusal leaves no window behind.
TEST(OverlayOpen, RefusesOtherWindowsUnknownSurfacesAndForeignRoutes) {
  test::OverlayApp app;
  app.open_panel("build");
  const common::Json bounds = {0, 0, 10, 10};
  auto from_panel = app.invoke("overlay-build", "overlay_open",
                               {{"surface", "gold-read"}, {"route", "/overlay/main"}, {"bounds", bounds}});
  EXPECT_EQ(from_panel.error, "only the main window may drive the overlay");
  EXPECT_EQ(app.invoke("main", "overlay_open", {{"surface", "Build"}, {"route", "/overlay/main"}, {"bounds", bounds}})
                .error,
            "unknown overlay surface Build");
  EXPECT_EQ(
      app.invoke("main", "overlay_open", {{"surface", "math-items"}, {"route", "/overlay/hud"}, {"bounds", bounds}})
          .error,
      "overlay route /overlay/hud is not allowed for math-items");
  EXPECT_FALSE(app.app().get_window("overlay-gold-read"));
  EXPECT_FALSE(app.app().get_window("overlay-math-items"));
}

TEST(OverlayOpen, ANewPanelIsAHiddenClickThroughNeverFocusedWindow) {
  test::OverlayApp app;
  app.open_panel("skill-sequence");
  const auto window = app.driver->window("overlay-skill-sequence");
  ASSERT_TRUE(window);
  const fw::WindowSettings& s = window->settings;
  EXPECT_EQ(s.url, "index.html#/overlay/main");
  EXPECT_EQ(s.title, "Plexa skill-sequence");
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(s.focusable);
  EXPECT_FALSE(s.focused);
  EXPECT_FALSE(s.decorations);
  EXPECT_TRUE(s.transparent);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_TRUE(s.skip_taskbar);
  EXPECT_FALSE(s.resizable);
  // Pins the exact length of the script, so an edit to it, even of white space, needs this number
  // changed too.
  EXPECT_EQ(s.initialization_script.size(), 172u);
  // The settings above are what the window was created with; click-through and visibility are read
  // here from the live window, because they can change after creation.
  EXPECT_TRUE(window->click_through);
  EXPECT_FALSE(window->visible);
}

// A link or a script in a panel never takes the always-on-top window over
// the game to another site: the panel keeps to the app's pages, as the main
// window does, and the refusal is a security line.
TEST(OverlayOpen, APanelLeavesTheAppsPagesOnlyByBeingRefused) {
  test::OverlayApp app;
  app.open_panel("build");
  const std::string start = app.driver->window("overlay-build")->url;
  for (const char* url : {"https://example.com/", "file:///etc/passwd", "native://elsewhere/index.html"}) {
    app.driver->user_navigate("overlay-build", url);
    EXPECT_EQ(app.driver->window("overlay-build")->url, start) << url;
    // The searched text ends in a line break, so the address has to close its log line, and the
    // count of one rules out a refusal that is logged twice.
    EXPECT_EQ(test::OverlayApp::count(app.log(), std::string("[security] blocked navigation to ") + url + "\n"), 1u)
        << url;
  }
  // The counterpart to the refusals: another route on the app's own origin must still work, or a
  // guard that blocks everything would pass this test.
  app.driver->user_navigate("overlay-build", "native://localhost/index.html#/overlay/tool/build");
  EXPECT_EQ(app.driver->window("overlay-build")->url, "native://localhost/index.html#/overlay/tool/build");
}

// Positions and sizes round to the nearest whole number, with 300.5 going up to 301. A size is at
// least 1, so 0.2 and -40 both become 1. Values beyond the 32-bit range stop at its ends, so an
// infinite x becomes the highest value and a width of minus infinity becomes 1. NaN becomes 0 for
// a position and 1 for a size.
TEST(OverlayOpen, ThePagesBoundsReachTheWindowAsWholePixelsWithASize) {
  constexpr double big = 1e300;
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // A double holds both 32-bit limits exactly, so the clamped results can be compared for
  // equality.
  constexpr double lowest = std::numeric_limits<std::int32_t>::min();
  constexpr double highest = std::numeric_limits<std::int32_t>::max();
  struct Case {
    commands::Rect bounds;
    commands::Rect window;
  } cases[] = {
      {{10.4, 20.6, 300.5, 200.2}, {10, 21, 301, 200}},
      {{0, 0, 0, 0}, {0, 0, 1, 1}},
      {{-5, -7, -40, -1e9}, {-5, -7, 1, 1}},
      {{0, 0, 0.2, 0.7}, {0, 0, 1, 1}},
      {{big, -big, big, big}, {highest, lowest, highest, highest}},
      {{nan, nan, nan, nan}, {0, 0, 1, 1}},
      {{std::numeric_limits<double>::infinity(), 3, -std::numeric_limits<double>::infinity(), 4},
       {highest, 3, 1, 4}},
  };
  for (const Case& c : cases) {
    const fw::WindowSettings settings = overlay_panel_settings("build", "/overlay/main", c.bounds);
    ASSERT_TRUE(settings.position && settings.inner_size);
    // The extra parentheses are needed: braces do not shield commas from the preprocessor, which
    // would split the rectangle into several macro arguments.
    EXPECT_EQ((commands::Rect{settings.position->x, settings.position->y, settings.inner_size->width,
                              settings.inner_size->height}),
              c.window)
        << c.bounds.x << " " << c.bounds.y << " " << c.bounds.width << " " << c.bounds.height;
  }
}

// The second open asks for another route and other bounds and is still answered as a success, but
// the page stays on /overlay/main. A caller cannot use overlay_open to change the route of an open
// panel.
TEST(OverlayOpen, ASecondOpenKeepsTheOpenPanelAsItIs) {
  test::OverlayApp app;
  app.open_panel("build");
  auto again = app.invoke("main", "overlay_open",
                          {{"surface", "build"}, {"route", "/overlay/tool/build"}, {"bounds", {5, 5, 50, 50}}});
  EXPECT_EQ(again.kind, Kind::json);
  EXPECT_EQ(app.driver->window("overlay-build")->settings.url, "index.html#/overlay/main");
}

TEST(OverlayOpen, ConcurrentOpensOfOneSurfaceMakeOneWindowAndBothAnswerNull) {
  test::OverlayApp app;
  const common::Json args = {{"surface", "duel-check"}, {"route", "/overlay/main"}, {"bounds", {0, 0, 10, 10}}};
  // Neither call is waited for until both are under way, so the second can arrive before the first
  // has made its window.
  auto first = app.driver->call("main", "overlay_open", args);
  auto second = app.driver->call("main", "overlay_open", args);
  ASSERT_TRUE(app.driver->run_until([&] { return first->done() && second->done(); }));
  EXPECT_EQ(first->answer()->kind, Kind::json) << first->answer()->error;
  EXPECT_EQ(second->answer()->kind, Kind::json) << second->answer()->error;
  int panels = 0;
  // Counts by label: each comparison adds 1 for a match and 0 otherwise.
  for (const auto& window : app.app().windows()) panels += window.label() == "overlay-duel-check";
  EXPECT_EQ(panels, 1);
}

TEST(OverlayOpen, AClosedPanelLeavesTheActivationListAndItsEntry) {
  test::OverlayApp app;
  app.open_panel("live-intel");
  // Read while the window still exists, because handle() looks the window up by its label and the
  // checks after the close need the number.
  const auto handle = app.handle("overlay-live-intel");
  // The handle may reach the activation list a little after the open has answered, so the test
  // polls for it.
  ASSERT_TRUE(app.driver->run_until([&] { return panel_windows_find(handle).has_value(); }));
  EXPECT_EQ(*panel_windows_find(handle), "live-intel");
  // Applying stores an entry for the panel, which gives the close below something to remove from
  // the overlay's view.
  ASSERT_EQ(app.invoke("main", "overlay_apply", {{"surface", "live-intel"}, {"visible", false}, {"takeMouse", false}})
                .kind,
            Kind::json);
  EXPECT_EQ(app.invoke("main", "overlay_close", {{"surface", "live-intel"}}).kind, Kind::json);
  app.driver->pump();
  EXPECT_FALSE(app.app().get_window("overlay-live-intel"));
  EXPECT_FALSE(panel_windows_find(handle));
  EXPECT_FALSE(overlay_view(*app.core->overlay).panels.contains("live-intel"));
  // Unknown surfaces close nothing and still answer null.
  EXPECT_EQ(app.invoke("main", "overlay_close", {{"surface", "nope"}}).kind, Kind::json);
}

// A probe whose measurements come from a list (the last one repeats).
struct ScriptedProbe {
  // Must hold at least one measurement, since probe() indexes the list with size minus one as its
  // upper limit.
  std::vector<std::optional<FrameMeasure>> measures;
  std::size_t next = 0;
  // Stays empty unless the check asks for the page to be resized.
  std::optional<PixelSize> fitted;
  // Both functions keep a pointer to this object, so it has to outlive the check and stay where it
  // is. The position in the list carries over from one probe() to the next: with three
  // measurements the readings take items 0, 1, 2 and then 2 again.
  FramelessProbe probe() {
    return {[this] { return measures[std::min(next++, measures.size() - 1)]; },
            [this](PixelSize size) { fitted = size; }};
  }
};

// Builds a measurement with the extended styles of a proper panel, which together make the
// 0x080800a8 seen in the expected log lines. The plain style is left at its default.
FrameMeasure measure(PixelSize window, PixelSize client, std::optional<PixelSize> page) {
  FrameMeasure m;
  m.window = window;
  m.client = client;
  m.page = page;
  m.ex_style = ws_ex_noactivate | ws_ex_layered | ws_ex_toolwindow | ws_ex_topmost | ws_ex_transparent;
  return m;
}

// A clean panel earns a line when it opens and none on a later show, so routine shows do not fill
// the log.
TEST(FramelessCheck, ReportsACleanPanelOnlyAtOpen) {
  const auto clean = measure({300, 200}, {300, 200}, PixelSize{300, 200});
  ScriptedProbe probe{{clean}};
  const auto now = std::chrono::steady_clock::time_point{};
  EXPECT_EQ(overlay_frameless_check("build", "open", probe.probe(), now),
            "build: frameless at open, window = client = 300x200");
  EXPECT_FALSE(overlay_frameless_check("build", "a show", probe.probe(), now));
  // No measurement: silent.
  ScriptedProbe nothing{{std::nullopt}};
  EXPECT_FALSE(overlay_frameless_check("build", "open", nothing.probe(), now));
}

// The page is 280 wide in a client area of 300 for the first two readings and fits in the third.
// The check has to ask for the client's size, 300x200, and measure again before it may report the
// panel as corrected.
TEST(FramelessCheck, FitsThePageToTheClientAndSaysSo) {
  ScriptedProbe probe{{measure({300, 200}, {300, 200}, PixelSize{280, 200}),
                       measure({300, 200}, {300, 200}, PixelSize{280, 200}),
                       measure({300, 200}, {300, 200}, PixelSize{300, 200})}};
  const auto line = overlay_frameless_check("gold-read", "open", probe.probe(), {});
  EXPECT_EQ(probe.fitted, (PixelSize{300, 200}));
  EXPECT_EQ(line, "gold-read: made frameless at open (window 300x200, client was 300x200): corrected: "
                  "window = client = 300x200, page 300x200");
}

// The check is handed no log state, yet it remembers earlier findings, so that memory outlives a
// call and is shared by the tests in this process. A new test should use a surface or a time that
// does not fall within another test's minute.
TEST(FramelessCheck, ARepeatedFindingIsLoggedOnceAMinutePerPanel) {
  auto framed = measure({320, 240}, {300, 200}, std::nullopt);
  framed.extended_frame = PixelSize{330, 250};
  // The single measurement repeats, so the frame is still there after the attempt to correct it
  // and the line has to end in NOT corrected.
  ScriptedProbe probe{{framed}};
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  const auto first = overlay_frameless_check("pathfinder", "a show", probe.probe(), t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            "FRAME on pathfinder: window 320x240 client 300x200, extended frame 330x250, style 0x80000000 ex 0x080800a8 "
            "after a show (the client area is smaller than the window); NOT corrected (the client area is smaller "
            "than the window): FRAME on pathfinder: window 320x240 client 300x200, extended frame 330x250, "
            "style 0x80000000 ex 0x080800a8");
  // A different moment, a resize instead of a show, does not make the finding new. The next two
  // checks show that another panel has its own minute and that the limit ends at exactly 60 s.
  EXPECT_FALSE(overlay_frameless_check("pathfinder", "a resize", probe.probe(), t0 + 59s));
  EXPECT_TRUE(overlay_frameless_check("focus-target", "a show", probe.probe(), t0 + 59s));
  EXPECT_TRUE(overlay_frameless_check("pathfinder", "a show", probe.probe(), t0 + 60s));
}

TEST(FramelessCheck, FrameStylesAreAProblemEvenWhenTheSizesAgree) {
  auto m = measure({300, 200}, {300, 200}, std::nullopt);
  m.style |= ws_thickframe;
  EXPECT_EQ(overlay_frame_problem(m), "the window carries frame styles");
  // Puts the plain style back, so the second finding rests on the extended style alone.
  m.style = ws_popup;
  m.ex_style |= ws_ex_clientedge;
  EXPECT_EQ(overlay_frame_problem(m), "the window carries frame styles");
}

// The panel list and the two window variables are global, so the test restores them at its end.
// Its checks are all EXPECT, which carries on after a failure; an ASSERT would return early and
// leak 0x500 and 0x900 into later tests.
TEST(ActivationGuard, HandsTheForegroundBackToTheFollowedGameOnly) {
  platform::FakeDesktop desktop;
  desktop.add(0x500, {});
  panel_windows_add(0x900, "build");
  followed_game_window = 0x500;
  last_foreground_window = 0x500;
  const auto t0 = std::chrono::steady_clock::time_point{} + 2000h;
  EXPECT_EQ(overlay_hand_back(desktop, 0x900, t0),
            "PANEL ACTIVATED: build became the active window, which no panel may; the foreground went straight back "
            "to League");
  EXPECT_EQ(desktop.with([](auto& s) { return s.activated; }), std::vector<platform::XWindow>{0x500});
  // Within 10 s: handed back again, but no second line.
  EXPECT_FALSE(overlay_hand_back(desktop, 0x900, t0 + 9s));
  // Now the last window in front was 0x777 and not the game at 0x500, so the foreground must not
  // be given to the game. 0x901 is not on the panel list, which is why the line says "a panel"
  // instead of a surface name.
  last_foreground_window = 0x777;
  EXPECT_EQ(overlay_hand_back(desktop, 0x901, t0 + 10s),
            "PANEL ACTIVATED: a panel became the active window, which no panel may; League was not the window in "
            "front, so nothing was handed back");
  followed_game_window = 0;
  last_foreground_window = 0;
  panel_windows_remove(0x900);
}

}  // namespace
}  // namespace plexa
