// The watchdog for real: the main page's web process, found under /proc as a
// child of the running program, is killed; the program logs the renderer's
// exit and reloads the page, at most three times a minute.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "file_text.hpp"
#include "temp_dir.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;

// The web processes whose parent is `parent`, read from /proc.
std::vector<pid_t> web_process_children(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string stat = test::read_file_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: " <state> <ppid> ...".
    const std::string rest = stat.substr(close + 2);
    if (std::stol(rest.substr(rest.find(' ') + 1)) != parent) continue;
    std::error_code link_error;
    if (std::filesystem::read_symlink(entry.path() / "exe", link_error).filename() == "WebKitWebProcess") {
      children.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return children;
}

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home() / "runtime");
    std::filesystem::permissions(home() / "runtime", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home() / "out");
    plexa_ = std::make_unique<test::ChildProcess>(
        PLEXA_BIN, std::vector<std::string>{},
        std::map<std::string, std::string>{{"HOME", home().string()},
                                           {"APPDATA", (home() / "roaming").string()},
                                           {"LOCALAPPDATA", (home() / "local").string()},
                                           {"XDG_RUNTIME_DIR", (home() / "runtime").string()},
                                           {"XDG_CONFIG_HOME", (home() / "config").string()}},
        home() / "out");
    ASSERT_TRUE(plexa_->started());
  }

  std::filesystem::path home() const { return dir_.path(); }
  std::string log() const { return test::read_file_text(home() / "roaming" / "plexa-app" / "vorta.log"); }
  std::size_t count(const std::string& text) const {
    const std::string all = log();
    std::size_t found = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++found;
    return found;
  }

  // Waits for a renderer of the main page that was not killed yet and the
  // host's word for it, then kills it. (The ad rail's page has a renderer of
  // its own.)
  pid_t kill_the_renderer(std::vector<pid_t>& killed) {
    pid_t renderer = 0;
    const bool found = test::eventually([&] {
      renderer = 0;
      for (pid_t pid : web_process_children(plexa_->pid())) {
        if (std::ranges::find(killed, pid) == killed.end() &&
            count("[watchdog] main page renders in process " + std::to_string(pid) + "\n") == 1) {
          renderer = pid;
        }
      }
      return renderer != 0;
    });
    EXPECT_TRUE(found) << log() << plexa_->standard_error();
    if (!found) return 0;
    ::kill(renderer, SIGKILL);
    killed.push_back(renderer);
    return renderer;
  }

  test::TempDir dir_;
  std::unique_ptr<test::ChildProcess> plexa_;
};

TEST_F(Watchdog, AKilledMainRendererIsReloadedThreeTimesAMinute) {
  const std::string exited = "[watchdog] main page renderer exited (crashed, exit code 0)";
  const std::string reloaded =
      "[watchdog] main page reloaded (reason: renderer process exited: crashed, exit code 0)";
  std::vector<pid_t> killed;
  for (std::size_t round = 1; round <= 3; ++round) {
    ASSERT_NE(kill_the_renderer(killed), 0);
    ASSERT_TRUE(test::eventually([&] { return count(reloaded) == round; })) << log();
    EXPECT_EQ(count(exited), round);
  }
  EXPECT_TRUE(test::eventually([&] { return count("[window] main page loaded") == 4; })) << log();

  // The fourth exit within the minute: the page stays dead.
  ASSERT_NE(kill_the_renderer(killed), 0);
  EXPECT_TRUE(test::eventually([&] {
    return count("[watchdog] main page renderer crashed repeatedly, NOT reloading (needs an app restart)") ==
           1;
  })) << log();
  EXPECT_EQ(count(reloaded), 3u);
  EXPECT_FALSE(plexa_->wait(0ms).has_value()) << "the program runs on";
}

}  // namespace
}  // namespace plexa
