// The GTK backend for real, on an X server (Xvfb in CI). run() never returns,
// so every app runs in a death-test child and reports through its exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/gtk.hpp"
#include "run_limit.hpp"
#include "../../unit/framework/memory_assets.hpp"

namespace plexa::fw {
namespace {

using test::MemoryAssets;

constexpr const char* kPage = R"(<!doctype html>
<html><head>
<style>#styled { color: rgb(1, 2, 3); }</style>
<script>window.inlineRan = true;</script>
<script src="app.js"></script>
</head><body><p id="styled">styled</p></body></html>)";

// Reports what it saw through commands: the host decides the verdict.
constexpr const char* kScript = R"(
window.addEventListener('DOMContentLoaded', async () => {
  const api = window.__PLEXA__;
  const report = {
    initScript: window.initRan === true,
    inlineBlocked: window.inlineRan !== true,
    styleApplied: getComputedStyle(document.getElementById('styled')).color === 'rgb(1, 2, 3)',
  };
  try {
    report.sum = await api.invoke('add', { a: 2, b: 3 });
    try { await api.invoke('fail'); } catch (error) { report.rejected = error; }
    report.bytes = Array.from(new Uint8Array(await api.invoke('bytes')));
    // Answers in another order than the calls: each reaches its own call.
    const held = api.invoke('held');
    report.together = await Promise.all([api.invoke('release'), held, api.invoke('add', { a: 1, b: 1 })]);
    await api.listen('ping', (event) => {
      report.event = event.payload;
      api.invoke('report', report);
    }, { target: 'main' });
    await api.invoke('listening');
  } catch (error) {
    api.invoke('report', { error: String(error) });
  }
});
)";

Context page_context(std::string script = kScript) {
  Context context;
  context.product_name = "Plexa Test";
  context.identifier = "com.plexa.framework-test";
  context.policy.csp = {{"default-src", "'self'"},
                        {"script-src", "'self'"},
                        {"style-src", "'self' 'unsafe-inline'"},
                        {"connect-src", "ipc: native:"}};
  context.assets = std::make_shared<MemoryAssets>(
      std::map<std::string, std::string>{{"/index.html", kPage}, {"/app.js", std::move(script)}});
  return context;
}

std::unique_ptr<Backend> backend() {
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  auto made = make_gtk_backend();
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    std::_Exit(5);
  }
  return std::move(*made);
}

const common::Json kPayload = {{"text", "</script>'\"); throw 1; //"}, {"n", 7}};

void run_page_round_trip() {
  test::end_without_a_verdict_after_a_limit();
  AppBuilder builder;
  auto held = std::make_shared<std::optional<InvokeResponder>>();
  builder.invoke_handler([held](const App& app, Invoke call) {
    if (call.command == "held") {
      held->emplace(call.responder);
      return;
    }
    if (call.command == "release") {
      call.responder.resolve("released");
      if (*held) (*held)->resolve("held");
      return;
    }
    if (call.command == "add") return call.responder.resolve(call.args["a"].get<int>() + call.args["b"].get<int>());
    if (call.command == "fail") return call.responder.reject("no such thing");
    if (call.command == "bytes") return call.responder.resolve_bytes({1, 2, 250});
    if (call.command == "listening") {
      call.responder.resolve(common::Json(nullptr));
      // The page listens with target "main": an event for another window passes it by.
      (void)app.emit_to("other", "ping", common::Json("not for main"));
      (void)app.emit_to("main", "ping", kPayload);
      return;
    }
    if (call.command == "report") {
      call.responder.resolve(common::Json(nullptr));
      const common::Json expected = {{"initScript", true}, {"inlineBlocked", true}, {"styleApplied", true},
                                     {"sum", 5},           {"rejected", "no such thing"}, {"bytes", {1, 2, 250}},
                                     {"together", {"released", "held", 2}}, {"event", kPayload}};
      std::fprintf(stderr, "report: %s local=%d\n", call.args.dump().c_str(), call.caller.local);
      const bool good = call.args == expected && call.caller.local && call.caller.window_label == "main";
      auto window = app.get_window("main");
      // Navigation hook: the blocked URL never loads.
      (void)window->navigate("https://blocked.invalid/");
      // Close prevented: the window stays.
      (void)window->close();
      app.spawn_task([app, good] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)app.run_on_main([app, good] {
          auto main = app.get_window("main");
          const bool stayed = main && main->url().value_or("") == "native://localhost/index.html";
          std::fprintf(stderr, "stayed=%d\n", stayed);
          app.exit(good && stayed ? 0 : 3);
        });
      });
      return;
    }
    call.responder.reject("unknown");
  });
  builder.setup([](const App& app) -> std::expected<void, std::string> {
    WindowSettings settings;
    settings.label = "main";
    settings.inner_size = LogicalSize{400, 300};
    settings.initialization_script = "window.initRan = true;";
    settings.on_navigation = [](const std::string& url) { return url.starts_with("native://"); };
    auto window = create_window(app, settings);
    if (!window) return std::unexpected(window.error());
    window->on_window_event([](const WindowEvent& event) {
      if (auto* close = std::get_if<window_event::CloseRequested>(&event)) close->prevent_close();
    });
    if (window->native_handle().value_or(0) == 0) return std::unexpected(std::string("no X11 window"));
    return {};
  });
  auto app = builder.build(page_context(), backend());
  if (!app) std::_Exit(6);
  run(*app, [](const App&, const RunEvent&) {});
}

TEST(GtkApp, PageCallsCommandsReceivesEventsUnderItsPolicy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_page_round_trip(), testing::ExitedWithCode(0), "stayed=1");
}

TEST(GtkApp, SetupErrorEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        AppBuilder builder;
        builder.setup([](const App&) -> std::expected<void, std::string> { return std::unexpected(std::string("nope")); });
        auto app = builder.build(page_context(), backend());
        run(*app, [](const App&, const RunEvent&) {});
      },
      testing::ExitedWithCode(1), "Failed to setup app: nope");
}

// The id the session manager gives a program it starts is for that program
// alone: it is taken when the backend starts, so neither the browser nor an
// installer nor a relaunch started later presents it as its own.
TEST(GtkApp, TheSessionsStartIdIsTakenOnceAndLeftToNoChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DESKTOP_AUTOSTART_ID", "plexa-test-start-id", 1);
        AppBuilder builder;
        builder.setup([](const App&) -> std::expected<void, std::string> {
          const bool left = std::getenv("DESKTOP_AUTOSTART_ID") != nullptr;
          std::fprintf(stderr, "left=%d\n", left);
          std::_Exit(left ? 3 : 0);
        });
        auto app = builder.build(page_context(), backend());
        run(*app, [](const App&, const RunEvent&) {});
      },
      testing::ExitedWithCode(0), "left=0");
}

// Another thread posts a long run of functions while the loop runs: each
// runs once, on the main thread, in the order posted; one posted from the
// main thread runs at once, between the one posting it and the next.
void run_posted_from_another_thread() {
  constexpr int kPosts = 20000;
  test::end_without_a_verdict_after_a_limit();
  auto gtk = backend();
  std::vector<int> ran;
  bool off_main = false;
  std::thread poster;
  gtk->run_loop([&] {
    poster = std::thread([&] {
      for (int i = 0; i < kPosts; ++i) {
        (void)gtk->post_to_main([&, i] {
          off_main = off_main || !gtk->is_main_thread();
          ran.push_back(i);
          if (i % 1000 == 0) (void)gtk->post_to_main([&ran, i] { ran.push_back(-i); });
          if (i == kPosts - 1) gtk->quit_loop();
        });
      }
    });
  });
  poster.join();
  std::vector<int> expected;
  for (int i = 0; i < kPosts; ++i) {
    expected.push_back(i);
    if (i % 1000 == 0) expected.push_back(-i);
  }
  const auto first_wrong = std::ranges::mismatch(ran, expected).in1 - ran.begin();
  std::fprintf(stderr, "ran=%zu first_wrong=%td off_main=%d\n", ran.size(), first_wrong, off_main);
  std::_Exit(ran == expected && !off_main ? 0 : 3);
}

TEST(GtkApp, FunctionsPostedFromAnotherThreadRunOnTheMainThreadInOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_posted_from_another_thread(), testing::ExitedWithCode(0), "ran=");
}

// Runs `builder`'s app with one window, "main", showing a page that runs
// `script`.
void run_in_main_window(AppBuilder& builder, std::string script) {
  builder.setup([](const App& app) -> std::expected<void, std::string> {
    WindowSettings settings;
    settings.label = "main";
    auto window = create_window(app, settings);
    if (!window) return std::unexpected(window.error());
    return {};
  });
  auto app = builder.build(page_context(std::move(script)), backend());
  if (!app) std::_Exit(6);
  run(*app, [](const App&, const RunEvent&) {});
}

// Two listeners of one event and one of another: the page reports what each
// heard when the last event comes. The first listener marks every payload
// it gets, down to its nested objects and arrays.
constexpr const char* kListenersScript = R"(
window.addEventListener('DOMContentLoaded', async () => {
  const api = window.__PLEXA__;
  const heard = { first: [], second: [], other: [] };
  await api.listen('session', (event) => {
    heard.first.push(event.payload);
    event.payload.markedBy = 'first';
    if (event.payload.list) event.payload.list.push('first');
    if (event.payload.team) event.payload.team[0].name = 'first';
  });
  await api.listen('session', (event) => heard.second.push(event.payload));
  await api.listen('other', (event) => heard.other.push(event.payload));
  await api.listen('end', () => api.invoke('heard', heard));
  await api.invoke('listening');
});
)";

// Events go to a page in batches, where the listeners of one event share
// its text: each listener still gets the payload of its own event, in
// order, as an object of its own that another listener's changes leave as
// it was.
void run_listeners_of_one_event() {
  test::end_without_a_verdict_after_a_limit();
  AppBuilder builder;
  const common::Json first = {{"n", 1}, {"text", "one\u001etwo \"quoted\""}};
  const common::Json between = {{"n", 2}};
  // Members named as the prototype's own ("__proto__", "toString") stay
  // members of the payload.
  const common::Json last = {{"n", 3},
                             {"list", {1, 2, 3}},
                             {"team", {{{"name", "Ahri"}, {"cell", 0}}, {{"name", "Lux"}}}},
                             {"__proto__", {{"polluted", true}}},
                             {"toString", "text"}};
  builder.invoke_handler([=](const App& app, Invoke call) {
    call.responder.resolve(common::Json(nullptr));
    if (call.command == "listening") {
      // On the main thread they go to the page in one batch.
      (void)app.emit("session", first);
      (void)app.emit("other", between);
      (void)app.emit("session", last);
      (void)app.emit("end", common::Json(nullptr));
      return;
    }
    common::Json marked_first = first, marked_last = last;
    marked_first["markedBy"] = "first";
    marked_last["markedBy"] = "first";
    marked_last["list"].push_back("first");
    marked_last["team"][0]["name"] = "first";
    const common::Json expected = {
        {"first", {marked_first, marked_last}}, {"second", {first, last}}, {"other", {between}}};
    std::fprintf(stderr, "heard: %s\n", call.args.dump().c_str());
    app.exit(call.args == expected ? 0 : 3);
  });
  run_in_main_window(builder, kListenersScript);
}

TEST(GtkApp, EachListenerHearsItsOwnEventsPayloadAsAnObjectOfItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_listeners_of_one_event(), testing::ExitedWithCode(0), "heard: ");
}

// The page records every event it hears and hands the record over once it
// heard as many as were emitted.
constexpr int kBurst = 20000;
constexpr int kMarkEvery = 1000;
const std::string kBurstScript = "const expected = { ticks: " + std::to_string(kBurst) +
                                 ", marks: " + std::to_string(kBurst / kMarkEvery) + " };\n" + R"(
window.addEventListener('DOMContentLoaded', async () => {
  const api = window.__PLEXA__;
  const heard = [];
  const count = { ticks: 0, marks: 0 };
  const hear = (kind, name) => (event) => {
    heard.push(name + event.payload);
    count[kind] += 1;
    if (count.ticks === expected.ticks && count.marks === expected.marks) api.invoke('heard', { heard });
  };
  await api.listen('mark', hear('marks', 'm'));
  await api.listen('tick', hear('ticks', 't'));
  await api.invoke('listening');
});
)";

// Another thread emits a long burst to the page, and now and then posts a
// function to the main thread that emits an event of its own there: the
// page hears every event once, the burst in the order emitted, and each
// main-thread event after the burst's event emitted before its function was
// posted.
void run_burst_from_another_thread() {
  test::end_without_a_verdict_after_a_limit();
  AppBuilder builder;
  builder.invoke_handler([](const App& app, Invoke call) {
    call.responder.resolve(common::Json(nullptr));
    if (call.command == "listening") {
      app.spawn_task([app] {
        for (int i = 0; i < kBurst; ++i) {
          (void)app.emit("tick", common::Json(i));
          if (i % kMarkEvery == 0) (void)app.run_on_main([app, i] { (void)app.emit("mark", common::Json(i)); });
        }
      });
      return;
    }
    std::vector<int> ticks, marks;
    bool mark_too_early = false;
    for (const auto& each : call.args.value("heard", std::vector<std::string>{})) {
      const int n = std::stoi(each.substr(1));
      if (each[0] == 't') {
        ticks.push_back(n);
      } else {
        marks.push_back(n);
        mark_too_early = mark_too_early || ticks.empty() || ticks.back() < n;
      }
    }
    std::vector<int> expected_ticks(kBurst), expected_marks;
    std::iota(expected_ticks.begin(), expected_ticks.end(), 0);
    for (int i = 0; i < kBurst; i += kMarkEvery) expected_marks.push_back(i);
    const bool in_order = ticks == expected_ticks && marks == expected_marks && !mark_too_early;
    std::fprintf(stderr, "ticks=%zu marks=%zu in_order=%d\n", ticks.size(), marks.size(), in_order);
    app.exit(in_order ? 0 : 3);
  });
  run_in_main_window(builder, kBurstScript);
}

TEST(GtkApp, PageHearsABurstEmittedFromAnotherThreadCompleteAndInOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_burst_from_another_thread(), testing::ExitedWithCode(0), "ticks=20000 marks=20 in_order=1");
}

}  // namespace
}  // namespace plexa::fw
