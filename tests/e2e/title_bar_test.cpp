// The main window as a user finds it under a private X server with a window
// manager: the frameless window is moved by its title bar, maximised,
// minimised and restored, and closed by the bar's own buttons
// (pointer clicks through XTest at the places the page draws them); a double
// click on the bar maximises and restores; the bar stays in place while the
// view scrolls, and at every width from the smallest its navigation and
// buttons stay in sight; the diagnostics view shows the host's current
// status as soon as it opens.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "main_page_e2e.hpp"
#include "screenshot.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;
using common::Json;

// Whether each element of the page that `selectors` name is in sight: laid
// out whole inside the window, and what the page shows at its centre (not
// covered by anything). A JSON object from selector to true or false.
constexpr const char* in_sight = R"((selectors) => JSON.stringify(Object.fromEntries(selectors.map((selector) => {
  const element = document.querySelector(selector);
  if (!element) return [selector, false];
  const r = element.getBoundingClientRect();
  if (r.width < 1 || r.height < 1 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) {
    return [selector, false];
  }
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return [selector, Boolean(hit) && (hit === element || element.contains(hit))];
}))))";

class TitleBarE2e : public test::MainPageE2e {
 protected:
  // Sizes the window as a user's drag of its edge would, once the page has
  // laid itself out for that size.
  void resize_to(int width, int height) {
    x11.resize(*main, width, height);
    ASSERT_TRUE(test::eventually([&] {
      return evaluate("`${innerWidth}x${innerHeight}`") == fmt::format("{}x{}", width, height);
    })) << evaluate("`${innerWidth}x${innerHeight}`");
  }

  // Which of `selectors` are in sight: each one with true or false.
  Json sight_of(const std::vector<std::string>& selectors) {
    return Json::parse(evaluate(fmt::format("({})({})", in_sight, Json(selectors).dump())), nullptr, false);
  }

  static bool all_true(const Json& report) {
    return report.is_object() && std::ranges::all_of(report.items(), [](const auto& item) { return item.value() == true; });
  }

  // The maximise button's tooltip and glyph.
  std::string maximise_button() {
    return evaluate("(({ title, textContent }) => `${title} ${textContent}`)"
                    "(document.querySelector('.window-control.maximize'))");
  }

  const std::vector<std::string> window_buttons = {".window-control.minimize", ".window-control.maximize",
                                                   ".window-control.close"};
};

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

  // Maximised and restored by the same button, which says what it does next.
  EXPECT_EQ(maximise_button(), "Maximise \u25a1");
  click(".window-control.maximize");
  EXPECT_TRUE(test::eventually([&] { return x11.maximised(*main); })) << "not maximised";
  EXPECT_TRUE(test::eventually([&] { return maximise_button() == "Restore \u2750"; })) << maximise_button();
  click(".window-control.maximize");
  EXPECT_TRUE(test::eventually([&] { return !x11.maximised(*main); })) << "still maximised";
  EXPECT_TRUE(test::eventually([&] { return maximise_button() == "Maximise \u25a1"; })) << maximise_button();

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

TEST_F(TitleBarE2e, AScrolledViewLeavesTheTitleBarInPlace) {
  // The smallest window, on the longest view of the tabs: the view has more
  // than the window holds.
  resize_to(640, 560);
  evaluate(R"((location.hash = "#/", "diagnostics"))");
  ASSERT_TRUE(test::eventually([&] {
    return evaluate(R"(String(document.querySelectorAll("#view .card").length > 1 &&
                            (document.scrollingElement.scrollHeight > innerHeight ||
                             document.getElementById("view").scrollHeight > document.getElementById("view").clientHeight)))") ==
           "true";
  })) << "the view fits the window: nothing to scroll";

  // The wheel turned over the view until it scrolled to its end.
  const auto view = centre_of("#view .card");
  x11.pointer_to(view.first, view.second);
  const std::string scrolled = R"(String(Math.max(document.scrollingElement.scrollTop, document.getElementById("view").scrollTop)))";
  ASSERT_TRUE(test::eventually([&] {
    x11.wheel(true);
    return evaluate(scrolled) != "0";
  })) << "the wheel scrolled nothing";
  std::string last;
  ASSERT_TRUE(test::eventually([&] {
    x11.wheel(true);
    const std::string now = evaluate(scrolled);
    return std::exchange(last, now) == now;
  }));

  // The bar with its navigation and its three buttons is where it was.
  EXPECT_EQ(evaluate("String(Math.round(document.getElementById('title-bar').getBoundingClientRect().top))"), "0");
  std::vector<std::string> bar = window_buttons;
  bar.push_back(".bar .brand");
  const Json seen = sight_of(bar);
  EXPECT_TRUE(all_true(seen)) << seen.dump() << " after scrolling by " << last;
  test::take_screenshot("1-diagnostics-scrolled-640x560", 2s);
}

TEST_F(TitleBarE2e, EveryWidthFromTheSmallestKeepsTheNavigationAndTheWindowButtonsInSight) {
  const std::vector<std::string> tabs = {"[data-route='/']",       "[data-route='/log']",  "[data-route='/league']",
                                         "[data-route='/ingame']", "[data-route='/perf']", "[data-route='/settings']"};
  for (const int width : {640, 720, 800, 900, 1024, 1280}) {
    SCOPED_TRACE(fmt::format("{} px wide", width));
    resize_to(width, 560);
    evaluate(R"((location.hash = "#/", "diagnostics"))");
    EXPECT_EQ(evaluate("String(document.scrollingElement.scrollWidth <= innerWidth)"), "true")
        << "a horizontal scrollbar: " << evaluate("document.scrollingElement.scrollWidth");
    const Json buttons = sight_of(window_buttons);
    EXPECT_TRUE(all_true(buttons)) << buttons.dump();
    test::take_screenshot(fmt::format("2-width-{}", width), 2s);
    // Every tab on the bar, or the bar's menu of them, which opens to show
    // every tab and leads to the one picked.
    if (all_true(sight_of(tabs))) {
      EXPECT_EQ(evaluate("String(new Set(" + Json(tabs).dump() +
                         ".map((s) => Math.round(document.querySelector(s).getBoundingClientRect().top))).size)"),
                "1")
          << "the tabs wrapped";
      continue;
    }
    const Json menu = sight_of({".tabs-toggle"});
    ASSERT_TRUE(all_true(menu)) << "neither the tabs nor their menu: " << sight_of(tabs).dump();
    click(".tabs-toggle");
    Json listed;
    EXPECT_TRUE(test::eventually([&] { return all_true(listed = sight_of(tabs)); })) << listed.dump();
    test::take_screenshot(fmt::format("2-width-{}-menu-open", width), 2s);
    click("[data-route='/league']");
    EXPECT_TRUE(test::eventually([&] { return evaluate("location.hash") == "#/league"; }));
    EXPECT_TRUE(test::eventually([&] { return !all_true(sight_of(tabs)); })) << "the menu stayed open";
    EXPECT_TRUE(all_true(sight_of(window_buttons)));
  }
}

TEST_F(TitleBarE2e, ADoubleClickOnTheBarMaximisesAndRestoresTheWindow) {
  // Two double clicks: one as a desktop tool sends it (each button released
  // at once), one as a user's hand makes it (each button held for a moment,
  // long enough for anything a press starts, such as a move of the window,
  // to take the pointer). The second click comes close on the first.
  for (const auto held : {0ms, 100ms}) {
    SCOPED_TRACE(fmt::format("each button held {} ms", held.count()));
    const auto double_click = [&](std::pair<int, int> at) {
      x11.pointer_to(at.first, at.second);
      for (int click = 0; click < 2; ++click) {
        x11.left_button(true);
        std::this_thread::sleep_for(held);
        x11.left_button(false);
        if (click == 0) std::this_thread::sleep_for(60ms);
      }
    };
    double_click(centre_of(".bar .brand"));
    EXPECT_TRUE(test::eventually([&] { return x11.maximised(*main); })) << "not maximised";
    // The next double click comes after the desktop's double-click time
    // (GTK's default is 400 ms): sooner, its presses would count as the
    // third and fourth of one click.
    std::this_thread::sleep_for(1s);
    double_click(centre_of(".bar .brand"));
    EXPECT_TRUE(test::eventually([&] { return !x11.maximised(*main); })) << "still maximised";
    std::this_thread::sleep_for(1s);
  }
}

}  // namespace
}  // namespace plexa
