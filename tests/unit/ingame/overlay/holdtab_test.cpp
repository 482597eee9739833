// The hold-Tab listener, the tracker's zones and timings, and the grip.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "lib/quit.hpp"
#include "ingame/overlay/holdtab.hpp"
#include "overlay_app.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;
using Kind = fw::headless::Answer::Kind;

// The kernel lists one directory per thread of the process under this path. Names starting with a
// dot are the "." and ".." entries and are not counted. If the path cannot be opened the result is
// 0.
int thread_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// Polls in real time on the calling thread. The deadline is looked at only after done() has said
// no, so done() runs at least once. A timeout just returns false, so the caller has to assert on
// the result.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(GripZones, CornerAndBarFromThePlateOrTheGrabSize) {
  // At scale 1.5 the 100x50 plate covers 150x75 screen pixels. The corner side is 22 x 1.5 = 33
  // and the bar height 28 x 1.5 = 42. With the grip on the left, the corner starts at the plate's
  // left edge and ends at its bottom: y = 500 + 75 - 33 = 542.
  GripCandidate plate;
  plate.plate = PanelRect{0, 0, 100, 50};
  plate.grip_on_right = false;
  auto zones = overlay_grip_zones(plate, {1000, 500}, {600, 400}, 1.5);
  EXPECT_EQ(zones.corner, (platform::ScreenRect{1000, 500 + 75 - 33, 33, 33}));
  EXPECT_FALSE(zones.corner_right);
  EXPECT_EQ(zones.bar, (platform::ScreenRect{1000, 500, 150, 42}));

  // At scale 2 the bar would be 28 x 2 = 56 high, but the plate is only 20 x 2 = 40 high and caps
  // it. The 44-pixel corner is not capped: it ends at the plate's bottom right and starts above
  // its top, at y = 20 + 40 - 44 = 16.
  plate.plate = PanelRect{10, 10, 100, 20};
  plate.grip_on_right = true;
  zones = overlay_grip_zones(plate, {0, 0}, {600, 400}, 2);
  EXPECT_EQ(zones.bar, (platform::ScreenRect{20, 20, 200, 40}));
  EXPECT_EQ(zones.corner, (platform::ScreenRect{20 + 200 - 44, 20 + 40 - 44, 44, 44}));

  // Without a plate the zone comes from the grab size, and zoom scales the grips too: 22 x 1.25 =
  // 27.5 gives a corner of 28, and 28 x 1.25 gives a bar of 35.
  GripCandidate grab;
  grab.grab_width = 200;
  grab.grab_height = 1000;
  grab.zoom = 1.25;
  zones = overlay_grip_zones(grab, {100, 100}, {300, 400}, 1);
  // 200 x 1.25 = 250 wide; the height is capped by the client's.
  EXPECT_EQ(zones.corner, (platform::ScreenRect{100 + 250 - 28, 100 + 400 - 28, 28, 28}));
  EXPECT_EQ(zones.bar, (platform::ScreenRect{100, 100, 250, 35}));
  // A grab size of zero means the whole client area, not an empty zone. The 35-pixel bar is then
  // cut to the client's height of 20.
  grab.grab_width = 0;
  grab.grab_height = 0;
  zones = overlay_grip_zones(grab, {0, 0}, {300, 20}, 1);
  EXPECT_EQ(zones.bar, (platform::ScreenRect{0, 0, 300, 20}));
}

TEST(GripZones, TheCornerWinsAndEdgesAreExclusive) {
  // The corner covers x 80 to 99 and y 30 to 49, the bar x 0 to 99 and y 0 to 39, so they overlap
  // where y is 30 to 39. The point (85,35) lies in both and must give the corner. (99,49) is the
  // corner's last pixel, while (100,10) and (10,40) lie one pixel past the bar.
  GripZones zones{{80, 30, 20, 20}, true, {0, 0, 100, 40}};
  struct Case {
    platform::ScreenPoint at;
    std::optional<GripKind> kind;
  } cases[] = {{{85, 35}, GripKind::corner}, {{10, 10}, GripKind::bar}, {{99, 49}, GripKind::corner},
               {{100, 10}, std::nullopt},    {{10, 40}, std::nullopt},  {{79, 45}, std::nullopt}};
  for (const Case& c : cases) {
    const auto hit = overlay_grip_hit(zones, c.at);
    EXPECT_EQ(hit ? std::optional(hit->kind) : std::nullopt, c.kind) << c.at.x << "," << c.at.y;
  }
}

TEST(HoldTimings, AHitIsKeptFor89MsAndAMissedReleaseNeedsThreePassesAnd150Ms) {
  // A made-up start time lets the limits be checked to the millisecond without sleeping.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  GripMemory memory;
  GripHit hit;
  hit.surface = "build";
  EXPECT_EQ(memory.pass(hit, t0), hit);
  EXPECT_EQ(memory.pass(std::nullopt, t0 + 89ms), hit);
  // The hit was last seen at t0. The empty pass at 89 ms returned it but did not renew it, or it
  // would still be remembered here.
  EXPECT_FALSE(memory.pass(std::nullopt, t0 + 90ms));

  // Two conditions must hold together. At 90 ms there have been four passes with the key up, but
  // 150 ms have not gone by since t0. The pass at 120 ms sees the key down and starts the count
  // again, so 150 and 180 ms are only the first and second. At 210 ms the third arrives. The time
  // runs from t0, not from the first pass with the key up.
  struct Pass {
    bool tab_down;
    std::chrono::milliseconds at;
    bool missed;
  } passes[] = {{false, 0ms, false}, {false, 30ms, false}, {false, 60ms, false}, {false, 90ms, false},
                {true, 120ms, false}, {false, 150ms, false}, {false, 180ms, false}, {false, 210ms, true}};
  MissedRelease missed(t0);
  for (const Pass& p : passes) EXPECT_EQ(missed.pass(p.tab_down, t0 + p.at), p.missed) << p.at.count();

  // The offset from the window's origin is divided by both factors: 30 / (1.5 x 2) = 10 and 60 / 3
  // = 20.
  const HandPoint point = overlay_hand_point({130, 160}, {100, 100}, 1.5, 2);
  EXPECT_EQ(point.x, 10);
  EXPECT_EQ(point.y, 20);
}

TEST(HoldTabListener, OneListenerOneEdgePerHoldAndAReleaseWhenTurnedOff) {
  test::OverlayApp app;
  ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", true}}).kind, Kind::json);
  // Turning it on again while it runs must succeed without starting a second listener.
  ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", true}}).kind, Kind::json);
  EXPECT_EQ(app.desktop->running_listeners(), 1);
  EXPECT_TRUE(overlay_view(*app.core->overlay).hold_tab_on);
  EXPECT_NE(hold_tab_hook_thread_id.load(), 0u);
  // Auto-repeat: several presses, one edge.
  app.desktop->press_tab(true);
  app.desktop->press_tab(true);
  app.desktop->press_tab(true);
  // Edges reach the page from another thread, so the test has to wait for them.
  ASSERT_TRUE(eventually([&] { return app.events("main", "keys:tab").size() == 1; }));
  app.desktop->press_tab(false);
  ASSERT_TRUE(eventually([&] { return app.events("main", "keys:tab").size() == 2; }));
  app.desktop->press_tab(true);
  // The hold must have reached the overlay before the listener is turned off, so that the switch
  // happens in the middle of a hold.
  ASSERT_TRUE(eventually([&] { return overlay_tab_held(*app.core->overlay); }));
  ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", false}}).kind, Kind::json);
  // Read without waiting: the release that ends the open hold has to be sent before the command
  // returns. The four edges are down, up, down and that release, and an extra one from the
  // auto-repeat would break the count.
  const auto edges = app.events("main", "keys:tab");
  ASSERT_EQ(edges.size(), 4u);
  EXPECT_EQ(edges[0], (common::Json{{"down", true}}));
  EXPECT_EQ(edges[1], (common::Json{{"down", false}}));
  EXPECT_EQ(edges[3], (common::Json{{"down", false}}));
  // The command may return before the listener's thread has ended, so this part is waited for.
  EXPECT_TRUE(eventually([&] { return hold_tab_hook_thread_id.load() == 0 && app.desktop->running_listeners() == 0; }));
  const std::string log = app.log();
  EXPECT_NE(log.find("[overlay] hold-Tab listener on (observe only; keys still reach the game)"), std::string::npos);
  EXPECT_NE(log.find("[overlay] hold-Tab listener off"), std::string::npos);
  app.add_window("overlay-build");
  EXPECT_EQ(app.invoke("overlay-build", "keys_hook", {{"on", true}}).error,
            "only the main window may drive the overlay");
}

TEST(HoldTabListener, AListenerThatCannotStartOrAnswersLateCountsAsOffAndEndsItself) {
  test::OverlayApp app;
  app.desktop->tab_listener_fails = true;
  // The command still answers normally when the listener fails. The failure shows in hold_tab_on
  // and in the log.
  ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", true}}).kind, Kind::json);
  EXPECT_FALSE(overlay_view(*app.core->overlay).hold_tab_on);
  EXPECT_NE(app.log().find("hold-Tab listener could not start; panels fall back to the hotkey"), std::string::npos);
  EXPECT_TRUE(eventually([] { return hold_tab_hook_thread_id.load() == 0; }));

  app.desktop->tab_listener_fails = false;
  // The delay outlasts the time the command waits for a listener to start, so it gives up and
  // reports the listener as off while the thread is still starting.
  app.desktop->tab_listener_delay_ms = 2500;
  ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", true}}).kind, Kind::json);
  EXPECT_FALSE(overlay_view(*app.core->overlay).hold_tab_on);
  // The late listener gets going, sees it was given up and ends.
  EXPECT_TRUE(eventually([] { return hold_tab_hook_thread_id.load() == 0; }));
  EXPECT_EQ(app.desktop->running_listeners(), 0);
}

TEST(HoldTabListener, ManyCyclesAndQuickTapsLeaveNoThreadsBehind) {
  test::OverlayApp app;
  // One full cycle runs before counting, so threads that start with the first use and then stay
  // are part of the baseline.
  ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", true}}).kind, Kind::json);
  ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", false}}).kind, Kind::json);
  ASSERT_TRUE(eventually([] { return hold_tab_hook_thread_id.load() == 0; }));
  const int baseline = thread_count();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", true}}).kind, Kind::json);
    // The taps do not wait for their events, so edges may still be on their way when the listener
    // is turned off.
    for (int tap = 0; tap < 5; ++tap) {
      app.desktop->press_tab(true);
      app.desktop->press_tab(false);
    }
    ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", false}}).kind, Kind::json);
  }
  // At most the baseline, not exactly: a thread counted there may have ended since.
  EXPECT_TRUE(eventually([&] { return thread_count() <= baseline; })) << thread_count() << " > " << baseline;
  // The last release reaches the overlay through the edge consumer's thread.
  EXPECT_TRUE(eventually([&] { return !overlay_tab_held(*app.core->overlay); }));
}

TEST(HoldTabListener, TheTrackerNoticesAMissedRelease) {
  test::OverlayApp app;
  ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", true}}).kind, Kind::json);
  app.desktop->press_tab(true);
  ASSERT_TRUE(eventually([&] { return app.events("main", "keys:tab").size() == 1; }));
  // The key is up, but its release never reached the listener.
  app.desktop->with([](auto& s) { s.tab = false; });
  // No release was sent through press_tab, so this second event can only come from the tracker
  // polling the key state.
  ASSERT_TRUE(eventually([&] { return app.events("main", "keys:tab").size() == 2; }));
  EXPECT_EQ(app.events("main", "keys:tab")[1], (common::Json{{"down", false}}));
  // The tracker calls a release missed after three passes with the key up, and there are at least
  // two sleeps between three passes.
  EXPECT_GE(app.clock->sleep_count(), 2u);
  ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", false}}).kind, Kind::json);
}

// A visible panel with a grab zone, the pointer on its move bar.
void panel_with_grip(test::OverlayApp& app) {
  app.open_panel("build", {100, 100, 300, 200});
  // No grab height is given, so the zone takes the panel's full height of 200. ASSERT leaves only
  // this helper, so a caller that must stop on failure wraps the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(app.invoke("main", "overlay_apply",
                       {{"surface", "build"}, {"visible", true}, {"takeMouse", false}, {"grabWidth", 300}})
                .kind,
            Kind::json);
  app.desktop->with([](auto& s) {
    // Inside the bar, which spans x 100 to 399 and y 100 to 127 for this panel.
    s.pointer = platform::ScreenPoint{150, 110};
    // This is the key state the tracker polls, apart from the edges that press_tab sends. If it
    // read as up, the tracker could take the hold for a missed release.
    s.tab = true;
  });
}

TEST(Grip, AStillPressOnTheBarIsADragAndATap) {
  test::OverlayApp app;
  panel_with_grip(app);
  overlay_app_fill(app.app());
  ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", true}}).kind, Kind::json);
  app.desktop->press_tab(true);
  ASSERT_TRUE(app.driver->run_until([&] { return app.desktop->grip().shown; }));
  EXPECT_EQ(app.desktop->grip().rect, (platform::ScreenRect{100, 100, 300, 28}));
  EXPECT_EQ(app.desktop->grip().cursor, platform::GripCursor::move);
  ASSERT_TRUE(app.desktop->grip_input({platform::GripInput::Kind::press, platform::ScreenPoint{150, 110}}));
  ASSERT_TRUE(app.driver->run_until([&] { return app.events("main", "overlay:drag").size() == 1; }));
  app.desktop->grip_input({platform::GripInput::Kind::motion, platform::ScreenPoint{152, 111}});
  // The mouse has moved on by the time the release is handled: where the
  // button went up decides the tap, not where the pointer is now.
  app.desktop->with([](auto& s) { s.pointer = platform::ScreenPoint{260, 180}; });
  app.desktop->grip_input({platform::GripInput::Kind::release, platform::ScreenPoint{152, 111}});
  // The press and its small motion count as a tap although the panel moved too. The panel's page
  // gets this one event, and the main window gets the drag.
  ASSERT_TRUE(app.driver->run_until([&] { return app.events("overlay-build", "native-overlay:hand").size() == 1; }));
  // The window system tells the panel's window where the drag left it.
  ASSERT_TRUE(app.app().get_window("overlay-build")->set_position(fw::LogicalPosition{102, 101}));
  // The pointer goes back over the bar, because the tracker shows the grip only where it finds the
  // pointer on a zone.
  app.desktop->with([](auto& s) { s.pointer = platform::ScreenPoint{150, 110}; });
  const auto drags = app.events("main", "overlay:drag");
  ASSERT_EQ(drags.size(), 2u);
  // The motion from (150,110) to (152,111) shifts the panel by (2,1) and leaves its size alone.
  EXPECT_EQ(drags[1]["bounds"], (common::Json{{"x", 102.0}, {"y", 101.0}, {"width", 300.0}, {"height", 200.0}}));
  EXPECT_EQ(app.events("overlay-build", "native-overlay:hand")[0]["phase"], "tap");
  // The release hid the grip; the tracker puts it back over the bar, still
  // under the cursor, for the next press of the same hold, also after a
  // press that moved nothing. A pass that read the panel before the drag's
  // bounds were applied may show it at the old place first.
  for (std::size_t taps = 1; taps <= 2; ++taps) {
    ASSERT_TRUE(app.driver->run_until([&] {
      return app.desktop->grip().shown && app.desktop->grip().rect == platform::ScreenRect{102, 101, 300, 28};
    })) << taps << " " << app.desktop->grip().rect.x << "," << app.desktop->grip().rect.y;
    if (taps == 2) break;
    ASSERT_TRUE(app.desktop->grip_input({platform::GripInput::Kind::press, platform::ScreenPoint{150, 110}}));
    app.desktop->grip_input({platform::GripInput::Kind::release, platform::ScreenPoint{150, 110}});
    ASSERT_TRUE(app.driver->run_until([&] { return app.events("overlay-build", "native-overlay:hand").size() == 2; }));
  }
  app.desktop->press_tab(false);
  ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", false}}).kind, Kind::json);
}

// The pointer on the bottom-right corner of the 300x200 zone, Tab held: the
// grip is shown there.
void corner_grip_during_a_hold(test::OverlayApp& app) {
  panel_with_grip(app);
  overlay_app_fill(app.app());
  // The corner is 22 pixels wide and high and spans x 378 to 399 and y 278 to 299. The pointer
  // lies in it and well below the bar.
  app.desktop->with([](auto& s) { s.pointer = platform::ScreenPoint{390, 290}; });
  ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", true}}).kind, Kind::json);
  app.desktop->press_tab(true);
  ASSERT_TRUE(app.driver->run_until([&] { return app.desktop->grip().shown; }));
}

TEST(Grip, ACornerGivesDownMovesAndUpAndTabReleaseEndsThePress) {
  test::OverlayApp app;
  ASSERT_NO_FATAL_FAILURE(corner_grip_during_a_hold(app));
  EXPECT_EQ(app.desktop->grip().cursor, platform::GripCursor::corner_right);
  // How many moves a burst of motion gives depends on the pace of the grip's
  // thread; the order and the end points do not.
  const auto hands = [&] { return app.events("overlay-build", "native-overlay:hand"); };
  app.desktop->grip_input({platform::GripInput::Kind::press, platform::ScreenPoint{390, 290}});
  ASSERT_TRUE(app.driver->run_until([&] { return hands().size() == 1; }));
  app.desktop->grip_input({platform::GripInput::Kind::motion, platform::ScreenPoint{395, 295}});
  app.desktop->grip_input({platform::GripInput::Kind::motion, platform::ScreenPoint{396, 296}});
  // The two motions may be merged into one move, so the test waits for at least one event after
  // the down.
  ASSERT_TRUE(app.driver->run_until([&] { return hands().size() >= 2; }));
  app.clock->advance(8ms);
  app.desktop->grip_input({platform::GripInput::Kind::motion, platform::ScreenPoint{397, 297}});
  // The pointer is set past the last motion, so the end point shows which of the two positions the
  // up event uses.
  app.desktop->with([](auto& s) { s.pointer = platform::ScreenPoint{400, 300}; });
  // No button release is sent. Letting go of Tab alone has to end the press.
  app.desktop->press_tab(false);
  ASSERT_TRUE(app.driver->run_until([&] { return !hands().empty() && hands().back()["phase"] == "up"; }));
  const auto seen = hands();
  // Hand positions are relative to the panel's origin: 390 - 100 = 290 and 290 - 100 = 190.
  EXPECT_EQ(seen.front(), (common::Json{{"phase", "down"}, {"x", 290.0}, {"y", 190.0}}));
  ASSERT_GE(seen.size(), 3u);
  // The bounds leave out the first and last events, which are the down and the up.
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i]["phase"], "move") << i;
  // This is the pointer's place when Tab was released, (400,300) less the origin, not the last
  // motion, which would give (297,197).
  EXPECT_EQ(seen.back(), (common::Json{{"phase", "up"}, {"x", 300.0}, {"y", 200.0}}));
  ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", false}}).kind, Kind::json);
}

TEST(Grip, APressNotYetReadKeepsTheGripWhereItWasPressed) {
  test::OverlayApp app;
  ASSERT_NO_FATAL_FAILURE(corner_grip_during_a_hold(app));
  // Copied before the pointer moves, to compare with the grip's place afterwards.
  const platform::ScreenRect corner = app.desktop->grip().rect;
  // Pressed on the grip and dragged off its zone before the grip's thread
  // read the press: the tracker passes by many times meanwhile, far longer
  // than a hit is remembered.
  app.desktop->with([](auto& s) {
    // The held button is what tells the tracker that a press may be waiting to be read. Without it
    // the grip would be hidden once the remembered hit ran out.
    s.button1 = true;
    s.pointer = platform::ScreenPoint{420, 330};
  });
  // The tracker sleeps on the app's clock between passes, so counting sleeps shows that it really
  // went round many more times.
  const std::size_t passes = app.clock->sleep_count() + 20;
  ASSERT_TRUE(app.driver->run_until([&] { return app.clock->sleep_count() >= passes; }));
  EXPECT_TRUE(app.desktop->grip().shown);
  EXPECT_EQ(app.desktop->grip().rect, corner);
  // The press, read now, is a corner drag.
  const auto hands = [&] { return app.events("overlay-build", "native-overlay:hand"); };
  app.desktop->grip_input({platform::GripInput::Kind::press, platform::ScreenPoint{390, 290}});
  ASSERT_TRUE(app.driver->run_until([&] { return hands().size() == 1; }));
  // The down event uses the point where the press happened, not the pointer's present place
  // outside the panel.
  EXPECT_EQ(hands()[0], (common::Json{{"phase", "down"}, {"x", 290.0}, {"y", 190.0}}));
  app.desktop->with([](auto& s) { s.button1 = false; });
  app.desktop->grip_input({platform::GripInput::Kind::release, platform::ScreenPoint{420, 330}});
  ASSERT_TRUE(app.driver->run_until([&] { return !hands().empty() && hands().back()["phase"] == "up"; }));
  // 420 - 100 = 320 and 330 - 100 = 230. Both lie beyond the 300x200 panel and are not clamped to
  // it.
  EXPECT_EQ(hands().back(), (common::Json{{"phase", "up"}, {"x", 320.0}, {"y", 230.0}}));
  app.desktop->press_tab(false);
  ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", false}}).kind, Kind::json);
}

TEST(PanelTracker, OneThreadFollowsEveryHoldAndEndsAtQuit) {
  test::OverlayApp app;
  ASSERT_NO_FATAL_FAILURE(panel_with_grip(app));
  overlay_app_fill(app.app());
  ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", true}}).kind, Kind::json);
  // Waiting for the grip to appear and then vanish makes sure that the tracker saw each hold begin
  // and end before the next one.
  for (int hold = 0; hold < 3; ++hold) {
    app.desktop->press_tab(true);
    ASSERT_TRUE(app.driver->run_until([&] { return app.desktop->grip().shown; })) << hold;
    app.desktop->press_tab(false);
    ASSERT_TRUE(app.driver->run_until([&] { return !app.desktop->grip().shown; })) << hold;
  }
  // Each thread that reads the pointer has a display connection of its own.
  const std::set<int> readers = app.desktop->with([](auto& s) { return s.pointer_readers; });
  // The ids were gathered over all three holds, so a tracker that started a new thread per hold
  // would leave more than one.
  EXPECT_EQ(readers.size(), 1u);
  app.serving_main([&] { lib_release_input_hooks(app.app(), "tray menu"); });
  EXPECT_EQ(app.log().find("the panel tracker had not finished"), std::string::npos) << app.log();
  // A thread's directory disappears when the thread ends. It is checked without waiting, so the
  // release must not return while the tracker still runs.
  for (int tid : readers) EXPECT_FALSE(std::filesystem::exists("/proc/self/task/" + std::to_string(tid))) << tid;
}

TEST(InputHooks, QuitTurnsTheListenerOffAndWaitsForItsThread) {
  test::OverlayApp app;
  ASSERT_EQ(app.invoke("main", "keys_hook", {{"on", true}}).kind, Kind::json);
  lib_release_input_hooks(app.app(), "tray menu");
  // Checked at once, unlike after keys_hook off: on quit the release itself waits for the
  // listener's thread to end.
  EXPECT_EQ(hold_tab_hook_thread_id.load(), 0u);
  EXPECT_FALSE(overlay_view(*app.core->overlay).hold_tab_on);
  const std::string log = app.log();
  // The text stops before the duration, which differs from run to run.
  EXPECT_NE(log.find("[perf] global input hooks released (tray menu) in "), std::string::npos) << log;
  // With nothing running, only the main window's closing is logged.
  lib_release_input_hooks(app.app(), "process exit");
  lib_release_input_hooks(app.app(), "main window closing");
  // One line is from the tray menu call above and one from the main window closing. The process
  // exit call found nothing running and added none.
  EXPECT_EQ(test::OverlayApp::count(app.log(), "global input hooks released"), 2u);
}

}  // namespace
}  // namespace plexa
