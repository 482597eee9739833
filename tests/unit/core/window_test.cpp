// The fittings of every window: browser arguments, the app-URL rule, the
// lone-Alt guard and the icons per scale.
#include "manifest/context/app_icon.hpp"
#include "core/window.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "manifest/context/asset_index.hpp"
#include "framework/backend.hpp"
#include "../lib/window_app.hpp"
#include "lib/main_window.hpp"

namespace plexa {
namespace {

using Phase = fw::KeyEvent::Phase;

// The modifier flags tell what was held before the event: the steps below press Alt_L with alt
// false and release it with alt true.
fw::KeyEvent key(Phase phase, std::string name, bool alt = false, bool control = false, bool shift = false) {
  fw::KeyEvent event;
  event.phase = phase;
  event.key = std::move(name);
  event.alt = alt;
  event.control = control;
  event.shift = shift;
  return event;
}

TEST(WindowBrowserArgs, AreTheOneLineOfArgumentsAndReplaceEarlierOnes) {
  fw::WindowSettings settings;
  // An argument already in the list shows that the call replaces the list instead of adding to it.
  settings.browser_args = {"--old"};
  window_browser_args(settings);
  std::string joined;
  for (const auto& arg : settings.browser_args) joined += (joined.empty() ? "" : " ") + arg;
  EXPECT_EQ(joined, window_browser_args_text);
  // The length and the count pin the exact text, so a change to the arguments has to change these
  // two numbers as well.
  EXPECT_EQ(joined.size(), 174u);
  EXPECT_EQ(settings.browser_args.size(), 4u);
}

// Scheme and host must match in full, ignoring case, with no port and no user. After the host only
// the end, a path, a query or a fragment may follow, so a longer host that merely starts with
// localhost is refused.
TEST(WindowIsAppUrl, OnlyTheExactAppOriginIsTheApplications) {
  const std::pair<const char*, bool> cases[] = {
      {"native://localhost/index.html", true},
      {"native://localhost", true},
      {"native://localhost/", true},
      {"native://localhost/a/b.html?x=1#/start", true},
      {"native://localhost#/start", true},
      {"native://localhost?x", true},
      {"NATIVE://LocalHost/index.html", true},
      // Another port or user of the app host is another origin.
      {"native://localhost:8080/index.html", false},
      {"native://user@localhost/index.html", false},
      {"native://localhost.evil.example/index.html", false},
      {"native://other/index.html", false},
      {"native:index.html", false},
      {"native:/localhost/index.html", false},
      // Loopback web servers are anybody's.
      {"http://native.localhost/index.html", false},
      {"https://native.localhost:1420/index.html", false},
      {"https://native.localhost.example.com/", false},
      {"http://localhost/index.html", false},
      {"file:///usr/share/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(window_is_app_url(url), want) << url;
}

TEST(WindowLoneAlt, AloneAltOrF10GoesToThePageAndCombinationsToTheWindow) {
  struct Step {
    fw::KeyEvent event;
    // True when the key goes to the page and is kept from the window.
    bool page_only;
    // True at the one step where the key proves to be alone. For Alt that is the release, since
    // until then a letter may still follow; for F10 it is the press.
    bool lone;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"lone Alt", {{key(Phase::pressed, "Alt_L"), true, false}, {key(Phase::released, "Alt_L", true), true, true}}},
      {"lone right Alt",
       {{key(Phase::pressed, "Alt_R"), true, false}, {key(Phase::released, "Alt_R", true), true, true}}},
      {"Alt with a letter (a mnemonic)",
       {{key(Phase::pressed, "Alt_L"), true, false},
        {key(Phase::pressed, "f", true), false, false},
        {key(Phase::released, "f", true), false, false},
        {key(Phase::released, "Alt_L", true), false, false}}},
      {"Ctrl+Alt",
       {{key(Phase::pressed, "Control_L"), false, false},
        {key(Phase::pressed, "Alt_L", false, true), false, false},
        {key(Phase::released, "Alt_L", true, true), false, false}}},
      {"F10", {{key(Phase::pressed, "F10"), true, true}, {key(Phase::released, "F10"), false, false}}},
      {"Shift+F10 (a context menu)", {{key(Phase::pressed, "F10", false, false, true), false, false}}},
      {"Alt+F10", {{key(Phase::pressed, "F10", true), false, false}}},
      {"other keys", {{key(Phase::pressed, "a"), false, false}, {key(Phase::released, "Escape"), false, false}}},
  };
  for (const Case& c : cases) {
    // The state lives for one case and is carried through its steps. It is what makes the release
    // of Alt after Alt+f an ordinary key, although the same release event counts as lone in the
    // first case.
    LoneAltState state;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const LoneAltDecision decision = window_lone_alt_decide(state, c.steps[i].event);
      EXPECT_EQ(decision.page_only, c.steps[i].page_only) << c.name << ", step " << i;
      EXPECT_EQ(decision.lone_menu_key, c.steps[i].lone) << c.name << ", step " << i;
    }
  }
}

// Runs the same decision through real windows of the headless driver. Only the overlay is guarded
// here by hand; the main window must already have its guard from lib_build_main_window, as both
// labels are held to the same answers.
TEST(WindowLoneAlt, TheGuardKeepsLoneKeysFromTheWindowAndLogsTheFirstOnly) {
  test::WindowApp app;
  ASSERT_TRUE(lib_build_main_window(app.app()));
  fw::WindowSettings panel;
  panel.label = "overlay-build";
  auto overlay = fw::create_window(app.app(), panel);
  ASSERT_TRUE(overlay);
  // Read before the overlay is guarded, so that the comparison shows whether guarding a second
  // window overwrote the value.
  const std::uint64_t main_handle = main_guard_handle.load();
  window_guard_lone_alt(app.app(), *overlay);
  EXPECT_EQ(main_guard_handle.load(), main_handle) << "a panel leaves the main window's values";
  // The main window was built on this thread, so its recorded id is the one gettid returns here.
  EXPECT_EQ(main_ui_thread_id.load(), static_cast<std::uint32_t>(::gettid()));

  auto& driver = app.driver();
  for (const char* label : {"main", "overlay-build"}) {
    // user_key returns true when the key was kept for the page, and false when the window handles
    // it, as for Alt+x below.
    EXPECT_TRUE(driver.user_key(label, key(Phase::pressed, "Alt_L"))) << label;
    EXPECT_TRUE(driver.user_key(label, key(Phase::released, "Alt_L", true))) << label;
    EXPECT_TRUE(driver.user_key(label, key(Phase::pressed, "F10"))) << label;
    EXPECT_FALSE(driver.user_key(label, key(Phase::pressed, "x", true))) << label;
  }
  // Once per process: an earlier test of this process may have written it.
  EXPECT_LE(app.logged("window",
                       "a lone Alt or F10 reached the window (sent from this thread): no menu mode, the page keeps "
                       "answering"),
            1u);
}

// The small icon wants 16 times the scale and the big one 32 times, each rounded up to an edge of
// the set. Scale 1.25 gives exactly 20 and 40. Scale 10 asks for 160 and 320 and gets 256 for
// both, so the largest icon also serves where none is large enough. Scale 0 is treated as 1.
TEST(WindowIcons, EachScaleTakesTheSmallestIconsOfTheSetThatAreLargeEnough) {
  const std::tuple<double, std::uint32_t, std::uint32_t> cases[] = {
      {1, 16, 32}, {1.25, 20, 40}, {1.5, 24, 48}, {2, 32, 64}, {3, 48, 96}, {4, 64, 128},
      {1.1, 20, 40},  // 17.6 and 35.2 round up to the next icon of the set
      {0, 16, 32},    // unknown
      {10, 256, 256},
  };
  for (const auto& [scale, small, big] : cases) {
    const IconEdges edges = window_icon_edges_for_scale(scale);
    EXPECT_EQ(edges.small, small) << scale;
    EXPECT_EQ(edges.big, big) << scale;
  }
  // Icons are found by a path made from the edge, so an edge added to the set needs a PNG of that
  // name among the built-in assets.
  for (const std::uint32_t edge : app_icon_edges) {
    EXPECT_TRUE(builtin_asset_index().find("/icons/app/" + std::to_string(edge) + ".png")) << edge;
  }
}

TEST(WindowIcons, AreSetForTheWindowsScaleAndAgainWhenItChanges) {
  test::WindowApp app;
  auto window = lib_build_main_window(app.app());
  ASSERT_TRUE(window);
  auto icon = [](std::uint32_t edge) { return *builtin_asset_index().asset_index_get(fmt::format("/icons/app/{}.png", edge)); };
  // The small icon comes first, then the big one; 16 and 32 are the pair for scale 1.
  EXPECT_EQ(app.driver().window("main")->icons, (std::vector{icon(16), icon(32)}));

  // The event is dispatched straight to the window's implementation, as a move to a monitor of
  // scale 2 would do, and the icons must have changed by the time dispatch returns.
  window->impl()->dispatch(fw::window_event::ScaleFactorChanged{2, {}});
  EXPECT_EQ(app.driver().window("main")->icons, (std::vector{icon(32), icon(64)}));
}

}  // namespace
}  // namespace plexa
