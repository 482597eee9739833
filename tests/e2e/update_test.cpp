// Updating the real program. The whole road: the page finds 1.0.0 on the
// web double's release feed, the user clicks Download and then "Restart to
// update" (XTest clicks on the update offer), the installer double runs the
// verified bytes with the relaunch arguments and starts the next release,
// which puts the window back and tells its page once. And the start after an
// update on its own: the resume record is read once and deleted.
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "file_text.hpp"
#include "plexa_home.hpp"
#include "web_double_process.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;

class UpdateE2e : public test::PlexaHome {
 protected:
  std::filesystem::path record() const { return roaming() / "plexa-app" / "update-resume.json"; }

  void run_until_ready(const std::vector<std::string>& args, const std::string& name, const std::string& ready) {
    auto program = launch(args, name);
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(test::eventually([&] { return log().find(ready) != std::string::npos; }, 60s))
        << log() << program->standard_error();
    auto quitter = launch({"--quit"}, name + "-quit");
    EXPECT_EQ(quitter->wait(20s), 0) << quitter->standard_error();
    EXPECT_EQ(program->wait(20s), 0) << program->standard_error();
  }
};

TEST_F(UpdateE2e, TheRelaunchedProgramRestoresTheWindowAndThePageItsTabOnce) {
  // A first run makes the data folders and passes the first-run screen.
  run_until_ready({}, "first", "[core] main page ready at index.html#/start");
  ASSERT_TRUE(common::atomic_write(record(),
                                   R"({"from":"0.98.0","to":"0.99.0","tab":"settings","window":{"visible":true,)"
                                   R"("minimized":false,"maximized":false,"focused":true,"x":40.0,"y":30.0,)"
                                   R"("w":900.0,"h":640.0}})"));
  run_until_ready({"--pl-updated"}, "updated", "[core] main page ready at index.html#/settings");
  const std::string after = log();
  EXPECT_EQ(test::count_occurrences(after, "[updates] updated from 0.98.0 to 0.99.0; the window goes back where it was"),
            1u)
      << after;
  EXPECT_FALSE(std::filesystem::exists(record()));

  // The next start finds no record: nothing is said, no tab is chosen.
  run_until_ready({}, "later", "[core] main page ready at index.html:");
  EXPECT_EQ(test::count_occurrences(log(), "[updates]"), 1u) << log();
}

// Clicks in the main window of a process, as a user would.
class Clicker {
 public:
  Clicker() : display_(XOpenDisplay(nullptr)) {}
  ~Clicker() {
    if (display_) XCloseDisplay(display_);
  }
  Clicker(const Clicker&) = delete;
  Clicker& operator=(const Clicker&) = delete;

  // The managed window titled `title` of process `pid`.
  std::optional<Window> find(pid_t pid, const char* title) {
    for (Window window : longs(DefaultRootWindow(display_), "_NET_CLIENT_LIST", XA_WINDOW)) {
      const auto owner = longs(window, "_NET_WM_PID", XA_CARDINAL);
      char* name = nullptr;
      const bool titled = XFetchName(display_, window, &name) != 0 && name && std::string(name) == title;
      if (name) XFree(name);
      if (titled && owner.size() == 1 && static_cast<pid_t>(owner[0]) == pid) return window;
    }
    return std::nullopt;
  }

  // A left click at `from_right`, `from_bottom` pixels from the window's
  // lower right corner.
  void click_from_corner(Window window, int from_right, int from_bottom) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), attributes.width - from_right,
                          attributes.height - from_bottom, &x, &y, &child);
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  }

 private:
  std::vector<unsigned long> longs(Window window, const char* property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, property, False), 0, 4096, False, type, &actual,
                           &format, &items, &after, &data) == Success &&
        data && format == 32) {
      const auto* items_data = reinterpret_cast<const unsigned long*>(data);
      values.assign(items_data, items_data + items);
    }
    if (data) XFree(data);
    return values;
  }
  Display* display_;
};

// The update offer's last button: 16 px from the ad rail's column (300 px
// and 20 px of room) and 56 px from the window's bottom sits the bar, whose
// padding is 14 px; its buttons are 30 px high in a 50 px bar.
constexpr int last_button_from_right = 320 + 16 + 14 + 12;
constexpr int last_button_from_bottom = 56 + 25;

TEST_F(UpdateE2e, FoundDownloadedVerifiedStartedAndTheNextReleaseTakesOver) {
  test::WebDoubleProcess web(home() / "web", home() / "publish");
  ASSERT_TRUE(web.started());
  const std::filesystem::path installer = home() / "publish" / "dl" / "installer";
  std::filesystem::create_directories(installer.parent_path());
  std::filesystem::copy_file(PLEXA_INSTALLER_DOUBLE, installer);
  const std::string sign = "minisign -S -s '" + (test::test_trust_dir / "updater.key").string() + "' -m '" +
                           installer.string() + "' -t 'timestamp:1\tversion:1.0.0' >/dev/null";
  ASSERT_EQ(std::system(("bash -c \"" + sign + "\"").c_str()), 0);
  const std::string signature = common::base64_encode(test::read_file_text(installer.string() + ".minisig"));
  ASSERT_TRUE(web.script(
      {{"path", "/releases/native/latest.json"},
       {"status", 200},
       {"body", common::json_write(common::Json{
                    {"version", "1.0.0"},
                    {"platforms",
                     {{"linux-x86_64-classic", {{"url", "https://127.0.0.1/dl/installer"}, {"signature", signature}}}}}})}}));

  auto env = this->env();
  env["PLEXA_TEST_CONNECT_TO"] = web.connect_to("127.0.0.1");
  env["PLEXA_INSTALLER_DOUBLE_RECORD"] = (home() / "installer.json").string();
  env["PLEXA_INSTALLER_DOUBLE_PROGRAM"] = PLEXA_NEXT_BIN;
  std::filesystem::create_directories(home() / "old");
  test::ChildProcess program(PLEXA_BIN, {}, env, home() / "old");
  ASSERT_TRUE(program.started());
  const auto saw = [&](const std::string& target) {
    for (const auto& request : web.requests()) {
      if (request.value("target", "") == target) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::eventually([&] { return saw("/releases/native/latest.json"); }, 60s)) << log();

  Clicker clicker;
  std::optional<Window> window;
  ASSERT_TRUE(test::eventually([&] { return (window = clicker.find(program.pid(), "Plexa")).has_value(); }, 30s));
  // Download (clicked again only when a click found no offer yet: a click
  // during the download would be its Pause), until the page says the
  // verified download is there.
  for (int attempt = 0; attempt < 20 && !saw("/dl/installer"); ++attempt) {
    clicker.click_from_corner(*window, last_button_from_right, last_button_from_bottom);
    test::eventually([&] { return saw("/dl/installer"); }, 3s);
  }
  ASSERT_TRUE(test::eventually([&] { return log().find("update 1.0.0 downloaded") != std::string::npos; }, 60s))
      << log();
  // Restart to update: the program ends, the installer starts the next release.
  clicker.click_from_corner(*window, last_button_from_right, last_button_from_bottom);
  ASSERT_EQ(program.wait(30s), 0) << log() << program.standard_error();
  ASSERT_TRUE(test::eventually([&] {
    return log().find("[updates] updated from 0.99.0 to 1.0.0; the window goes back where it was") !=
           std::string::npos;
  }, 60s)) << log();

  const auto seen = common::json_parse(test::read_file_text(home() / "installer.json")).value_or(common::Json());
  EXPECT_EQ(seen["args"], (common::Json{"/P", "/UPDATE", "/R", "/ARGS", "--pl-updated"}));
  EXPECT_EQ(seen["sha256"], common::hex_encode(common::sha256(test::read_file_text(installer))));
  EXPECT_EQ(seen["folderMode"], "700");
  EXPECT_EQ(seen["parentEnded"], true);
  EXPECT_FALSE(std::filesystem::exists(record()));

  // The next release runs; a second launch asks it to quit.
  auto quitter = launch({"--quit"}, "quit-next");
  EXPECT_EQ(quitter->wait(20s), 0) << quitter->standard_error();
  EXPECT_TRUE(test::eventually([&] { return test::count_occurrences(log(), "[app] quit (") == 1; }, 30s)) << log();
}

}  // namespace
}  // namespace plexa
