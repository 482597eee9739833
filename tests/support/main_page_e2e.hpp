// The real program under a private X server with a window manager, its main
// page read through WebKit's remote inspector and its windows reached as a
// user reaches them (XTest clicks at the places the page draws things).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "file_text.hpp"
#include "loopback_port.hpp"
#include "webkit_remote_page.hpp"
#include "page_pointer.hpp"
#include "plexa_home.hpp"
#include "x11_windows.hpp"

namespace plexa::test {

class MainPageE2e : public PlexaHome {
 protected:
  void SetUp() override {
    PlexaHome::SetUp();
    ASSERT_TRUE(x11.open()) << "no X display";
    start_program();
  }

  // Quits the program in order and starts it again in the same home.
  void restart_program() {
    quit_program();
    page.reset();
    main.reset();
    start_program();
  }

  void start_program() {
    using namespace std::chrono_literals;
    auto environment = env();
    for (const auto& [name, value] : program_env) environment[name] = value;
    environment["WEBKIT_INSPECTOR_HTTP_SERVER"] = fmt::format("127.0.0.1:{}", inspector_port);
    std::filesystem::create_directories(home() / "program");
    if (before_program_runs) {
      start_program_at_gate(environment);
      if (HasFatalFailure()) return;
    } else {
      program = std::make_unique<ChildProcess>(PLEXA_BIN, std::vector<std::string>{}, environment, home() / "program");
    }
    ASSERT_TRUE(program->started());
    inspect_after_ready(++starts);
    ASSERT_TRUE(eventually([&] { return (main = x11.find(program->pid(), "Plexa")).has_value(); }));
    ASSERT_TRUE(eventually([&] { return x11.shown(*main); }));
  }

  // The program's process waits at a gate (a shell reading a FIFO, which
  // then becomes the program) while before_program_runs sees its pid.
  void start_program_at_gate(const std::map<std::string, std::string>& environment) {
    const auto gate = home() / "program" / "gate";
    std::filesystem::remove(gate);
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    program = std::make_unique<ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", R"(read -r go < "$0" && exec "$@")", gate.string(), PLEXA_BIN},
        environment, home() / "program");
    ASSERT_TRUE(program->started());
    before_program_runs(program->pid());
    // Opening a FIFO to write without blocking fails until its reader has it open.
    int opened = -1;
    ASSERT_TRUE(eventually([&] { return (opened = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    ASSERT_EQ(::write(opened, "\n", 1), 1);
    ::close(opened);
  }

  void TearDown() override { quit_program(); }

  void quit_program() {
    using namespace std::chrono_literals;
    if (!program || program->wait(0ms).has_value()) return;
    auto quitter = launch({"--quit"}, fmt::format("quitter-{}", starts));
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
  std::size_t starts = 0;  // how often the program started in this home
  // Set before SetUp: more of the program's environment.
  std::map<std::string, std::string> program_env;
  // Set before SetUp: runs with the pid of the program's process before the
  // program itself starts in it.
  std::function<void(pid_t)> before_program_runs;
};

}  // namespace plexa::test
