// The main window as a user finds it under a private X server with a window
// manager: the frameless window is moved by its title bar, maximised,
// minimised and restored, and closed by the bar's own buttons
// (pointer clicks through XTest at the places the page draws them); the
// diagnostics view shows the host's current status as soon as it opens.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "main_page_e2e.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;
using common::Json;

using TitleBarE2e = test::MainPageE2e;

TEST_F(TitleBarE2e, TheDiagnosticsViewShowsTheCurrentStatusAtOnce) {
  // A freshly loaded page has heard of no status change: what the view shows
  // it read from the host.
  evaluate(R"(location.reload(), "reloading")");
  inspect_after_ready(2);
  evaluate(R"((window.statusChangesHeard = 0,
               window.__PLEXA__.listen("vorta-diag:status", () => window.statusChangesHeard++), "listening"))");
  evaluate(R"((location.hash = "#/", "diagnostics"))");
  evaluate(R"((window.__PLEXA__.invoke("ipc_invoke", {channel: "vorta-diag:getStatus", payload: null})
                 .then((snapshot) => { window.hostLastUpdate = snapshot.lastUpdate; }), "asked"))");
  std::string host_last_update;
  ASSERT_TRUE(test::eventually([&] {
    host_last_update = evaluate("String(window.hostLastUpdate)");
    return host_last_update != "undefined";
  }));
  // Every field of the snapshot shown, in one reading of the view; the time
  // of the last change only once the host has stamped one.
  const std::vector<std::string> fields = {"League connection", "Live game data"};
  Json facts;
  ASSERT_TRUE(test::eventually([&] {
    facts = Json::parse(evaluate(std::string(test::shown_facts)), nullptr, false);
    if (!facts.is_object() || facts.value("route", "") != "#/") return false;
    return std::ranges::all_of(fields, [&](const std::string& field) {
      const Json& shown = facts["facts"][field];
      return shown.is_string() && shown != "\u2014";
    });
  })) << facts.dump();
  const Json& last_change = facts["facts"]["Last change"];
  if (host_last_update == "0") {
    EXPECT_EQ(last_change, "\u2014") << "a time shown before the host changed anything";
  } else {
    EXPECT_TRUE(last_change.is_string() && last_change != "\u2014") << facts.dump();
  }
  EXPECT_EQ(evaluate("String(document.querySelector('#view .muted').hidden)"), "true");
  EXPECT_EQ(evaluate("String(window.statusChangesHeard)"), "0") << "shown from a change, not from the host's answer";
}

TEST_F(TitleBarE2e, TheNoteUnderEachGameModeSwitchStandsClearOfWhatFollows) {
  evaluate(R"((location.hash = "#/perf", "performance"))");
  // The space between each note and the switch or heading after it, once the
  // game-mode switches are drawn.
  std::string gaps;
  ASSERT_TRUE(test::eventually([&] {
    gaps = evaluate(R"((() => {
      const box = document.querySelector('[data-part="gamemode"]');
      if (!box || !box.querySelector(".switch")) return "";
      return JSON.stringify([...box.querySelectorAll(".switch + .muted")].map((note) => {
        const next = note.nextElementSibling ?? box.nextElementSibling;
        return Math.round(next.getBoundingClientRect().top - note.getBoundingClientRect().bottom);
      }));
    })())");
    return !gaps.empty();
  })) << "the game-mode switches were not drawn";
  // Layout in CSS pixels, not time: the same on any machine and under any load.
  const Json gaps_px = Json::parse(gaps, nullptr, false);
  ASSERT_TRUE(gaps_px.is_array() && gaps_px.size() == 2) << gaps;
  for (const Json& gap_px : gaps_px) EXPECT_GE(gap_px.get<int>(), 12) << gaps;
}

TEST_F(TitleBarE2e, TheBarMovesMaximisesMinimisesAndClosesTheWindow) {
  // Pressed on the bar and dragged: the window follows the pointer.
  const auto before = x11.origin(*main);
  ASSERT_TRUE(before);
  ASSERT_TRUE(drag_until_moved(*main, centre_of(".bar .brand"), 5, 3)) << "the window did not follow the pointer";
  const auto after = x11.origin(*main);
  ASSERT_TRUE(after);
  EXPECT_GT(after->first, before->first);
  EXPECT_GT(after->second, before->second);

  // Maximised and restored by the same button.
  click(".window-control.maximize");
  EXPECT_TRUE(test::eventually([&] { return x11.maximised(*main); })) << "not maximised";
  click(".window-control.maximize");
  EXPECT_TRUE(test::eventually([&] { return !x11.maximised(*main); })) << "still maximised";

  // Minimised, then restored as a task bar does it.
  click(".window-control.minimize");
  ASSERT_TRUE(test::eventually([&] { return !x11.shown(*main); })) << "not minimised";
  x11.activate(*main);
  ASSERT_TRUE(test::eventually([&] { return x11.shown(*main); })) << "not restored";

  // Closed: this desktop runs no tray, so the window is minimised (the
  // tray's own suite closes it to a tray), and the program runs on.
  click(".window-control.close");
  EXPECT_TRUE(test::eventually([&] { return x11.minimised(*main); })) << "not minimised";
  EXPECT_TRUE(test::eventually([&] {
    return test::count_occurrences(log(), "[app] main window minimised: no tray shows the icon to bring it back") == 1;
  })) << log();
  EXPECT_FALSE(program->wait(0ms).has_value()) << "the program ended";
}

}  // namespace
}  // namespace plexa
