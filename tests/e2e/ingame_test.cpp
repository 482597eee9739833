// The "In game" view of the real program under a private X server with a
// window manager, beside the game window double: the view follows the game
// from the foreground, opens a panel over it whose own page shows its title,
// the panel's move bar and corner move and resize it, hiding and showing
// the panels reaches the panel's page, and the hold-Tab switch turns the
// host's listener on, whose Tab reports come back to the view (and the
// panel's hint follows it). A panel opens only over a game window, and stays
// within its client area.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "game_window_double.hpp"
#include "main_page_e2e.hpp"
#include "screenshot.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;

class InGameE2e : public test::MainPageE2e {
 protected:
  void SetUp() override {
    MainPageE2e::SetUp();
    if (HasFatalFailure()) return;
    evaluate(R"((location.hash = "#/ingame", "in game"))");
    ASSERT_TRUE(test::eventually([&] { return fact("Game window") != "<none>"; }))
        << evaluate(std::string(test::shown_facts));
  }

  // Where the double's window is on the screen, as the view should say it.
  std::string game_place() {
    const auto origin = x11.origin(game.window());
    const auto size = x11.size(game.window());
    if (!origin || !size) return "<no game window>";
    return fmt::format("{}\u00d7{} at {}, {}", size->first, size->second, origin->first, origin->second);
  }

  // Clicks the switch of the view named `name`.
  void toggle(const std::string& name) { click(fmt::format("input[name='{}'] + .switch-track", name)); }

  // Follows the double: it comes to the front, the view picks it.
  void follow_game() {
    game.command("move 1100 300");
    game.command("activate");
    ASSERT_TRUE(test::eventually([&] { return fact("Game window") == game_place(); }))
        << fact("Game window") << " / " << game_place() << "\n" << log();
  }

  // Opens the build panel from the view and connects to its page.
  void open_build_panel() {
    toggle("panel-build");
    ASSERT_TRUE(test::eventually([&] { return (panel = x11.find_unmanaged("Plexa build")).has_value(); })) << log();
    ASSERT_TRUE(test::eventually([&] { return x11.viewable(*panel); })) << "the panel was never shown";
    panel_page.emplace(inspector_port);
    std::expected<void, std::string> opened;
    ASSERT_TRUE(test::eventually([&] {
      return (opened = panel_page->open("native://localhost/index.html#/overlay/tool/build")).has_value();
    })) << opened.error();
  }

  std::string in_panel(const std::string& expression) { return test::evaluate_text(*panel_page, expression); }

  std::optional<std::pair<int, int>> panel_origin() { return x11.origin(*panel); }

  // The centre of the panel's element `selector`, once a click there reaches
  // the panel (a click on the main window raises it above the panels until
  // the host puts them back on top) and the panel has come to rest: after a
  // drag, a busy host may still be catching up with the pointer, so the
  // centre must read the same twice in a row.
  std::pair<int, int> reachable_in_panel(const std::string& selector) {
    std::optional<std::pair<int, int>> point;
    EXPECT_TRUE(test::eventually([&] {
      const auto now = centre_of(*panel_page, *panel, selector);
      const bool resting = point == now;
      point = now;
      return resting && x11.top_level_at(now.first, now.second) == *panel;
    })) << selector << " stays covered or keeps moving";
    return point.value_or(std::pair{0, 0});
  }

  // Drags the panel's corner from `from` until the panel grew both ways;
  // whether it did and stayed so after the release.
  bool grow_panel_from(std::pair<int, int> from) {
    const auto before = x11.size(*panel);
    const auto grown = [&] {
      const auto now = x11.size(*panel);
      return before && now && now->first > before->first && now->second > before->second;
    };
    return drag_until(from, 5, 4, grown) && test::eventually(grown);
  }

  // The panel of `title` ("Plexa build"), when it is on the screen.
  std::optional<Window> shown_panel(const std::string& title) {
    const auto found = x11.find_unmanaged(title);
    return found && x11.viewable(*found) ? found : std::nullopt;
  }

  // The note beside a panel's switch in the view.
  std::string note_of(const std::string& surface) {
    return evaluate(fmt::format("document.querySelector('[data-surface={}] .panel-note').textContent", surface));
  }

  // Whether the window lies whole inside the client area of `game_window`.
  bool inside_game(Window window, Window game_window) {
    const auto origin = x11.origin(window), size = x11.size(window);
    const auto game_origin = x11.origin(game_window), game_size = x11.size(game_window);
    if (!origin || !size || !game_origin || !game_size) return false;
    return origin->first >= game_origin->first && origin->second >= game_origin->second &&
           origin->first + size->first <= game_origin->first + game_size->first &&
           origin->second + size->second <= game_origin->second + game_size->second;
  }

  std::string place_of(Window window) {
    const auto origin = x11.origin(window), size = x11.size(window);
    if (!origin || !size) return "<gone>";
    return fmt::format("{}x{} at {}, {}", size->first, size->second, origin->first, origin->second);
  }

  test::GameWindowDouble game;
  std::optional<Window> panel;
  std::optional<test::PageInspector> panel_page;
};

TEST_F(InGameE2e, TheViewFollowsTheGameAndItsPanelsSitOverIt) {
  follow_game();
  EXPECT_TRUE(test::eventually([&] { return fact("In front") == "League of Legends (TM) Client"; })) << fact("In front");
  EXPECT_TRUE(test::eventually([&] { return fact("Main window") != "\u2014"; })) << fact("Main window");
  open_build_panel();

  // The panel's page shows its title, and the main page heard it.
  EXPECT_TRUE(test::eventually([&] { return in_panel("document.querySelector('.panel-title').textContent") == "Build"; }));
  EXPECT_TRUE(test::eventually([&] {
    return evaluate("document.querySelector('[data-surface=build] .panel-note').textContent") == "shows \u201cBuild\u201d";
  }));

  // Over the game's client area, at the panel's first place.
  const auto client = x11.origin(game.window());
  ASSERT_TRUE(client);
  EXPECT_TRUE(test::eventually([&] { return panel_origin() == std::pair{client->first + 24, client->second + 96}; }));

  // The game moves: the panel goes with it.
  game.command("move 1000 250");
  std::pair<int, int> moved{};
  ASSERT_TRUE(test::eventually([&] {
    const auto now = x11.origin(game.window());
    if (!now || now == client) return false;
    moved = *now;
    return true;
  }));
  EXPECT_TRUE(test::eventually([&] { return panel_origin() == std::pair{moved.first + 24, moved.second + 96}; }));

  // Hidden and shown again from the view: the panel's page follows.
  EXPECT_EQ(in_panel("document.body.dataset.visible"), "true");
  toggle("show");
  EXPECT_TRUE(test::eventually([&] { return !x11.viewable(*panel); }));
  EXPECT_TRUE(test::eventually([&] { return in_panel("document.body.dataset.visible") == "false"; }));
  toggle("show");
  EXPECT_TRUE(test::eventually([&] { return x11.viewable(*panel); }));
  EXPECT_TRUE(test::eventually([&] { return in_panel("document.body.dataset.visible") == "true"; }));

  // The game's window goes away: the view follows nothing.
  game.command("destroy");
  EXPECT_TRUE(test::eventually([&] { return fact("Game window") == "none followed"; })) << fact("Game window");
}

TEST_F(InGameE2e, ThePanelsMoveBarAndCornerMoveAndResizeIt) {
  follow_game();
  open_build_panel();
  // The panel takes the mouse, so its page gets the presses.
  toggle("mouse");
  ASSERT_TRUE(test::eventually(
      [&] { return evaluate("String(document.querySelector('input[name=mouse]').checked)") == "true"; }));

  // Pressed on the move bar and dragged: the panel follows the pointer.
  const auto before = panel_origin();
  ASSERT_TRUE(before);
  ASSERT_TRUE(drag_until_moved(*panel, reachable_in_panel(".move-bar"), -4, 3))
      << "the panel did not follow the pointer\n" << log();
  EXPECT_TRUE(test::eventually([&] {
    const auto after = panel_origin();
    return after && after->first < before->first && after->second > before->second;
  }));

  // Pressed on the corner and dragged: the panel grows.
  EXPECT_TRUE(grow_panel_from(reachable_in_panel(".resize-corner")));
}

TEST_F(InGameE2e, TheHoldTabSwitchReachesTheHostAndTabComesBack) {
  EXPECT_EQ(fact("Tab"), "not watched");
  toggle("hold-tab");
  ASSERT_TRUE(test::eventually([&] {
    return test::count_occurrences(log(), "[overlay] hold-Tab listener on (observe only; keys still reach the game)") == 1;
  })) << log();
  ASSERT_TRUE(test::eventually([&] { return fact("Tab") == "up"; })) << fact("Tab");

  // The server takes the XTest keyboard at its first key: one harmless key
  // before Tab.
  x11.key(XK_Shift_L, true);
  x11.key(XK_Shift_L, false);
  x11.key(XK_Tab, true);
  EXPECT_TRUE(test::eventually([&] { return fact("Tab") == "held"; })) << fact("Tab");
  x11.key(XK_Tab, false);
  EXPECT_TRUE(test::eventually([&] { return fact("Tab") == "up"; })) << fact("Tab");

  toggle("hold-tab");
  EXPECT_TRUE(test::eventually([&] { return test::count_occurrences(log(), "[overlay] hold-Tab listener off") == 1; }))
      << log();
  EXPECT_TRUE(test::eventually([&] { return fact("Tab") == "not watched"; })) << fact("Tab");
}

TEST_F(InGameE2e, DuringATabHoldTheGripResizesAClickThroughPanelByItsCorner) {
  follow_game();
  open_build_panel();
  toggle("hold-tab");
  ASSERT_TRUE(test::eventually([&] { return fact("Tab") == "up"; })) << fact("Tab");
  // The panel lets the mouse through; with Tab held the host's grip comes
  // under the pointer at the panel's corner and takes the press.
  const auto corner = centre_of(*panel_page, *panel, ".resize-corner");
  x11.key(XK_Shift_L, true);
  x11.key(XK_Shift_L, false);
  x11.key(XK_Tab, true);
  x11.pointer_to(corner.first, corner.second);
  ASSERT_TRUE(test::eventually([&] {
    const Window under = x11.top_level_at(corner.first, corner.second);
    return under != None && under != *panel && x11.unmanaged(under);
  })) << "no grip under the pointer\n" << log();
  EXPECT_TRUE(grow_panel_from(corner)) << log();
  x11.key(XK_Tab, false);
}

TEST_F(InGameE2e, APanelsHintSaysHowToMoveItAsTheHoldTabSwitchStands) {
  const std::string hold = "Hold Tab to move or resize this panel.";
  const std::string turn_on =
      "To move or resize this panel with Tab, turn on \u201cHold Tab to move and resize panels\u201d in Plexa's In "
      "game view.";
  const auto hint = [&] { return in_panel("document.querySelector('.panel-hint').textContent"); };
  // Opened while the switch is on: the panel's page asks the main page.
  toggle("hold-tab");
  ASSERT_TRUE(test::eventually([&] { return fact("Tab") == "up"; })) << fact("Tab");
  follow_game();
  open_build_panel();
  EXPECT_TRUE(test::eventually([&] { return hint() == hold; })) << hint();
  // Switched off and on again: the open panel hears it.
  toggle("hold-tab");
  ASSERT_TRUE(test::eventually([&] { return fact("Tab") == "not watched"; })) << fact("Tab");
  EXPECT_TRUE(test::eventually([&] { return hint() == turn_on; })) << hint();
  toggle("hold-tab");
  EXPECT_TRUE(test::eventually([&] { return hint() == hold; })) << hint();
}

TEST_F(InGameE2e, AShortcutIsRecordedFromAKeyPressAndShowsOrHidesThePanels) {
  follow_game();
  open_build_panel();
  const auto press = [&] {
    x11.key(XK_Control_L, true);
    x11.key(XK_Shift_L, true);
    x11.key(XK_o, true);
    x11.key(XK_o, false);
    x11.key(XK_Shift_L, false);
    x11.key(XK_Control_L, false);
  };
  // Recorded in its field: the keys pressed there become the shortcut.
  click("[data-shortcut=cycle]");
  ASSERT_TRUE(test::eventually([&] { return fact("Show or hide the panels") == "Press the keys\u2026"; }));
  press();
  EXPECT_TRUE(test::eventually([&] { return fact("Show or hide the panels") == "Ctrl+Shift+O"; }))
      << fact("Show or hide the panels");
  ASSERT_TRUE(test::eventually([&] { return fact("Shortcuts") == "registered"; })) << fact("Shortcuts");

  // Pressed anywhere: the panels hide, and show again.
  game.command("activate");
  press();
  EXPECT_TRUE(test::eventually([&] { return !x11.viewable(*panel); })) << log();
  press();
  EXPECT_TRUE(test::eventually([&] { return x11.viewable(*panel); })) << log();
}

TEST_F(InGameE2e, APanelShowsOnlyWhileTheGameWindowIsThereAndItsSwitchKeepsTheChoice) {
  // No game: the switch turns on and says the panel waits; no panel opens,
  // in this run or the next.
  game.command("destroy");
  ASSERT_TRUE(test::eventually([&] { return fact("Game window") == "none followed"; })) << fact("Game window");
  toggle("panel-build");
  const std::string waiting = "opens over the game";
  EXPECT_TRUE(test::eventually([&] { return note_of("build") == waiting; })) << note_of("build");
  const auto early = shown_panel("Plexa build");
  EXPECT_FALSE(early) << "a panel with no game, " << (early ? place_of(*early) : "");

  restart_program();
  evaluate(R"((location.hash = "#/ingame", "in game"))");
  ASSERT_TRUE(test::eventually([&] { return fact("Game window") == "none followed"; })) << fact("Game window");
  EXPECT_TRUE(test::eventually([&] { return note_of("build") == waiting; })) << note_of("build");
  EXPECT_EQ(evaluate("String(document.querySelector('input[name=panel-build]').checked)"), "true");
  EXPECT_FALSE(shown_panel("Plexa build")) << "a panel with no game after a start";
  test::take_screenshot("11-no-game-the-switch-waits", 2s);

  // The game comes to the front: the panel opens over it.
  test::GameWindowDouble later;
  later.command("move 1100 300");
  later.command("activate");
  ASSERT_TRUE(test::eventually([&] { return (panel = shown_panel("Plexa build")).has_value(); })) << log();
  EXPECT_TRUE(test::eventually([&] { return inside_game(*panel, later.window()); })) << place_of(*panel);
  test::take_screenshot("11-panel-over-the-game", 6s);  // the keeper raises the panel

  // The game goes: so does the panel, and the switch stays on.
  later.command("destroy");
  EXPECT_TRUE(test::eventually([&] { return !shown_panel("Plexa build"); })) << "the panel outlived the game";
  EXPECT_EQ(evaluate("String(document.querySelector('input[name=panel-build]').checked)"), "true");
  EXPECT_TRUE(test::eventually([&] { return note_of("build") == waiting; })) << note_of("build");
}

TEST_F(InGameE2e, PanelsPlacedOrDraggedStayWithinTheGamesClientArea) {
  game.command("resize 640 480");
  follow_game();
  // Live intel's first place reaches below a 480-pixel game: it is fitted.
  toggle("panel-live-intel");
  std::optional<Window> intel;
  ASSERT_TRUE(test::eventually([&] { return (intel = shown_panel("Plexa live-intel")).has_value(); })) << log();
  EXPECT_TRUE(test::eventually([&] { return inside_game(*intel, game.window()); }))
      << place_of(*intel) << " over a game of " << place_of(game.window());

  // The build panel dragged by its bar past the game's bottom-right corner
  // stops at the corner.
  open_build_panel();
  toggle("mouse");
  ASSERT_TRUE(test::eventually(
      [&] { return evaluate("String(document.querySelector('input[name=mouse]').checked)") == "true"; }));
  const auto from = reachable_in_panel(".move-bar");
  const auto before = panel_origin();
  const auto game_origin = x11.origin(game.window());
  ASSERT_TRUE(before && game_origin);
  const int beyond_x = game_origin->first + 640 + 200, beyond_y = game_origin->second + 480 + 200;
  int step = 0;
  x11.pointer_to(from.first, from.second);
  x11.left_button(true);
  const bool dragged = test::eventually([&] {
    ++step;
    const int x = std::min(from.first + 30 * step, beyond_x), y = std::min(from.second + 30 * step, beyond_y);
    x11.pointer_to(x, y);
    return x == beyond_x && y == beyond_y && panel_origin() != before;
  });
  x11.left_button(false);
  ASSERT_TRUE(dragged) << "the panel did not follow the pointer\n" << log();
  std::optional<std::pair<int, int>> resting;
  ASSERT_TRUE(test::eventually([&] {
    const auto now = panel_origin();
    return std::exchange(resting, now) == now;
  }));
  EXPECT_TRUE(inside_game(*panel, game.window())) << place_of(*panel) << " over a game of " << place_of(game.window());
  test::take_screenshot("12-panels-within-a-640x480-game", 6s);
}

TEST_F(InGameE2e, TheRecorderSaysWhyItRefusesAKey) {
  const auto press = [&](std::initializer_list<KeySym> keys) {
    for (KeySym key : keys) x11.key(key, true);
    for (auto key = std::rbegin(keys); key != std::rend(keys); ++key) x11.key(*key, false);
  };
  const auto hint = [&](const std::string& which) {
    return evaluate(fmt::format("document.querySelector('[data-shortcut={}] + .shortcut-hint').textContent", which));
  };
  const auto panels_shown = [&] { return evaluate("String(document.querySelector('input[name=show]').checked)"); };
  click("[data-shortcut=cycle]");
  ASSERT_TRUE(test::eventually([&] { return fact("Show or hide the panels") == "Press the keys\u2026"; }));
  press({XK_Control_L, XK_Shift_L, XK_o});
  ASSERT_TRUE(test::eventually([&] { return fact("Show or hide the panels") == "Ctrl+Shift+O"; }))
      << fact("Show or hide the panels");
  ASSERT_TRUE(test::eventually([&] { return fact("Shortcuts") == "registered"; })) << fact("Shortcuts");
  const std::string shown = panels_shown();

  // Recording the other shortcut: the keys of this one are refused with
  // what they do, and the panels stay as they were.
  click("[data-shortcut=mouseKey]");
  ASSERT_TRUE(test::eventually([&] { return fact("Panels take the mouse").starts_with("Press the keys\u2026"); }));
  press({XK_Control_L, XK_Shift_L, XK_o});
  EXPECT_TRUE(test::eventually([&] { return hint("mouseKey") == "Ctrl+Shift+O already shows or hides the panels"; }))
      << fact("Panels take the mouse");
  EXPECT_EQ(panels_shown(), shown);
  // A plain letter is refused with the reason; the recording goes on.
  press({XK_p});
  EXPECT_TRUE(test::eventually([&] {
    return hint("mouseKey") == "P needs Ctrl, Alt, Shift or Super with it: only F1 to F24 work alone";
  })) << fact("Panels take the mouse");
  press({XK_Control_L, XK_p});
  EXPECT_TRUE(test::eventually([&] { return fact("Panels take the mouse") == "Ctrl+P"; }))
      << fact("Panels take the mouse");

  // Both shortcuts are held again: the first still shows or hides the panels.
  ASSERT_TRUE(test::eventually([&] { return fact("Shortcuts") == "registered"; })) << fact("Shortcuts");
  press({XK_Control_L, XK_Shift_L, XK_o});
  EXPECT_TRUE(test::eventually([&] { return panels_shown() != shown; })) << log();
}

}  // namespace
}  // namespace plexa
