// Placing panels, the drag, and the panel commands around them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <semaphore>

#include "lib/main_window.hpp"
#include "ingame/overlay/placement.hpp"
#include "overlay_app.hpp"

namespace plexa {
namespace {

using Kind = fw::headless::Answer::Kind;
using Show = ApplyPlan::Show;
// NaN compares false with every number, so a plain range check lets it slip through; the cases
// below feed it to each number the page can send.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Zoom is held between 0.5 and 2.0, so 3 becomes 2.0 and 0.1 becomes 0.5. A missing or non-finite
// zoom means 1.0, and infinity is not clamped to 2.0. A grab height that is missing, negative or
// not finite becomes 0. The plan is computed from its arguments alone: the request, the old entry
// if there is one, whether the panel is being dragged, and the display scale.
TEST(ApplyPlan, NormalisesZoomAndGrabHeight) {
  struct Case {
    std::optional<double> zoom;
    double stored;
  } zooms[] = {{3, 2.0}, {0.1, 0.5}, {std::nullopt, 1.0}, {nan, 1.0}, {inf, 1.0}, {-inf, 1.0}, {1.25, 1.25}};
  for (const Case& c : zooms) {
    ApplyRequest request;
    request.zoom = c.zoom;
    EXPECT_EQ(overlay_apply_plan(request, std::nullopt, false, 1).entry.zoom, c.stored);
  }
  struct Grab {
    std::optional<double> given;
    double stored;
  } grabs[] = {{std::nullopt, 0}, {-4, 0}, {nan, 0}, {inf, 0}, {12.5, 12.5}};
  for (const Grab& g : grabs) {
    ApplyRequest request;
    request.grab_height = g.given;
    EXPECT_EQ(overlay_apply_plan(request, std::nullopt, false, 1).entry.grab_height, g.stored);
  }
}

// The tolerance keeps rounding noise in the page's numbers from setting the zoom again: 1.5 + 1e-7
// counts as the same zoom, 1.5 + 1e-5 as a new one.
TEST(ApplyPlan, AZoomChangeBelowOneMillionthIsNoChange) {
  PanelEntry old;
  old.zoom = 1.5;
  ApplyRequest request;
  request.zoom = 1.5 + 1e-7;
  EXPECT_FALSE(overlay_apply_plan(request, old, false, 1).zoom_changed);
  request.zoom = 1.5 + 1e-5;
  EXPECT_TRUE(overlay_apply_plan(request, old, false, 1).zoom_changed);
}

// Scaling comes before rounding. At 1.5, x 10.4 gives 15.6 and so 16, and y 20.6 gives 30.9 and so
// 31; rounding first would give 15 for x. Sizes are at least 1, and even the unsigned width stops
// at INT32_MAX.
TEST(ApplyPlan, BoundsBecomePhysicalPixelsUnlessThePanelIsDragged) {
  struct Case {
    commands::Rect bounds;
    double scale;
    fw::PhysicalRect expected;
  } cases[] = {
      {{10, 20, 0.2, 0.2}, 1, {10, 20, 1, 1}},
      {{10.4, 20.6, 100, 50}, 1.5, {16, 31, 150, 75}},
      {{nan, nan, nan, nan}, 1, {0, 0, 1, 1}},
      {{1e12, -1e12, 1e12, 5}, 1, {INT32_MAX, INT32_MIN, static_cast<std::uint32_t>(INT32_MAX), 5}},
  };
  for (const Case& c : cases) {
    ApplyRequest request;
    request.bounds = c.bounds;
    EXPECT_EQ(overlay_apply_plan(request, std::nullopt, false, c.scale).move, c.expected);
    // During a drag the mover sets the position, so the same bounds yield no move; otherwise the
    // page's older bounds would pull the panel away from the pointer.
    EXPECT_FALSE(overlay_apply_plan(request, std::nullopt, true, c.scale).move);
  }
}

// A panel takes the mouse only when it is visible and asks for it; a hidden one is click-through
// whatever it asks. The window is touched only on a difference from the old entry, and without an
// old entry it counts as hidden and click-through, as a new panel is. So the first row needs no
// click-through call, while the second has to turn click-through off.
TEST(ApplyPlan, MouseVisibilityAnchorPlateAndGrab) {
  struct Case {
    bool visible, take_mouse;
    std::optional<bool> old_visible;  // nothing: no old entry
    std::optional<bool> old_click_through;
    bool click_through, set_click_through;
    Show show;
  } cases[] = {
      {true, false, std::nullopt, std::nullopt, true, false, Show::show},
      {true, true, std::nullopt, std::nullopt, false, true, Show::show},
      {false, true, std::nullopt, std::nullopt, true, false, Show::none},
      {true, true, true, false, false, false, Show::none},
      {false, true, true, false, true, true, Show::hide},
      {false, false, false, true, true, false, Show::none},
  };
  for (const Case& c : cases) {
    ApplyRequest request;
    request.visible = c.visible;
    request.take_mouse = c.take_mouse;
    std::optional<PanelEntry> old;
    if (c.old_visible) {
      old.emplace();
      old->visible = *c.old_visible;
      // Read whenever old_visible is set, so a row has to give both old values or neither.
      old->click_through = *c.old_click_through;
    }
    const ApplyPlan plan = overlay_apply_plan(request, old, false, 1);
    EXPECT_EQ(plan.entry.click_through, c.click_through);
    EXPECT_EQ(plan.set_click_through, c.set_click_through);
    EXPECT_EQ(plan.show, c.show);
  }
  struct Anchor {
    std::optional<std::string> anchor;
    bool right;
  } anchors[] = {{"br", false}, {"tr", false}, {"bl", true}, {"TR", true}, {std::nullopt, true}};
  // Only the exact strings "br" and "tr" put the grip on the left. Anything else, including "TR"
  // and no anchor at all, leaves it on the right.
  for (const Anchor& a : anchors) {
    ApplyRequest request;
    request.anchor = a.anchor;
    EXPECT_EQ(overlay_apply_plan(request, std::nullopt, false, 1).entry.grip_on_right, a.right);
  }
  // A request starts out not visible, and then the grab width of 40 is dropped; the same request
  // keeps it once visible is set. The plate is refused first with a width of 0 and then with a NaN
  // coordinate, the second time on a visible panel, so being hidden is not the only ground for
  // refusal.
  ApplyRequest hidden;
  hidden.grab_width = 40;
  hidden.plate = commands::Rect{0, 0, 0, 10};
  EXPECT_FALSE(overlay_apply_plan(hidden, std::nullopt, false, 1).entry.grab_width);
  EXPECT_FALSE(overlay_apply_plan(hidden, std::nullopt, false, 1).entry.plate);
  hidden.visible = true;
  hidden.plate = commands::Rect{nan, 0, 10, 10};
  EXPECT_EQ(overlay_apply_plan(hidden, std::nullopt, false, 1).entry.grab_width, 40);
  EXPECT_FALSE(overlay_apply_plan(hidden, std::nullopt, false, 1).entry.plate);
  // Showing a shown panel with new bounds re-checks its frame.
  PanelEntry shown;
  shown.visible = true;
  // Without bounds this would be Show::none, as in the table's fourth row. The request was made
  // visible above, despite its name.
  hidden.bounds = commands::Rect{0, 0, 10, 10};
  EXPECT_EQ(overlay_apply_plan(hidden, shown, false, 1).show, Show::recheck);
}

// Leaves out zoom and bounds, which the plan does not carry over from earlier calls: a request
// without a zoom sets it back to 1.0.
common::Json apply_args(const std::string& surface, bool visible, bool take_mouse) {
  return {{"surface", surface}, {"visible", visible}, {"takeMouse", take_mouse}};
}

// The surface name and the open window are separate checks with their own errors. Neither refusal
// may leave an entry, or the view would list a panel that has no window.
TEST(OverlayApply, RefusesUnknownAndClosedPanelsWithoutStoringAnything) {
  test::OverlayApp app;
  EXPECT_EQ(app.invoke("main", "overlay_apply", apply_args("Build", true, false)).error, "unknown surface");
  EXPECT_EQ(app.invoke("main", "overlay_apply", apply_args("build", true, false)).error, "overlay not open");
  EXPECT_TRUE(overlay_view(*app.core->overlay).panels.empty());
}

TEST(OverlayApply, ShowsHidesAndTellsThePanelOnlyOnAChange) {
  test::OverlayApp app;
  app.open_panel("build");
  // Hiding a panel that is already hidden is no change, so its page hears nothing.
  auto args = apply_args("build", false, false);
  ASSERT_EQ(app.invoke("main", "overlay_apply", args).kind, Kind::json);
  EXPECT_TRUE(app.events("overlay-build", "native:visible").empty());

  args = apply_args("build", true, true);
  args["zoom"] = 1.5;
  args["bounds"] = {10, 20, 300, 200};
  ASSERT_EQ(app.invoke("main", "overlay_apply", args).kind, Kind::json);
  // The same request again must add neither a second zoom nor a second event, which the exact
  // lists below check.
  ASSERT_EQ(app.invoke("main", "overlay_apply", args).kind, Kind::json);
  auto window = app.driver->window("overlay-build");
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->click_through);
  EXPECT_EQ(window->zooms, std::vector<double>{1.5});
  EXPECT_EQ(window->physical_bounds, (fw::PhysicalRect{10, 20, 300, 200}));
  EXPECT_GE(window->raises, 1);
  EXPECT_EQ(app.events("overlay-build", "native:visible"), (std::vector<common::Json>{{{"on", true}}}));

  // Asks for the mouse while hiding, so the window has to end up click-through all the same. No
  // zoom is given, which is why 1.0 follows 1.5 in the list of zooms.
  ASSERT_EQ(app.invoke("main", "overlay_apply", apply_args("build", false, true)).kind, Kind::json);
  window = app.driver->window("overlay-build");
  EXPECT_FALSE(window->visible);
  EXPECT_TRUE(window->click_through);
  EXPECT_EQ(window->zooms, (std::vector<double>{1.5, 1.0}));
  EXPECT_EQ(app.events("overlay-build", "native:visible"),
            (std::vector<common::Json>{{{"on", true}}, {{"on", false}}}));
}

// The limit includes 512 characters and refuses 513. The main window gets exactly one event, so
// neither refused call told it anything.
TEST(OverlayTitle, OnlyPanelsNameThemselvesAndTitlesAreBounded) {
  test::OverlayApp app;
  app.open_panel("gold-read");
  EXPECT_EQ(app.invoke("main", "overlay_title", {{"title", "x"}}).error, "not an overlay window");
  EXPECT_EQ(app.invoke("overlay-gold-read", "overlay_title", {{"title", std::string(513, 'a')}}).error,
            "title too long");
  EXPECT_EQ(app.invoke("overlay-gold-read", "overlay_title", {{"title", std::string(512, 'a')}}).kind, Kind::json);
  EXPECT_EQ(app.events("main", "overlay:title"),
            (std::vector<common::Json>{{{"surface", "gold-read"}, {"title", std::string(512, 'a')}}}));
}

// The panel at (100, 100) is pressed at (150, 110), an offset of (50, 10). With the pointer at
// (170, 130) its corner belongs at (120, 120), and the end event has to carry that position with
// the size unchanged.
TEST(OverlayDrag, FollowsTheMouseUntilTheButtonIsUpThenTellsTheFinalBounds) {
  test::OverlayApp app;
  app.open_panel("build", {100, 100, 300, 200});
  EXPECT_EQ(app.invoke("main", "overlay_drag").error, "not an overlay window");
  app.desktop->with([](auto& s) {
    s.pointer = platform::ScreenPoint{150, 110};
    s.button1 = true;
  });
  // The mover's steps take no real time on the fake clock: it waits for a
  // step before each of its readings of the pointer (the command's own
  // first reading goes through), so the pointer moves between two readings
  // however the threads are scheduled.
  std::counting_semaphore<16> steps(0);
  // Atomic because the command and the mover can read the pointer on different threads.
  std::atomic<int> readings{0};
  // The hook refers to the two locals above, so the drag must be over before the test returns;
  // waiting for the end event sees to that.
  app.desktop->before_pointer_read = [&] {
    if (readings++ > 0) steps.acquire();
  };
  ASSERT_EQ(app.invoke("overlay-build", "overlay_drag").kind, Kind::json);
  EXPECT_EQ(overlay_view(*app.core->overlay).dragging, "build");
  // A second press while the drag runs starts nothing.
  ASSERT_EQ(app.invoke("overlay-build", "overlay_drag").kind, Kind::json);
  app.desktop->with([](auto& s) { s.pointer = platform::ScreenPoint{170, 130}; });
  steps.release();
  // The move has to be seen before the button goes up. Otherwise the mover could find the button
  // released on its next reading and end the drag where it began.
  ASSERT_TRUE(app.driver->run_until([&] { return !app.desktop->with([](auto& s) { return s.moves.empty(); }); }));
  app.desktop->with([](auto& s) { s.button1 = false; });
  steps.release();
  ASSERT_TRUE(app.driver->run_until([&] { return app.events("main", "overlay:drag").size() == 2; }));
  const auto drags = app.events("main", "overlay:drag");
  EXPECT_EQ(drags[0], (common::Json{{"surface", "build"}, {"phase", "begin"}}));
  EXPECT_EQ(drags[1], (common::Json{{"surface", "build"},
                                    {"phase", "end"},
                                    {"bounds", {{"x", 120.0}, {"y", 120.0}, {"width", 300.0}, {"height", 200.0}}}}));
  // One step forward makes one move; the reading that finds the button up adds none.
  EXPECT_EQ(app.desktop->with([](auto& s) { return s.moves.size(); }), 1u);
  EXPECT_FALSE(overlay_view(*app.core->overlay).dragging);
}

// The pointer's offset in the panel, (50, 10), is taken from its position to get the corner:
// (2000, -900) gives (1950, -910) when nothing bounds it. Within the game x runs from 50 to 50 +
// 640 - 300 = 390 and y from 40 to 40 + 480 - 200 = 320. For the panel larger than its game the
// upper limit, 0 + 200 - 300 = -100, lies below the lower one, so the lower limit has to win;
// std::clamp must not be given limits in that order.
TEST(OverlayDrag, APanelKeepsItsOffsetToThePointerAndStaysWithinTheGame) {
  using platform::ScreenPoint;
  using platform::ScreenRect;
  // A 300 x 200 panel at (100, 100), pressed at (150, 110), over a game of
  // 640 x 480 at (50, 40).
  const ScreenRect panel{100, 100, 300, 200};
  const ScreenPoint press{150, 110};
  const std::optional<ScreenRect> game = ScreenRect{50, 40, 640, 480};
  const struct {
    ScreenPoint at;
    std::optional<ScreenRect> within;
    ScreenPoint expected;
  } cases[] = {
      {{170, 130}, std::nullopt, {120, 120}},
      {{2000, -900}, std::nullopt, {1950, -910}},
      {{170, 130}, game, {120, 120}},
      {{2000, 2000}, game, {390, 320}},   // stops at the bottom-right corner
      {{-500, -500}, game, {50, 40}},     // and at the top-left one
      {{2000, 130}, game, {390, 120}},    // slides along the right edge
      {{170, 130}, ScreenRect{0, 0, 200, 100}, {0, 0}},  // larger than the game: its top-left corner
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlay_drag_point(panel, press, c.at, c.within), c.expected) << c.at.x << ", " << c.at.y;
  }
}

TEST(OverlayDrag, APanelWhoseRectangleCannotBeReadAnswersTheSystemsErrorText) {
  test::OverlayApp app;
  app.open_panel("build", {0, 0, 50, 50});
  // Takes the window off the fake desktop only. The app still has it, so the command gets past its
  // caller check and fails where it reads the rectangle.
  app.desktop->remove(app.handle("overlay-build"));
  EXPECT_EQ(app.invoke("overlay-build", "overlay_drag").error, "BadWindow (invalid Window parameter)");
  // A failed start must not leave the panel marked as dragged, since a press during a drag starts
  // nothing and a dragged panel ignores new bounds. No begin event goes out either, as no end
  // would follow it.
  EXPECT_FALSE(overlay_view(*app.core->overlay).dragging);
  EXPECT_TRUE(app.events("main", "overlay:drag").empty());
}

TEST(OverlayDrag, EndsAfterSixtySecondsWithTheButtonStillDown) {
  test::OverlayApp app;
  app.open_panel("build", {0, 0, 50, 50});
  // The button is never released, so only the time limit can end this drag.
  app.desktop->with([](auto& s) { s.button1 = true; });
  ASSERT_EQ(app.invoke("overlay-build", "overlay_drag").kind, Kind::json);
  // Two events are the begin and the end. The sleeps take no real time on the fake clock, so the
  // minute passes quickly here.
  ASSERT_TRUE(app.driver->run_until([&] { return app.events("main", "overlay:drag").size() == 2; }));
  // Every step is 8 ms of fake time: 7500 steps make the minute.
  EXPECT_EQ(app.clock->sleep_count(), 7500u);
}

// Page units are physical pixels divided by the scale: 1920 / 1.5 = 1280 for x, 2880 / 1.5 = 1920
// and 1620 / 1.5 = 1080 for the size. The px part keeps the monitor's own numbers undivided.
TEST(OverlayDisplays, ListsMonitorsInPageUnitsAndPhysicalPixels) {
  test::OverlayApp app;
  fw::Monitor monitor;
  monitor.position = {1920, 0};
  monitor.size = {2880, 1620};
  monitor.scale_factor = 1.5;
  app.driver->set_monitors(std::vector<fw::Monitor>{monitor});
  const auto answer = app.invoke("main", "overlay_displays");
  EXPECT_EQ(answer.json, (common::Json::array({{{"x", 1280.0},
                                                {"y", 0.0},
                                                {"width", 1920.0},
                                                {"height", 1080.0},
                                                {"scale", 1.5},
                                                {"px", {{"x", 1920}, {"y", 0}, {"width", 2880}, {"height", 1620}}}}})));
}

// Only build has been applied while skill-hud was merely opened, so closing must reach a panel
// whether or not the page ever applied anything to it.
TEST(OverlayPanels, ClosingTheMainWindowClosesEveryPanel) {
  test::OverlayApp app;
  app.open_panel("build");
  app.open_panel("skill-hud");
  ASSERT_EQ(app.invoke("main", "overlay_apply", apply_args("build", true, false)).kind, Kind::json);
  // Hands the event straight to the handler. The main window itself is not destroyed here, so the
  // panels can only go through what the handler does.
  lib_on_main_window_event(app.app(), *app.app().get_window("main"), fw::window_event::Destroyed{});
  app.driver->pump();
  EXPECT_FALSE(app.app().get_window("overlay-build"));
  EXPECT_FALSE(app.app().get_window("overlay-skill-hud"));
  EXPECT_TRUE(overlay_view(*app.core->overlay).panels.empty());
}

}  // namespace
}  // namespace plexa
