// The ordered quit: the page's hand-shake, the channel's edges, and the
// session-end announcement.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "manifest/context/app_context.hpp"
#include "manifest/context/asset_index.hpp"
#include "framework/headless.hpp"
#include "core/core.hpp"
#include "lib/dispatch.hpp"
#include "lib/lib.hpp"
#include "lib/main_window.hpp"
#include "lib/quit.hpp"
#include "manifest/commands/commands.hpp"
#include "core/status.hpp"
#include "core/window.hpp"
#include "platform/fake_tray.hpp"
#include "temp_dir.hpp"
#include "window_app.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;
namespace headless = fw::headless;

TEST(QuitChannel, AMessageAfterTheReceiverStoppedWaitingIsNotDelivered) {
  QuitChannel late;
  EXPECT_FALSE(late.receive_within(10ms));
  EXPECT_FALSE(late.send());

  QuitChannel early;
  EXPECT_TRUE(early.send());
  EXPECT_TRUE(early.receive_within(0ms));

  QuitChannel across_threads;
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(across_threads.send());
  });
  EXPECT_TRUE(across_threads.receive_within(60s));
  sender.join();
}

// The page's process ended: the sender is gone, a wait ends at once with no
// message, and a send afterwards is not delivered.
TEST(QuitChannel, AGoneSenderEndsTheWaitWithNoMessage) {
  QuitChannel channel;
  std::thread page_gone([&] {
    std::this_thread::sleep_for(20ms);
    channel.drop_sender();
  });
  // A wait far longer than any test: it ends because the sender went.
  EXPECT_FALSE(channel.receive_within(std::chrono::hours(1)));
  page_gone.join();
  EXPECT_FALSE(channel.send());

  QuitChannel answered;
  EXPECT_TRUE(answered.send());
  answered.drop_sender();
  EXPECT_TRUE(answered.receive_within(0ms)) << "the answer came before the page's process ended";
}

// The main page's process ends during the quit (Ctrl+C in a terminal reaches
// the web views' processes too): nothing can answer, so the quit goes on
// without the page; a `quit_ready` of a page loaded afresh is not its answer.
TEST(QuitHandOffs, TheMainPagesProcessEndsAndTheQuitGoesOnWithoutItsAnswer) {
  quit_started = false;
  test::WindowApp app;
  ASSERT_TRUE(lib_build_main_window(app.app()));
  std::move_only_function<void()> quit_thread;
  lib_quit_with(app.app(), "received SIGINT", {.start_thread = [&](std::move_only_function<void()> body) {
                                                 quit_thread = std::move(body);
                                                 return true;
                                               }});
  ASSERT_TRUE(quit_thread);
  app.driver().web_process_event("main", fw::WebProcessTerminated{fw::WebProcessTerminated::Reason::crashed});

  const auto ready = commands::cmd_quit_ready({app.app(), {.window_label = "main"}, std::nullopt}, {});
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(std::get<common::Json>(*ready), common::Json(false));
  std::thread(std::move(quit_thread)).join();
  ASSERT_TRUE(app.driver().run_until([&] { return app.driver().exit_code().has_value(); }, 60s));
  EXPECT_EQ(app.driver().exit_code(), 0);
  EXPECT_FALSE(app.driver().window("main").has_value());
  const auto lines = app.log();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.find("[app] quit: the page's usage statistics did not answer; quitting anyway after ") !=
           std::string::npos;
  })) << testing::PrintToString(lines);
  quit_started = false;
}

// When the page cannot be told or no quit thread starts, nothing waits for
// the page: the main window closes at once, and a late `quit_ready` answers
// false, as it does once a quit thread has stopped waiting.
TEST(QuitHandOffs, RefusedTheMainWindowClosesAtOnceAndQuitReadyAnswersFalse) {
  struct Case {
    const char* name;
    QuitHandOffs hand_offs;
  };
  const Case cases[] = {
      {"app:before-quit cannot be sent", {.tell_main_page = [](const fw::App&) { return false; }}},
      {"the quit thread cannot start", {.start_thread = [](std::move_only_function<void()>) { return false; }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quit_started = false;
    test::WindowApp app;
    ASSERT_TRUE(lib_build_main_window(app.app()));
    lib_quit_with(app.app(), "tray menu", c.hand_offs);
    app.driver().pump();
    EXPECT_EQ(app.logged("app", "quit (tray menu)"), 1u);
    EXPECT_FALSE(app.driver().window("main").has_value());
    EXPECT_EQ(app.driver().exit_code(), 0);

    const auto ready = commands::cmd_quit_ready({app.app(), {.window_label = "main"}, std::nullopt}, {});
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(std::get<common::Json>(*ready), common::Json(false));
  }
  quit_started = false;
}

class Quit : public ::testing::Test {
 protected:
  void SetUp() override {
    quit_started = false;
    fw::AppBuilder builder;
    builder.manage(std::shared_ptr<platform::TrayHost>(&tray_host_, [](auto*) {}));
    builder.setup(lib_setup);
    builder.invoke_handler(lib_invoke_handler);
    auto driver = headless::Driver::create(std::move(builder), app_context_build(builtin_asset_index()),
                                           fw::UserFolders{dir_.path() / "roaming", dir_.path() / "local"});
    ASSERT_TRUE(driver.has_value());
    driver_.emplace(std::move(*driver));
    ASSERT_TRUE(driver_->start());
  }

  std::vector<std::string> log() { return status_log_copy(driver_->app().try_state<Core>()->status); }
  bool logged(std::string_view text) {
    for (const auto& line : log()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  void TearDown() override { quit_started = false; }

  // The quit has begun with `reason`: the page is told, answers, and the
  // main window closes, which ends the program with 0.
  void expect_quit_in_order(const std::string& reason) {
    auto& driver = *driver_;
    ASSERT_TRUE(driver.run_until([&] { return !driver.events("main").empty(); }));
    EXPECT_EQ(driver.events("main").back().event, "app:before-quit");
    EXPECT_EQ(driver.invoke("main", "quit_ready").json, true);
    ASSERT_TRUE(driver.run_until([&] { return driver.exit_code().has_value(); }, 10s));
    EXPECT_EQ(driver.exit_code(), 0);
    EXPECT_FALSE(driver.window("main").has_value());
    EXPECT_TRUE(logged("[app] quit (" + reason + ")"));
  }

  test::TempDir dir_;
  platform::FakeTrayHost tray_host_;
  std::optional<headless::Driver> driver_;
};

TEST_F(Quit, ThePageAnswersThenTheMainWindowClosesAndTheProgramExits) {
  auto& driver = *driver_;
  EXPECT_EQ(driver.invoke("main", "quit_ready").json, false) << "no quit runs yet";
  ASSERT_TRUE(driver.listen("main", "app:before-quit").has_value());

  lib_quit(driver.app(), "tray menu");
  lib_quit(driver.app(), "a second launch asked to quit");  // runs once
  ASSERT_TRUE(driver.run_until([&] { return !driver.events("main").empty(); }));
  EXPECT_TRUE(driver.events("main")[0].payload.is_null());

  EXPECT_EQ(driver.invoke("main", "quit_ready", {{"update", true}}).json, true);
  EXPECT_TRUE(quit_install_update.load());
  EXPECT_EQ(driver.invoke("main", "quit_ready").json, false) << "the page answered already";
  EXPECT_FALSE(quit_install_update.load());

  ASSERT_TRUE(driver.run_until([&] { return driver.exit_code().has_value(); }, 10s));
  EXPECT_EQ(driver.exit_code(), 0);
  EXPECT_FALSE(driver.window("main").has_value());
  EXPECT_TRUE(logged("[app] quit (tray menu)"));
  EXPECT_FALSE(logged("quit (a second launch asked to quit)"));
  // The time it took is the real clock's: any count of milliseconds. One
  // quit, one line: the window's close that ends it adds none.
  const std::regex released(R"(\[perf\] global input hooks released \(main window closing\) in \d+ms$)");
  EXPECT_EQ(std::ranges::count_if(log(), [&](const std::string& line) { return std::regex_search(line, released); }),
            1);
  EXPECT_TRUE(logged("[app] quit: the page's usage statistics were saved after "));
}

TEST_F(Quit, TwoGuardedWindowsHearTheSessionEndAndItIsAnnouncedOnce) {
  auto& driver = *driver_;
  fw::WindowSettings panel;
  panel.label = "overlay-build";
  auto second = fw::create_window(driver.app(), panel);
  ASSERT_TRUE(second.has_value());
  window_guard_lone_alt(driver.app(), *second);
  driver.pump();
  ASSERT_TRUE(driver.listen("main", "app:session-ending").has_value());
  driver.session_end();
  driver.run_until([&] { return !driver.events("main").empty(); });
  driver.pump();
  EXPECT_EQ(driver.events("main").size(), 1u);
  int lines = 0;
  for (const auto& line : log()) lines += line.ends_with("[app] Windows is ending the session: the page writes its usage statistics down");
  EXPECT_EQ(lines, 1);
}

TEST_F(Quit, WindowToTrayHidesWithoutTheTrayEventAndMinimisesWhereNoTrayShowsTheIcon) {
  auto& driver = *driver_;
  ASSERT_TRUE(driver.listen("main", "window:to-tray").has_value());
  auto answer = driver.invoke("main", "window_to_tray");
  ASSERT_EQ(answer.kind, headless::Answer::Kind::json) << answer.error;
  driver.pump();
  EXPECT_FALSE(driver.window("main")->visible);
  EXPECT_TRUE(driver.events("main").empty());
  EXPECT_TRUE(logged("[app] main window hidden to the tray"));
  const common::Json closes_to_tray{{"channel", "window-controls:closesToTray"}, {"payload", nullptr}};
  EXPECT_EQ(driver.invoke("main", "ipc_invoke", closes_to_tray).json, common::Json(true));

  ASSERT_TRUE(driver.app().get_window("main")->show());
  ASSERT_TRUE(tray_host_.show_by(platform::TrayShownBy::none));
  EXPECT_EQ(driver.invoke("main", "ipc_invoke", closes_to_tray).json, common::Json(false));
  answer = driver.invoke("main", "window_to_tray");
  ASSERT_EQ(answer.kind, headless::Answer::Kind::json) << answer.error;
  driver.pump();
  EXPECT_TRUE(driver.window("main")->minimized);
  EXPECT_TRUE(logged("[app] main window minimised: no tray shows the icon to bring it back"));
}

fw::KeyEvent key(std::string name, bool control, fw::KeyEvent::Phase phase = fw::KeyEvent::Phase::pressed) {
  fw::KeyEvent event;
  event.phase = phase;
  event.key = std::move(name);
  event.control = control;
  return event;
}

// Ctrl+Q in the main window quits in order where no tray shows the icon
// (the tray's Quit is missing there); where one does, the key is the
// page's, as it always was. Other keys never quit.
TEST_F(Quit, CtrlQInTheMainWindowQuitsOnlyWhereNoTrayShowsTheIcon) {
  auto& driver = *driver_;
  ASSERT_TRUE(driver.listen("main", "app:before-quit").has_value());
  EXPECT_FALSE(driver.user_key("main", key("q", true)));
  driver.pump();
  EXPECT_FALSE(quit_started) << "Ctrl+Q quit beside a tray that shows the icon";

  ASSERT_TRUE(tray_host_.show_by(platform::TrayShownBy::none));
  fw::KeyEvent shift_q = key("Q", true);
  shift_q.shift = true;
  fw::KeyEvent alt_q = key("q", true);
  alt_q.alt = true;
  fw::KeyEvent super_q = key("q", true);
  super_q.super = true;
  for (const fw::KeyEvent& other : {shift_q, alt_q, super_q, key("q", false), key("w", true),
                                    key("q", true, fw::KeyEvent::Phase::released)}) {
    driver.user_key("main", other);
    driver.pump();
    EXPECT_FALSE(quit_started) << other.key;
  }
  EXPECT_TRUE(driver.events("main").empty());

  driver.user_key("main", key("q", true));
  expect_quit_in_order("Ctrl+Q in the main window");
}

// The page's "Quit Plexa" quits in order through `app_quit`, which the main
// page alone may call.
TEST_F(Quit, ThePagesQuitPlexaQuitsInOrderAndOnlyTheMainPageMayAsk) {
  auto& driver = *driver_;
  fw::WindowSettings panel;
  panel.label = "overlay-build";
  ASSERT_TRUE(fw::create_window(driver.app(), panel).has_value());
  const auto refused = driver.invoke("overlay-build", "app_quit");
  EXPECT_EQ(refused.kind, headless::Answer::Kind::rejection);
  EXPECT_EQ(refused.error, "Command app_quit not allowed by ACL");
  EXPECT_FALSE(quit_started);

  ASSERT_TRUE(tray_host_.show_by(platform::TrayShownBy::none));
  ASSERT_TRUE(driver.listen("main", "app:before-quit").has_value());
  const auto answer = driver.invoke("main", "app_quit");
  ASSERT_EQ(answer.kind, headless::Answer::Kind::json) << answer.error;
  EXPECT_TRUE(answer.json.is_null());
  expect_quit_in_order("Quit Plexa in the main window");
}

}  // namespace
}  // namespace plexa
