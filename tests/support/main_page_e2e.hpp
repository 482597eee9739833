// The real program under a private X server with a window manager, its main
// page read through WebKit's remote inspector and its windows reached as a
// user reaches them (XTest clicks at the places the page draws things).
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "file_text.hpp"
#include "webkit_remote_page.hpp"
#include "page_pointer.hpp"
#include "plexa_home.hpp"
#include "x11_windows.hpp"

namespace plexa::test {

class MainPageE2e : public PlexaHome {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    PlexaHome::SetUp();
    ASSERT_TRUE(x11.open()) << "no X display";
    auto environment = env();
    environment["WEBKIT_INSPECTOR_HTTP_SERVER"] = fmt::format("127.0.0.1:{}", inspector_port);
    std::filesystem::create_directories(home() / "program");
    program = std::make_unique<ChildProcess>(PLEXA_BIN, std::vector<std::string>{}, environment, home() / "program");
    ASSERT_TRUE(program->started());
    inspect_after_ready(1);
    ASSERT_TRUE(eventually([&] { return (main = x11.find(program->pid(), "Plexa")).has_value(); }));
    ASSERT_TRUE(eventually([&] { return x11.shown(*main); }));
  }

  void TearDown() override {
    using namespace std::chrono_literals;
    if (!program || program->wait(0ms).has_value()) return;
    auto quitter = launch({"--quit"}, "quitter");
    EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
    EXPECT_EQ(program->wait(), 0) << program->standard_error();
  }

  // Connects to the main page once it has told the log it is ready `times`.
  void inspect_after_ready(std::size_t times) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(eventually([&] { return count_occurrences(log(), "[core] main page ready at ") >= times; }))
        << log() << program->standard_error();
    page.emplace(inspector_port);
    std::expected<void, std::string> opened;
    ASSERT_TRUE(eventually([&] { return (opened = page->open("native://localhost/index.html")).has_value(); }))
        << opened.error();
  }

  std::string evaluate(const std::string& expression) { return evaluate_text(*page, expression); }

  // The page's element `selector`, scrolled into view first.
  static std::string element_in_view(const std::string& selector) {
    return fmt::format("(() => {{ const element = {}; if (element) element.scrollIntoView({{ block: \"nearest\" }}); "
                       "return element; }})()",
                       element_by_selector(selector));
  }

  // The centre of the element `selector` of the page in `window`, on the
  // screen, once the page has laid it out. A page still starting has no such
  // element yet: a point made up meanwhile (the window's corner) would land
  // on whatever lies there.
  std::pair<int, int> centre_of(PageInspector& inspected, Window window, const std::string& selector) {
    if (const auto centre = awaited_centre(inspected, x11, window, element_in_view(selector))) return *centre;
    ADD_FAILURE() << selector << " never appeared in its page";
    return x11.origin(window).value_or(std::pair{0, 0});
  }
  std::pair<int, int> centre_of(const std::string& selector) { return centre_of(*page, *main, selector); }

  void click(const std::string& selector) {
    EXPECT_TRUE(click_element(*page, x11, *main, element_in_view(selector))) << selector;
  }

  // Presses the left button at `from` and moves the pointer on by (dx, dy)
  // at a time until `done` holds, then releases it; whether it held.
  template <class Done>
  bool drag_until(std::pair<int, int> from, int dx, int dy, Done done) {
    x11.pointer_to(from.first, from.second);
    x11.left_button(true);
    int step = 0;
    const bool held = eventually([&] {
      ++step;
      x11.pointer_to(from.first + dx * step, from.second + dy * step);
      return done();
    });
    x11.left_button(false);
    return held;
  }

  bool drag_until_moved(Window window, std::pair<int, int> from, int dx, int dy) {
    const auto before = x11.origin(window);
    return drag_until(from, dx, dy, [&] { return x11.origin(window) != before; });
  }

  // The shown view's fact labelled `label`.
  std::string fact(const std::string& label) {
    const common::Json parsed = common::Json::parse(evaluate(std::string(shown_facts)), nullptr, false);
    return parsed.is_object() ? parsed["facts"].value(label, "<none>") : "<no facts>";
  }

  X11Windows x11;
  std::uint16_t inspector_port = program_listen_port();
  std::optional<PageInspector> page;
  std::unique_ptr<ChildProcess> program;
  std::optional<Window> main;
};

}  // namespace plexa::test
