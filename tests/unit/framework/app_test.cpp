/*
 * Checks an app's shared state, its start and end, and its windows on a headless driver that
 * stands in for the desktop. An AppBuilder is turned into a driver, either already started or
 * through create and start where the start itself is under test. The test's thread then acts as
 * the main thread: what other threads post to it runs only while pump or run_until serves its
 * queue. The driver's user_ calls play the user's part, and its window snapshots show what the
 * backend holds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fixture.hpp"

namespace plexa::fw {
namespace {

using test::started;
using test::window_named;

// The number tells apart several instances of one type, so the tests can see which was kept.
struct Counter {
  int value = 0;
};

// State is keyed by its type. A second instance is dropped without an error in the builder, while
// on the running app manage answers false.
TEST(AppState, OneInstancePerTypeAndTheFirstStays) {
  AppBuilder builder;
  builder.manage(std::make_shared<Counter>(Counter{1}));
  builder.manage(std::make_shared<Counter>(Counter{2}));
  auto driver = started(std::move(builder));
  const App& app = driver.app();
  EXPECT_EQ(app.try_state<Counter>()->value, 1);
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{3})));
  EXPECT_EQ(app.try_state<Counter>()->value, 1);
  // A type nobody has managed gives a null pointer, not a default instance, and it can still be
  // added while the app runs.
  EXPECT_EQ(app.try_state<std::string>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<std::string>("late")));
  EXPECT_EQ(*app.try_state<std::string>(), "late");
}

TEST(AppRun, SetupRunsOnceThenReady) {
  int setups = 0;
  AppBuilder builder;
  builder.setup([&](const App&) -> std::expected<void, std::string> {
    ++setups;
    return {};
  });
  // Created but not yet started, so that the result of start can be checked by itself.
  auto driver = headless::Driver::create(std::move(builder), test::test_context());
  ASSERT_TRUE(driver);
  EXPECT_TRUE(driver->start());
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(driver->run_events(), std::vector{RunEvent::Kind::ready});
  EXPECT_FALSE(driver->exit_code());
}

// Setup fails after it has already opened a window, which must not keep the app alive: start
// returns false and the exit code is 1.
TEST(AppRun, SetupErrorEndsWithCodeOneAndTheMessage) {
  AppBuilder builder;
  builder.setup([](const App& app) -> std::expected<void, std::string> {
    EXPECT_TRUE(create_window(app, window_named("main")));
    return std::unexpected(std::string("no config"));
  });
  auto driver = headless::Driver::create(std::move(builder), test::test_context());
  ASSERT_TRUE(driver);
  // The capture has to begin before start, because the message is written to stderr during that
  // call.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(driver->start());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to setup app: no config\n");
  EXPECT_EQ(driver->exit_code(), 1);
  // Not even ready is delivered, so a handler cannot count on seeing an event when setup fails.
  EXPECT_TRUE(driver->run_events().empty());
}

TEST(AppRun, ExitFromAnotherThreadDeliversTheRunEventsThenEnds) {
  std::vector<std::pair<RunEvent::Kind, std::optional<int>>> seen;
  auto driver = headless::Driver::create(AppBuilder(), test::test_context());
  ASSERT_TRUE(driver);
  driver->start([&](const App&, const RunEvent& event) { seen.emplace_back(event.kind, event.exit_code); });
  // The thread is joined before the main thread serves anything, so exit must not wait for the
  // main thread; if it did, this line would hang.
  std::thread([app = driver->app()] { app.exit(7); }).join();
  ASSERT_TRUE(driver->run_until([&] { return driver->exit_code().has_value(); }));
  EXPECT_EQ(driver->exit_code(), 7);
  using K = RunEvent::Kind;
  // The code travels with both exit events, and exit_requested comes first so that a handler can
  // still object.
  EXPECT_EQ(seen, (std::vector<std::pair<K, std::optional<int>>>{{K::ready, std::nullopt}, {K::exit_requested, 7}, {K::exit, 7}}));
  driver->app().exit(9);  // a second exit changes nothing
  driver->pump();
  EXPECT_EQ(driver->exit_code(), 7);
}

// Closing one of two windows ends nothing. Closing the last asks to exit with code 0, and if the
// handler prevents that, the app goes on without a window and without an exit code.
TEST(AppRun, LastWindowClosedExitsUnlessPrevented) {
  for (const bool prevent : {false, true}) {
    auto driver = headless::Driver::create(AppBuilder(), test::test_context());
    ASSERT_TRUE(driver);
    driver->start([&](const App&, const RunEvent& event) {
      if (event.kind == RunEvent::Kind::exit_requested && prevent) event.prevent_exit();
    });
    ASSERT_TRUE(create_window(driver->app(), window_named("a")));
    ASSERT_TRUE(create_window(driver->app(), window_named("b")));
    driver->user_close("a");
    EXPECT_FALSE(driver->exit_code());
    driver->user_close("b");
    EXPECT_EQ(driver->exit_code(), prevent ? std::nullopt : std::optional(0)) << prevent;
  }
}

TEST(AppRun, RunOnMainAndTasks) {
  auto driver = started(AppBuilder());
  std::atomic<bool> on_main{false};
  driver.app().spawn_task([app = driver.app(), &on_main] {
    EXPECT_TRUE(app.run_on_main([&on_main] { on_main = true; }));
  });
  // The flag is set by a function posted from inside a task, so it turns true only once the task
  // has run and the main thread has served its queue.
  EXPECT_TRUE(driver.run_until([&] { return on_main.load(); }));
}

TEST(Windows, LabelsAreUniqueAndOperationsFailOnceDestroyed) {
  auto driver = started(AppBuilder());
  auto window = create_window(driver.app(), window_named("main"));
  ASSERT_TRUE(window);
  auto again = create_window(driver.app(), window_named("main"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window labelled main already exists");
  // The refused second creation leaves the first window as it was.
  EXPECT_EQ(driver.window("main")->url, "native://localhost/index.html");

  std::vector<std::string> events;
  window->on_window_event([&](const WindowEvent& event) {
    if (std::holds_alternative<window_event::Destroyed>(event)) events.push_back("destroyed");
  });
  ASSERT_TRUE(window->destroy());
  // The event has arrived by the time destroy returns; no pump is needed in between.
  EXPECT_EQ(events, std::vector<std::string>{"destroyed"});
  // The handle outlives its window, and its calls then return an error.
  EXPECT_EQ(window->show().error(), "window not found");
  EXPECT_EQ(window->is_visible().error(), "window not found");
  EXPECT_FALSE(driver.app().get_window("main"));
}

TEST(Windows, CloseRequestedCanPreventAndMinimiseReportsZeroSize) {
  auto driver = started(AppBuilder());
  auto window = create_window(driver.app(), window_named("main"));
  ASSERT_TRUE(window);
  std::vector<PhysicalSize> sizes;
  window->on_window_event([&](const WindowEvent& event) {
    // The same handler answers the user's close and the program's own close call, so neither
    // removes the window.
    if (auto* close = std::get_if<window_event::CloseRequested>(&event)) close->prevent_close();
    if (auto* resized = std::get_if<window_event::Resized>(&event)) sizes.push_back(resized->size);
  });
  driver.user_close("main");
  // close reports success even though the handler then keeps the window, so its result does not
  // tell whether the window is gone.
  ASSERT_TRUE(window->close());
  EXPECT_TRUE(driver.window("main").has_value());
  driver.user_minimize("main");
  // One entry only: the handler was added after creation, and the two refused closes send no size.
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0].width, 0u);
  EXPECT_EQ(sizes[0].height, 0u);
  EXPECT_EQ(window->is_minimized(), true);
}

TEST(Windows, QueriesFromAnotherThreadWaitForTheMainThread) {
  auto driver = started(AppBuilder());
  WindowSettings settings = window_named("main");
  settings.inner_size = LogicalSize{640, 480};
  settings.browser_args = {"--flag"};
  ASSERT_TRUE(create_window(driver.app(), settings));
  std::atomic<bool> done{false};
  // Starts as an error, so the test cannot pass on a value that the worker never wrote.
  std::expected<PhysicalSize, std::string> size = std::unexpected(std::string("unset"));
  std::thread worker([&] {
    size = driver.app().get_window("main")->inner_size();
    // Set after size is written; the main thread reads size only after it has seen this flag and
    // joined the worker.
    done = true;
  });
  // This has to come before the join. The worker's query waits for the main thread, so joining
  // first would leave each waiting for the other.
  EXPECT_TRUE(driver.run_until([&] { return done.load(); }));
  worker.join();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 640u);
  EXPECT_EQ(driver.app().get_window("main")->browser_args(), std::vector<std::string>{"--flag"});
}

TEST(Windows, VisibilityNowIsReadFromAnyThreadWithoutTheMainThread) {
  auto driver = started(AppBuilder());
  auto window = create_window(driver.app(), window_named("main"));
  ASSERT_TRUE(window);
  // Asked from a worker while no one serves the main thread's queue.
  const auto from_worker = [&] {
    // The main thread sits in wait_for and serves nothing meanwhile, so a call that needed it
    // would run into the 30 seconds.
    auto asked = std::async(std::launch::async, [&] { return driver.app().get_window("main")->visibility_now(); });
    EXPECT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "it waited for the main thread";
    return asked.get();
  };
  // The first field is visible, the second minimized. They are independent: hidden and then
  // minimized gives {false, true}.
  EXPECT_EQ(from_worker(), (WindowVisibility{true, false}));
  ASSERT_TRUE(window->hide());
  driver.user_minimize("main");
  EXPECT_EQ(from_worker(), (WindowVisibility{false, true}));
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(window->unminimize());
  EXPECT_EQ(from_worker(), (WindowVisibility{true, false}));
  ASSERT_TRUE(window->destroy());
  EXPECT_EQ(window->visibility_now().error(), "window not found");
}

TEST(Windows, NavigationHookCancelsAndPageLoadHookReports) {
  auto driver = started(AppBuilder());
  std::vector<std::string> loads;
  WindowSettings settings = window_named("main");
  // Returning false cancels the navigation before any page load is reported.
  settings.on_navigation = [](const std::string& url) { return !url.starts_with("https://blocked."); };
  settings.on_page_load = [&](const PageLoad& load) {
    loads.push_back((load.phase == PageLoad::Phase::started ? "started " : "finished ") + load.url);
  };
  // The hooks are part of the settings, so they already see the window's first page, which
  // accounts for the two loads expected below.
  ASSERT_TRUE(create_window(driver.app(), settings));
  driver.user_navigate("main", "https://blocked.example/");
  EXPECT_EQ(driver.window("main")->url, "native://localhost/index.html");
  EXPECT_EQ(loads, (std::vector<std::string>{"started native://localhost/index.html",
                                             "finished native://localhost/index.html"}));
}

}  // namespace
}  // namespace plexa::fw
