// Quitting and second launches of the real program under a private X server:
// the tray's "Quit Plexa" and a second launch with --quit tell the main page
// `app:before-quit` (its `quit_ready` answer shows in the log), and the
// program ends within the page's 2.5 s grace, answered or not; a plain second
// launch brings the main window forward, also when it was closed to the tray
// or minimised.
//
// The tray is a small XEmbed system tray of the test's own, where the
// program's icon docks as on a desktop panel; its menu is used with XTest.
//
// The page that does not answer is the real page with its web process
// stopped (SIGSTOP): it cannot run a line of script until it is continued.
// The main window is read and closed as the window manager does it, through
// X11: its map state, WM_STATE and a WM_DELETE_WINDOW request.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "file_text.hpp"
#include "plexa_home.hpp"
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

// A system tray as a desktop panel offers it (the freedesktop XEmbed tray
// protocol, reduced to what one icon needs): it owns the tray selection,
// takes the first icon that asks to dock, and is clicked as a user would,
// through XTest.
class TestTray {
 public:
  TestTray() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    // An icon window may be gone by the time its request is read: that error
    // is expected, not fatal.
    previous_handler_ = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Window root = DefaultRootWindow(display_);
    XSetWindowAttributes unmanaged{};
    unmanaged.override_redirect = True;  // a panel's place is its own, not the window manager's
    tray_ = XCreateWindow(display_, root, 100, 100, 24, 24, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect, &unmanaged);
    XSelectInput(display_, tray_, StructureNotifyMask);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
    XSetSelectionOwner(display_, atom(selection.c_str()), tray_, CurrentTime);
    test::send_client_message(display_, root, root, "MANAGER",
                        {CurrentTime, static_cast<long>(atom(selection.c_str())), static_cast<long>(tray_)},
                        StructureNotifyMask);
    XMapRaised(display_, tray_);
    XFlush(display_);
  }
  ~TestTray() {
    if (display_ == nullptr) return;
    XCloseDisplay(display_);
    XSetErrorHandler(previous_handler_);
  }
  TestTray(const TestTray&) = delete;
  TestTray& operator=(const TestTray&) = delete;

  // Waits for an icon's dock request and embeds the icon at (100, 100).
  bool dock(std::chrono::milliseconds limit) {
    if (display_ == nullptr) return false;
    const Atom opcode = atom("_NET_SYSTEM_TRAY_OPCODE");
    return test::eventually([&] {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ClientMessage && event.xclient.message_type == opcode && event.xclient.data.l[1] == 0) {
          // GTK may replace its icon window right after the first request.
          const auto icon = static_cast<Window>(event.xclient.data.l[2]);
          XWindowAttributes attributes;
          if (XGetWindowAttributes(display_, icon, &attributes) == 0) continue;
          embed(icon);
          return true;
        }
      }
      return false;
    }, limit);
  }

  // A right click on the icon until its menu is open, then the menu's last
  // item chosen with the keyboard (Up from no selection is the last item).
  // An open menu holds the keyboard. A click that reaches the icon before
  // it is ready for clicks opens nothing: after a while without a menu the
  // icon is clicked again, each time after a longer while, so that a slow
  // menu is not closed by the next click. False when no menu ever opened.
  bool choose_last_menu_item() {
    bool opened = false;
    for (auto patience = 2s; !opened && patience <= 64s; patience *= 2) {
      XTestFakeMotionEvent(display_, DefaultScreen(display_), 112, 112, CurrentTime);
      XTestFakeButtonEvent(display_, 3, True, CurrentTime);
      XTestFakeButtonEvent(display_, 3, False, CurrentTime);
      XFlush(display_);
      opened = test::eventually([&] { return keyboard_held_by_another_client(); }, patience);
    }
    if (!opened) return false;
    for (KeySym key : {XK_Up, XK_Return}) {
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), True, CurrentTime);
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), False, CurrentTime);
    }
    XFlush(display_);
    return true;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  bool keyboard_held_by_another_client() {
    const int grabbed =
        XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (grabbed == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);
    XSync(display_, False);
    return grabbed == AlreadyGrabbed;
  }

  void embed(Window icon) {
    XReparentWindow(display_, icon, tray_, 0, 0);
    XResizeWindow(display_, icon, 24, 24);
    constexpr long embedded_notify = 0;
    test::send_client_message(display_, icon, icon, "_XEMBED", {CurrentTime, embedded_notify, 0, static_cast<long>(tray_)});
    XMapWindow(display_, icon);
    XFlush(display_);
  }

  Display* display_;
  Window tray_ = 0;
  XErrorHandler previous_handler_ = nullptr;
};

class QuitE2e : public test::PlexaHome {
 protected:
  void TearDown() override {
    // A stopped web process that outlived its program is ended here.
    for (pid_t pid : stopped_) ::kill(pid, SIGKILL);
  }

  // Starts the program and waits until its main page said it is ready.
  std::unique_ptr<test::ChildProcess> start_ready() {
    auto program = launch({}, "program");
    EXPECT_TRUE(program->started());
    EXPECT_TRUE(test::eventually([&] { return log().find("[core] main page ready at ") != std::string::npos; }))
        << log() << program->standard_error();
    return program;
  }

  // A second launch with `args`; it hands its arguments over and ends.
  void second_launch(const std::vector<std::string>& args, const std::string& name) {
    auto second = launch(args, name);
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
};

TEST_F(QuitE2e, ASecondLaunchWithQuitEndsTheProgramWithinTheGraceAnsweredOrNot) {
  struct Case {
    const char* name;
    bool page_frozen;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"the page answers", false, {"--quit"}},
      {"the page's renderer is stopped", true, {"--another-switch", "--quit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_path());
    auto program = start_ready();
    if (c.page_frozen) {
      const auto renderers = web_processes(program->pid());
      ASSERT_FALSE(renderers.empty()) << "no web process under the program";
      for (pid_t pid : renderers) {
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        stopped_.push_back(pid);
      }
    }

    second_launch(c.args, std::string("quitter-") + (c.page_frozen ? "frozen" : "answered"));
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

TEST_F(QuitE2e, TheTraysQuitItemQuitsInOrder) {
  TestTray tray;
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
  auto program = start_ready();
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
