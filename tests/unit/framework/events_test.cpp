/*
 * Checks which page listeners an emitted event reaches, in what order, and when listeners go away.
 * The shared setup opens two windows, registers the same targets in both and keeps a name for each
 * listener id. A test then emits through the App, pumps the driver so that the main thread
 * delivers what is queued, and turns the ids of the delivered events back into names to compare.
 * Emitting is allowed from other threads, but delivery belongs to the main thread, so a test that
 * looks before pumping may see nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "fixture.hpp"

namespace plexa::fw {
namespace {

using test::started;
using test::window_named;

// Windows "a" and "b"; each holds one listener per kind of target.
struct Listeners {
  headless::Driver driver;
  std::map<std::int64_t, std::string> names;  // listener id -> "<window>:<target>"
};

// Registers twelve listeners, six in each window. The window is where a listener lives and the
// target is what it listens for, so "a:b" sits in window a and hears events meant for b.
Listeners two_windows_listening(const std::string& event) {
  Listeners setup{started(AppBuilder()), {}};
  for (const std::string window : {"a", "b"}) {
    EXPECT_TRUE(create_window(setup.driver.app(), window_named(window)));
    // A null target hears everything, a plain string stands for whatever carries that label, and
    // an object names a kind, with a label where that kind needs one.
    const std::vector<std::pair<std::string, common::Json>> targets = {
        {"any", nullptr},
        {"a", "a"},
        {"b", "b"},
        {"app", {{"kind", "app"}}},
        {"any-a", {{"kind", "anyLabel"}, {"label", "a"}}},
        {"webview-b", {{"kind", "webview"}, {"label", "b"}}}};
    for (const auto& [name, target] : targets) {
      auto id = setup.driver.listen(window, event, target);
      EXPECT_TRUE(id.has_value());
      // One map serves both windows, so this relies on ids that differ between them; a repeated id
      // would overwrite a name.
      setup.names[*id] = window + ":" + name;
    }
  }
  return setup;
}

// Returns a set, so it shows who was reached but not how often; tests that care about repeats
// count the events themselves.
std::set<std::string> received(Listeners& setup, const std::string& event) {
  setup.driver.pump();
  std::set<std::string> got;
  for (const std::string window : {"a", "b"}) {
    for (const auto& e : setup.driver.events(window)) {
      // An id missing from the map would add an empty name, which makes the comparison fail
      // instead of passing unnoticed.
      if (e.event == event) got.insert(setup.names[e.listener_id]);
    }
  }
  return got;
}

TEST(Events, RoutingRules) {
  struct Case {
    std::string name;
    std::function<std::expected<void, std::string>(const App&)> emit;
    std::set<std::string> reached;
  };
  const common::Json payload = {{"n", 1}};
  const std::vector<Case> cases = {
      {"emit reaches every listener",
       [&](const App& app) { return app.emit("tick", payload); },
       {"a:any", "a:a", "a:b", "a:app", "a:any-a", "a:webview-b", "b:any", "b:a", "b:b", "b:app", "b:any-a",
        "b:webview-b"}},
      {"emit_to reaches whatever is labelled so and every any-target listener",
       [&](const App& app) { return app.emit_to("a", "tick", payload); },
       {"a:any", "a:a", "a:any-a", "b:any", "b:a", "b:any-a"}},
      {"emit_to an unknown label reaches only any-target listeners",
       [&](const App& app) { return app.emit_to("zzz", "tick", payload); },
       {"a:any", "b:any"}},
      {"emit_filter applies the predicate to the targets",
       [&](const App& app) {
         // Label b admits both "b" and "webview-b". The any listeners receive the event too,
         // although they name neither b nor the app.
         return app.emit_filter("tick", payload, [](const EventTarget& target) {
           return target.label == "b" || target.kind == EventTarget::Kind::app;
         });
       },
       {"a:any", "a:b", "a:app", "a:webview-b", "b:any", "b:b", "b:app", "b:webview-b"}},
  };
  for (const Case& c : cases) {
    // New windows for each case, so that events delivered for an earlier case cannot count for
    // this one.
    auto setup = two_windows_listening("tick");
    ASSERT_TRUE(c.emit(setup.driver.app())) << c.name;
    EXPECT_EQ(received(setup, "tick"), c.reached) << c.name;
  }
}

// Kinds are case-sensitive, an app target takes no label, a label must be a string, and a bare
// number or an array is no target. The two accepted targets at the end show that the refusals are
// not for every object.
TEST(Events, ATargetTheFrameworkDoesNotKnowIsRefused) {
  auto driver = started(AppBuilder());
  ASSERT_TRUE(create_window(driver.app(), window_named("a")));
  for (const common::Json& target :
       {common::Json(5), common::Json{{"kind", "App"}}, common::Json{{"kind", "window"}},
        common::Json{{"kind", "app"}, {"label", "a"}}, common::Json{{"kind", "anyLabel"}, {"label", 1}},
        common::Json::array({"a"})}) {
    EXPECT_EQ(driver.listen("a", "tick", target).error(), "invalid event target") << target;
  }
  EXPECT_TRUE(driver.listen("a", "tick", {{"kind", "webviewWindow"}, {"label", "a"}}));
  EXPECT_TRUE(driver.listen("a", "tick", {{"kind", "any"}}));
}

TEST(Events, PayloadArrivesAsDataAndOtherNamesDoNotMatch) {
  auto setup = two_windows_listening("tick");
  // Text that would close a script element or a string if it were pasted into code, so it must
  // come back unchanged.
  const common::Json payload = {{"text", "</script>\"'); alert(1); //"}, {"list", {1, 2}}};
  // Emitting a name nobody listens for still succeeds; it just reaches no one.
  ASSERT_TRUE(setup.driver.app().emit("other", payload));
  EXPECT_TRUE(received(setup, "other").empty());
  ASSERT_TRUE(setup.driver.app().emit_to("a", "tick", payload));
  setup.driver.pump();
  const auto events = setup.driver.events("a");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().payload, payload);
  // No script was evaluated in the page, so the payload travelled as data.
  EXPECT_TRUE(setup.driver.window("a")->evals.empty());
}

TEST(Events, EmitFromAnotherThread) {
  auto setup = two_windows_listening("tick");
  std::thread([app = setup.driver.app()] { EXPECT_TRUE(app.emit_to("b", "tick", common::Json(5))); }).join();
  EXPECT_EQ(received(setup, "tick"),
            (std::set<std::string>{"a:any", "a:b", "a:webview-b", "b:any", "b:b", "b:webview-b"}));
}

// Runs `work` on a thread of its own while the main thread pumps, and
// pumps until everything it posted has run.
void pump_while(headless::Driver& driver, const std::function<void()>& work) {
  // Atomic because the worker sets it while the main thread polls it. The loop keeps pumping, so
  // work may make calls that wait for the main thread.
  std::atomic<bool> done = false;
  std::thread worker([&] {
    work();
    done = true;
  });
  while (!done) driver.pump();
  worker.join();
  // After the join the worker can post nothing more, so pumping until pump returns false empties
  // the queue.
  while (driver.pump()) {
  }
}

TEST(Events, EmitsStayBehindFunctionsPostedBeforeThem) {
  auto driver = started(AppBuilder());
  ASSERT_TRUE(create_window(driver.app(), window_named("main")));
  ASSERT_TRUE(driver.listen("main", "tick", nullptr));
  // Each round emits `emits` events, then posts a function that notes how
  // many events the window had when it ran: exactly those emitted before it.
  const std::vector<int> rounds = {1, 3, 0, 2, 50, 1, 0, 0, 7};
  // Needs no lock: only posted functions write it, on the main thread, and it is read after
  // pump_while has returned.
  std::vector<std::size_t> seen_by_functions;
  pump_while(driver, [&, app = driver.app()] {
    int n = 0;
    for (const int emits : rounds) {
      // The counter runs on across the rounds, so each payload equals the event's place in the
      // whole sequence.
      for (int i = 0; i < emits; ++i) EXPECT_TRUE(app.emit("tick", common::Json(n++)));
      // The function captures locals by reference, which holds only because pump_while runs
      // everything posted before it returns.
      EXPECT_TRUE(app.run_on_main([&] { seen_by_functions.push_back(driver.event_count("main")); }));
    }
  });
  std::vector<std::size_t> expected_seen;
  std::size_t emitted = 0;
  // Running totals of the rounds: 1, 4, 4, 6, 56, 57, 57, 57, 64. A round with no events repeats
  // the total before it.
  for (const int emits : rounds) expected_seen.push_back(emitted += static_cast<std::size_t>(emits));
  EXPECT_EQ(seen_by_functions, expected_seen);
  const auto events = driver.events("main");
  ASSERT_EQ(events.size(), emitted);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].payload, common::Json(i));
}

TEST(Events, EmitsFromTwoThreadsKeepEachThreadsOrder) {
  auto driver = started(AppBuilder());
  ASSERT_TRUE(create_window(driver.app(), window_named("main")));
  ASSERT_TRUE(driver.listen("main", "tick", nullptr));
  constexpr int per_thread = 500;
  pump_while(driver, [&, app = driver.app()] {
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 2; ++thread) {
      // The thread number is captured by value, since the loop changes it while the threads run.
      threads.emplace_back([&, thread] {
        for (int n = 0; n < per_thread; ++n) {
          EXPECT_TRUE(app.emit("tick", common::Json{{"thread", thread}, {"n", n}}));
        }
      });
    }
    // Joined inside the work, so pump_while sees it as done only after both emitters have
    // finished.
    for (auto& each : threads) each.join();
  });
  std::vector<int> next(2, 0);
  for (const auto& event : driver.events("main")) {
    const int thread = event.payload["thread"].get<int>();
    // Events of the two threads may interleave freely, but within one thread each n must be the
    // next in turn. A lost, repeated or swapped event breaks the count.
    EXPECT_EQ(event.payload["n"].get<int>(), next[thread]++);
  }
  EXPECT_EQ(next, (std::vector<int>{per_thread, per_thread}));
}

// An emitter that waits for the pages hears once, on the main thread, when
// every window the event went to has handed it to its page; at once when
// nobody listens.
TEST(Events, AnEmitterHearsWhenThePagesHaveTakenItsEvent) {
  auto setup = two_windows_listening("tick");
  auto& driver = setup.driver;
  int taken = 0;
  // Joined before any pump, so emit_written returns without waiting for the pages, and the
  // callback has not run on the emitting thread.
  std::thread([app = driver.app(), &taken] {
    EXPECT_TRUE(app.emit_written("tick", "1", [&taken] { ++taken; }));
  }).join();
  EXPECT_EQ(taken, 0) << "before the main thread delivered it";
  driver.pump();
  // The callback runs once for the event, not once for each of the twelve listeners or the two
  // windows.
  EXPECT_EQ(taken, 1) << "once, for both windows";
  EXPECT_GT(driver.event_count("a"), 0u);
  EXPECT_GT(driver.event_count("b"), 0u);

  // With no listener there is no page to wait for, so the callback has run before the call returns
  // and the count goes from 1 to 2 without a pump.
  ASSERT_TRUE(driver.app().emit_written("nobody-listens", "2", [&taken] { ++taken; }));
  EXPECT_EQ(taken, 2);
}

TEST(Events, UnlistenAndPageLoadsDropListeners) {
  auto setup = two_windows_listening("tick");
  auto& driver = setup.driver;
  std::int64_t a_any = 0;
  for (const auto& [id, name] : setup.names) {
    if (name == "a:any") a_any = id;
  }
  // A page can only remove its own listeners: "b" naming a's id changes nothing.
  driver.invoke("b", "plugin:event|unlisten", {{"event", "tick"}, {"eventId", a_any}});
  // A label that no window has reaches only the any listeners, so the result shows directly
  // whether a's listener survived b's request.
  ASSERT_TRUE(driver.app().emit_to("x", "tick", common::Json(0)));
  EXPECT_EQ(received(setup, "tick"), (std::set<std::string>{"a:any", "b:any"}));

  auto fresh = two_windows_listening("tick");
  // The id was read from the first setup. It fits here because both setups register their
  // listeners in the same order on a new driver and get the same ids.
  fresh.driver.invoke("a", "plugin:event|unlisten", {{"event", "tick"}, {"eventId", a_any}});
  // Loading another page drops all listeners of window b, while those of window a stay.
  fresh.driver.user_navigate("b", "native://localhost/other.html");
  ASSERT_TRUE(fresh.driver.app().emit("tick", common::Json(0)));
  // Five of a's six are left: the any listener was removed by its own page.
  EXPECT_EQ(received(fresh, "tick"), (std::set<std::string>{"a:a", "a:b", "a:app", "a:any-a", "a:webview-b"}));
}

TEST(Events, InvalidListenRequests) {
  auto driver = started(AppBuilder());
  ASSERT_TRUE(create_window(driver.app(), window_named("main")));
  EXPECT_EQ(driver.listen("main", "tick", {{"kind", "window"}}).error(), "invalid event target");
  EXPECT_EQ(driver.listen("main", "", nullptr).error(), "the event name is empty");
  // The request names an event but no handler, and the error says which field is absent.
  EXPECT_EQ(driver.invoke("main", "plugin:event|listen", {{"event", "tick"}}).error, "missing field `handler`");
  // Emitting refuses an empty name just as listening does.
  EXPECT_FALSE(driver.app().emit("", common::Json(1)));
}

}  // namespace
}  // namespace plexa::fw
