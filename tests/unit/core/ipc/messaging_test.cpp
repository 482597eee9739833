// Messages between two real pages on the headless framework: broadcasts to
// every window and to scoped groups, and the core bridge from a panel to the
// main page with its 20 s limit in fake time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "two_windows.hpp"
#include "core/ipc.hpp"

namespace plexa {
namespace {

using common::Json;
using fw::headless::Answer;

using test::expect_null;
using test::expect_rejected;

// Adds a third window to the usual two and tells deliveries apart by listener id, so a test can
// name exactly which listeners an event should reach.
class Messaging : public ::testing::Test {
 protected:
  void SetUp() override {
    app.open("overlay-gold-read");
  }

  fw::headless::Driver& driver() { return *app.driver; }

  // A null target is how a listener without a target is asked for. A failed registration is
  // recorded and gives -1, so the test runs on but is already marked as failed.
  std::int64_t listen(const std::string& label, const std::string& event, const Json& target = nullptr) {
    auto id = driver().listen(label, event, target);
    EXPECT_TRUE(id.has_value());
    return id.value_or(-1);
  }

  // Listener ids that received `event`, in any window, with their payloads.
  std::map<std::int64_t, Json> received(const std::string& event) {
    // Lets queued events arrive first; without it an event still on its way would look as if it
    // had not been sent.
    driver().pump();
    std::map<std::int64_t, Json> out;
    for (const char* label : {"main", "overlay-build", "overlay-gold-read"}) {
      for (const auto& e : driver().events(label)) {
        // Keyed by listener, so a second delivery to the same one replaces the first. The size of
        // the map counts listeners, not deliveries.
        if (e.event == event) out[e.listener_id] = e.payload;
      }
    }
    return out;
  }

  std::set<std::int64_t> receivers(const std::string& event) {
    std::set<std::int64_t> out;
    for (const auto& [id, payload] : received(event)) out.insert(id);
    return out;
  }

  test::TwoWindowApp app;
  // A short name for the app's deadlines. It refers into `app`, so it has to be declared after it.
  std::shared_ptr<test::ManualDeadlines>& deadlines = app.deadlines;
};

TEST_F(Messaging, BroadcastReachesEveryListenerOfTheChannelInEveryWindow) {
  const std::int64_t any_main = listen("main", "vorta:gameState");
  const std::int64_t labelled_panel = listen("overlay-build", "vorta:gameState", "overlay-build");
  const std::int64_t app_target = listen("overlay-gold-read", "vorta:gameState", Json{{"kind", "app"}});
  // Listens on another channel: if the broadcast leaked across channels, its id would turn up
  // among the receivers. The null payload below is sent to it.
  listen("main", "vorta-update:state");

  expect_null(driver().invoke("main", "broadcast",
                              *common::json_parse(R"({"channel":"vorta:gameState","payload":{"b":1,"a":[1,2]}})")));
  const auto got = received("vorta:gameState");
  // The listeners differ in target (none, a window label, the app), and an unscoped broadcast
  // reaches all three. The driver keeps delivered events, so reading them a second time finds the
  // same ones.
  EXPECT_EQ(receivers("vorta:gameState"), (std::set<std::int64_t>{any_main, labelled_panel, app_target}));
  EXPECT_EQ(common::json_write(got.at(labelled_panel)), R"({"a":[1,2],"b":1})");

  // A null payload is a value and travels as one.
  expect_null(driver().invoke("main", "broadcast", Json{{"channel", "vorta-update:state"}, {"payload", nullptr}}));
  ASSERT_EQ(received("vorta-update:state").size(), 1u);
  EXPECT_TRUE(received("vorta-update:state").begin()->second.is_null());
}

TEST_F(Messaging, BroadcastTakesOnlyTheSharedChannelsWrittenExactly) {
  listen("main", "native:preview");
  // The first name is a real channel that belongs to the other command; the rest are a wrong
  // capital, a trailing blank and the empty name. The match is exact and nothing is trimmed.
  for (const char* channel : {"native:preview", "vorta:gamestate", "vorta:gameState ", ""}) {
    SCOPED_TRACE(channel);
    expect_rejected(driver().invoke("main", "broadcast", Json{{"channel", channel}, {"payload", 1}}),
                    fmt::format("broadcast: {} is not a broadcast channel", channel));
  }
  EXPECT_TRUE(received("native:preview").empty());
  // The panel channel is broadcast_to's.
  expect_null(driver().invoke("main", "broadcast_to",
                              Json{{"channel", "native:preview"}, {"payload", 1}, {"scope", "overlays"}}));
  EXPECT_EQ(received("native:preview").size(), 1u);
}

TEST_F(Messaging, ScopedBroadcastReachesTheListenersItsScopeAdmits) {
  const std::int64_t any = listen("main", "vorta-overlay:state");
  const std::int64_t main = listen("main", "vorta-overlay:state", "main");
  const std::int64_t build = listen("overlay-build", "vorta-overlay:state", "overlay-build");
  const std::int64_t gold = listen("overlay-gold-read", "vorta-overlay:state", "overlay-gold-read");
  // Registered in the main window but aimed at a panel that is not open. It is reached by scopes
  // that name the panel and missed by `main`, so a scope looks at the listener's target, not at
  // the window it lives in.
  const std::int64_t pathfinder = listen("main", "vorta-overlay:state", "overlay-pathfinder");
  listen("overlay-build", "vorta-overlay:state", Json{{"kind", "app"}});  // never reached by a scope

  struct Case {
    const char* scope;
    std::set<std::int64_t> reached;
  };
  // The listener without a target is reached in each row, even by a scope that names no panel.
  // Names are split at commas and not trimmed, so " gold-read" after a blank matches nothing.
  // Empty and unknown names are skipped, and matching is case-sensitive.
  const Case cases[] = {
      {"main", {any, main}},
      {"overlays", {any, build, gold, pathfinder}},
      {"panels:build,gold-read", {any, build, gold}},
      {"panels:build, gold-read", {any, build}},
      {"panels:gold-read,gold-read,,pathfinder", {any, gold, pathfinder}},
      {"panels:", {any}},
      {"panels:BUILD,nothing", {any}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    driver().pump();
    // Events pile up over the rows, so the total is taken before each send to measure only what
    // this one adds.
    const std::size_t before = driver().events("main").size() + driver().events("overlay-build").size() +
                               driver().events("overlay-gold-read").size();
    // The scope text doubles as the payload, which marks the events of this row among those of
    // earlier ones.
    expect_null(driver().invoke("main", "broadcast_to",
                                Json{{"channel", "vorta-overlay:state"}, {"payload", c.scope}, {"scope", c.scope}}));
    driver().pump();
    std::set<std::int64_t> reached;
    for (const char* label : {"main", "overlay-build", "overlay-gold-read"}) {
      for (const auto& e : driver().events(label)) {
        if (e.payload == c.scope) reached.insert(e.listener_id);
      }
    }
    EXPECT_EQ(reached, c.reached);
    // The set above hides repeats; this count does not. With `gold-read` named twice, a double
    // delivery would make four new events where three are expected.
    EXPECT_EQ(driver().events("main").size() + driver().events("overlay-build").size() +
                  driver().events("overlay-gold-read").size(),
              before + c.reached.size());
  }
}

TEST_F(Messaging, ScopedBroadcastRefusals) {
  // Gives a wrongly accepted broadcast somewhere to arrive, so the empty result at the end means
  // something.
  listen("main", "vorta:gameState");
  const std::string scope_text = "broadcast_to: scope is main, overlays or panels:<surfaces>";
  struct Case {
    const char* label;
    const char* channel;
    const char* scope;
    std::string error;
  };
  // The checks run in a fixed order: calling window, channel, then scope. A scope must match a
  // known form exactly, with no trimming and no change of case.
  const Case cases[] = {
      // The guard runs first, even when channel and scope are bad too.
      {"overlay-build", "nope", "nope", std::string(main_window_only_text)},
      {"overlay-build", "vorta:gameState", "main", std::string(main_window_only_text)},
      {"main", "vorta:GameState", "main", "broadcast_to: vorta:GameState is not a broadcast channel"},
      {"main", "vorta:gameState", "Main", scope_text},
      {"main", "vorta:gameState", "main ", scope_text},
      {"main", "vorta:gameState", " overlays", scope_text},
      {"main", "vorta:gameState", "panel:build", scope_text},
      {"main", "vorta:gameState", "Panels:build", scope_text},
      {"main", "vorta:gameState", "", scope_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} '{}'", c.label, c.channel, c.scope));
    expect_rejected(
        driver().invoke(c.label, "broadcast_to", Json{{"channel", c.channel}, {"payload", 1}, {"scope", c.scope}}),
        c.error);
  }
  EXPECT_TRUE(received("vorta:gameState").empty());
}

// Plays both ends of the bridge: `ask` sends from the panel and waits until the main page has the
// request, the test replies or moves time on, and `finish` collects the one answer.
class CoreBridge : public Messaging {
 protected:
  // The `core:request` payloads the main page got so far.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (const auto& e : app.driver->events("main")) {
      if (e.event == "core:request") out.push_back(e.payload);
    }
    return out;
  }

  // The panel asks; answers the `core:request` payload the main page got.
  Json ask(const std::string& channel, const Json& payload, std::shared_ptr<fw::headless::PendingCall>* call) {
    // Requests from earlier calls in the same test stay in the list, so a new one shows only as
    // growth, not as a list that is not empty.
    const std::size_t before = requests().size();
    *call = driver().call("overlay-build", "core_forward", Json{{"channel", channel}, {"payload", payload}});
    EXPECT_TRUE(driver().run_until([&] { return requests().size() > before; }));
    // The time limit is armed right after the event is sent.
    EXPECT_TRUE(driver().run_until([&] { return deadlines->armed() > 0; }));
    // The newest request is the last one. If none came, the failed wait is already recorded and a
    // null JSON avoids reading the back of an empty vector.
    return requests().empty() ? Json() : requests().back();
  }

  Answer finish(const std::shared_ptr<fw::headless::PendingCall>& call) {
    EXPECT_TRUE(driver().run_until([&] { return call->done(); }));
    // A call must end exactly once; a reply and a time limit that both answered would show here as
    // 2.
    EXPECT_EQ(call->answers(), 1);
    return call->answer().value_or(Answer{});
  }

  void SetUp() override {
    Messaging::SetUp();
    listen("main", "core:request");
    // Requests go to `main` only: a panel's own labelled listener never
    // hears them.
    listen("overlay-build", "core:request", "overlay-build");
  }

  void TearDown() override {
    // Runs after each test of this fixture, so the rule that panels never hear a request is
    // checked along each path, not in one test only.
    for (const auto& e : driver().events("overlay-build")) EXPECT_NE(e.event, "core:request");
  }
};

TEST_F(CoreBridge, ThePanelGetsTheMainPagesAnswer) {
  std::shared_ptr<fw::headless::PendingCall> call;
  const Json request = ask("vorta:plan", Json{{"z", 1}, {"a", "x"}}, &call);
  // Ids start at 0, the sender is the label of the calling window, and the payload's keys are
  // sorted on the way, `a` before `z`.
  EXPECT_EQ(common::json_write(request),
            R"({"channel":"vorta:plan","id":0,"payload":{"a":"x","z":1},"sender":"overlay-build"})");
  EXPECT_FALSE(call->done());

  expect_null(driver().invoke("main", "core_reply", Json{{"id", 0}, {"ok", true}, {"value", {{"gold", 1200}}}}));
  const Answer answer = finish(call);
  ASSERT_EQ(answer.kind, Answer::Kind::json) << answer.error;
  EXPECT_EQ(answer.json, (Json{{"gold", 1200}}));
  // The answered request must leave the table of waiting ones, or entries would gather there for
  // as long as the program runs.
  EXPECT_EQ(app.core->core_requests.size(), 0u);

  // The id is spent: a second reply changes nothing. The next request takes
  // the next id.
  expect_null(driver().invoke("main", "core_reply", Json{{"id", 0}, {"ok", true}, {"value", 2}}));
  const Json next = ask("", nullptr, &call);
  EXPECT_EQ(next["id"], 1);
  expect_null(driver().invoke("main", "core_reply", Json{{"id", 1}, {"ok", true}, {"value", nullptr}}));
  const Answer null_answer = finish(call);
  ASSERT_EQ(null_answer.kind, Answer::Kind::json);
  EXPECT_TRUE(null_answer.json.is_null());
}

TEST_F(CoreBridge, RefusalsCarryTheMainPagesTextOrFailed) {
  struct Case {
    Json value;
    std::string error;
  };
  // Only a string is passed on as the reason, and the empty string counts as one. A number, null
  // or an object becomes the fixed text, even when the object holds an `error` field.
  const Case cases[] = {
      {"no build for this champion", "no build for this champion"},
      {"", ""},
      {42, "failed"},
      {nullptr, "failed"},
      {Json{{"error", "x"}}, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(common::json_write(c.value));
    std::shared_ptr<fw::headless::PendingCall> call;
    const Json request = ask("vorta:build", 1, &call);
    expect_null(driver().invoke("main", "core_reply", Json{{"id", request["id"]}, {"ok", false}, {"value", c.value}}));
    expect_rejected(finish(call), c.error);
  }
}

TEST_F(CoreBridge, OnlyTheMainPageRepliesAndOnlyPanelsForward) {
  expect_rejected(driver().invoke("main", "core_forward", Json{{"channel", "c"}, {"payload", 1}}),
                  "the main window answers its own channels");
  // The refusal comes before an id is drawn, so refused calls leave no gaps in the numbering.
  EXPECT_EQ(app.core->core_request_id.load(), 0u);  // no id taken

  std::shared_ptr<fw::headless::PendingCall> call;
  const Json request = ask("vorta:build", 1, &call);
  // A panel's reply is refused even with the right id. The refusal must not use up the request,
  // which the main page answers below.
  expect_rejected(driver().invoke("overlay-build", "core_reply", Json{{"id", request["id"]}, {"ok", true}, {"value", 1}}),
                  std::string(main_window_only_text));
  driver().pump();
  EXPECT_FALSE(call->done());  // the panel keeps waiting
  expect_null(driver().invoke("main", "core_reply", Json{{"id", request["id"]}, {"ok", true}, {"value", 7}}));
  EXPECT_EQ(finish(call).json, 7);
}

TEST_F(CoreBridge, NoAnswerWithinTwentySecondsFailsTheCallAndALateReplyChangesNothing) {
  std::shared_ptr<fw::headless::PendingCall> call;
  const Json request = ask("vorta:build", 1, &call);

  // One millisecond short of the limit, then the last one: 19,999 + 1 = 20,000 ms. Together they
  // pin the limit from both sides.
  deadlines->advance(std::chrono::milliseconds(19'999));
  driver().pump();
  EXPECT_FALSE(call->done());
  deadlines->advance(std::chrono::milliseconds(1));
  expect_rejected(finish(call), "vorta:build: the main window did not answer");
  EXPECT_EQ(app.core->core_requests.size(), 0u);

  // 21 s after the request: answered null, nothing changes.
  deadlines->advance(std::chrono::seconds(1));
  expect_null(driver().invoke("main", "core_reply", Json{{"id", request["id"]}, {"ok", true}, {"value", 1}}));
  // The late reply is accepted without an error, as its id is no longer waiting, and the call
  // keeps its first answer.
  EXPECT_EQ(call->answers(), 1);
}

TEST_F(CoreBridge, WithNobodyListeningTheSendSucceedsAndTheCallTimesOut) {
  auto call = driver().call("overlay-gold-read", "core_forward", Json{{"channel", ""}, {"payload", 1}});
  // The limit has to be armed before the fake time moves, or the advance would have no deadline to
  // reach.
  ASSERT_TRUE(driver().run_until([&] { return deadlines->armed() == 1; }));
  EXPECT_FALSE(call->done());
  deadlines->advance(core_reply_limit);
  // The text begins with the (empty) channel's colon.
  expect_rejected(finish(call), ": the main window did not answer");
}

TEST_F(CoreBridge, AReplyAndTheTimeLimitTogetherEndTheCallOnce) {
  // Which side wins depends on thread timing, so the race is run many times; each round sends its
  // own number to tell its answer from the others.
  for (int round = 0; round < 20; ++round) {
    std::shared_ptr<fw::headless::PendingCall> call;
    const Json request = ask("race", round, &call);
    std::thread limit([&] { deadlines->advance(core_reply_limit); });
    // Called directly on this thread rather than through the main page, so that the reply can
    // truly overlap with the limit firing on the other one.
    ipc_core_reply(*app.core, request["id"].get<std::uint64_t>(), true, round);
    limit.join();
    const Answer answer = finish(call);
    // Both outcomes are right. What matters is that there is one of them, which `finish` has
    // already checked.
    if (answer.kind == Answer::Kind::json) {
      EXPECT_EQ(answer.json, round);
    } else {
      EXPECT_EQ(answer.error, "race: the main window did not answer");
    }
  }
}

TEST(SystemDeadlines, RunEachFunctionOnceAfterItsDelayInOrder) {
  auto deadlines = ipc_system_deadlines();
  struct Fired {
    std::mutex mutex;
    std::vector<int> order;
  };
  auto fired = std::make_shared<Fired>();  // outlives the test if a timer is late
  const auto start = std::chrono::steady_clock::now();
  // Queued out of order with delays of 60, 20 and 40 ms, so the expected 1, 2, 3 can only come
  // from the due times, not from the order of the calls.
  for (int i : {3, 1, 2}) {
    ASSERT_TRUE(deadlines->after(std::chrono::milliseconds(20 * i), [fired, i] {
      std::lock_guard lock(fired->mutex);
      fired->order.push_back(i);
    }));
  }
  const auto all_fired = [&] {
    std::lock_guard lock(fired->mutex);
    return fired->order.size() == 3;
  };
  // Polls with a ceiling of 10 s: a timer that never fires fails the test instead of hanging it.
  while (!all_fired() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The longest delay is 20 * 3 = 60 ms, so finishing sooner would mean that a timer fired early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  // A timer thread may still be around, so the list is read under the same lock it is written
  // with.
  std::lock_guard lock(fired->mutex);
  EXPECT_EQ(fired->order, (std::vector<int>{1, 2, 3}));
}

TEST(BroadcastScope, Parse) {
  auto panels = broadcast_scope_parse("panels:skill-hud,,plan-reminder,overlay-build");
  ASSERT_TRUE(panels.has_value());
  // Names are given without the `overlay-` prefix, which the parser adds. The empty entry is
  // dropped, and so is `overlay-build`, since a full window label is not a surface name.
  EXPECT_EQ(panels->labels, (std::vector<std::string>{"overlay-skill-hud", "overlay-plan-reminder"}));
  EXPECT_TRUE(broadcast_scope_admits(*panels, "overlay-skill-hud"));
  EXPECT_FALSE(broadcast_scope_admits(*panels, "overlay-build"));
  EXPECT_TRUE(require_main_window("main").has_value());
  // The label must equal `main` in full: another case, a trailing blank or a longer word that
  // starts the same is refused.
  for (const char* label : {"Main", "main ", "", "overlay-build", "mainx"}) {
    const auto refused = require_main_window(label);
    ASSERT_FALSE(refused.has_value()) << label;
    EXPECT_EQ(refused.error(), main_window_only_text);
  }
}

}  // namespace
}  // namespace plexa
