// The watchdog in fake time: classification of process failures, the reload
// limits, the report queue, the heartbeat's recovery steps and the
// main-thread ping.
#include "core/watchdog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "manifest/commands/commands.hpp"
#include "common/clock.hpp"
#include "manifest/context/app_context.hpp"
#include "manifest/context/asset_index.hpp"
#include "framework/headless.hpp"
#include "core/core.hpp"
#include "lib/dispatch.hpp"
#include "core/status.hpp"
#include "core/window.hpp"
#include "temp_dir.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;
namespace headless = fw::headless;

class FakeRenderers final : public RendererProcesses {
 public:
  bool is_ours(std::uint32_t pid) override {
    std::lock_guard lock(mutex_);
    return ours_.contains(pid);
  }
  std::expected<void, std::string> end(std::uint32_t pid) override {
    std::lock_guard lock(mutex_);
    ended_.push_back(pid);
    if (!ours_.contains(pid)) return std::unexpected(std::string("not a process of this program"));
    return {};
  }
  void set_ours(std::set<std::uint32_t> ours) {
    std::lock_guard lock(mutex_);
    ours_ = std::move(ours);
  }
  std::vector<std::uint32_t> ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::set<std::uint32_t> ours_;
  std::vector<std::uint32_t> ended_;
};

// A headless application with `Core` and the watchdog on one fake clock, the
// main page and one overlay panel, both watched. The test's thread is the
// main thread.
class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fw::AppBuilder builder;
    builder.setup([this](const fw::App& app) -> std::expected<void, std::string> {
      app.manage(std::make_shared<Core>(dir_.path(), std::nullopt, clock_));
      app.manage(std::make_shared<Watchdog>(clock_, renderers_));
      for (const char* label : {"main", "overlay-build"}) {
        fw::WindowSettings settings;
        settings.label = label;
        auto window = fw::create_window(app, settings);
        if (!window) return std::unexpected(window.error());
        watchdog_attach(app, *window);
        if (std::string(label) == "main") window_guard_lone_alt(app, *window);
      }
      return {};
    });
    builder.invoke_handler(lib_invoke_handler);
    auto made = headless::Driver::create(std::move(builder), app_context_build(builtin_asset_index()));
    ASSERT_TRUE(made.has_value());
    driver_ = std::make_unique<headless::Driver>(std::move(*made));
    ASSERT_TRUE(driver_->start());
    previous_ = clock_->boot_now();
  }

  const fw::App& app() const { return driver_->app(); }
  Watchdog& watchdog() const { return *watchdog_of(app()); }
  std::vector<std::string> log() const { return status_log_copy(app().try_state<Core>()->status); }
  std::size_t logged(const std::string& category, const std::string& message) const {
    const std::string tail = "[" + category + "] " + message;
    return std::ranges::count_if(log(), [&](const std::string& line) { return line.ends_with(tail); });
  }
  std::size_t logged(const std::string& message) const { return logged("watchdog", message); }
  std::size_t lines_of(const std::string& category) const {
    const std::string tag = "[" + category + "] ";
    return std::ranges::count_if(
        log(), [&](const std::string& line) { return line.find(tag) != std::string::npos; });
  }
  int reloads(const std::string& label) { return driver_->window(label)->reloads; }

  void fail(const std::string& label, std::uint32_t kind, std::uint32_t reason, std::int32_t exit_code = 0) {
    watchdog_on_process_failed(app(), label, ProcessFailure{kind, reason, exit_code});
    driver_->pump();
  }
  common::Json beat() {
    auto answer = driver_->invoke("main", "watchdog_beat");
    EXPECT_EQ(answer.kind, headless::Answer::Kind::json) << answer.error;
    return answer.json;
  }
  // Rounds of the thread "watchdog", run on the test's (main) thread.
  void rounds(int count) {
    for (int i = 0; i < count; ++i) watchdog_hang_round(app().core(), watchdog(), previous_);
    driver_->pump();
  }
  // Rounds run from another thread, while the main thread does nothing.
  void rounds_while_main_is_blocked(int count) {
    std::thread worker([&] {
      for (int i = 0; i < count; ++i) watchdog_hang_round(app().core(), watchdog(), previous_);
    });
    worker.join();
  }
  HangStage stage() {
    std::lock_guard lock(watchdog().mutex);
    return watchdog().state.stage;
  }

  test::TempDir dir_;
  std::shared_ptr<common::FakeClock> clock_ = std::make_shared<common::FakeClock>();
  std::shared_ptr<FakeRenderers> renderers_ = std::make_shared<FakeRenderers>();
  std::unique_ptr<headless::Driver> driver_;
  MonoTime previous_;
};

TEST(WatchdogRules, ReasonWordsAndPageNames) {
  const std::vector<std::pair<std::uint32_t, std::string_view>> words = {
      {0, "abnormal-exit"},   {1, "unresponsive"},  {2, "killed"},
      {3, "crashed"},         {4, "launch-failed"}, {5, "oom"},
      {6, "profile-deleted"}, {7, "unknown"},       {4000000000u, "unknown"}};
  for (const auto& [value, word] : words) EXPECT_EQ(watchdog_reason_word(value), word) << value;
  EXPECT_EQ(watchdog_page_name("main"), "main");
  EXPECT_EQ(watchdog_page_name("overlay-gold-read"), "overlay:gold-read");
  EXPECT_EQ(watchdog_page_name("overlay-"), "overlay:");
}

// The record is made by setup, on the program's clock: nothing registers
// one on its own, whichever thread asks first.
TEST(WatchdogRecord, OnlySetupRegistersIt) {
  test::TempDir dir;
  fw::AppBuilder builder;
  builder.setup([&](const fw::App& app) -> std::expected<void, std::string> {
    app.manage(std::make_shared<Core>(dir.path(), std::nullopt, std::make_shared<common::FakeClock>()));
    fw::WindowSettings settings;
    settings.label = "main";
    if (auto window = fw::create_window(app, settings); !window) return std::unexpected(window.error());
    return {};
  });
  builder.invoke_handler(lib_invoke_handler);
  auto made = headless::Driver::create(std::move(builder), app_context_build(builtin_asset_index()));
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(made->start());
  const fw::App& app = made->app();
  EXPECT_EQ(made->invoke("main", "watchdog_beat").error, "the application state is not ready");
  std::thread([&] {
    watchdog_on_process_failed(app, "main", ProcessFailure{1, 3, 0});
    watchdog_push_report(app, {"title", "detail", "crash"});
  }).join();
  made->pump();
  EXPECT_FALSE(app.try_state<Watchdog>());
}

TEST(WatchdogRules, RateWindowForgetsReadingsAsOldAsTheWindow) {
  RateWindow window(60s, 3);
  const MonoTime t0 = MonoTime{} + 1h;
  EXPECT_TRUE(window.allow(t0));
  EXPECT_TRUE(window.allow(t0 + 1s));
  EXPECT_TRUE(window.allow(t0 + 2s));
  EXPECT_FALSE(window.allow(t0 + 59s));
  EXPECT_FALSE(window.allow(t0 - 10s)) << "a clock that reads earlier ages nothing";
  EXPECT_TRUE(window.allow(t0 + 60s)) << "the first reading is exactly 60 s old";
  EXPECT_FALSE(window.allow(t0 + 60s + 500ms)) << "the second reading is not yet 60 s old";
}

// Every kind, under the main page and under an overlay panel: the log line,
// the report and whether the page is reloaded.
TEST_F(WatchdogTest, ClassifiesEveryKindOfProcessFailure) {
  struct Case {
    std::uint32_t kind;
    std::string label;
    std::string line;  // empty: no line at all
    std::string report_kind;
    std::string report_title;
    int reloads;
  };
  const std::vector<Case> cases = {
      {0, "main",
       "the WebView2 browser process exited (oom, exit code 7): every Plexa window is gone and cannot be "
       "reloaded; restart Plexa",
       "", "", 0},
      {0, "overlay-build", "", "", "", 0},
      {1, "main", "main page renderer exited (oom, exit code 7)", "renderer", "main renderer gone: oom", 1},
      {1, "overlay-build", "overlay-build page renderer exited (oom, exit code 7)", "renderer",
       "overlay:build renderer gone: oom", 1},
      {2, "main", "WebView2 reports the main page unresponsive; the heartbeat decides", "", "", 0},
      {2, "overlay-build", "WebView2 reports the overlay-build page unresponsive", "", "", 0},
      {3, "main", "a frame inside the main page lost its renderer (oom, exit code 7)", "", "", 0},
      {3, "overlay-build", "a frame inside the overlay-build page lost its renderer (oom, exit code 7)", "",
       "", 0},
      {4, "main", "Utility process exited (oom, exit code 7); WebView2 starts another", "crash",
       "child process gone: Utility oom", 0},
      {5, "main", "Sandbox helper process exited (oom, exit code 7); WebView2 starts another", "crash",
       "child process gone: Sandbox helper oom", 0},
      {6, "main", "GPU process exited (oom, exit code 7); WebView2 starts another", "gpu",
       "child process gone: GPU oom", 0},
      {6, "overlay-build", "", "", "", 0},
      {7, "main", "Pepper Plugin process exited (oom, exit code 7); WebView2 starts another", "crash",
       "child process gone: Pepper Plugin oom", 0},
      {8, "main", "Pepper Plugin Broker process exited (oom, exit code 7); WebView2 starts another", "crash",
       "child process gone: Pepper Plugin Broker oom", 0},
      {9, "main", "Unknown process exited (oom, exit code 7); WebView2 starts another", "crash",
       "child process gone: Unknown oom", 0},
      {4, "overlay-build", "", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " under " << c.label);
    beat();  // empties the report queue
    const std::size_t lines_before = lines_of("watchdog");
    const int reloads_before = reloads(c.label);
    clock_->advance(61s);  // out of every rate and repeat window
    fail(c.label, c.kind, 5, 7);

    if (c.line.empty()) {
      EXPECT_EQ(lines_of("watchdog"), lines_before);
    } else {
      EXPECT_EQ(logged(c.line), 1u);
    }
    const common::Json reports = beat();
    if (c.report_kind.empty()) {
      EXPECT_EQ(reports, common::Json::array());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0]["kind"], c.report_kind);
      EXPECT_EQ(reports[0]["title"], c.report_title);
      EXPECT_EQ(reports[0]["detail"], "exitCode 7");
    }
    EXPECT_EQ(reloads(c.label) - reloads_before, c.reloads);
  }
}

// WebKitGTK's own events reach the same classifier.
TEST_F(WatchdogTest, WebKitGtkEventsAreRendererExitsAndUnresponsiveReports) {
  using Reason = fw::WebProcessTerminated::Reason;
  const std::vector<std::pair<Reason, std::string>> ends = {{Reason::crashed, "crashed"},
                                                            {Reason::exceeded_memory_limit, "oom"},
                                                            {Reason::terminated_by_api, "killed"}};
  for (const auto& [reason, word] : ends) {
    driver_->web_process_event("overlay-build", fw::WebProcessTerminated{reason});
    driver_->pump();
    EXPECT_EQ(logged("overlay-build page renderer exited (" + word + ", exit code 0)"), 1u);
    EXPECT_EQ(
        logged("overlay-build page reloaded (reason: renderer process exited: " + word + ", exit code 0)"),
        1u);
  }
  EXPECT_EQ(reloads("overlay-build"), 3);

  driver_->web_process_event("main", fw::WebProcessResponsiveness{true});
  EXPECT_EQ(logged("WebView2 reports the main page unresponsive; the heartbeat decides"), 0u);
  driver_->web_process_event("main", fw::WebProcessResponsiveness{false});
  EXPECT_EQ(logged("WebView2 reports the main page unresponsive; the heartbeat decides"), 1u);
  EXPECT_EQ(logged("watching the main page's WebView2 processes"), 1u);
  EXPECT_EQ(logged("watching the overlay-build page's WebView2 processes"), 1u);
}

TEST_F(WatchdogTest, AtMostThreeRendererReloadsPerPageAMinute) {
  for (int i = 0; i < 4; ++i) {
    fail("overlay-build", 1, 3);
    clock_->advance(10s);
  }
  EXPECT_EQ(reloads("overlay-build"), 3);
  EXPECT_EQ(logged("overlay-build page renderer crashed repeatedly, NOT reloading (needs an app restart)"),
            1u);
  EXPECT_EQ(reloads("main"), 0) << "each page has a window of its own";

  clock_->advance(21s);  // 61 s after the first exit
  fail("overlay-build", 1, 3);
  EXPECT_EQ(reloads("overlay-build"), 4);
}

TEST_F(WatchdogTest, TheMainRendererExitForgetsItsProcessAndAGonePageIsNotReloaded) {
  watchdog().main_renderer_pid = 4242;
  fail("main", 1, 3, -1);
  EXPECT_EQ(watchdog().main_renderer_pid.load(), 0u);
  EXPECT_EQ(logged("main page reloaded (reason: renderer process exited: crashed, exit code -1)"), 1u);

  watchdog_reload_page(app(), "overlay-gone", "test");
  EXPECT_EQ(logged("overlay-gone page is gone, nothing to reload (reason: test)"), 1u);
}

TEST_F(WatchdogTest, UnresponsiveReportsOfAPageAreLoggedOnceAMinute) {
  fail("overlay-build", 2, 1);
  clock_->advance(10s);
  fail("overlay-build", 2, 1);
  EXPECT_EQ(logged("WebView2 reports the overlay-build page unresponsive"), 1u);
  clock_->advance(50s);
  fail("overlay-build", 2, 1);
  EXPECT_EQ(logged("WebView2 reports the overlay-build page unresponsive"), 2u);
}

TEST_F(WatchdogTest, TheBeatHandsOverAtMostTwentyReportsOldestFirst) {
  for (int i = 1; i <= 21; ++i)
    watchdog_push_report(app(), {"title " + std::to_string(i), "detail", "crash"});
  const auto answer = driver_->invoke("main", "watchdog_beat");
  EXPECT_TRUE(answer.http.body.starts_with(R"([{"kind":"crash","title":"title 2","detail":"detail"},)"))
      << answer.http.body;
  const common::Json reports = answer.json;
  ASSERT_EQ(reports.size(), 20u);
  EXPECT_EQ(reports.front()["title"], "title 2");
  EXPECT_EQ(reports.back()["title"], "title 21");
  EXPECT_EQ(reports.front(), (common::Json{{"kind", "crash"}, {"title", "title 2"}, {"detail", "detail"}}));
  EXPECT_EQ(beat(), common::Json::array());
}

TEST_F(WatchdogTest, OnlyTheMainPageBeats) {
  watchdog_push_report(app(), {"t", "d", "crash"});
  auto refused = driver_->invoke("overlay-build", "watchdog_beat");
  EXPECT_EQ(refused.kind, headless::Answer::Kind::rejection);
  commands::CommandCall call{app(), {"overlay-build", "overlay-build", "native://localhost", true}};
  auto direct = commands::cmd_watchdog_beat(call, {});
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error(), "only the main page beats");

  rounds(60);
  EXPECT_EQ(reloads("main"), 0) << "the refused beats started no watch";
  EXPECT_EQ(beat().size(), 1u) << "the report still waited";
}

TEST_F(WatchdogTest, NothingIsReloadedBeforeTheFirstBeat) {
  rounds(200);
  EXPECT_EQ(reloads("main"), 0);
  beat();
  beat();
  EXPECT_EQ(
      logged("watching the main page: it beats every few seconds, and a page silent for 25 s is reloaded"),
      1u);
}

// A page that stops beating: reloaded after 25 s, its renderer ended 25 s
// later, reloaded again when the renderer's exit is reported, and back to
// watching at the next beat.
TEST_F(WatchdogTest, ASilentPageIsReloadedThenItsRendererEnded) {
  renderers_->set_ours({4242});
  driver_->set_web_process_id("main", 4242);
  beat();
  EXPECT_EQ(logged("main page renders in process 4242"), 1u);

  rounds(24);
  EXPECT_EQ(reloads("main"), 0);
  rounds(1);
  EXPECT_EQ(reloads("main"), 1);
  EXPECT_EQ(logged("main page reloaded (reason: no heartbeat for 25 s)"), 1u);
  EXPECT_EQ(stage(), HangStage::reloaded);
  // Whatever mode held the main window's input was cancelled first.
  const std::string cancelled =
      "posted WM_CANCELMODE to the main window (ends a menu or move/size mode, if one holds WebView2)";
  EXPECT_EQ(logged(cancelled), 1u);
  EXPECT_EQ(driver_->window("main")->cancel_modes, 1);

  rounds(24);
  EXPECT_TRUE(renderers_->ended().empty());
  rounds(1);
  EXPECT_EQ(logged("main page still silent 25 s after the reload: ending its renderer"), 1u);
  EXPECT_EQ(
      logged(
          "ending the main page's renderer by the process it last reported (4242), without asking WebView2"),
      1u);
  EXPECT_EQ(renderers_->ended(), std::vector<std::uint32_t>{4242});
  EXPECT_EQ(logged("ended the main page's renderer (process 4242); its exit reloads the page"), 1u);
  EXPECT_EQ(stage(), HangStage::renderer_ended);
  EXPECT_EQ(logged(cancelled), 2u);
  EXPECT_EQ(driver_->window("main")->cancel_modes, 2);

  // WebKitGTK reports the killed process as crashed.
  driver_->web_process_event("main", fw::WebProcessTerminated{fw::WebProcessTerminated::Reason::crashed});
  driver_->pump();
  EXPECT_EQ(reloads("main"), 2);
  EXPECT_EQ(stage(), HangStage::reloaded);

  rounds(3);
  const common::Json reports = beat();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], (common::Json{{"kind", "unresponsive"},
                                      {"title", "main page unresponsive: reloaded"},
                                      {"detail", "no heartbeat for 25 s"}}));
  EXPECT_EQ(reports[1], (common::Json{{"kind", "unresponsive"},
                                      {"title", "main page unresponsive: renderer ended"},
                                      {"detail", "silent 25 s after a reload"}}));
  EXPECT_EQ(reports[2]["title"], "main renderer gone: crashed");
  EXPECT_EQ(logged("main page answering again, 28 s after the recovery began"), 1u);
  EXPECT_EQ(stage(), HangStage::watching);
  EXPECT_EQ(logged("main page renders in process 4242"), 2u) << "found again after the recovery";
}

// Each renderer of the main page is noted as it starts, before its page
// beats (the log says so once for each): a page that hangs before its first
// beat, whose renderer replaced one that crashed, has that renderer ended by
// the id it gave as it started; the page's webview is never asked.
TEST_F(WatchdogTest, ARendererThatStartedIsKnownBeforeItsPageBeats) {
  renderers_->set_ours({4242, 5151});
  driver_->web_process_event("main", fw::WebProcessStarted{4242});
  driver_->web_process_event("overlay-build", fw::WebProcessStarted{6161});
  EXPECT_EQ(watchdog().main_renderer_pid.load(), 4242u);
  beat();
  EXPECT_EQ(logged("main page renders in process 4242"), 1u) << "said once, though found again at the beat";
  EXPECT_EQ(logged("main page renders in process 6161"), 0u) << "an overlay panel's renderer";

  driver_->web_process_event("main", fw::WebProcessTerminated{fw::WebProcessTerminated::Reason::crashed});
  driver_->pump();
  EXPECT_EQ(reloads("main"), 1);
  driver_->web_process_event("main", fw::WebProcessStarted{5151});
  EXPECT_EQ(logged("main page renders in process 5151"), 1u);

  rounds(50);
  EXPECT_EQ(logged("main page reloaded (reason: no heartbeat for 25 s)"), 1u);
  EXPECT_EQ(renderers_->ended(), std::vector<std::uint32_t>{5151});
  EXPECT_EQ(
      logged(
          "ending the main page's renderer by the process it last reported (5151), without asking WebView2"),
      1u);
  EXPECT_EQ(logged("ended the main page's renderer (process 5151); its exit reloads the page"), 1u);
}

// The hang watcher never waits for the main thread: with the main thread
// held through the silence, the round that reloads the page ends all the
// same, and the cancel of a menu or grab waits in the main thread's queue
// for when it runs again.
TEST_F(WatchdogTest, ASilentPageIsReloadedWhileTheMainThreadIsHeld) {
  beat();
  rounds(24);
  auto round = std::async(std::launch::async, [&] { watchdog_hang_round(app().core(), watchdog(), previous_); });
  EXPECT_EQ(round.wait_for(30s), std::future_status::ready) << "the hang watcher waited for the main thread";
  ASSERT_TRUE(driver_->run_until([&] { return round.wait_for(0s) == std::future_status::ready; }));
  driver_->pump();
  EXPECT_EQ(reloads("main"), 1);
  EXPECT_EQ(driver_->window("main")->cancel_modes, 1);
  EXPECT_EQ(
      logged("posted WM_CANCELMODE to the main window (ends a menu or move/size mode, if one holds WebView2)"),
      1u);
}

// The stored id no longer names one of our web processes (the renderer died
// and the id went to another process): it is never ended; the page's
// current renderer is asked for instead.
TEST_F(WatchdogTest, AStoredRendererIdThatIsNoLongerOursIsNeverEnded) {
  renderers_->set_ours({5151});
  driver_->set_web_process_id("main", 5151);
  beat();
  watchdog().main_renderer_pid = 4242;  // a stale id
  rounds(50);
  EXPECT_EQ(renderers_->ended(), std::vector<std::uint32_t>{5151});
  EXPECT_EQ(logged("ended the main page's renderer (process 5151); its exit reloads the page"), 1u);

  // That one has gone too, and no renderer can be named: nothing is ended.
  renderers_->set_ours({});
  driver_->set_web_process_id("main", std::nullopt);
  beat();
  rounds(50);
  EXPECT_EQ(renderers_->ended().size(), 1u);
  EXPECT_EQ(logged("could not look for the main page's renderer: the page has no web process"), 2u);
}

TEST_F(WatchdogTest, TheFourthSilenceReloadWithinTenMinutesIsRefused) {
  beat();
  rounds(25 * 6);  // reload, end, reload, end, reload, end
  EXPECT_EQ(reloads("main"), 3);
  rounds(25);
  EXPECT_EQ(stage(), HangStage::given_up);
  EXPECT_EQ(logged("main page hung repeatedly (silent 25 s), NOT reloading again (needs an app restart)"),
            1u);
  const std::size_t lines = lines_of("watchdog");
  rounds(100);
  EXPECT_EQ(lines_of("watchdog"), lines) << "given up: silence changes nothing";
  EXPECT_EQ(reloads("main"), 3);

  beat();
  EXPECT_EQ(stage(), HangStage::watching);
}

// The computer sleeps an hour while the thread sleeps its second: the steady
// clock stands still, the boot clock moves on, and the round after waking
// sees the jump. A night asleep is no stall of the main thread.
TEST_F(WatchdogTest, AfterTheComputerSleptThePageGetsAFresh25Seconds) {
  beat();
  rounds(10);
  clock_->suspend(3600s);
  rounds(1);
  EXPECT_EQ(
      logged(
          "the clock jumped 3601 s (the computer slept, or this thread stalled): the main page gets a fresh "
          "25 s"),
      1u);
  EXPECT_EQ(
      std::ranges::count_if(
          log(), [](const std::string& line) { return line.find("the main thread") != std::string::npos; }),
      0)
      << "the sleep made a stall of the main thread";
  EXPECT_EQ(reloads("main"), 0);
  rounds(24);
  EXPECT_EQ(reloads("main"), 0);
  rounds(1);
  EXPECT_EQ(reloads("main"), 1);
}

// The ping is measured on the steady clock: moving the wall clock neither
// makes nor hides a stall.
TEST_F(WatchdogTest, AMainThreadHeldLongIsLoggedOnceAndTheHoldWhenThePingRuns) {
  const std::string stall =
      "the main thread has run nothing for 5000 ms: every page call and event waits on it";
  rounds_while_main_is_blocked(7);
  EXPECT_EQ(logged(stall), 1u);
  driver_->pump();
  EXPECT_EQ(logged("the main thread was held 6000 ms: every page call and event waited on it"), 1u);

  rounds_while_main_is_blocked(1);  // posts a new ping
  clock_->advance(3000ms);
  clock_->set_unix_ms(0);  // the wall clock jumps back
  driver_->pump();
  EXPECT_EQ(logged("the main thread was held 3000 ms: every page call and event waited on it"), 1u);
  EXPECT_EQ(logged(stall), 1u);

  rounds_while_main_is_blocked(1);
  clock_->advance(1500ms);
  driver_->pump();
  EXPECT_EQ(lines_of("watchdog"), 5u) << "two attach lines, one stall, two holds";
}

}  // namespace
}  // namespace plexa
