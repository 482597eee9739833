// Accelerators, the page's shortcut set and what a press tells the page.
#include <gtest/gtest.h>

#include "ingame/overlay/shortcuts.hpp"
#include "overlay_app.hpp"

namespace plexa {
namespace {

using Kind = fw::headless::Answer::Kind;

// Chords are compared by identifier, so letter case, modifier order and the names Ctrl, control
// and CommandOrControl must all lead to the same one. The refused list holds the edges: F24 parses
// but F25 and the zero-padded F01 do not, "Ctrl+-" parses but "Ctrl++" does not, and a modifier
// may not follow the key.
TEST(Accelerators, ParseToOneIdentifierPerChord) {
  test::OverlayApp app;
  fw::GlobalShortcuts& shortcuts = *app.app().services().shortcuts;
  const auto id = shortcuts.parse("Ctrl+Shift+K");
  ASSERT_TRUE(id);
  EXPECT_EQ(shortcuts.parse("shift+control+k"), id);
  EXPECT_EQ(shortcuts.parse("CommandOrControl+Shift+K"), id);
  EXPECT_NE(shortcuts.parse("Ctrl+K"), id);
  for (const char* good : {"F1", "Alt+F24", "Super+Tab", "Ctrl+Alt+Space", "Shift+PageDown", "Ctrl+-", "Ctrl+0"}) {
    EXPECT_TRUE(shortcuts.parse(good)) << good;
  }
  for (const char* bad : {"", "Ctrl+", "+K", "Ctrl++", "Ctrl+K+L", "K+Ctrl", "Hyper+K", "F25", "F01", "Ctrl+Shift",
                          "Ctrl+KK"}) {
    EXPECT_FALSE(shortcuts.parse(bad)) << bad;
  }
}

TEST(ShortcutSet, RegistersTheCycleAndTheOthersAndTellsPressesApart) {
  test::OverlayApp app;
  // The unparsable middle entry is skipped without failing the call, so three grabs remain: the
  // cycle chord, Ctrl+F2 and Ctrl+F3.
  const common::Json others = {"Ctrl+F2", "nonsense", "Ctrl+F3"};
  const auto answer = app.invoke("main", "shortcut_set", {{"accelerator", "Ctrl+Shift+O"}, {"others", others}});
  ASSERT_EQ(answer.kind, Kind::json) << answer.error;
  EXPECT_EQ(answer.json, true);
  const auto grabbed = app.hotkeys.state().grabbed;
  EXPECT_EQ(grabbed.size(), 3u);
  const auto cycle = *app.app().services().shortcuts->parse("Ctrl+Shift+O");
  const auto other = *app.app().services().shortcuts->parse("Ctrl+F3");
  EXPECT_EQ(cycle_shortcut_id.load(), cycle);

  // Each chord goes down and up once, and one event per chord shows that the release sends
  // nothing.
  app.hotkeys.key(cycle, true);
  app.hotkeys.key(cycle, false);
  app.hotkeys.key(other, true);
  app.hotkeys.key(other, false);
  EXPECT_EQ(app.events("main", "overlay:cycle").size(), 1u);
  EXPECT_EQ(app.events("main", "overlay:hotkey").size(), 1u);
  EXPECT_EQ(app.events("main", "overlay:cycle")[0], common::Json(nullptr));
}

TEST(ShortcutSet, AnUnparsableOrTakenCycleAnswersFalseAndClearsTheOldOne) {
  test::OverlayApp app;
  ASSERT_EQ(app.invoke("main", "shortcut_set", {{"accelerator", "Ctrl+Shift+O"}}).json, true);
  ASSERT_NE(cycle_shortcut_id.load(), 0u);
  // The failed cycle does not stop the other chords: Ctrl+F2 is the single grab left, while the
  // old cycle identifier falls back to 0.
  const auto answer = app.invoke("main", "shortcut_set", {{"accelerator", "Ctrl+Nope"}, {"others", {"Ctrl+F2"}}});
  EXPECT_EQ(answer.json, false);
  EXPECT_EQ(cycle_shortcut_id.load(), 0u);
  const auto state = app.hotkeys.state();
  EXPECT_EQ(state.grabbed.size(), 1u);
  EXPECT_EQ(state.ungrabs, 2);

  // Alt+P parses, so this false comes from the refused grab. A null list of others is accepted,
  // whereas a caller other than the main window gets a rejection instead of false.
  app.hotkeys.refuse('p');
  EXPECT_EQ(app.invoke("main", "shortcut_set", {{"accelerator", "Alt+P"}, {"others", nullptr}}).json, false);
  EXPECT_EQ(app.invoke("overlay-x", "shortcut_set", {{"accelerator", "Alt+P"}}).kind, Kind::rejection);
}

}  // namespace
}  // namespace plexa
