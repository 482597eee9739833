// The settings watcher over real files: what it reports, when, in which
// order, and how often it polls.
#include "league/settingswatch.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "framework/headless.hpp"
#include "core/core.hpp"
#include "league/lcu/mod.hpp"
#include "ingame/perf.hpp"
#include "core/status.hpp"
#include "temp_dir.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;
using fw::headless::Driver;

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// An application with the window `main` listening for the watcher's event,
// and `Core` registered.
class SettingsWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fw::Context context;
    context.product_name = "Plexa";
    context.version = "0.99.0";
    context.identifier = "plexa-app";
    auto made = Driver::create(fw::AppBuilder(), std::move(context));
    ASSERT_TRUE(made) << made.error();
    driver.emplace(std::move(*made));
    ASSERT_TRUE(driver->start());
    fw::WindowSettings settings;
    settings.label = "main";
    ASSERT_TRUE(fw::create_window(driver->app(), settings));
    ASSERT_TRUE(driver->listen("main", "league:settings-file"));
    core = std::make_shared<Core>(dir.path() / "store", std::nullopt, clock);
    driver->app().manage(core);
    for (const char* install : {"a", "b"}) {
      write_file(config(install) / "game.cfg", "[General]\n");
      write_file(config(install) / "PersistedSettings.json", "{}");
    }
  }

  fs::path config(std::string_view install) const { return dir.path() / install / "Config"; }
  std::string candidate(std::string_view install) const { return (config(install) / "game.cfg").string(); }

  void poll(const std::vector<std::string>& candidates) {
    settingswatch_poll(driver->app(), watch, {candidates, std::nullopt});
    driver->pump();
  }

  // The files named by the events so far.
  std::vector<std::string> reported() const {
    std::vector<std::string> files;
    for (const auto& event : driver->events("main")) {
      EXPECT_EQ(event.event, "league:settings-file");
      files.push_back(event.payload.at("file").get<std::string>());
    }
    return files;
  }

  std::vector<std::string> league_lines() const {
    std::vector<std::string> lines;
    for (const std::string& line : status_log_copy(core->status)) {
      if (line.find(" [league] ") != std::string::npos) lines.push_back(line.substr(line.find(" [league] ") + 10));
    }
    return lines;
  }

  test::TempDir dir;
  std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>();
  std::optional<Driver> driver;
  std::shared_ptr<Core> core;
  SettingsWatch watch;
};

using Names = std::vector<std::string>;

TEST_F(SettingsWatchTest, AChangeIsReportedOnePollAfterItSettles) {
  const std::vector<std::string> candidates{candidate("a")};
  poll(candidates);  // first sight: silent
  poll(candidates);
  EXPECT_EQ(reported(), Names{});

  write_file(config("a") / "game.cfg", "[General]\nWindowMode=1\n");
  poll(candidates);  // the change is seen
  EXPECT_EQ(reported(), Names{});
  poll(candidates);  // unchanged since: reported
  EXPECT_EQ(reported(), Names{"game.cfg"});
  EXPECT_EQ(league_lines(), Names{"game.cfg changed: reading League's settings again"});
  poll(candidates);
  EXPECT_EQ(reported(), Names{"game.cfg"});
}

TEST_F(SettingsWatchTest, AFileThatKeepsChangingIsReportedOnceWhenItSettles) {
  const std::vector<std::string> candidates{candidate("a")};
  poll(candidates);
  std::string content = "{";
  for (int i = 0; i < 5; ++i) {
    content += ' ';
    write_file(config("a") / "PersistedSettings.json", content + "}");
    poll(candidates);
  }
  EXPECT_EQ(reported(), Names{});
  poll(candidates);
  poll(candidates);
  EXPECT_EQ(reported(), Names{"PersistedSettings.json"});
}

TEST_F(SettingsWatchTest, DeletingAndCreatingAreChanges) {
  const std::vector<std::string> candidates{candidate("a")};
  poll(candidates);
  fs::remove(config("a") / "PersistedSettings.json");
  poll(candidates);
  poll(candidates);
  poll(candidates);  // it stays away: once only
  EXPECT_EQ(reported(), Names{"PersistedSettings.json"});
  write_file(config("a") / "PersistedSettings.json", "{}");
  poll(candidates);
  poll(candidates);
  EXPECT_EQ(reported(), (Names{"PersistedSettings.json", "PersistedSettings.json"}));
}

TEST_F(SettingsWatchTest, ChangesAreReportedInCandidateOrder) {
  const std::vector<std::string> candidates{candidate("a"), candidate("b")};
  poll(candidates);
  for (const char* install : {"b", "a"}) {
    write_file(config(install) / "game.cfg", "[General]\nx=1\n");
    write_file(config(install) / "PersistedSettings.json", "{\"x\":1}");
  }
  poll(candidates);
  poll(candidates);
  EXPECT_EQ(reported(), (Names{"PersistedSettings.json", "game.cfg", "PersistedSettings.json", "game.cfg"}));
}

TEST_F(SettingsWatchTest, FilesFirstSeenLaterAreSilent) {
  poll({});
  poll({candidate("a")});  // League found: its files are first seen
  poll({candidate("a"), candidate("b")});
  poll({candidate("a"), candidate("b")});
  EXPECT_EQ(reported(), Names{});
  EXPECT_EQ(league_lines(), Names{});
}

// A clock whose sleeps last until the test lets them end, one at a time, so
// the watcher thread can be stepped poll by poll.
class SteppedClock final : public common::Clock {
 public:
  std::uint64_t now_unix_ms() override { return 1'700'000'000'000; }
  std::chrono::steady_clock::time_point monotonic_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(duration);
    changed_.notify_all();
    const std::size_t mine = sleeps_.size();
    changed_.wait(lock, [&] { return released_ >= mine; });
  }

  // Ends the current sleep and waits until the thread sleeps again (a poll
  // ran in between); the duration of that next sleep.
  std::chrono::milliseconds step() {
    std::unique_lock lock(mutex_);
    ++released_;
    changed_.notify_all();
    const std::size_t next = released_ + 1;
    const bool slept = changed_.wait_for(lock, 10s, [&] { return sleeps_.size() >= next; });
    return slept ? sleeps_[next - 1] : std::chrono::milliseconds(-1);
  }

  std::chrono::milliseconds first_sleep() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return !sleeps_.empty(); });
    return sleeps_.empty() ? std::chrono::milliseconds(-1) : sleeps_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::size_t released_ = 0;
};

// What the page declares with `perf_game`, set directly.
void set_in_game(bool on) {
  Perf& perf = perf_global();
  const std::lock_guard lock(perf.mutex);
  perf.state.in_game = on;
}

TEST_F(SettingsWatchTest, TheThreadFollowsTheLeagueConnectionAndPollsSlowerDuringAGame) {
  set_in_game(false);
  {
    std::lock_guard lock(core->lcu->mutex);
    core->lcu->inner.lockfile_path = (dir.path() / "a" / "lockfile").string();
  }
  // The thread stays parked in its last sleep when the test ends; it holds
  // its own copies of the application handle and the clock.
  auto stepped = std::make_shared<SteppedClock>();
  settingswatch_start(driver->app(), stepped, perf_in_game);
  EXPECT_EQ(stepped->first_sleep(), 100ms);
  EXPECT_EQ(stepped->step(), 100ms);  // first sight of a's files

  write_file(config("a") / "game.cfg", "[General]\nchanged=1\n");
  EXPECT_EQ(stepped->step(), 100ms);  // seen
  EXPECT_EQ(reported(), Names{});
  set_in_game(true);
  EXPECT_EQ(stepped->step(), 250ms);  // reported
  EXPECT_TRUE(driver->run_until([&] { return reported() == Names{"game.cfg"}; }));
  EXPECT_EQ(stepped->step(), 250ms);
  set_in_game(false);
  EXPECT_EQ(stepped->step(), 100ms);
}

}  // namespace
}  // namespace plexa
