// Following the game window and the active window.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ingame/overlay/panels.hpp"
#include "ingame/overlay/track.hpp"
#include "overlay_app.hpp"

namespace plexa {
namespace {

using Kind = fw::headless::Answer::Kind;
using namespace std::chrono_literals;

platform::FakeDesktop::FakeWindow game_window(platform::ScreenRect client) {
  platform::FakeDesktop::FakeWindow window;
  window.facts.viewable = true;
  window.facts.client = client;
  // The frame widths are left, right, top and bottom. A client area at 2000,100 of 1280x720
  // therefore gives an outer window at 1998,76 of 1284x746: 2 + 2 more in width and 24 + 2 more in
  // height.
  window.facts.frame = {2, 2, 24, 2};
  window.pid = 4242;
  window.window_class = "League of Legends.exe";
  window.title = "League of Legends (TM) Client";
  return window;
}

TEST(GameArea, ReadsTheClientTheFrameTheMonitorAndTheState) {
  platform::FakeDesktop desktop;
  desktop.with([](auto& s) {
    // The monitors differ in origin, size and scale, so a wrong pick shows in both the rectangle
    // and the scale. The third has a scale below 1.0 for the clamp checked further down.
    s.monitors = {{{0, 0, 1920, 1080}, 1.0}, {{1920, 0, 2560, 1440}, 1.5}, {{0, 1080, 800, 600}, 0.5}};
  });
  desktop.add(0x10, game_window({2000, 100, 1280, 720}));
  auto area = overlay_game_area(desktop, 0x10);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->client, (platform::ScreenRect{2000, 100, 1280, 720}));
  EXPECT_EQ(area->window, (platform::ScreenRect{1998, 76, 1284, 746}));
  EXPECT_EQ(area->monitor, (platform::ScreenRect{1920, 0, 2560, 1440}));
  EXPECT_EQ(area->scale, 1.5);
  EXPECT_FALSE(area->minimized);
  EXPECT_EQ(overlay_game_area_json(*area),
            (common::Json{{"client", {{"x", 2000}, {"y", 100}, {"width", 1280}, {"height", 720}}},
                          {"window", {{"x", 1998}, {"y", 76}, {"width", 1284}, {"height", 746}}},
                          {"minimized", false},
                          {"caption", true},
                          {"monitor", {{"x", 1920}, {"y", 0}, {"width", 2560}, {"height", 1440}, {"scale", 1.5}}}}));
  // A monitor below 1.0 reports 1.0; hidden or iconic is minimised.
  desktop.with([](auto& s) {
    // The new client origin 0,1100 lies in the third monitor, which starts at y 1080, so its scale
    // of 0.5 is the one that gets raised to 1.0.
    s.windows[0x10].facts.client = {0, 1100, 100, 100};
    s.windows[0x10].facts.viewable = false;
  });
  area = overlay_game_area(desktop, 0x10);
  EXPECT_EQ(area->scale, 1.0);
  EXPECT_TRUE(area->minimized);
  // A window the desktop does not know and the null window both give no area at all, which callers
  // must tell apart from a minimised one.
  EXPECT_FALSE(overlay_game_area(desktop, 0x11));
  EXPECT_FALSE(overlay_game_area(desktop, 0));
}

TEST(GameArea, AWindowOffEveryMonitorTakesTheNearestOne) {
  platform::FakeDesktop desktop;
  desktop.with([](auto& s) {
    s.monitors = {{{0, 0, 1920, 1080}, 1.0}, {{1920, 0, 1920, 1080}, 1.5}, {{0, 1080, 1920, 1080}, 2.0}};
  });
  // No client area here touches a monitor, so distance decides. The last case sits in the empty
  // corner: 3000,1500 is 420 below the second monitor, which ends at y 1080, but 1080 to the right
  // of the third, which ends at x 1920, so the second wins.
  struct Case {
    platform::ScreenRect client;
    platform::ScreenRect monitor;
  } cases[] = {
      {{5000, 100, 800, 600}, {1920, 0, 1920, 1080}},
      {{100, 3000, 800, 600}, {0, 1080, 1920, 1080}},
      {{-3000, -2000, 800, 600}, {0, 0, 1920, 1080}},
      {{3000, 1500, 800, 600}, {1920, 0, 1920, 1080}},
  };
  for (const Case& c : cases) {
    desktop.add(0x10, game_window(c.client));
    const auto area = overlay_game_area(desktop, 0x10);
    ASSERT_TRUE(area);
    EXPECT_EQ(area->monitor, c.monitor) << c.client.x << "," << c.client.y;
  }
}

// The return value of record tells the caller whether there is something to send. It compares both
// the window and its area with the last ones recorded, and an empty area stands for a window that
// is gone, which is news only the first time.
TEST(GameAreaState, ReportsChangesOnceAndGoneOnce) {
  GameAreaState state;
  GameArea a;
  a.client = {0, 0, 100, 100};
  GameArea moved = a;
  moved.client.x = 1;
  EXPECT_TRUE(state.record(1, a));
  EXPECT_FALSE(state.record(1, a));
  EXPECT_TRUE(state.record(1, moved));
  EXPECT_TRUE(state.record(1, std::nullopt));
  EXPECT_FALSE(state.record(1, std::nullopt));
  // Another window is always news, even with the same area.
  EXPECT_TRUE(state.record(2, moved));
  // After a reset the very same window and area count as news again, because nothing is left to
  // compare them with.
  state.reset();
  EXPECT_TRUE(state.record(2, moved));
}

TEST(OverlayTrack, RefusesNoWindowStaleWindowsAndOtherCallers) {
  test::OverlayApp app;
  app.open_panel("build");
  EXPECT_EQ(app.invoke("main", "overlay_track", {{"hwnd", 0}}).error, "no such window");
  // Zero, a negative number and an unknown handle end in the same error, so the page needs to
  // handle one message only.
  EXPECT_EQ(app.invoke("main", "overlay_track", {{"hwnd", -5}}).error, "no such window");
  EXPECT_EQ(app.invoke("main", "overlay_track", {{"hwnd", 0x7777}}).error, "no such window");
  // The window exists before the panel asks for it, so the error that follows can only be about
  // the caller.
  app.desktop->add(0x10, game_window({0, 0, 800, 600}));
  EXPECT_EQ(app.invoke("overlay-build", "overlay_track", {{"hwnd", 0x10}}).error,
            "only the main window may drive the overlay");
}

TEST(OverlayTrack, ReportsTheAreaAtOnceOnChangesAndTheWindowsEndOnce) {
  test::OverlayApp app;
  app.desktop->add(0x10, game_window({0, 0, 800, 600}));
  ASSERT_EQ(app.invoke("main", "overlay_track", {{"hwnd", 0x10}}).kind, Kind::json);
  // The first report is sent by the command itself. No poll has run yet, so the page has an area
  // to place its panels by as soon as the call is answered.
  auto areas = app.events("main", "game:area");
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0]["hwnd"], 0x10);
  EXPECT_EQ(areas[0]["area"]["client"]["width"], 800);
  EXPECT_EQ(areas[0]["at"], app.clock->now_unix_ms());
  EXPECT_NE(app.log().find("[overlay] following the game window (pid 4242): its client area, moves, resizes and "
                           "minimise"),
            std::string::npos);
  // Following it again reports nothing new and logs nothing.
  ASSERT_EQ(app.invoke("main", "overlay_track", {{"hwnd", 0x10}}).kind, Kind::json);
  EXPECT_EQ(app.events("main", "game:area").size(), 1u);

  // Moving the client area by one pixel is enough to count as a change. The report is called by
  // hand here, in place of the loops that would otherwise make it.
  app.desktop->with([](auto& s) { s.windows[0x10].facts.client.x = 1; });
  overlay_report_game_area(app.app(), *app.desktop, overlay_game_area_state());
  EXPECT_EQ(app.events("main", "game:area").size(), 2u);

  app.desktop->remove(0x10);
  overlay_report_game_area(app.app(), *app.desktop, overlay_game_area_state());
  // The second call after the removal must stay silent. The end of the window also sets
  // followed_game_window to 0, so there is no longer a window to report on.
  overlay_report_game_area(app.app(), *app.desktop, overlay_game_area_state());
  areas = app.events("main", "game:area");
  ASSERT_EQ(areas.size(), 3u);
  EXPECT_EQ(areas[2]["gone"], true);
  EXPECT_EQ(followed_game_window.load(), 0u);
}

TEST(ForegroundCadence, EmitsOnChangeAndEveryFourthUnchangedPoll) {
  ForegroundCadence cadence;
  std::vector<int> emitted;
  for (int pass = 1; pass <= 10; ++pass) {
    // Pass 1 emits because the key is new, and passes 2 to 4 stay silent. Pass 5 is the fourth
    // unchanged one and emits again, as does pass 9 after four more. A different key does not wait
    // for that count.
    if (cadence.should_emit("a")) emitted.push_back(pass);
  }
  EXPECT_EQ(emitted, (std::vector<int>{1, 5, 9}));
  EXPECT_TRUE(cadence.should_emit("b"));
  EXPECT_FALSE(cadence.should_emit("b"));
}

TEST(Foreground, FactsNameOurPanelsAndThePanelIsNotRememberedAsTheForeground) {
  test::OverlayApp app;
  app.open_panel("gold-read");
  overlay_app_fill(app.app());
  const auto panel = app.handle("overlay-gold-read");
  // Facts can mark a window as ours only once its handle is found among the panel windows, so the
  // test drives the app until the panel is listed there.
  app.driver->run_until([&] { return panel_windows_find(panel).has_value(); });
  app.desktop->add(0x10, game_window({0, 0, 800, 600}));
  app.desktop->with([](auto& s) { s.active = 0x10; });
  overlay_note_foreground(0x10);
  auto facts = overlay_foreground_facts(*app.desktop);
  ASSERT_TRUE(facts);
  EXPECT_EQ((*facts)["className"], "League of Legends.exe");
  EXPECT_EQ((*facts)["pid"], 4242);
  EXPECT_EQ((*facts)["ownOverlay"], false);
  // The rectangle is the outer window, not the client area: a client at 0,0 of 800x600 with the 2,
  // 2, 24, 2 frame starts at -2,-24 and measures 804x626.
  EXPECT_EQ((*facts)["rect"], (common::Json{{"x", -2}, {"y", -24}, {"width", 804}, {"height", 626}}));

  app.desktop->with([&](auto& s) { s.active = panel; });
  overlay_note_foreground(panel);
  facts = overlay_foreground_facts(*app.desktop);
  EXPECT_EQ((*facts)["ownOverlay"], true);
  // Noting a panel leaves the game as the remembered window, while the facts and the command below
  // still describe the panel that is really active. The two answers differ on purpose and must not
  // be merged.
  EXPECT_EQ(last_foreground_window.load(), 0x10u);
  EXPECT_EQ(app.invoke("main", "overlay_foreground").json["hwnd"], static_cast<std::int64_t>(panel));

  // Titles are cut and made valid; the foreground key changes with them.
  app.desktop->with([](auto& s) {
    s.active = 0x10;
    s.windows[0x10].title = std::string(300, 'x') + "\xff";
  });
  facts = overlay_foreground_facts(*app.desktop);
  // Of the 300 letters 255 bytes are left. The key is searched with the quotes around the class
  // name, as they are part of it.
  EXPECT_EQ((*facts)["title"].get<std::string>().size(), 255u);
  EXPECT_NE(overlay_foreground_key(*facts).find("\"League of Legends.exe\""), std::string::npos);
  app.desktop->with([](auto& s) { s.active = 0; });
  EXPECT_FALSE(overlay_foreground_facts(*app.desktop));
  // This variable is global and outlives the app of this test, so it is put back to 0 for the
  // tests that follow.
  last_foreground_window = 0;
}

TEST(Foreground, ThePollReadsTheDesktopAgainOnlyWhenItChanged) {
  test::OverlayApp app;
  overlay_app_fill(app.app());
  app.desktop->add(0x10, game_window({0, 0, 800, 600}));
  app.desktop->with([](auto& s) { s.active = 0x10; });
  app.desktop->hear_changes();
  // The poll object carries what was last read and sent from one call to the next, so the same one
  // has to be passed each time. A fresh object would have nothing to compare with.
  ForegroundPoll poll;
  overlay_foreground_poll(app.app(), *app.desktop, poll);
  ASSERT_EQ(app.events("main", "fg:change").size(), 1u);

  // An unchanged desktop is not read again, and the cadence still re-sends
  // the facts at the fourth unchanged poll.
  const int readings = app.desktop->readings();
  for (int pass = 2; pass <= 5; ++pass) overlay_foreground_poll(app.app(), *app.desktop, poll);
  EXPECT_EQ(app.desktop->readings(), readings);
  auto changes = app.events("main", "fg:change");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1], changes[0]);

  // A new title is read and sent at the next poll.
  app.desktop->with([](auto& s) { s.windows[0x10].title = "League of Legends (TM) Client - loading"; });
  overlay_foreground_poll(app.app(), *app.desktop, poll);
  changes = app.events("main", "fg:change");
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[2]["title"], "League of Legends (TM) Client - loading");

  // A window followed meanwhile has its area reported by the poll, and its
  // end too, with nothing else changed on the desktop.
  followed_game_window = 0x10;
  overlay_foreground_poll(app.app(), *app.desktop, poll);
  auto areas = app.events("main", "game:area");
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0]["hwnd"], 0x10);
  app.desktop->remove(0x10);
  overlay_foreground_poll(app.app(), *app.desktop, poll);
  areas = app.events("main", "game:area");
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_EQ(areas[1]["gone"], true);
  EXPECT_EQ(followed_game_window.load(), 0u);
  // The area state is shared by the whole process. Without the reset a later test would be
  // compared with what this one recorded.
  overlay_game_area_state().reset();
}

TEST(GameTracker, ANewGameProcessReplacesTheWatchedWindows) {
  platform::FakeDesktop desktop;
  desktop.add(0x10, game_window({0, 0, 800, 600}));
  desktop.add(0x11, game_window({0, 0, 100, 100}));
  auto next_game = game_window({0, 0, 800, 600});
  next_game.pid = 5151;
  desktop.add(0x20, next_game);
  // The list is both input and output. It holds the windows watched for the current process, so
  // that a call for another process can stop watching them. The root window stays watched
  // throughout but is never in the list.
  std::vector<platform::XWindow> watched;
  overlay_watch_process(desktop, 4242, watched);
  EXPECT_EQ(desktop.with([](auto& s) { return s.watched; }), (std::set<platform::XWindow>{desktop.root(), 0x10, 0x11}));
  overlay_watch_process(desktop, 5151, watched);
  EXPECT_EQ(watched, (std::vector<platform::XWindow>{0x20}));
  EXPECT_EQ(desktop.with([](auto& s) { return s.watched; }), (std::set<platform::XWindow>{desktop.root(), 0x20}));
}

// Runs a thread body that must end by itself; false when it is still
// running after a limit generous enough for any load.
bool ends(std::function<void()> body) {
  // The promise is shared between this function and the thread, because a body that hangs outlives
  // the call and must still find it. The thread is detached for the same reason: joining it would
  // turn a failed check into a test run that never ends.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([body = std::move(body), done] {
    body();
    done->set_value();
  }).detach();
  return ended.wait_for(60s) == std::future_status::ready;
}

TEST(GameTracker, WithoutADisplayTheWatchingThreadsEndAndTheForegroundWatchSaysSoOnce) {
  test::OverlayApp app;
  app.desktop->no_display = true;
  overlay_app_fill(app.app());
  // The bodies capture copies of the app handle and of the shared desktop pointer, not references,
  // as a detached thread may still be running when the locals of this test are gone.
  const fw::App handle = app.app();
  auto desktop = app.desktop;
  EXPECT_TRUE(ends([handle] { overlay_foreground_hook_loop(handle); }));
  EXPECT_EQ(test::OverlayApp::count(app.log(), "could not watch the foreground window"), 1u) << app.log();
  EXPECT_TRUE(ends([handle, desktop] { overlay_game_tracker_loop(handle, desktop); }));
}

}  // namespace
}  // namespace plexa
