// Quitting and second launches of the real program under a private X server:
// the tray's "Quit Plexa" and a second launch with --quit tell the main page
// `app:before-quit` (its `quit_ready` answer shows in the log), and the
// program ends within the page's 2.5 s grace, answered or not; a plain second
// launch brings the main window forward, also when it was closed to the tray
// or minimised.
//
// The tray is a small XEmbed system tray of the test's own, where the
// program's icon docks as on a desktop panel; its menu is used with XTest.
// Without it no tray would show the icon, and closing the window would
// minimise it rather than hide it.
//
// The page that does not answer is the real page with its web process
// stopped (SIGSTOP): it cannot run a line of script until it is continued.
// The main window is read and closed as the window manager does it, through
// X11: its map state, WM_STATE and a WM_DELETE_WINDOW request.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_text.hpp"
#include "framework/internal/end_signals.hpp"
#include "plexa_home.hpp"
#include "system_tray.hpp"
#include "x11_windows.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;

std::filesystem::path proc(pid_t pid) { return std::filesystem::path("/proc") / std::to_string(pid); }

// The processes started by `pid`'s threads, as /proc lists them.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(proc(pid) / "task", error)) {
    std::istringstream listed(test::read_file_text(task.path() / "children"));
    for (pid_t child = 0; listed >> child;) children.push_back(child);
  }
  return children;
}

// The program's WebKit web processes.
std::vector<pid_t> web_processes(pid_t program) {
  std::vector<pid_t> found;
  for (pid_t child : children_of(program)) {
    std::error_code error;
    if (std::filesystem::read_symlink(proc(child) / "exe", error).filename() == "WebKitWebProcess") {
      found.push_back(child);
    }
  }
  return found;
}

// The processes whose environment holds an entry that starts with `start`
// ("NAME=" and the start of its value).
std::vector<pid_t> processes_with(const std::string& start) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& each : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = each.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = test::read_file_text(each.path() / "environ");
    std::size_t at = 0;
    for (std::size_t end; (end = environment.find('\0', at)) != std::string::npos; at = end + 1) {
      if (environment.compare(at, std::min(start.size(), end - at), start) == 0) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return found;
}

class QuitE2e : public test::PlexaHome {
 protected:
  void TearDown() override {
    // A stopped web process that outlived its program is ended here, and
    // so is what the libraries of a run started and left behind.
    for (pid_t pid : stopped_) ::kill(pid, SIGKILL);
    for (pid_t pid : leftovers_) ::kill(pid, SIGKILL);
    if (!leftovers_.empty()) forget_accessibility_bus();
  }

  // The accessibility bus such a run started wrote its address on the
  // display's root window, where it outlives the bus: every later program
  // on the display would try the dead address first.
  static void forget_accessibility_bus() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    XDeleteProperty(display, DefaultRootWindow(display), XInternAtom(display, "AT_SPI_BUS", False));
    XCloseDisplay(display);
  }

  // Starts the program and waits until its main page said it is ready.
  std::unique_ptr<test::ChildProcess> start_ready(const std::vector<std::string>& args = {}) {
    auto program = launch(args, "program");
    EXPECT_TRUE(program->started());
    EXPECT_TRUE(test::eventually([&] { return log().find("[core] main page ready at ") != std::string::npos; }))
        << log() << program->standard_error();
    return program;
  }

  // Stops the program's web processes (SIGSTOP): its page cannot run a line
  // of script until they are continued. False when it has none, or one
  // could not be stopped.
  bool stop_renderers(const test::ChildProcess& program) {
    const auto renderers = web_processes(program.pid());
    bool stopped = !renderers.empty();
    for (pid_t pid : renderers) {
      if (::kill(pid, SIGSTOP) != 0) {
        stopped = false;
        continue;
      }
      stopped_.push_back(pid);
    }
    return stopped;
  }

  // A second launch with `args`; it hands its arguments over and ends.
  void second_launch(const std::vector<std::string>& args, const std::string& name, bool without_display = false) {
    auto second = without_display ? launch_without_display(args, name) : launch(args, name);
    EXPECT_EQ(second->wait(), 0) << second->standard_error();
  }

  // The outcome of a quit whose page runs: it answers, unless a machine
  // with every core busy keeps it from answering within the 2.5 s grace.
  static constexpr const char* kAnsweredOrGraceOver = "(?:were saved|did not answer; quitting anyway)";

  // The milliseconds of the quit thread's line "quit: the page's usage
  // statistics <outcome> after <n> ms", once it is written.
  std::optional<long> quit_wait_ms(const std::string& outcome) {
    const std::regex line("\\[app\\] quit: the page's usage statistics " + outcome + " after ([0-9]+) ms");
    std::smatch match;
    test::eventually([&] {
      const std::string text = log();
      return std::regex_search(text, match, line);
    });
    if (match.empty()) return std::nullopt;
    return std::stol(match[1].str());
  }

  std::vector<pid_t> stopped_;
  std::vector<pid_t> leftovers_;
};

TEST_F(QuitE2e, ASecondLaunchWithQuitEndsTheProgramWithinTheGraceAnsweredOrNot) {
  struct Case {
    const char* name;
    bool page_frozen;
    std::vector<std::string> args;
    bool without_display;
  };
  const Case cases[] = {
      {"the page answers", false, {"--quit"}, false},
      {"the page's renderer is stopped", true, {"--pl-updated", "--quit"}, false},
      {"the quitter has no display", false, {"--quit"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_path());
    auto program = start_ready();
    if (c.page_frozen) {
      ASSERT_TRUE(stop_renderers(*program)) << "no web process under the program to stop";
    }

    second_launch(c.args,
                  std::string("quitter-") + (c.page_frozen ? "frozen" : "answered") + (c.without_display ? "-headless" : ""),
                  c.without_display);
    // It ends: within the grace and the window's close, or a generous limit
    // for a loaded machine.
    ASSERT_EQ(program->wait(), 0) << log() << program->standard_error();

    const std::string text = log();
    EXPECT_EQ(test::count_occurrences(text, "[app] quit (a second launch asked to quit)"), 1u) << text;
    EXPECT_EQ(test::count_occurrences(text, "[app] main window closed: panels closed, quitting"), 1u) << text;
    if (c.page_frozen) {
      // A stopped page never answers: the whole grace passed first.
      const auto waited = quit_wait_ms("did not answer; quitting anyway");
      ASSERT_TRUE(waited) << text;
      EXPECT_GE(*waited, 2500);
    } else {
      EXPECT_TRUE(quit_wait_ms(kAnsweredOrGraceOver)) << text;
    }
  }
}

// The system's requests to end (a service manager's or `kill`'s SIGTERM,
// Ctrl+C's SIGINT, a closed terminal's SIGHUP) quit in order as the tray's
// Quit does: the page is told, its answer awaited, the main window closed.
// Ctrl+C and a closed terminal reach the program's web processes too (so do
// a service manager and the end of a session), which end at once: the quit
// goes on in order without the page's answer. A later request of its own
// during the quit ends the program at once: here it comes while the quit
// waits for a page whose renderer is stopped, well after the first (the
// program is stopped meanwhile, so its quit cannot end first however slow
// the machine).
TEST_F(QuitE2e, TheSystemsEndSignalsQuitInOrderAndALaterOneEndsAtOnce) {
  struct Case {
    int signal;
    const char* name;
    bool to_its_processes_too;
    bool twice;
  };
  const Case cases[] = {
      {SIGTERM, "SIGTERM", false, false},
      {SIGINT, "SIGINT", true, false},
      {SIGHUP, "SIGHUP", true, false},
      {SIGINT, "SIGINT", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.to_its_processes_too ? " to its processes too" : "") +
                 (c.twice ? " twice" : ""));
    std::filesystem::remove(log_path());
    auto program = start_ready();
    if (c.twice) {
      ASSERT_TRUE(stop_renderers(*program)) << "no web process under the program to stop";
    }
    const std::string quit_line = std::string("[app] quit (received ") + c.name + ")";
    if (c.to_its_processes_too) {
      // Once the ad rail's page has come or failed, no web process is still
      // starting: WebKit ends the program when one dies before it has
      // reported to it.
      ASSERT_TRUE(test::eventually([&] {
        const std::string text = log();
        return text.find("[ads] page loaded") != std::string::npos ||
               text.find("[ads] page did not load") != std::string::npos;
      })) << log();
      for (pid_t child : children_of(program->pid())) ::kill(child, c.signal);
    }
    ASSERT_EQ(::kill(program->pid(), c.signal), 0);
    if (c.twice) {
      test::eventually([&] { return test::count_occurrences(log(), quit_line) == 1 || program->wait(0ms); });
      ASSERT_EQ(test::count_occurrences(log(), quit_line), 1u)
          << "ended with " << program->wait(0ms).value_or(0) << "\n" << log() << program->standard_error();
      ASSERT_EQ(::kill(program->pid(), SIGSTOP), 0);
      std::this_thread::sleep_for(fw::kEndSignalsTogether + 200ms);
      ASSERT_EQ(::kill(program->pid(), c.signal), 0);
      ASSERT_EQ(::kill(program->pid(), SIGCONT), 0);
      EXPECT_EQ(program->wait(), -c.signal) << log() << program->standard_error();
      const std::string text = log();
      EXPECT_EQ(test::count_occurrences(text, "[app] quit ("), 1u) << text;
      EXPECT_EQ(test::count_occurrences(text, "[app] quit: the page's usage statistics"), 0u)
          << "the hand-shake ran to its end: " << text;
      EXPECT_EQ(test::count_occurrences(text, "[app] main window closed"), 0u) << text;
      continue;
    }
    EXPECT_EQ(program->wait(), 0) << program->standard_error();
    const std::string text = log();
    EXPECT_EQ(test::count_occurrences(text, quit_line), 1u) << text;
    EXPECT_EQ(test::count_occurrences(text, "[app] quit ("), 1u) << text;
    EXPECT_TRUE(quit_wait_ms(kAnsweredOrGraceOver)) << text;
    EXPECT_EQ(test::count_occurrences(text, "[app] main window closed: panels closed, quitting"), 1u) << text;
    if (!c.to_its_processes_too) {
      EXPECT_EQ(test::count_occurrences(text, "[watchdog] main page renderer exited"), 0u) << text;
    }
  }
}

// Signals that come together are one request to quit: a logout's TERM then
// HUP, Ctrl+C then a service manager's TERM, a closed terminal's HUP from
// the shell and then from the kernel. Each pair, several times: one quit,
// the main window closed in order after the page's hand-shake, exit 0.
TEST_F(QuitE2e, SignalsThatComeTogetherAreOneRequestToQuit) {
  struct Case {
    const char* name;
    int first;
    int second;
    std::chrono::milliseconds gap;
  };
  const Case cases[] = {
      {"TERM and HUP with no gap", SIGTERM, SIGHUP, 0ms},
      {"INT and TERM", SIGINT, SIGTERM, 0ms},
      {"HUP twice 20 ms apart", SIGHUP, SIGHUP, 20ms},
  };
  constexpr int runs_of_each = 3;
  for (const Case& c : cases) {
    for (int run = 0; run < runs_of_each; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run + 1));
      std::filesystem::remove(log_path());
      auto program = start_ready();
      ASSERT_EQ(::kill(program->pid(), c.first), 0);
      if (c.gap > 0ms) std::this_thread::sleep_for(c.gap);
      ASSERT_EQ(::kill(program->pid(), c.second), 0);
      EXPECT_EQ(program->wait(), 0) << log() << program->standard_error();
      const std::string text = log();
      EXPECT_EQ(test::count_occurrences(text, "[app] quit ("), 1u) << text;
      EXPECT_EQ(test::count_occurrences(text, "[app] quit (received SIG"), 1u) << text;
      const auto statistics = text.find("[app] quit: the page's usage statistics ");
      const auto closed = text.find("[app] main window closed: panels closed, quitting");
      ASSERT_NE(statistics, std::string::npos) << text;
      ASSERT_NE(closed, std::string::npos) << text;
      EXPECT_LT(statistics, closed) << text;
      EXPECT_EQ(test::count_occurrences(text, "[app] main window closed: panels closed, quitting"), 1u) << text;
    }
  }
}

// Started without a session bus (ssh -X, a bare X session), the libraries
// in the program start their own: a session bus, the accessibility bus and
// its registry. Nothing of that run, the program's web processes included,
// holds back the signals that end a program, while it runs or after it
// quit: a logout can end what is left. A process of a run is one whose
// environment has a HOME of this suite's: the display's session bus may be
// an earlier run's, which this run then uses.
TEST_F(QuitE2e, NothingItOrItsLibrariesStartHoldsBackTheEndSignals) {
  const std::string of_a_run = "HOME=" + (std::filesystem::temp_directory_path() / "plexa-test-").string();
  const auto holding_back = [&] {
    std::string found;
    for (pid_t pid : processes_with(of_a_run)) {
      const std::string status = test::read_file_text(proc(pid) / "status");
      const auto at = status.find("SigBlk:");
      if (at == std::string::npos) continue;
      const unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
      std::string name = test::read_file_text(proc(pid) / "comm");
      name = name.substr(0, name.find('\n'));
      for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        if (blocked & (1ull << (signal - 1))) {
          found += name + " (" + std::to_string(pid) + ") " + ::strsignal(signal) + "\n";
        }
      }
    }
    return found;
  };
  std::filesystem::create_directories(home() / "program");
  auto program = std::make_unique<test::ChildProcess>(
      "/usr/bin/env", std::vector<std::string>{"-u", "DBUS_SESSION_BUS_ADDRESS", PLEXA_BIN}, env(), home() / "program");
  ASSERT_TRUE(program->started());
  ASSERT_TRUE(test::eventually([&] { return log().find("[core] main page ready at ") != std::string::npos; }))
      << log() << program->standard_error();
  ASSERT_GT(processes_with(of_a_run).size(), 1u) << "the run started no process";
  EXPECT_EQ(holding_back(), "") << "while it runs";

  second_launch({"--quit"}, "quitter");
  ASSERT_EQ(program->wait(), 0) << log() << program->standard_error();
  leftovers_ = processes_with(of_a_run);
  EXPECT_EQ(holding_back(), "") << "after it quit";
}

// --help, -h and --version end at the command line, with or without a
// running program and a display: nothing is handed over. `--quit` with
// nothing running starts nothing, makes nothing and needs no display. An
// argument the program does not know is named on standard error, its
// control characters escaped, and changes nothing, whatever its length: the
// first start runs, a second launch brings the window forward, and one with
// `--quit` anywhere quits the program.
TEST_F(QuitE2e, TheCommandLineAloneAndBesideTheRunningProgram) {
  const std::string long_argument(70 * 1024, 'x');
  struct Case {
    std::vector<std::string> args;
    const char* output;
    const char* error;
  };
  const std::vector<Case> ending = {
      {{"--help"}, "Usage: plexa [--quit] [--pl-updated]\n", ""},
      {{"-h", "--quit"}, "Usage: plexa [--quit] [--pl-updated]\n", ""},
      {{"--version"}, "Plexa ", ""},
  };
  const auto run_cases = [&](const std::vector<Case>& cases, const std::string& when) {
    for (const Case& c : cases) {
      SCOPED_TRACE(when + ": " + c.args.front());
      auto launch = launch_without_display(c.args, when + "-" + c.args.front() + "-" + c.args.back());
      EXPECT_EQ(launch->wait(), 0) << launch->standard_error();
      EXPECT_TRUE(launch->standard_output().starts_with(c.output)) << launch->standard_output();
      EXPECT_EQ(launch->standard_error(), c.error);
    }
  };
  run_cases(ending, "alone");
  run_cases({{{"--quit"}, "Plexa is not running\n", ""},
             {{"--bogus", "--quit"}, "Plexa is not running\n", "plexa: ignoring unknown option '--bogus'\n"},
             {{"\x1b]0;owned\x07\x1b[2J\r\xc2\x9b", "--quit"},
              "Plexa is not running\n",
              "plexa: ignoring unexpected argument '\\u001B]0;owned\\u0007\\u001B[2J\\r\\u009B'\n"}},
            "alone");
  EXPECT_FALSE(std::filesystem::exists(log_path())) << "a launch with --quit started the program";
  EXPECT_TRUE(std::filesystem::is_empty(home() / "runtime")) << "a launch with --quit left something";
  EXPECT_FALSE(std::filesystem::exists(home() / "local")) << "a launch with --quit made the data folder";

  auto program = start_ready({"--from-a-launcher", long_argument});
  EXPECT_EQ(program->standard_error().find("plexa: ignoring unknown option '--from-a-launcher'\n"), 0u)
      << program->standard_error();
  run_cases(ending, "running");
  const std::string forward = "[app] second launch: the open window brought forward";
  auto second = launch({"somefile"}, "second");
  EXPECT_EQ(second->wait(), 0) << second->standard_error();
  EXPECT_EQ(second->standard_error(), "plexa: ignoring unexpected argument 'somefile'\n");
  EXPECT_TRUE(test::eventually([&] { return test::count_occurrences(log(), forward) == 1; })) << log();

  auto quitter = launch_without_display({"foo", long_argument, "--quit"}, "quitter");
  EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
  EXPECT_EQ(quitter->standard_output(), "");
  EXPECT_EQ(quitter->standard_error(),
            "plexa: ignoring unexpected argument 'foo'\nplexa: ignoring unexpected argument '" +
                long_argument + "'\n");
  ASSERT_EQ(program->wait(), 0) << log() << program->standard_error();
  const std::string text = log();
  EXPECT_EQ(test::count_occurrences(text, "[app] second launch"), 1u) << text;
  EXPECT_EQ(test::count_occurrences(text, "[app] quit (a second launch asked to quit)"), 1u) << text;
}

// Where the session names no runtime folder, `--quit` with nothing running
// makes nothing either: no data folder, no link, no private folder under
// /tmp (here a folder of the test's, bound over /tmp for the launch).
TEST_F(QuitE2e, WithoutARuntimeFolderQuitWithNothingRunningMakesNothing) {
  const auto tmp = home() / "tmp";
  std::filesystem::create_directory(tmp);
  auto quitter = launch_in_own_mounts(
      "mount --bind \"$HOME/tmp\" /tmp && { [ ! -d /run/user ] || mount -t tmpfs -o mode=755 tmpfs "
      "/run/user; }",
      {"XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"}, {"--quit"}, "quitter");
  if (!quitter) GTEST_SKIP() << "no mount namespace can be made here";
  EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
  EXPECT_EQ(quitter->standard_output(), "Plexa is not running\n") << quitter->standard_error();
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  EXPECT_FALSE(std::filesystem::exists(home() / "local"));
  EXPECT_FALSE(std::filesystem::exists(home() / ".local"));
}

// A launch the running program refuses (another user's: here root's
// `--quit` at the socket of a program that runs as another user) says so and
// fails, instead of ending with 0 as if it had been taken; the program runs
// on.
TEST_F(QuitE2e, AQuitTheRunningProgramRefusesSaysSoAndFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the program as another user: needs root";
  const char* cookie = std::getenv("XAUTHORITY");
  if (cookie == nullptr) GTEST_SKIP() << "no display cookie to hand to another user";
  constexpr uid_t other_user = 4242;
  // The program's home and its cookie for the display become that user's.
  std::filesystem::copy_file(cookie, home() / "Xauthority");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), other_user, other_user), 0) << entry.path();
  }
  ASSERT_EQ(::chown(home().c_str(), other_user, other_user), 0);
  std::filesystem::create_directories(home() / "program");
  auto environment = env();
  environment["XAUTHORITY"] = (home() / "Xauthority").string();
  auto program = std::make_unique<test::ChildProcess>(
      "/usr/bin/setpriv",
      std::vector<std::string>{"--reuid=" + std::to_string(other_user),
                               "--regid=" + std::to_string(other_user), "--clear-groups", PLEXA_BIN},
      environment, home() / "program");
  ASSERT_TRUE(test::eventually([&] {
    return log().find("[core] main page ready at ") != std::string::npos || program->wait(0ms).has_value();
  }));
  ASSERT_FALSE(program->wait(0ms).has_value()) << log() << program->standard_error();

  auto quitter = launch_without_display({"--quit"}, "quitter");
  EXPECT_EQ(quitter->wait(), 1);
  EXPECT_EQ(quitter->standard_error(),
            "single instance: the running instance belongs to another user and refused this launch\n");
  EXPECT_EQ(quitter->standard_output(), "");
  EXPECT_FALSE(program->wait(0ms).has_value()) << "the refused quit ended the program";
  EXPECT_EQ(test::count_occurrences(log(), "[app] quit ("), 0u) << log();

  program->terminate();
  EXPECT_EQ(program->wait(), 0) << program->standard_error();
}

TEST_F(QuitE2e, TheTraysQuitItemQuitsInOrder) {
  test::SystemTray tray;
  auto program = start_ready();
  ASSERT_TRUE(tray.dock(60s)) << "the program's icon never asked to dock";
  ASSERT_TRUE(tray.choose_last_menu_item()) << "the icon's menu never opened";
  ASSERT_EQ(program->wait(), 0) << log() << program->standard_error();
  const std::string text = log();
  EXPECT_EQ(test::count_occurrences(text, "[app] quit (tray menu)"), 1u) << text;
  EXPECT_TRUE(quit_wait_ms(kAnsweredOrGraceOver)) << text;
}

TEST_F(QuitE2e, APlainSecondLaunchBringsTheMainWindowBackFromTheTrayAndFromMinimised) {
  test::X11Windows x11;
  ASSERT_TRUE(x11.open()) << "no X display";
  test::SystemTray tray;
  auto program = start_ready();
  ASSERT_TRUE(tray.dock(30s)) << "the program's icon never asked to dock";
  ASSERT_TRUE(test::eventually([&] {
    return test::count_occurrences(log(), "[app] the tray icon is shown by the X11 system tray") == 1;
  })) << log();
  std::optional<Window> main;
  ASSERT_TRUE(test::eventually([&] { return (main = x11.find(program->pid(), "Plexa")).has_value(); }))
      << "no window titled Plexa of pid " << program->pid();
  ASSERT_TRUE(test::eventually([&] { return x11.shown(*main); }));

  const std::string forward = "[app] second launch: the open window brought forward";
  // Closing the main window hides it to the tray; the window still exists.
  x11.request_close(*main);
  ASSERT_TRUE(test::eventually([&] {
    return test::count_occurrences(log(), "[app] main window closed to the tray (the app keeps running)") == 1;
  })) << log();
  ASSERT_TRUE(test::eventually([&] { return !x11.shown(*main); }));
  second_launch({}, "second-after-tray");
  EXPECT_TRUE(test::eventually([&] { return test::count_occurrences(log(), forward) == 1; })) << log();
  EXPECT_TRUE(test::eventually([&] { return x11.shown(*main); })) << "still hidden";

  x11.minimise(*main);
  ASSERT_TRUE(test::eventually([&] { return !x11.shown(*main); })) << "not minimised";
  second_launch({}, "second-after-minimise");
  EXPECT_TRUE(test::eventually([&] { return test::count_occurrences(log(), forward) == 2; })) << log();
  EXPECT_TRUE(test::eventually([&] { return x11.shown(*main); })) << "still minimised";

  const std::string text = log();
  EXPECT_EQ(test::count_occurrences(text, "second launch with no main window"), 0u) << text;
  EXPECT_EQ(test::count_occurrences(text, "[app] quit ("), 0u) << text;
  EXPECT_FALSE(program->wait(0ms).has_value()) << "the program keeps running";
  second_launch({"--quit"}, "quitter");
  EXPECT_EQ(program->wait(), 0) << program->standard_error();
}

}  // namespace
}  // namespace plexa
