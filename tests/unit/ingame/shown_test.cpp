// Whether the main window is seen: the subtraction of covering windows, the
// facts read from the desktop, the decision and its announcement, and the
// watcher that measures again only what changed.
#include <gtest/gtest.h>

#include "overlay/overlay_app.hpp"
#include "core/window.hpp"
#include "ingame/shown.hpp"

namespace plexa {
namespace {

// Rectangles are left, top, right, bottom, so {100, 100, 300, 300} is 200 by 200, or 40000. In the
// partly covered case the cover takes the upper 100 rows and leaves 200 x 100 = 20000. The two
// halves meet at x = 200 and leave 0, so edges that touch must leave no gap. With two monitors,
// the window's right half lies under the cover on the second one, which leaves 100 x 100 = 10000.
TEST(ShownVisibleArea, SubtractsCoveringWindowsFromTheOnMonitorPart) {
  const CoverRect screen{0, 0, 1000, 1000};
  struct Case {
    const char* name;
    CoverRect window;
    std::vector<CoverRect> monitors;
    std::vector<CoverRect> covering;
    std::optional<std::uint64_t> area;
  } cases[] = {
      {"uncovered", {100, 100, 300, 300}, {screen}, {}, 40000},
      {"one window over all of it", {100, 100, 300, 300}, {screen}, {{0, 0, 500, 500}}, 0},
      {"partly covered stays visible", {100, 100, 300, 300}, {screen}, {{100, 100, 300, 200}}, 20000},
      {"two halves together", {100, 100, 300, 300}, {screen}, {{0, 0, 200, 1000}, {200, 0, 1000, 1000}}, 0},
      {"half off every monitor", {900, 100, 1100, 300}, {screen}, {}, 20000},
      {"off every monitor", {2000, 0, 2100, 100}, {screen}, {}, 0},
      {"two monitors", {900, 0, 1100, 100}, {screen, {1000, 0, 2000, 1000}}, {{1000, 0, 2000, 1000}}, 10000},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_visible_area(c.window, c.monitors, c.covering), c.area) << c.name;

  // A sieve of small windows that would leave more than 256 pieces.
  std::vector<CoverRect> sieve;
  // These are 1600 covers of 5 x 5 pixels with 15 pixels between neighbours, so no two merge and
  // the part left over can't be described by a few rectangles.
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 40; ++j) sieve.push_back({i * 20 + 5, j * 20 + 5, i * 20 + 10, j * 20 + 10});
  }
  // The result must be an optional without a value. An area of 0 would hold a value and fail here,
  // because "gave up" and "fully covered" are different answers.
  EXPECT_FALSE(shown_visible_area({0, 0, 800, 800}, {screen}, sieve));
}

// Gives the facts of an ordinary window on desktop 0, the one that is current unless a test
// changes it. Tests then alter single facts, so a changed result can be put down to that fact.
platform::FakeDesktop::FakeWindow window_at(platform::ScreenRect rect) {
  platform::FakeDesktop::FakeWindow window;
  window.facts.viewable = true;
  window.facts.client = rect;
  window.facts.desktop = 0;
  return window;
}

constexpr platform::XWindow kMain = 0x100, kGame = 0x200, kPanel = 0x300;

// A new desktop is built for each case with the main window lowest, the game over it and a
// fullscreen click-through panel on top. The panel is there in every case and must never count as
// a cover, or the cases expecting "shown" would fail.
TEST(ShownCoverage, ReadsTheMainWindowAndWhatIsAboveIt) {
  struct Case {
    const char* name;
    // These two are the framework's view of the main window and are passed in apart from the
    // desktop's own facts. Being hidden outranks being iconic, and either source alone is enough
    // for "minimised".
    bool visible = true;
    bool minimised = false;
    std::function<void(platform::FakeDesktop::State&)> arrange;
    // With 0 nothing is followed, and a translucent or click-through game window is then ignored.
    // Once followed, it covers even when translucent, but still not when iconic.
    WindowHandle followed = 0;
    std::optional<ShownReason> reason;
  } cases[] = {
      {"alone", true, false, [](auto& s) { s.windows[kGame].facts.viewable = false; }, 0, ShownReason::shown},
      {"hidden to the tray, even when iconic", false, false,
       [](auto& s) { s.windows[kMain].facts.iconic = true; }, 0, ShownReason::in_tray},
      {"iconic", true, false, [](auto& s) { s.windows[kMain].facts.iconic = true; }, 0, ShownReason::minimised},
      {"minimised by the framework", true, true, [](auto&) {}, 0, ShownReason::minimised},
      {"on another desktop", true, false, [](auto& s) { s.current_desktop = 1; }, 0, ShownReason::other_desktop},
      {"sticky on every desktop", true, false,
       [](auto& s) {
         s.current_desktop = 1;
         s.windows[kMain].facts.sticky = true;
       },
       0, ShownReason::shown},
      {"the fullscreen kGame above it", true, false, [](auto&) {}, kGame, ShownReason::covered},
      {"a see-through kGame still covers", true, false,
       [](auto& s) { s.windows[kGame].facts.translucent = true; }, kGame, ShownReason::covered},
      {"an opaque window with an alpha visual covers", true, false,
       [](auto& s) { s.windows[kGame].facts.argb = true; }, 0, ShownReason::covered},
      {"a translucent other window never covers", true, false,
       [](auto& s) { s.windows[kGame].facts.translucent = true; }, 0, ShownReason::shown},
      {"a click-through window never covers", true, false,
       [](auto& s) { s.windows[kGame].facts.input_empty = true; }, 0, ShownReason::shown},
      {"an iconic window above never covers", true, false,
       [](auto& s) { s.windows[kGame].facts.iconic = true; }, kGame, ShownReason::shown},
  };
  for (const Case& c : cases) {
    platform::FakeDesktop desktop;
    desktop.add(kMain, window_at({100, 100, 400, 300}));
    desktop.add(kGame, window_at({0, 0, 1920, 1080}));
    auto panel_window = window_at({0, 0, 1920, 1080});
    panel_window.facts.argb = true;
    panel_window.facts.input_empty = true;
    desktop.add(kPanel, panel_window);
    desktop.with(c.arrange);
    // The followed game is a global that the reading of the facts depends on, so it has to be set
    // before the next call.
    followed_game_window = c.followed;
    const auto facts = shown_coverage_facts(desktop, kMain, c.visible, c.minimised);
    EXPECT_EQ(shown_decide(facts), c.reason) << c.name;
  }
  followed_game_window = 0;
  platform::FakeDesktop empty;
  // A zero handle and a handle the desktop doesn't know both give no decision at all, not "in the
  // tray" or "minimised". Callers therefore have to check the optional before using it.
  EXPECT_FALSE(shown_decide(shown_coverage_facts(empty, 0, true, false)));
  EXPECT_FALSE(shown_decide(shown_coverage_facts(empty, kMain, true, false)));
}

// The game window is click-through, so it leaves the main window uncovered until it is followed.
TEST(ShownUpdate, AnnouncesEachChangeOnceAndLogsOnlyWhileAGameIsFollowed) {
  test::OverlayApp app;
  app.desktop->add(0x100, window_at({100, 100, 400, 300}));
  auto game = window_at({0, 0, 1920, 1080});
  game.facts.input_empty = true;
  app.desktop->add(0x200, game);
  // Nothing followed: no relation to log. The process's decision may be
  // anything here; make it known first.
  followed_game_window = 0;
  (void)shown_coverage_facts(*app.desktop, 0x100, true, false);
  shown_update(app.app(), ShownReason::minimised);
  // Counted after the decision was forced to a known value, since that first update may or may not
  // have announced something.
  const std::size_t before = app.events("main", "main:shown").size();
  shown_update(app.app(), ShownReason::in_tray);
  // Repeating the same reason must stay silent: three updates follow the count, but just two
  // events are expected.
  shown_update(app.app(), ShownReason::in_tray);
  shown_update(app.app(), ShownReason::shown);
  const auto events = app.events("main", "main:shown");
  // An ASSERT, because the lines below index the events and would read past the end if one were
  // missing.
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[before], (common::Json{{"show", false}, {"why", "in the tray"}}));
  EXPECT_EQ(events[before + 1], (common::Json{{"show", true}, {"why", "shown"}}));
  // A page that asks with the command gets the same object that the last event carried.
  EXPECT_EQ(app.invoke("main", "main_shown").json, (common::Json{{"show", true}, {"why", "shown"}}));
  EXPECT_EQ(app.log().find("[shown]"), std::string::npos) << app.log();

  // With the game followed and above the main window, "covered" is logged.
  followed_game_window = 0x200;
  const auto facts = shown_coverage_facts(*app.desktop, 0x100, true, false);
  shown_update(app.app(), *shown_decide(facts));
  followed_game_window = 0;
  EXPECT_NE(app.log().find("[shown] main window covered; League's window is above it and layered or click-through "
                           "(counted as covering anyway)"),
            std::string::npos)
      << app.log();
}

// One ShownWatch is passed to all the checks, because it carries what was seen from one check to
// the next. A new one would have nothing to compare with.
TEST(ShownWatch, MeasuresAgainOnlyWhenSomethingItMeasuresChanged) {
  test::OverlayApp app;
  app.desktop->add(kMain, window_at({100, 100, 400, 300}));
  main_window_handle = kMain;
  followed_game_window = 0;
  app.desktop->hear_changes();
  ShownWatch watch;
  shown_watch_check(app.app(), *app.desktop, watch);
  EXPECT_EQ(shown_last_reason(), ShownReason::shown);

  // Nothing changed: four checks (a second of the watcher) read nothing.
  const int readings = app.desktop->readings();
  for (int i = 0; i < 4; ++i) shown_watch_check(app.app(), *app.desktop, watch);
  EXPECT_EQ(app.desktop->readings(), readings);

  // Each change is measured at the next check: a window over it, the game
  // followed, the window gone, the main window hidden by the framework.
  app.desktop->add(kGame, window_at({0, 0, 1920, 1080}));
  // The new window is neither translucent nor click-through, so it covers although no game is
  // followed yet.
  shown_watch_check(app.app(), *app.desktop, watch);
  EXPECT_EQ(shown_last_reason(), ShownReason::covered);
  app.desktop->with([](auto& s) { s.windows[kGame].facts.input_empty = true; });
  shown_watch_check(app.app(), *app.desktop, watch);
  EXPECT_EQ(shown_last_reason(), ShownReason::shown);
  // Nothing on the desktop changes here, just the global, so the watcher has to compare the
  // followed handle as well as listen for desktop changes.
  followed_game_window = kGame;
  shown_watch_check(app.app(), *app.desktop, watch);
  EXPECT_EQ(shown_last_reason(), ShownReason::covered) << "the followed game covers even when click-through";
  // The followed handle still names the removed window. A followed window that no longer exists
  // must not go on covering.
  app.desktop->remove(kGame);
  shown_watch_check(app.app(), *app.desktop, watch);
  EXPECT_EQ(shown_last_reason(), ShownReason::shown);
  ASSERT_TRUE(app.app().get_window("main")->hide());
  // The pump lets the framework process the hide before the watcher looks at the window's state.
  app.driver->pump();
  shown_watch_check(app.app(), *app.desktop, watch);
  EXPECT_EQ(shown_last_reason(), ShownReason::in_tray);
  ASSERT_TRUE(app.app().get_window("main")->show());
  app.driver->pump();
  shown_watch_check(app.app(), *app.desktop, watch);
  EXPECT_EQ(shown_last_reason(), ShownReason::shown);
  // Both handles are globals that outlive this test, so they are cleared for the tests that run
  // after it.
  followed_game_window = 0;
  main_window_handle = 0;
}

}  // namespace
}  // namespace plexa
