// The event socket: which messages are events, what each event changes and
// emits, how the socket ends, and the replay command.
#include "league/lcu/socket.hpp"

#include <gtest/gtest.h>

#include <future>

#include "lcu_harness.hpp"
#include "league/lcu/outbox.hpp"
#include "manual_deadlines.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;
using common::Json;
using test::text_message;

TEST(LcuParseEvent, OnlyEventMessagesWithAUri) {
  const struct {
    std::string text;
    std::optional<std::string> uri;
    std::string type;
    Json data;
  } cases[] = {
      {R"([8,"OnJsonApiEvent_lol-gameflow_v1_session",{"uri":"/lol-gameflow/v1/session","data":{}}])",
       "/lol-gameflow/v1/session", "Update", Json::object()},
      {R"([8,"x",{"uri":"/a","eventType":"Delete","data":[1,2]}])", "/a", "Delete", Json{1, 2}},
      {R"([8,"x",{"uri":"/a","eventType":7}])", "/a", "Update", nullptr},
      {R"([8,null,{"uri":"/a","data":null},"extra"])", "/a", "Update", nullptr},
      {R"([8.0,"x",{"uri":"/lol-gameflow/v1/session"}])", std::nullopt, "", nullptr},
      {R"(["8","x",{"uri":"/a"}])", std::nullopt, "", nullptr},
      {R"([8,"x"])", std::nullopt, "", nullptr},
      {R"([7,"x",{"uri":"/lol-gameflow/v1/session"}])", std::nullopt, "", nullptr},
      {R"([8,"x",{"uri":5}])", std::nullopt, "", nullptr},
      {R"([8,"x",["uri"]])", std::nullopt, "", nullptr},
      {R"({"uri":"/a"})", std::nullopt, "", nullptr},
      {"not json", std::nullopt, "", nullptr},
      {"", std::nullopt, "", nullptr},
      {R"([8,"x",{"uri":"/a"}] trailing)", std::nullopt, "", nullptr},
      {std::string(200, '[') + std::string(200, ']'), std::nullopt, "", nullptr},
      {"[8,\"x\",{\"uri\":\"/a\xFF\"}]", std::nullopt, "", nullptr},
      // A key written twice counts with its last value, as the JSON reader
      // keeps it; escapes are read.
      {R"([8,"x",{"uri":"/a","uri":"\/b\u00e9","eventType":"Delete","eventType":null}])", "/b\u00e9", "Update",
       nullptr},
      {R"([8,"x",{"uri":"/a","uri":1}])", std::nullopt, "", nullptr},
      {R"([8,"x",{"\u0075ri":"/a","data":{"phase":"Lobby","phase":"\"Q\"","x":[1e2,-0.5,{}]}}])", "/a", "Update",
       Json{{"phase", "\"Q\""}, {"x", {100.0, -0.5, Json::object()}}}},
      // What the JSON reader refuses, the frame reader refuses.
      {R"([8,"x",{"uri":"/a","data":1e400}])", std::nullopt, "", nullptr},
      {R"([8,"x",{"uri":"/a","data":"\ud800"}])", std::nullopt, "", nullptr},
      {R"([8,"x",{"uri":"/a","data":"\udc00\ud800"}])", std::nullopt, "", nullptr},
      {R"([8,"x",{"uri":"/a","data":[01]}])", std::nullopt, "", nullptr},
      {R"([8,"x",{"uri":"/a","data":{"a" 1}}])", std::nullopt, "", nullptr},
      {"[8,\"x\",{\"uri\":\"/a\",\"data\":\"\xED\xA0\x80\"}]", std::nullopt, "", nullptr},
      {"[8,\"x\",{\"uri\":\"/a\",\"data\":\"\t\"}]", std::nullopt, "", nullptr},
      {R"([8,"x",{"uri":"/a"},])", std::nullopt, "", nullptr},
      {R"([8,"x",{"uri":"/a","data":)" + std::string(62, '[') + std::string(62, ']') + "}]", "/a", "Update",
       Json::parse(std::string(62, '[') + std::string(62, ']'))},
      {R"([8,"x",{"uri":"/a","data":)" + std::string(63, '[') + std::string(63, ']') + "}]", std::nullopt, "",
       nullptr},
  };
  for (const auto& c : cases) {
    const auto event = lcu_parse_event(c.text);
    ASSERT_EQ(event.has_value(), c.uri.has_value()) << c.text.substr(0, 80);
    if (!event) continue;
    EXPECT_TRUE(common::json_parse(c.text).has_value()) << c.text;
    EXPECT_EQ(event->uri.view(), Json::parse("\"" + *c.uri + "\"").get<std::string>());
    EXPECT_EQ(event->event_type.view(), c.type);
    EXPECT_EQ(Json::parse(event->data), c.data);
    const bool has_phase = c.data.is_object() && c.data.contains("phase") && c.data["phase"].is_string();
    ASSERT_EQ(event->phase.has_value(), has_phase);
    if (has_phase) {
      EXPECT_EQ(event->phase->view(), c.data["phase"].get<std::string>());
      EXPECT_EQ(Json::parse(event->phase_literal), c.data["phase"]);
    }
  }
}

class LcuEvents : public ::testing::Test {
 protected:
  void connect() {
    std::lock_guard lock(h.core->lcu->mutex);
    h.core->lcu->inner.credentials = LcuCredentials{"pw", 7, 50123, true, false};
  }
  void on_event(std::string uri, std::string type, const Json& data) {
    auto env = std::make_shared<LcuEnv>(h.env());
    h.run([](std::shared_ptr<LcuEnv> env, std::string uri, std::string type,
             std::string data) -> asio::awaitable<void> {
      const auto event = lcu_event_of(uri, type, data);
      if (event) co_await lcu_on_event(*env, *event);
    }(env, std::move(uri), std::move(type), common::json_write(data)));
  }
  // A session the record keeps, read back.
  static std::optional<Json> kept(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return Json::parse(*text);
  }

  test::LcuHarness h;
};

TEST_F(LcuEvents, GameflowStoresPublishesAndEmits) {
  connect();
  on_event("/lol-gameflow/v1/session", "Update", Json::object());
  EXPECT_EQ(h.event_texts(), (std::vector<std::string>{R"(lcu:gameflow {"phase":"None","session":{}})"}))
      << "phase None equals the snapshot's, so no vorta-diag:status";
  on_event("/lol-gameflow/v1/session", "Update", {{"phase", "Lobby"}});
  on_event("/lol-gameflow/v1/session", "Update", {{"phase", "Lobby"}, {"n", 2}});
  on_event("/lol-gameflow/v1/session", "Delete", {{"phase", "Lobby"}});
  const auto statuses = h.payloads("vorta-diag:status");
  ASSERT_EQ(statuses.size(), 2u) << "Lobby once, then None";
  EXPECT_EQ(statuses[0]["gameflowPhase"], "Lobby");
  EXPECT_EQ(statuses[1]["gameflowPhase"], "None");
  const auto flows = h.payloads("lcu:gameflow");
  ASSERT_EQ(flows.size(), 4u);
  EXPECT_EQ(flows[3], (Json{{"phase", "None"}, {"session", {{"phase", "None"}}}}));
  EXPECT_EQ(kept(h.inner().gameflow_session), (Json{{"phase", "None"}}));
}

TEST_F(LcuEvents, ChampSelectFetchesTheSessionEachTime) {
  connect();
  const Json session = {{"myTeam", Json::array()}, {"timer", {{"phase", "PLANNING"}}}};
  h.link->answer(false, "/lol-champ-select/v1/session", session);
  on_event("/lol-gameflow/v1/session", "Update", {{"phase", "ChampSelect"}});
  on_event("/lol-gameflow/v1/session", "Update", {{"phase", "ChampSelect"}});
  EXPECT_EQ(h.payloads("vorta-diag:status").size(), 1u);
  const auto texts = h.event_texts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_TRUE(texts[1].starts_with("lcu:gameflow ")) << texts[1];
  const std::string champselect = "lcu:champselect " + Json({{"session", session}}).dump();
  EXPECT_EQ(texts[2], champselect);
  EXPECT_EQ(texts[4], texts[2]);
  EXPECT_EQ(kept(h.inner().champselect_session), session);
  EXPECT_EQ(h.link->asked(), (std::vector<std::string>(2, "127.0.0.1 /lol-champ-select/v1/session pw")));
}

TEST_F(LcuEvents, ChampSelectFetchFailureLeavesTheSession) {
  connect();
  h.link->answer(false, "/lol-champ-select/v1/session", std::unexpected(std::string("HTTP 404")));
  on_event("/lol-champ-select/v1/session", "Update", {{"a", 1}});
  on_event("/lol-gameflow/v1/session", "Update", {{"phase", "ChampSelect"}});
  EXPECT_EQ(kept(h.inner().champselect_session), (Json{{"a", 1}}));
  EXPECT_EQ(h.payloads("lcu:champselect").size(), 1u);
}

TEST_F(LcuEvents, ChampSelectDeleteClearsSilentlyAndOtherUrisAreIgnored) {
  on_event("/lol-champ-select/v1/session", "Update", {{"a", 1}});
  on_event("/lol-champ-select/v1/session", "delete", {{"a", 2}});  // not "Delete": an update
  EXPECT_EQ(kept(h.inner().champselect_session), (Json{{"a", 2}}));
  on_event("/lol-champ-select/v1/session", "Delete", nullptr);
  on_event("/lol-lobby/v2/lobby", "Update", {{"x", 1}});
  EXPECT_FALSE(h.inner().champselect_session.has_value());
  EXPECT_EQ(h.payloads("lcu:champselect").size(), 2u);
  EXPECT_EQ(h.event_texts().size(), 2u);
}

// A change of the summoner's ranked standing reaches the pages as it comes,
// whatever the game flow does; a deletion says nothing.
TEST_F(LcuEvents, ARankedChangeGoesToThePagesAsItComes) {
  connect();
  const Json stats = {{"queues", {{{"queueType", "RANKED_SOLO_5x5"}, {"tier", "GOLD"}, {"division", "II"}}}}};
  on_event("/lol-ranked/v1/current-ranked-stats", "Update", stats);
  on_event("/lol-ranked/v1/current-ranked-stats", "Delete", nullptr);
  on_event("/lol-ranked/v1/ranked-stats/someone", "Update", stats);
  EXPECT_EQ(h.event_texts(), (std::vector<std::string>{"lcu:ranked " + Json({{"stats", stats}}).dump()}));
  EXPECT_FALSE(h.inner().gameflow_session.has_value());
}

// One socket through its life: subscribe, events among junk, then its end.
class LcuSocketEnd : public LcuEvents {
 protected:
  void run_socket(test::StreamScript script) {
    connect();
    {
      std::lock_guard lock(h.core->lcu->mutex);
      h.core->lcu->inner.gameflow_session = R"({"phase":"Lobby"})";
      h.core->lcu->inner.champselect_session = R"({"a":1})";
    }
    h.link->script_stream(std::move(script));
    auto env = std::make_shared<LcuEnv>(h.env());
    h.stop_after = 100;
    h.run([](std::shared_ptr<LcuEnv> env) -> asio::awaitable<void> {
      std::optional<LcuConnState> state = LcuConnState::connected;
      const LcuCredentials credentials{"pw", 7, 50123, true, false};
      co_await lcu_event_socket(*env, state, credentials);
    }(env));
  }
};

// A caller may spawn the socket with credentials that end before it runs (a
// temporary): the socket keeps its own copy.
TEST_F(LcuEvents, SpawnedSocketKeepsItsOwnCredentials) {
  connect();
  h.link->script_stream({{}, {}});
  auto env = std::make_shared<LcuEnv>(h.env());
  std::optional<LcuConnState> state = LcuConnState::connected;
  h.stop_after = 100;
  auto socket = lcu_event_socket(*env, state, LcuCredentials{"pw", 7, 40404, true, false});
  h.run(std::move(socket));
  EXPECT_EQ(h.link->opened_ports(), (std::vector<std::uint16_t>{40404}));
}

TEST_F(LcuSocketEnd, ClosedByTheClientAfterEventsAndJunk) {
  run_socket({{},
              {text_message("not json"),
               text_message(R"([8.0,"x",{"uri":"/lol-gameflow/v1/session"}])"),
               text_message(R"([8,"x",{"uri":"/lol-gameflow/v1/session","eventType":"Update","data":{"phase":"InProgress"}}])"),
               text_message(R"([8,"x"])")}});
  EXPECT_EQ(h.link->sent(), (std::vector<std::string>{R"([5,"OnJsonApiEvent_lol-gameflow_v1_session"])",
                                                      R"([5,"OnJsonApiEvent_lol-champ-select_v1_session"])",
                                                      R"([5,"OnJsonApiEvent_lol-ranked_v1_current-ranked-stats"])"}));
  const LcuInner inner = h.inner();
  EXPECT_EQ(inner.socket, "closed by the client");
  EXPECT_EQ(inner.last_event, fmt::format("Update /lol-gameflow/v1/session at {}", h.clock->now_unix_ms() - 1000));
  EXPECT_FALSE(inner.credentials.has_value());
  EXPECT_FALSE(inner.champselect_session.has_value());
  EXPECT_EQ(kept(inner.gameflow_session), (Json{{"phase", "InProgress"}}));
  EXPECT_EQ(inner.state, "closed");
  EXPECT_EQ(h.clock->sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)}));
  EXPECT_EQ(h.lcu_lines(), (std::vector<std::string>{
                               "subscribed to gameflow and champ-select events",
                               "state: connected -> closed (the client closed the event socket)"}));
  // The League events reach the pages through their outbox, in order; the
  // status snapshot goes its own way.
  const auto connected = h.payloads("lcu:status");
  ASSERT_FALSE(connected.empty());
  EXPECT_EQ(connected.back(), (Json{{"connected", false}}));
  const auto statuses = h.payloads("vorta-diag:status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["lcu"], "off");
  EXPECT_EQ(statuses.back()["gameflowPhase"], "None");
  EXPECT_EQ(statuses.back()["clientRunning"], false);
}

// The champion-select fetch waits for the client at most the probe's limit:
// a client that holds that request does not hold the events behind it, and
// its late answer is dropped.
TEST_F(LcuSocketEnd, AHeldChampSelectFetchDoesNotHoldTheEventsBehindIt) {
  std::promise<void> answer_late;
  h.link->answer(false, "/lol-champ-select/v1/session", Json{{"late", true}});
  // The limit passes as soon as the client holds the request.
  h.link->hold("/lol-champ-select/v1/session", answer_late.get_future().share(), [this] { h.let_waits_give_up(); });
  run_socket({{},
              {text_message(R"([8,"x",{"uri":"/lol-gameflow/v1/session","data":{"phase":"ChampSelect"}}])"),
               text_message(R"([8,"x",{"uri":"/lol-gameflow/v1/session","data":{"phase":"Lobby"}}])")}});
  // The client answers once the socket has ended.
  answer_late.set_value();
  std::vector<std::string> phases;
  for (const Json& flow : h.payloads("lcu:gameflow")) phases.push_back(flow["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"ChampSelect", "Lobby"}));
  EXPECT_TRUE(h.payloads("lcu:champselect").empty()) << h.payloads("lcu:champselect").front().dump();
}

// A client that floods the socket with large sessions faster than the pages
// take them: what waits for the pages stays bounded (the newest session of a
// kind replaces the older ones still waiting), and the newest reaches them.
TEST_F(LcuSocketEnd, AFloodWaitsForThePagesBoundedAndTheNewestArrives) {
  constexpr int sessions = 40;
  const std::string pad(1 << 20, 'x');
  test::StreamScript script;
  for (int seq = 0; seq < sessions; ++seq) {
    script.reads.push_back(text_message(fmt::format(
        R"([8,"x",{{"uri":"/lol-gameflow/v1/session","data":{{"phase":"InProgress","seq":{},"pad":"{}"}}}}])", seq,
        pad)));
  }
  // The main thread takes nothing until the socket has ended.
  run_socket(std::move(script));
  const auto flows = h.payloads("lcu:gameflow");
  ASSERT_FALSE(flows.empty());
  EXPECT_EQ(flows.back()["session"]["seq"], sessions - 1);
  EXPECT_LE(flows.size(), 5u) << "sessions of 1 MiB that waited for the pages";
}

// Pages that hang: they take each hand-over but never say so, and the
// outbox's limit passes only as the test moves time on.
class LcuPagesHang : public LcuEvents {
 protected:
  void SetUp() override {
    h.core->deadlines = deadlines;
    h.driver->set_confirms_events("main", false);
    connect();
  }
  // Time moves on by `by`, and the main thread runs what came due.
  void let_pass(std::chrono::milliseconds by) {
    h.clock->advance(by);
    deadlines->advance(by);
    while (h.driver->pump()) {
    }
  }
  std::shared_ptr<test::ManualDeadlines> deadlines = std::make_shared<test::ManualDeadlines>();
};

// The client goes quiet after a page took a hand-over without saying so:
// once the limit has passed the outbox hands over what waits by itself,
// without waiting for an event to come.
TEST_F(LcuPagesHang, TheNewestStateComesOnceTheLimitPasses) {
  on_event("/lol-gameflow/v1/session", "Update", {{"phase", "Lobby"}});
  on_event("/lol-gameflow/v1/session", "Update", {{"phase", "Matchmaking"}});
  const auto phases = [&] {
    std::vector<std::string> seen;
    for (const Json& flow : h.payloads("lcu:gameflow")) seen.push_back(flow["phase"]);
    return seen;
  };
  EXPECT_EQ(phases(), (std::vector<std::string>{"Lobby"})) << "one hand-over on its way at a time";
  let_pass(lcu_outbox_taken_limit - 1ms);
  EXPECT_EQ(phases(), (std::vector<std::string>{"Lobby"})) << "the limit has not passed yet";
  let_pass(1ms);
  EXPECT_EQ(phases(), (std::vector<std::string>{"Lobby", "Matchmaking"}));
}

// A page that asks for a replay while League events still wait for the
// pages: the replay goes behind them, through the same outbox, so the pages
// hear the events in the order they were sent.
TEST_F(LcuPagesHang, AResyncFollowsTheEventsWaitingForThePages) {
  on_event("/lol-gameflow/v1/session", "Update", {{"phase", "Lobby"}});
  on_event("/lol-gameflow/v1/session", "Update", {{"phase", "Matchmaking"}});
  on_event("/lol-champ-select/v1/session", "Update", {{"a", 1}});
  EXPECT_EQ(h.driver->invoke("main", "lcu_resync").json, nullptr);
  while (h.driver->pump()) {
  }
  const auto league_events = [&] {
    std::vector<std::string> texts;
    for (const std::string& text : h.event_texts()) {
      if (text.starts_with("lcu:")) texts.push_back(text);
    }
    return texts;
  };
  EXPECT_EQ(league_events(), (std::vector<std::string>{R"(lcu:gameflow {"phase":"Lobby","session":{"phase":"Lobby"}})"}))
      << "the replay went ahead of the events waiting for the pages";
  let_pass(lcu_outbox_taken_limit);
  EXPECT_EQ(league_events(), (std::vector<std::string>{
                                 R"(lcu:gameflow {"phase":"Lobby","session":{"phase":"Lobby"}})",
                                 R"(lcu:gameflow {"phase":"Matchmaking","session":{"phase":"Matchmaking"}})",
                                 R"(lcu:champselect {"session":{"a":1}})",
                                 R"(lcu:status {"connected":true})",
                                 R"(lcu:gameflow {"phase":"Matchmaking","session":{"phase":"Matchmaking"}})",
                                 R"(lcu:champselect {"session":{"a":1}})",
                             }));
}

// A page that asks for replay after replay of a large session while it
// takes nothing: what waits for it stays within the outbox's bound, and the
// newest state still reaches it.
TEST_F(LcuPagesHang, ResyncsAPageAsksForWhileItTakesNothingStayWithinTheBound) {
  on_event("/lol-gameflow/v1/session", "Update", {{"phase", "ChampSelect"}});
  const std::string pad(1 << 20, 'x');
  on_event("/lol-champ-select/v1/session", "Update", {{"pad", pad}});
  const std::size_t handed_first = h.driver->event_count("main");
  for (int i = 0; i < 40; ++i) h.driver->invoke("main", "lcu_resync");
  let_pass(lcu_outbox_taken_limit);
  const auto received = h.app_events();
  // A size in bytes against the outbox's bound in bytes; time here is the
  // test's own, moved on by let_pass.
  std::size_t payload_bytes = 0;
  for (std::size_t i = handed_first; i < received.size(); ++i) payload_bytes += received[i].payload.dump().size();
  // At most the bound waits in order; a session larger than the bound
  // alone leaves the newest of each kind, one replay's worth.
  std::size_t one_replay = 0;
  for (const char* kind : {"lcu:status", "lcu:gameflow", "lcu:champselect"}) {
    one_replay += h.payloads(kind).back().dump().size();
  }
  EXPECT_LE(payload_bytes, std::max(lcu_outbox_bound, one_replay)) << "bytes the pages were sent while they took nothing";
  const auto sessions = h.payloads("lcu:champselect");
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions.back()["session"]["pad"], pad);
}

TEST_F(LcuSocketEnd, FailuresBecomeTheSocketText) {
  for (const auto& [script, socket] : std::vector<std::pair<test::StreamScript, std::string>>{
           {{std::unexpected(std::string("socket TLS: certificate verify failed")), {}},
            "ended: socket TLS: certificate verify failed"},
           {{{}, {{LcuStreamRead::Kind::failed, "Connection reset by peer"}}}, "ended: Connection reset by peer"},
       }) {
    run_socket(script);
    EXPECT_EQ(h.inner().socket, socket);
    EXPECT_EQ(h.lcu_lines().back(), "state: connected -> closed (event socket " + socket + ")");
  }
}

TEST_F(LcuEvents, ResyncReplaysWithoutChanging) {
  EXPECT_EQ(h.driver->invoke("main", "lcu_resync").json, nullptr);
  // The replay reaches the pages through the outbox, one hand-over at a
  // time.
  while (h.driver->pump()) {
  }
  EXPECT_EQ(h.event_texts(), (std::vector<std::string>{R"(lcu:status {"connected":false})"}));

  {
    std::lock_guard lock(h.core->lcu->mutex);
    h.core->lcu->inner.gameflow_session = R"({"phase":"ChampSelect"})";
    h.core->lcu->inner.champselect_session = R"({"a":1})";
  }
  connect();
  h.driver->invoke("main", "lcu_resync");
  while (h.driver->pump()) {
  }
  const auto texts = h.event_texts();
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.end()),
            (std::vector<std::string>{R"(lcu:status {"connected":true})",
                                      R"(lcu:gameflow {"phase":"ChampSelect","session":{"phase":"ChampSelect"}})",
                                      R"(lcu:champselect {"session":{"a":1}})"}));
}

}  // namespace
}  // namespace plexa
