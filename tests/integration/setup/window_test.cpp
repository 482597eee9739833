// The setup window itself under the test display: the real page in WebKitGTK,
// driven with XTest key presses and clicks, followed through its trace
// (PL_SETUP_TRACE). A picture of each screen goes to
// <build>/setup-screens/ for a reviewer to look at.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "common/json.hpp"
#include "file_text.hpp"
#include "setup_pack.hpp"
#include "temp_dir.hpp"
#include "x11_windows.hpp"
// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace plexa::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kScreens = fs::path(PLEXA_BINARY_DIR) / "setup-screens";

// The test display, seen as a user sees it.
class Desk {
 public:
  Desk() : display_(test::open_display_of_others()) {}
  ~Desk() {
    if (display_) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  // The viewable top-level window titled `title`, or 0.
  Window find(const std::string& title) { return find_below(DefaultRootWindow(display_), title); }
  // Waits for it to be on screen.
  Window wait_for(const std::string& title) {
    Window found = 0;
    test::eventually([&] { return (found = find(title)) != 0; });
    return found;
  }
  // A click at (x, y) of the window's own area.
  void click(Window window, int x, int y) {
    const auto [root_x, root_y] = on_screen(window, x, y);
    XTestFakeMotionEvent(display_, -1, root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
  }
  // A drag with the first button from (x, y) of `from` to (to_x, to_y) of
  // `to`. The pointer keeps moving on the target until `answered` holds (the
  // target has said whether it takes the drop), then lets go.
  template <class Answered>
  void drag(Window from, int x, int y, Window to, int to_x, int to_y, Answered answered) {
    const auto [start_x, start_y] = on_screen(from, x, y);
    const auto [end_x, end_y] = on_screen(to, to_x, to_y);
    XTestFakeMotionEvent(display_, -1, start_x, start_y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XSync(display_, False);
    constexpr int kSteps = 10;
    for (int step = 1; step <= kSteps; ++step) {
      XTestFakeMotionEvent(display_, -1, start_x + (end_x - start_x) * step / kSteps,
                           start_y + (end_y - start_y) * step / kSteps, CurrentTime);
      XSync(display_, False);
      std::this_thread::sleep_for(50ms);
    }
    int wiggle = 0;
    test::eventually(
        [&] {
          XTestFakeMotionEvent(display_, -1, end_x + (wiggle ^= 1), end_y, CurrentTime);
          XSync(display_, False);
          return answered();
        });
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
  }
  void key(KeySym symbol) {
    const KeyCode code = XKeysymToKeycode(display_, symbol);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
  }
  // A picture of the window once its transitions have played (pictures are
  // for people; nothing is asserted on them).
  // Types plain text (letters, digits, "/", "-", "_", ".") on the keyboard.
  void type(const std::string& text) {
    const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
    for (char c : text) {
      const std::string name = c == '/' ? "slash" : c == '-' ? "minus" : c == '_' ? "underscore" : c == '.' ? "period"
                                                                                                  : std::string(1, c);
      const KeySym symbol = XStringToKeysym(name.c_str());
      const bool shifted = std::isupper(static_cast<unsigned char>(c)) || c == '_';
      if (shifted) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
      key(symbol);
      if (shifted) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
    }
    XSync(display_, False);
  }
  void chord(KeySym modifier, KeySym symbol) {
    const KeyCode held = XKeysymToKeycode(display_, modifier);
    XTestFakeKeyEvent(display_, held, True, CurrentTime);
    key(symbol);
    XTestFakeKeyEvent(display_, held, False, CurrentTime);
    XSync(display_, False);
  }
  void picture(Window window, const std::string& name) {
    std::this_thread::sleep_for(1500ms);
    fs::create_directories(kScreens);
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", window);
    const std::string command = "import -window " + std::string(id) + " '" + (kScreens / (name + ".png")).string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << name;
  }
  // The edges of the icons the window gives the window manager (_NET_WM_ICON:
  // width, height and pixels of each), smallest first.
  std::vector<long> icon_edges(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> edges;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_ICON", False), 0, 1 << 24, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) != Success || !data) {
      return edges;
    }
    const auto* values = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i + 1 < count; i += 2 + static_cast<unsigned long>(values[i] * values[i + 1])) {
      edges.push_back(values[i]);
    }
    XFree(data);
    std::sort(edges.begin(), edges.end());
    return edges;
  }
  // Where (x, y) of the window's own area is on the screen.
  std::pair<int, int> on_screen(Window window, int x, int y) {
    int root_x = 0, root_y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &root_x, &root_y, &child);
    return {root_x, root_y};
  }
  std::pair<int, int> size(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    return {attributes.width, attributes.height};
  }

 private:
  Window find_below(Window parent, const std::string& title) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes{};
      if (XFetchName(display_, children[i], &name) && name) {
        if (title == name && XGetWindowAttributes(display_, children[i], &attributes) &&
            attributes.map_state == IsViewable) {
          found = children[i];
        }
        XFree(name);
      }
      if (!found) found = find_below(children[i], title);
    }
    if (children) XFree(children);
    return found;
  }

  Display* display_;
};

class SetupWindow : public testing::Test {
 protected:
  test::TempDir root;
  fs::path home = root.path() / "home";
  fs::path tmp = root.path() / "tmp";
  fs::path dir = home / ".local/share/Plexa";
  fs::path trace = root.path() / "trace.jsonl";
  Desk desk;

  void SetUp() override {
    ASSERT_TRUE(desk.open());
    for (const auto& folder : {home / "Desktop", tmp, root.path() / "runtime", root.path() / "out"}) {
      fs::create_directories(folder);
    }
    fs::permissions(root.path() / "runtime", fs::perms::owner_all);
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> env{{"HOME", home.string()},
                                           {"XDG_RUNTIME_DIR", (root.path() / "runtime").string()},
                                           {"TMPDIR", tmp.string()},
                                           {"PLEXA_REGISTRY_ROOT", (root.path() / "hive").string()},
                                           {"PL_SETUP_TRACE", trace.string()},
                                           {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    return env;
  }

  fs::path pack(const std::string& version) { return pack_setup(root.path() / ("dist-" + version), version); }

  std::unique_ptr<test::ChildProcess> start(const fs::path& program, const std::string& name) {
    fs::remove(trace);
    fs::create_directories(root.path() / "out" / name);
    return std::make_unique<test::ChildProcess>(program.string(), std::vector<std::string>{}, env(),
                                                root.path() / "out" / name);
  }

  // The screens the page traced, in order, repeats folded.
  std::vector<common::Json> screens() {
    std::vector<common::Json> seen;
    std::istringstream lines(test::read_file_text(trace));
    for (std::string line; std::getline(lines, line);) {
      auto message = common::json_parse(line);
      if (!message || (*message)["phase"] != "screen") continue;
      if (seen.empty() || seen.back()["panel"] != (*message)["panel"] || seen.back()["title"] != (*message)["title"]) {
        seen.push_back(*message);
      }
    }
    return seen;
  }
  // How many screens the page has traced, repeats included.
  std::size_t screen_lines() {
    const std::string text = test::read_file_text(trace);
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(R"("phase":"screen")", at)) != std::string::npos; ++at) ++count;
    return count;
  }
  // The home screen, once the window is shown and its intro has played.
  common::Json wait_home() {
    test::eventually([&] { return test::read_file_text(trace).find(R"("phase":"intro")") != std::string::npos; },
                     180s);
    return wait_screen("home");
  }
  common::Json wait_screen(const std::string& panel) {
    common::Json found;
    test::eventually(
        [&] {
          for (const auto& screen : screens()) {
            if (screen["panel"] == panel) found = screen;
          }
          return found.is_object();
        },
        180s);
    return found;
  }
};

// The process whose program is `program`, or 0.
pid_t running(const fs::path& program) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (!error && exe == program) return static_cast<pid_t>(std::stoi(entry.path().filename().string()));
  }
  return 0;
}

// The Exec program of the desktop entry's uninstall action.
fs::path uninstall_action(const fs::path& entry) {
  std::istringstream lines(test::read_file_text(entry));
  bool in_action = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) in_action = line == "[Desktop Action uninstall]";
    if (in_action && line.starts_with("Exec=")) {
      std::string program = line.substr(5);
      if (program.size() >= 2 && program.front() == '"') program = program.substr(1, program.size() - 2);
      return program;
    }
  }
  return {};
}

// Spots of the 420 x 520 page: the primary button, the options link, the
// close button of its bar, the options card's "Change".
constexpr int kPrimaryX = 210, kPrimaryY = 397;
constexpr int kOptionsX = 210, kOptionsY = 442;
constexpr int kCloseX = 397, kCloseY = 20;
constexpr int kChangeX = 370, kChangeY = 252;

TEST_F(SetupWindow, InstallReinstallUpdateAndUninstallThroughThePage) {
  const fs::path first = pack("1.2.0");

  // Install: Enter on the home screen, then a click on "Open Plexa". A
  // Desktop file of the player's holds the launcher's name: the done screen
  // says under which name it is kept.
  std::ofstream(home / "Desktop" / "Plexa.desktop") << "[Desktop Entry]\nType=Application\nName=Mine\nExec=/opt/mine\n";
  auto run = start(first, "install");
  Window window = desk.wait_for("Plexa Setup");
  ASSERT_NE(window, 0u) << run->standard_error();
  EXPECT_EQ(desk.size(window), (std::pair{420, 520}));
  EXPECT_EQ(desk.icon_edges(window), (std::vector<long>{16, 20, 24, 32, 40, 48, 64, 96, 128, 256}));
  EXPECT_EQ(wait_home()["title"], "Install Plexa");
  desk.picture(window, "1-install-home");
  desk.key(XK_Return);
  const auto done = wait_screen("done");
  EXPECT_EQ(done["title"], "Plexa is ready");
  EXPECT_EQ(done["line"],
            "Open League and Plexa finds your games on its own.\n"
            "Your own Desktop file of the same name is kept as Plexa (yours).desktop.");
  EXPECT_EQ(done["done"], "Open Plexa");
  desk.picture(window, "2-install-done");
  std::vector<std::string> panels;
  for (const auto& screen : screens()) panels.push_back(screen["panel"]);
  EXPECT_EQ(panels, (std::vector<std::string>{"home", "work", "done"}));
  desk.click(window, kPrimaryX, kPrimaryY);
  EXPECT_TRUE(run->wait().has_value());
  // It keeps running until the uninstall closes it.
  EXPECT_TRUE(test::eventually([&] { return running(dir / "plexa") != 0; }))
      << "Open Plexa starts the installed program";

  // The same pack again: the installed screen; Escape closes it.
  run = start(first, "same");
  window = desk.wait_for("Plexa Setup");
  ASSERT_NE(window, 0u);
  const auto same = wait_home();
  EXPECT_EQ(same["go"], "Open Plexa");
  EXPECT_EQ(same["alt"], "Install again");
  desk.picture(window, "3-same-home");
  desk.key(XK_Escape);
  EXPECT_TRUE(run->wait().has_value()) << "Escape closes the window";

  // A newer pack: the update screen with its options open; the bar's close
  // button ends it.
  run = start(pack("1.3.0"), "update");
  window = desk.wait_for("Plexa Setup");
  ASSERT_NE(window, 0u);
  EXPECT_EQ(wait_home()["go"], "Update");
  desk.picture(window, "4-update-home");
  desk.click(window, kOptionsX, kOptionsY);
  EXPECT_TRUE(test::eventually([&] { return test::read_file_text(trace).find(R"("opts":true)") != std::string::npos; }));
  desk.picture(window, "5-update-options");
  desk.click(window, kCloseX, kCloseY);
  EXPECT_TRUE(run->wait().has_value()) << "the close button closes the window";

  // Uninstall from the menu entry's action: its stub hands over to a copy.
  const fs::path program = uninstall_action(home / ".local/share/applications/Plexa.desktop");
  ASSERT_FALSE(program.empty());
  run = start(program, "uninstall");
  window = desk.wait_for("Plexa Uninstall");
  ASSERT_NE(window, 0u);
  EXPECT_EQ(wait_home()["appOpen"], "Plexa is open. It closes while it uninstalls.");
  desk.picture(window, "6-uninstall-home");
  desk.key(XK_Return);
  EXPECT_EQ(wait_screen("done")["panel"], "done");
  desk.picture(window, "7-uninstall-done");
  EXPECT_FALSE(fs::exists(dir / "plexa"));
  EXPECT_EQ(running(dir / "plexa"), 0) << "the uninstall closed the running program";
  desk.key(XK_Return);
  EXPECT_TRUE(test::eventually([&] { return desk.find("Plexa Uninstall") == 0; }));
}

TEST_F(SetupWindow, PathsReachThePageAsDataWithBadBytesReplaced) {
  // A home whose name would end a script string, and is not UTF-8.
  const std::string odd = "h'\");window.__pl({t:'done'});//</script>\xff";
  home = root.path() / odd;
  fs::create_directories(home / "Desktop");
  const fs::path setup = pack("1.2.0");
  auto run = start(setup, "odd-home");
  const Window window = desk.wait_for("Plexa Setup");
  ASSERT_NE(window, 0u) << run->standard_error();
  const auto home_screen = wait_home();
  EXPECT_EQ(home_screen["title"], "Install Plexa");
  const std::string shown = (root.path() / "h'\");window.__pl({t:'done'});//</script>\xEF\xBF\xBD" /
                             ".local/share/Plexa").string();
  EXPECT_EQ(home_screen["path"], shown);
  std::vector<std::string> panels;
  for (const auto& screen : screens()) panels.push_back(screen["panel"]);
  EXPECT_EQ(panels, std::vector<std::string>{"home"}) << "nothing of the path ran as script";
  desk.key(XK_Escape);
  EXPECT_TRUE(run->wait().has_value());
}

TEST_F(SetupWindow, ALinkOrAFileDroppedOnTheWindowLeavesThePageInPlace) {
  // A page that would tell the host to install elsewhere, were it ever shown.
  const fs::path outside = root.path() / "outside.html", elsewhere = root.path() / "elsewhere";
  std::ofstream(outside) << "<!doctype html><script>window.ipc && window.ipc.postMessage(JSON.stringify("
                         << common::json_write(common::Json{{"t", "install"}, {"dir", elsewhere.string()}})
                         << "));</script>";
  auto run = start(pack("1.2.0"), "drops");
  const Window window = desk.wait_for("Plexa Setup");
  ASSERT_NE(window, 0u) << run->standard_error();
  wait_home();
  // The page still runs when it answers a click on its options link with a
  // new screen.
  const auto answers_a_click = [&] {
    const auto before = screen_lines();
    desk.click(window, kOptionsX, kOptionsY);
    return test::eventually([&] { return screen_lines() > before; });
  };
  const std::pair<std::string, std::string> drops[] = {
      {"a link", "http://127.0.0.1:9/setup.html"},
      {"a file", "file://" + outside.string()},
  };
  for (const auto& [what, uri] : drops) {
    const fs::path output = root.path() / "out" / ("drag " + what);
    fs::create_directories(output);
    test::ChildProcess source(PLEXA_DRAG_SOURCE, {what, uri}, {}, output);
    ASSERT_TRUE(test::eventually([&] { return source.standard_output().find("shown") != std::string::npos; }))
        << source.standard_error();
    const Window from = desk.wait_for(what);
    ASSERT_NE(from, 0u) << what;
    desk.drag(from, 80, 80, window, 210, 260,
              [&] { return source.standard_output().find("accepted") != std::string::npos; });
    // The drop reached the page: it took the data.
    EXPECT_TRUE(test::eventually([&] { return source.standard_output().find("ended") != std::string::npos; }))
        << what;
    EXPECT_NE(source.standard_output().find("sent"), std::string::npos) << what;
    EXPECT_TRUE(answers_a_click()) << what << " replaced the page";
    source.terminate();
    source.wait();
  }
  desk.key(XK_Escape);
  EXPECT_TRUE(run->wait().has_value());
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(SetupWindow, ChangeFolderPicksThroughTheSystemChooser) {
  const fs::path games = root.path() / "games";
  fs::create_directories(games);
  auto run = start(pack("1.2.0"), "pick");
  const Window window = desk.wait_for("Plexa Setup");
  ASSERT_NE(window, 0u) << run->standard_error();
  wait_home();
  desk.click(window, kOptionsX, kOptionsY);
  ASSERT_TRUE(test::eventually([&] { return test::read_file_text(trace).find(R"("opts":true)") != std::string::npos; }));
  desk.picture(window, "8-install-options");
  desk.click(window, kChangeX, kChangeY);
  // The chooser opens in the nearest existing folder; its location entry
  // takes the folder by name.
  ASSERT_NE(desk.wait_for("Select a folder"), 0u);
  desk.chord(XK_Control_L, XK_l);
  desk.type(games.string());
  desk.key(XK_Return);
  const std::string chosen = (games / "Plexa").string();
  ASSERT_TRUE(test::eventually(
      [&] {
        std::istringstream lines(test::read_file_text(trace));
        for (std::string line; std::getline(lines, line);) {
          auto message = common::json_parse(line);
          if (message && (*message)["path"] == chosen) return true;
        }
        return false;
      }));
  EXPECT_TRUE(fs::is_directory(games / "Plexa"));
  EXPECT_FALSE(fs::exists(games / "Plexa" / ".pl-setup-probe"));
  desk.picture(window, "9-install-picked");
  desk.key(XK_Escape);
  EXPECT_TRUE(run->wait().has_value());
}

}  // namespace
}  // namespace plexa::setup
