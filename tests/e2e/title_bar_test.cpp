// The main window as a user finds it under a private X server with a window
// manager: the frameless window is moved by its title bar, maximised,
// minimised and restored, and closed to the tray by the bar's own buttons
// (pointer clicks through XTest at the places the page draws them); the
// diagnostics view shows the host's current status as soon as it opens.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <algorithm>

#include "common/json.hpp"
#include "page_inspector.hpp"
#include "page_pointer.hpp"
#include "plexa_home.hpp"
#include "x11_windows.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;
using common::Json;

class TitleBarE2e : public test::PlexaHome {
 protected:
  void SetUp() override {
    PlexaHome::SetUp();
    ASSERT_TRUE(x11.open()) << "no X display";
    auto environment = env();
    environment["WEBKIT_INSPECTOR_HTTP_SERVER"] = fmt::format("127.0.0.1:{}", inspector_port_);
    std::filesystem::create_directories(home() / "program");
    program = std::make_unique<test::ChildProcess>(PLEXA_BIN, std::vector<std::string>{}, environment,
                                                   home() / "program");
    ASSERT_TRUE(program->started());
    inspect_after_ready(1);
    ASSERT_TRUE(test::eventually([&] { return (main = x11.find(program->pid(), "Plexa")).has_value(); }));
    ASSERT_TRUE(test::eventually([&] { return x11.shown(*main); }));
  }

  void TearDown() override {
    if (!program || program->wait(0ms).has_value()) return;
    auto quitter = launch({"--quit"}, "quitter");
    EXPECT_EQ(quitter->wait(30s), 0) << quitter->standard_error();
    EXPECT_EQ(program->wait(30s), 0) << program->standard_error();
  }

  // Connects to the main page once it has told the log it is ready `times`.
  void inspect_after_ready(std::size_t times) {
    ASSERT_TRUE(test::eventually(
        [&] { return test::count_occurrences(log(), "[core] main page ready at ") >= times; }, 120s))
        << log() << program->standard_error();
    page.emplace(inspector_port_);
    std::expected<void, std::string> opened;
    ASSERT_TRUE(test::eventually([&] { return (opened = page->open("native://localhost/index.html")).has_value(); }))
        << opened.error();
  }

  std::string evaluate(const std::string& expression) { return test::evaluate_text(*page, expression); }

  // The centre of the page's element `selector`, on the screen.
  std::pair<int, int> centre_of(const std::string& selector) {
    return test::screen_centre(*page, x11, *main, test::element_by_selector(selector))
        .value_or(x11.origin(*main).value_or(std::pair{0, 0}));
  }

  void click(const std::string& selector) {
    EXPECT_TRUE(test::click_element(*page, x11, *main, test::element_by_selector(selector))) << selector;
  }

  std::string fact(const std::string& label) {
    const Json parsed = Json::parse(evaluate(std::string(test::shown_facts)), nullptr, false);
    return parsed.is_object() ? parsed["facts"].value(label, "<none>") : "<no facts>";
  }

  test::X11Windows x11;
  std::uint16_t inspector_port_ = test::free_port();
  std::optional<test::PageInspector> page;
  std::unique_ptr<test::ChildProcess> program;
  std::optional<Window> main;
};

TEST_F(TitleBarE2e, TheDiagnosticsViewShowsTheCurrentStatusAtOnce) {
  // A freshly loaded page has heard of no status change: what the view shows
  // it read from the host.
  evaluate(R"(location.reload(), "reloading")");
  inspect_after_ready(2);
  evaluate(R"((window.statusChangesHeard = 0,
               window.__PLEXA__.listen("vorta-diag:status", () => window.statusChangesHeard++), "listening"))");
  evaluate(R"((location.hash = "#/", "diagnostics"))");
  // Every field of the snapshot shown, in one reading of the view.
  const std::vector<std::string> fields = {"League connection", "Live game data", "Last change"};
  Json facts;
  ASSERT_TRUE(test::eventually([&] {
    facts = Json::parse(evaluate(std::string(test::shown_facts)), nullptr, false);
    if (!facts.is_object() || facts.value("route", "") != "#/") return false;
    return std::ranges::all_of(fields, [&](const std::string& field) {
      const Json& shown = facts["facts"][field];
      return shown.is_string() && shown != "\u2014";
    });
  })) << facts.dump();
  EXPECT_EQ(evaluate("String(document.querySelector('#view .muted').hidden)"), "true");
  EXPECT_EQ(evaluate("String(window.statusChangesHeard)"), "0") << "shown from a change, not from the host's answer";
}

TEST_F(TitleBarE2e, TheBarMovesMaximisesMinimisesAndClosesTheWindowToTheTray) {
  // Pressed on the bar and dragged: the window follows the pointer.
  const auto before = x11.origin(*main);
  ASSERT_TRUE(before);
  auto [x, y] = centre_of(".bar .brand");
  x11.pointer_to(x, y);
  x11.left_button(true);
  int step = 0;
  const bool moved = test::eventually([&] {
    ++step;
    x11.pointer_to(x + 5 * step, y + 3 * step);
    return x11.origin(*main) != before;
  });
  x11.left_button(false);
  ASSERT_TRUE(moved) << "the window did not follow the pointer";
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

  // Closed to the tray: hidden, and the program runs on.
  click(".window-control.close");
  EXPECT_TRUE(test::eventually([&] { return !x11.shown(*main); })) << "still shown";
  EXPECT_TRUE(test::eventually(
      [&] { return test::count_occurrences(log(), "[app] main window hidden to the tray") == 1; }))
      << log();
  EXPECT_FALSE(program->wait(0ms).has_value()) << "the program ended";
}

}  // namespace
}  // namespace plexa
