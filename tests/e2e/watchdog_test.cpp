// The watchdog for real: the main page's web process, found under /proc as a
// child of the running program, is killed; the program logs the renderer's
// exit and reloads the page, at most three times a minute. A page that hangs
// before it ever beats (its new renderer stopped) is reloaded, then its
// renderer ended, and it comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "file_text.hpp"
#include "temp_dir.hpp"
#include "wait_limit.hpp"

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
  void TearDown() override {
    // A stopped web process that outlived its program is ended here.
    for (pid_t pid : stopped_) ::kill(pid, SIGKILL);
  }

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

  // Waits for a renderer of the main page that was not killed yet, the
  // host's word for it and its page loaded, then kills it. (The ad rail's
  // page has a renderer of its own.)
  pid_t kill_the_renderer(std::vector<pid_t>& killed) {
    pid_t renderer = 0;
    const bool found = test::eventually([&] {
      renderer = 0;
      if (count("[window] main page loaded") != killed.size() + 1) return false;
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

  // Stops (SIGSTOP) the main page's next renderer, a web process of the
  // program not among `known`, the moment the host has noted it: its page
  // has not loaded yet, let alone beaten. 0 when none came.
  pid_t stop_the_next_renderer(const std::vector<pid_t>& known) {
    const auto deadline = std::chrono::steady_clock::now() + test::kWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (pid_t pid : web_process_children(plexa_->pid())) {
        if (std::ranges::find(known, pid) != known.end() ||
            count("[watchdog] main page renders in process " + std::to_string(pid) + "\n") != 1 ||
            ::kill(pid, SIGSTOP) != 0) {
          continue;
        }
        stopped_.push_back(pid);
        return pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }

  test::TempDir dir_;
  std::unique_ptr<test::ChildProcess> plexa_;
  std::vector<pid_t> stopped_;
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

// The renderer is killed, and the one that replaces it stops before its page
// beats even once: the page cannot answer which process it is. The host
// knew it from its start all the same: 25 s of silence reload the page, 25 s
// more end that renderer, and the page comes back.
TEST_F(Watchdog, AHungPageWhoseNewRendererNeverBeatIsEndedAndComesBack) {
  ASSERT_TRUE(test::eventually([&] { return count("[watchdog] watching the main page: it beats") == 1; })) << log();
  std::vector<pid_t> killed;
  ASSERT_NE(kill_the_renderer(killed), 0);
  // The program's other web processes (the ad rail's) stay as they are.
  std::vector<pid_t> known = killed;
  for (pid_t pid : web_process_children(plexa_->pid())) known.push_back(pid);
  const pid_t stopped = stop_the_next_renderer(known);
  ASSERT_NE(stopped, 0) << "no new renderer came\n" << log();

  ASSERT_TRUE(test::eventually([&] {
    return count("[watchdog] main page reloaded (reason: no heartbeat for 25 s)") == 1;
  })) << log();
  EXPECT_EQ(count("[watchdog] main page answering again"), 0u)
      << "the page beat before its renderer stopped\n"
      << log();
  const std::string ended = "[watchdog] ended the main page's renderer (process " + std::to_string(stopped) +
                            "); its exit reloads the page";
  ASSERT_TRUE(test::eventually([&] { return count(ended) == 1; })) << log();
  EXPECT_EQ(count("[watchdog] main page still silent 25 s after the reload: ending its renderer"), 1u)
      << log();
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(stopped)); }))
      << "the stopped renderer is still there";

  // The page is back: reloaded after its renderer's exit, it beats again.
  EXPECT_TRUE(test::eventually([&] { return count("[watchdog] main page answering again") == 1; })) << log();
  EXPECT_EQ(count("NOT reloading"), 0u) << log();
  EXPECT_EQ(count("could not"), 0u) << log();
  EXPECT_FALSE(plexa_->wait(0ms).has_value()) << "the program runs on";
}

}  // namespace
}  // namespace plexa
