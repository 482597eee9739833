// The League connection against the client double, a real process on
// loopback: discovery through /proc and the lockfile, the pinned TLS checks,
// the probes, the event socket, the pages' REST commands, and a client that
// goes away, misbehaves or stalls.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/detached.hpp>

#include <fstream>
#include <set>
#include <thread>

#include "../../unit/league/lcu/lcu_harness.hpp"
#include "child_process.hpp"
#include "league_double_process.hpp"
#include "doubles.hpp"
#include "shown_processes.hpp"
#include "league/lcu/rest.hpp"
#include "league/lcu/tls.hpp"
#include "platform/processes.hpp"
#include "plexa/trust_anchors.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;

constexpr const char* double_program = test::league_double_program;
const fs::path& trust_dir = test::test_trust_dir;
// The password the double is started with. run_socket callers present it as their credentials, and
// expect_token_hidden searches for this exact text.
constexpr std::string_view token = "D0uble-T0ken";

// One double with its install folder (and lockfile) under `folder`.
class LeagueDouble : public test::LeagueDoubleProcess {
 public:
  // The certificate name picks what the double presents in TLS: "loopback" is the one the pinned
  // root accepts, "foreign-loopback" is signed by another root.
  explicit LeagueDouble(const fs::path& folder, std::string_view certificate = "loopback")
      : LeagueDoubleProcess(folder / "install", folder / "out", token, certificate), folder_(folder) {}

  fs::path lockfile() const { return folder_ / "install" / "lockfile"; }

 private:
  fs::path folder_;
};

// The loop on a runtime thread of its own, as the watcher thread runs it, on
// the system's process table, the pinned client and real time.
class LcuConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the test trust folder or the double program no connection can be made, so the tests
    // are skipped and not failed.
    if (!trust::is_test_build || trust_dir.empty() || std::string_view(double_program).empty()) {
      GTEST_SKIP() << "needs the test build's trust material and the League client double";
    }
    // The verifier comes first because the client is built from it; both must be in place before
    // env() makes a link out of them.
    h.core->lcu->verifier = lcu_tls_root();
    h.core->lcu->client = lcu_tls_local_client(h.core->lcu->verifier);
    // This is the folder start_double() uses and the malformed lockfiles are written to. A double
    // in another folder is not at this path.
    h.env_guard.set("VORTA_LOCKFILE", (h.dir.path() / "league" / "install" / "lockfile").string());
  }

  // The thread must be joined before the fixture's members go: the loop still uses them, and
  // destroying a joinable std::thread ends the process.
  void TearDown() override { stop_watching(); }

  // Each call reads the fixture's limits afresh, so a test that shortens one has to do it before
  // the loop or socket is started.
  LcuEnv env() {
    return LcuEnv{h.driver->app(), h.core, processes, lcu_link(*h.core->lcu, limits.socket_stage), lcu_timer_sleep(),
                  limits, h.core->deadlines, h.pool, h.scans, h.files, h.file_reads};
  }

  // Starts a double and lets the loop see its process.
  std::unique_ptr<LeagueDouble> start_double(std::string_view certificate = "loopback") {
    auto client = std::make_unique<LeagueDouble>(h.dir.path() / "league", certificate);
    // A double that failed to start may report no pid, which becomes 0 here; callers check the
    // port right after, so that shows as a failed start.
    processes->show(client->ready().value("pid", 0u));
    return client;
  }

  void start_watching() {
    // The coroutine is queued before the thread starts, because run() returns at once when the
    // context has no work.
    asio::co_spawn(io, lcu_watch_loop(env()), asio::detached);
    runtime = std::thread([this] { io.run(); });
  }
  void stop_watching() {
    // stop() may be called from another thread and leaves the loop suspended where it is. The
    // joinable() check allows a second call, as when a test stops the loop itself and TearDown
    // follows.
    io.stop();
    if (runtime.joinable()) runtime.join();
  }

  bool logged(std::string_view prefix, std::chrono::milliseconds limit = 60s) {
    return test::eventually([&] {
      // Looks through the whole log on each poll, so a line written before the call counts too,
      // and the order of two lines is not checked by two calls.
      return std::ranges::any_of(h.lcu_lines(), [&](const std::string& line) { return line.starts_with(prefix); });
    }, limit);
  }

  // Pumps the main thread until `main` has received a matching event.
  bool received(const std::string& event, const std::function<bool(const Json&)>& match) {
    // All payloads gathered so far are searched, so an event that came before this call also
    // matches; a test must ask for something that earlier events did not carry.
    return h.driver->run_until([&] { return std::ranges::any_of(h.payloads(event), match); }, 60s);
  }

  // A page command of the main window, answered from the task pool.
  fw::headless::Answer call(const std::string& command, const Json& args) {
    auto pending = h.driver->call("main", command, args);
    // The main thread has to be pumped for the answer to arrive. If none comes within the limit,
    // the caller gets a rejection reading "no answer" and not an empty optional.
    h.driver->run_until([&] { return pending->done(); }, 60s);
    return pending->answer().value_or(fw::headless::Answer{fw::headless::Answer::Kind::rejection, {}, {}, "no answer"});
  }

  // One event socket with these credentials, to its end.
  void run_socket(const LcuCredentials& credentials) {
    // A private context run on the calling thread: run() returns only when the socket coroutine
    // has finished, so this call blocks until then. The environment and state it refers to
    // therefore outlive it.
    asio::io_context socket_io;
    auto socket_env = std::make_shared<LcuEnv>(env());
    auto state = std::make_shared<std::optional<LcuConnState>>(LcuConnState::connected);
    asio::co_spawn(socket_io, lcu_event_socket(*socket_env, *state, credentials), asio::detached);
    socket_io.run();
  }

  void expect_token_hidden() {
    // Both ways out are searched for the token: the status log and the texts of the events sent to
    // the pages.
    for (const auto& line : status_log_copy(h.core->status)) EXPECT_EQ(line.find(token), std::string::npos) << line;
    for (const auto& text : h.event_texts()) EXPECT_EQ(text.find(token), std::string::npos) << text;
  }

  // Declared first so that it is destroyed last: io, which may still hold the suspended loop, and
  // the thread go before the harness whose core and driver the loop uses.
  test::LcuHarness h{std::make_shared<common::SystemClock>()};
  std::shared_ptr<test::ShownProcesses> processes = std::make_shared<test::ShownProcesses>();
  LcuLimits limits;
  asio::io_context io;
  std::thread runtime;
};

TEST_F(LcuConnection, ConnectsFollowsEventsAndServesTheAllowLists) {
  auto double_ = start_double();
  LeagueDouble& client = *double_;
  ASSERT_NE(client.port(), 0) << "the double did not start";
  start_watching();
  ASSERT_TRUE(logged("subscribed to gameflow and champ-select events")) << fmt::format("{}", fmt::join(h.lcu_lines(), "\n"));
  // Copied after the subscription line has appeared, so the first two lines are already there and
  // can be checked by position.
  const auto lines = h.lcu_lines();
  EXPECT_EQ(lines[0], "League install folder from the running client: " + (h.dir.path() / "league" / "install").string());
  EXPECT_TRUE(lines[1].starts_with("pass 1: running client: LeagueClientUx.exe pid ")) << lines[1];
  // The double's command line has no port or pid arguments, so these come from the lockfile, whose
  // password field is printed as <hidden>.
  EXPECT_NE(lines[1].find("--app-port=missing --app-pid=missing token present"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(fmt::format("LeagueClient:{}:{}:<hidden>:https", client.ready()["pid"].get<int>(), client.port())),
            std::string::npos)
      << lines[1];
  EXPECT_TRUE(logged(fmt::format("connected to the League client: lockfile port {} (pid {}) via 127.0.0.1; GET "
                                 "/lol-gameflow/v1/session on 127.0.0.1 -> 200",
                                 client.port(), client.ready()["pid"].get<int>())));
  EXPECT_TRUE(logged("state: starting up -> connected (the client answered)"));
  EXPECT_TRUE(received("lcu:status", [](const Json& p) { return p == Json{{"connected", true}}; }));
  // The log line tells what the app sent, not what the double has read. Without this wait the
  // change below could be sent before the double knows of the second subscription, and be lost.
  ASSERT_TRUE(test::eventually([&] { return client.subscribed("OnJsonApiEvent_lol-champ-select_v1_session"); }));

  // A game-flow change reaches the page, and champion select brings its session.
  const Json session = {{"myTeam", Json::array()}, {"localPlayerCellId", 0}};
  // The session is set before the phase changes, so it is already there when champion select
  // begins.
  EXPECT_EQ(client.control("champ-select", {{"session", session}}), 200);
  EXPECT_EQ(client.control("phase", {{"phase", "ChampSelect"}}), 200);
  EXPECT_TRUE(received("lcu:gameflow", [](const Json& p) { return p["phase"] == "ChampSelect"; }));
  EXPECT_TRUE(received("lcu:champselect", [](const Json& p) { return p.contains("session") && p["session"].is_object(); }));
  EXPECT_TRUE(received("vorta-diag:status", [](const Json& p) { return p["gameflowPhase"] == "ChampSelect"; }));
  EXPECT_TRUE(h.inner().last_event.value_or("").find("/lol-") != std::string::npos);

  // Junk on the socket is dropped; the socket stays and later events arrive.
  for (const Json& junk : {Json{{"text", "not json"}}, Json{{"binary", "\x01\x02"}}, Json{{"text", "[8,\"x\"]"}},
                           Json{{"text", "[8.0,\"x\",{\"uri\":\"/lol-gameflow/v1/session\"}]"}}}) {
    // 200 only says that the double took the order to send. That the app dropped the junk shows
    // further down, when the next phase change still arrives.
    EXPECT_EQ(client.control("send", junk), 200);
  }
  // So are the client's pings, answered while events are read.
  EXPECT_EQ(client.control("send", {{"ping", "alive?"}}), 200);
  EXPECT_EQ(client.control("phase", {{"phase", "InProgress"}}), 200);
  EXPECT_TRUE(received("lcu:gameflow", [](const Json& p) { return p["phase"] == "InProgress"; }));
  // Exactly one pong with the ping's own payload is expected, so a missing, doubled or altered
  // answer fails.
  EXPECT_TRUE(test::eventually([&] { return client.pongs() == std::vector<std::string>{"alive?"}; }));
  EXPECT_EQ(h.inner().socket, "subscribed (gameflow, champ select)");

  // The pages' REST calls through the allow-lists.
  auto got = call("lcu_get", {{"path", "/lol-gameflow/v1/session"}});
  ASSERT_EQ(got.kind, fw::headless::Answer::Kind::json) << got.error;
  EXPECT_EQ(got.json["phase"], "InProgress");
  // "%2e%2e" decodes to "..", so the path starts under the allowed game-flow prefix but would
  // resolve into chat. It is refused, and the error repeats it still encoded.
  EXPECT_EQ(call("lcu_get", {{"path", "/lol-gameflow/%2e%2e/lol-chat/v1/conversations"}}).error,
            "lcu_get: path not allowed: /lol-gameflow/%2e%2e/lol-chat/v1/conversations");
  auto wrote = call("lcu_request", {{"method", "PUT"}, {"path", "/lol-perks/v1/pages/7"}, {"body", "{\"name\":\"x\"}"}});
  ASSERT_EQ(wrote.kind, fw::headless::Answer::Kind::json) << wrote.error;
  // lcu_request answers with the status and the body as text, whatever the status is, so only the
  // types are checked here; lcu_get answers with the parsed body itself.
  EXPECT_TRUE(wrote.json["status"].is_number());
  EXPECT_TRUE(wrote.json["body"].is_string());
  // The same area accepts a PUT on one page above, so the allow-list looks at method and path
  // together: this DELETE names no single page.
  EXPECT_EQ(call("lcu_request", {{"method", "DELETE"}, {"path", "/lol-perks/v1/pages"}}).error,
            "lcu_request: DELETE /lol-perks/v1/pages is not allowed");

  // Answers that are not JSON.
  EXPECT_EQ(client.control("route", {{"path", "/lol-summoner/v1/current-summoner"}, {"status", 200}, {"body", "<html>"},
                                     {"content_type", "text/html"}}),
            200);
  EXPECT_TRUE(call("lcu_get", {{"path", "/lol-summoner/v1/current-summoner"}}).error.starts_with("bad JSON: "));
  auto raw = call("lcu_request", {{"method", "GET"}, {"path", "/lol-summoner/v1/current-summoner"}});
  // The same HTML that lcu_get rejects as bad JSON comes through here unchanged, because
  // lcu_request does not parse it.
  EXPECT_EQ(raw.json, (Json{{"status", 200}, {"body", "<html>"}}));
  EXPECT_EQ(client.control("route", {{"path", "/lol-ranked/v1/x"}, {"status", 404}, {"body", "{}"}}), 200);
  EXPECT_EQ(call("lcu_get", {{"path", "/lol-ranked/v1/x"}}).error, "HTTP 404");
  expect_token_hidden();
}

TEST_F(LcuConnection, PostsTheLobbyLineOncePerChampionSelect) {
  auto double_ = start_double();
  LeagueDouble& client = *double_;
  ASSERT_NE(client.port(), 0) << "the double did not start";
  start_watching();
  ASSERT_TRUE(logged("subscribed to gameflow and champ-select events"));
  ASSERT_TRUE(test::eventually([&] { return client.subscribed("OnJsonApiEvent_lol-champ-select_v1_session"); }));
  const std::string text =
      fmt::format("Ahri \u2014 builds for this game: https://{}/lobby/AbC-12_x", trust::site_host);
  // A refused line is still a JSON answer, with ok false and the reason in detail, so a rejection
  // of the command itself counts as a failure here.
  const auto post = [&](const std::string& room) {
    auto answer = call("lcu_chat_post", {{"roomId", room}, {"text", text}});
    EXPECT_EQ(answer.kind, fw::headless::Answer::Kind::json) << answer.error;
    return answer.json;
  };
  const auto refused = [](const std::string& why) {
    return Json{{"ok", false}, {"detail", "refused: " + why}};
  };
  // The client opens champion select with a chat room, and answers posts
  // into it with `status`.
  const auto champion_select = [&](const std::string& room, const std::string& encoded, int status) {
    // The route is registered under the encoded room name because the app escapes "@" as "%40" in
    // the path, while the session and the page use the plain name.
    EXPECT_EQ(client.control("route", {{"path", "/lol-chat/v1/conversations/" + encoded + "/messages"},
                                       {"method", "POST"},
                                       {"status", status},
                                       {"json", {{"body", "x"}}}}),
              200);
    EXPECT_EQ(client.control(
                  "champ-select",
                  {{"session", {{"chatDetails", {{"multiUserChatId", room}}}, {"localPlayerCellId", 0}}}}),
              200);
    // Waits until the app has passed on the session with this very room. A post made sooner could
    // be refused for want of an open room, or be judged against the previous one.
    EXPECT_TRUE(received("lcu:champselect", [&](const Json& p) {
      return p["session"].value("/chatDetails/multiUserChatId"_json_pointer, std::string()) == room;
    }));
  };
  // The double records every request, the connection's own probes among them, so only those aimed
  // at chat are kept.
  const auto chat_posts = [&] {
    Json posts = Json::array();
    for (const Json& request : client.requests()) {
      if (request.value("target", std::string()).starts_with("/lol-chat/")) posts.push_back(request);
    }
    return posts;
  };

  // No champion select has been announced yet, so the post is refused inside the app and no
  // request goes out.
  EXPECT_EQ(post("c1~4f2e@champ-select.eu1.pvp.net"),
            refused("no champion select room is open in the client"));

  champion_select("c1~4f2e@champ-select.eu1.pvp.net", "c1~4f2e%40champ-select.eu1.pvp.net", 200);
  EXPECT_EQ(post("c1~4f2e@champ-select.eu1.pvp.net"), (Json{{"ok", true}, {"detail", "HTTP 200"}}));
  EXPECT_EQ(post("c1~4f2e@champ-select.eu1.pvp.net"),
            refused("this champion select already had its one line"));
  const Json first = chat_posts();
  ASSERT_EQ(first.size(), 1u) << first.dump();
  // The whole request is compared, so an extra or missing field fails as well. The body is
  // compared as text, dash included, and the request must have carried the right password.
  EXPECT_EQ(first[0],
            (Json{{"method", "POST"},
                  {"target", "/lol-chat/v1/conversations/c1~4f2e%40champ-select.eu1.pvp.net/messages"},
                  {"content_type", "application/json"},
                  {"body", Json({{"body", text}, {"type", "chat"}}).dump()},
                  {"authorized", true}}));

  // The next champion select has its own line; one the client refused is
  // still used up.
  champion_select("c2~77aa@champ-select.eu1.pvp.net", "c2~77aa%40champ-select.eu1.pvp.net", 500);
  // The first room is now the wrong one. This refusal does not use up the new champion select's
  // line: the next post still reaches the client.
  EXPECT_EQ(post("c1~4f2e@champ-select.eu1.pvp.net"),
            refused("that is not the champion select room the client named"));
  EXPECT_EQ(post("c2~77aa@champ-select.eu1.pvp.net"),
            (Json{{"ok", false}, {"detail", "the client refused the message (HTTP 500)"}}));
  EXPECT_EQ(post("c2~77aa@champ-select.eu1.pvp.net"),
            refused("this champion select already had its one line"));
  // Six posts were tried but only two reached the client, one for each champion select; the four
  // refusals were made before any request.
  EXPECT_EQ(chat_posts().size(), 2u);

  std::vector<std::string> lobby;
  for (const auto& line : status_log_copy(h.core->status)) {
    // " [lobby] " is nine characters long, so at + 9 drops the time and the tag and leaves the
    // message alone.
    if (const auto at = line.find(" [lobby] "); at != std::string::npos) lobby.push_back(line.substr(at + 9));
  }
  // One line for each of the six posts, in order, with the same reason the page was given.
  EXPECT_EQ(
      lobby,
      (std::vector<std::string>{
          "champion select line: not posted: refused: no champion select room is open in the client",
          "champion select line: posted (HTTP 200)",
          "champion select line: not posted: refused: this champion select already had its one line",
          "champion select line: not posted: refused: that is not the champion select room the client named",
          "champion select line: not posted: the client refused the message (HTTP 500)",
          "champion select line: not posted: refused: this champion select already had its one line",
      }));
  expect_token_hidden();
}

TEST_F(LcuConnection, ClientGoesAwayComesBackNotReadyThenConnects) {
  auto client = start_double();
  ASSERT_NE(client->port(), 0);
  start_watching();
  ASSERT_TRUE(logged("subscribed to gameflow"));

  client->stop();
  // The reason in the parentheses is left open, since it depends on how the loop notices the loss
  // first.
  ASSERT_TRUE(logged("state: connected -> closed (")) << fmt::format("{}", fmt::join(h.lcu_lines(), "\n"));
  EXPECT_TRUE(received("lcu:status", [](const Json& p) { return p == Json{{"connected", false}}; }));
  // The old port and password must not survive the client, or a page command could still be sent
  // with them.
  EXPECT_FALSE(h.inner().credentials.has_value());

  // Back, but its game-flow service is not loaded yet: the loop backs off.
  // It comes back in another folder, and the loop sees its process only
  // once both routes answer 404: no try can reach it before.
  client = std::make_unique<LeagueDouble>(h.dir.path() / "league-back");
  ASSERT_NE(client->port(), 0);
  for (const char* path : {"/lol-gameflow/v1/session", "/riotclient/region-locale"}) {
    EXPECT_EQ(client->control("route", {{"path", path}, {"status", 404}, {"body", "{}"}}), 200);
  }
  // Only now can the loop find this double, so its first try already meets both 404 routes and
  // cannot connect by chance.
  processes->show(client->ready().value("pid", 0u));
  // Three failed tries: the try line is written once (it repeats at most
  // every 30 s), the waits show in the attempts' times of day. The back-off's
  // exact pace is checked in fake time; here only that each wait was at least
  // the back-off (a loaded machine only ever makes them longer).
  std::vector<std::string> failed;
  ASSERT_TRUE(test::eventually([&] {
    // The attempts are read again in full on each poll, so the list is emptied first; otherwise
    // the same attempt would be counted several times.
    failed.clear();
    for (const auto& attempt : h.inner().attempts) {
      if (attempt.ends_with("=> not ready yet")) failed.push_back(attempt);
    }
    return failed.size() >= 3;
  }, 120s)) << fmt::format("{}", fmt::join(h.lcu_lines(), "\n"));
  const auto seconds_of_day = [](const std::string& attempt) {
    // An attempt starts with its time as HH:MM:SS, so the fields begin at 0, 3 and 6: "01:02:03"
    // gives 3600 + 120 + 3 = 3723.
    return std::stoi(attempt.substr(0, 2)) * 3600 + std::stoi(attempt.substr(3, 2)) * 60 + std::stoi(attempt.substr(6, 2));
  };
  // Adding a day before the remainder keeps the wait right across midnight: from 23:59:59 to
  // 00:00:01 is 1 - 86399 + 86400 = 2.
  const int first_wait = (seconds_of_day(failed[1]) - seconds_of_day(failed[0]) + 86400) % 86400;
  const int second_wait = (seconds_of_day(failed[2]) - seconds_of_day(failed[1]) + 86400) % 86400;
  // Cutting both times to whole seconds cannot make a wait of 2 s or more look like less than 2,
  // so the lower bounds of 2 and 4 hold.
  EXPECT_GE(first_wait, 2);
  EXPECT_GE(second_wait, 4);
  const auto tries = [&] {
    std::vector<std::string> found;
    for (const auto& line : h.lcu_lines()) {
      if (line.starts_with("try ")) found.push_back(line);
    }
    return found;
  }();
  ASSERT_EQ(tries.size(), 1u);
  EXPECT_TRUE(tries[0].starts_with("try 1 after 0 s: lockfile port ")) << tries[0];
  EXPECT_TRUE(tries[0].ends_with("GET /lol-gameflow/v1/session on 127.0.0.1 -> HTTP 404; GET /riotclient/region-locale "
                                 "-> HTTP 404 => not ready yet; next try in 2 s"))
      << tries[0];
  EXPECT_TRUE(logged("state: closed -> starting (not ready yet)"));

  // Drops the 404 routes, after which the game-flow session answers 200 and the waiting loop gets
  // through on its next try.
  EXPECT_EQ(client->control("reset", Json::object()), 200);
  ASSERT_TRUE(logged(fmt::format("connected to the League client: lockfile port {}", client->port())));
  // The connected line also sums up the failed tries before it; their number depends on timing, so
  // only the words around it are matched.
  EXPECT_TRUE(std::ranges::any_of(h.lcu_lines(), [](const std::string& line) {
    return line.find(" earlier tries; GET /lol-gameflow/v1/session on 127.0.0.1 -> 200") != std::string::npos;
  }));
  expect_token_hidden();
}

TEST_F(LcuConnection, ACertificateFromAnotherRootIsRefused) {
  auto double_ = start_double("foreign-loopback");
  LeagueDouble& client = *double_;
  ASSERT_NE(client.port(), 0);
  start_watching();
  ASSERT_TRUE(logged("try 1 after 0 s: "));
  const std::string refused =
      "certificate is not signed by Riot's root (signature verification error); presented subject [CN=127.0.0.1], "
      "issuer [O=Plexa Test, CN=Plexa Test Foreign Root]";
  // The attempt's outcome is cut at 220 characters.
  EXPECT_NE(h.inner().last_error.value_or("").find(refused.substr(0, 100)), std::string::npos)
      << h.inner().last_error.value_or("");
  EXPECT_TRUE(logged("state: starting up -> starting (not ready yet)"));
  // The loop and the socket below report into the same shared state, so the loop is ended first
  // and what is read afterwards comes from the socket alone.
  stop_watching();

  // The event socket refuses it the same way.
  const LcuCredentials credentials{std::string(token), 1, client.port(), true, false};
  run_socket(credentials);
  EXPECT_TRUE(h.inner().socket.starts_with("ended: socket TLS: ")) << h.inner().socket;
  // The socket's own report is not cut, so here the full reason with subject and issuer must be
  // there.
  EXPECT_NE(h.inner().socket.find(refused), std::string::npos) << h.inner().socket;
}

TEST_F(LcuConnection, APeerThatStallsAtEachStageEndsTheSocketInTime) {
  auto double_ = start_double();
  LeagueDouble& client = *double_;
  ASSERT_NE(client.port(), 0);
  // Shortened from its default so that the three stalls pass quickly; run_socket takes it up
  // through env(). The expected texts below say 8 s all the same, as the wording does not follow
  // this value.
  limits.socket_stage = 400ms;
  const LcuCredentials credentials{std::string(token), 1, client.port(), true, false};
  // Pairs the point where the double goes silent with the step the app was then waiting for: after
  // the TCP connect that is TLS, after TLS or during the upgrade it is the WebSocket upgrade.
  const std::pair<std::string, std::string> cases[] = {
      {"tcp", "ended: socket: TLS not finished within 8 s"},
      {"tls", "ended: socket: WebSocket upgrade not finished within 8 s"},
      {"upgrade", "ended: socket: WebSocket upgrade not finished within 8 s"},
  };
  for (const auto& [stage, socket] : cases) {
    ASSERT_EQ(client.control("stall", {{"stage", stage}}), 200);
    const auto started = std::chrono::steady_clock::now();
    run_socket(credentials);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(h.inner().socket, socket) << stage;
    // The bound is wide for slow machines; it only has to tell an end by the app's limit from
    // waiting on a peer that never answers.
    EXPECT_LT(took, 60s) << stage << ": it ended on the stage limit, not on the peer";
  }
  // The stall setting stays in the double until changed, and with it the next case would end on
  // the time limit and not on the refusal.
  ASSERT_EQ(client.control("stall", {{"stage", "none"}}), 200);

  // A wrong password is a refused upgrade, not a hang.
  run_socket(LcuCredentials{"wrong", 1, client.port(), true, false});
  EXPECT_TRUE(h.inner().socket.starts_with("ended: socket handshake: ")) << h.inner().socket;
}

// A message larger than the socket reads (4 MiB, well below the WebSocket
// library's own 16 MiB) ends the socket as a read error does.
TEST_F(LcuConnection, AMessageOverTheLimitEndsTheSocket) {
  auto double_ = start_double();
  LeagueDouble& client = *double_;
  ASSERT_NE(client.port(), 0);
  const LcuCredentials credentials{std::string(token), 1, client.port(), true, false};
  // run_socket blocks until the socket ends, so it gets a thread of its own while this one gives
  // the double its orders.
  std::thread socket([&] { run_socket(credentials); });
  // The burst goes out only once the socket is subscribed; sent sooner, it might reach no one and
  // the socket would wait on.
  ASSERT_TRUE(test::eventually([&] { return client.subscribed("OnJsonApiEvent_lol-gameflow_v1_session"); }));
  // The padding alone is 5 << 20 = 5242880 bytes, over the socket's 4194304 and under the
  // library's 16777216, so it is the app's own limit that is tested.
  ASSERT_EQ(client.control("burst", {{"count", 1}, {"pad", 5 << 20}}), 200);
  const bool ended = test::eventually([&] { return h.inner().socket.starts_with("ended: "); });
  // If the limit did not end the socket, the double cuts the connection, so that join() below
  // returns and the test fails instead of hanging.
  if (!ended) client.control("drop", {{"how", "reset"}});
  socket.join();
  EXPECT_TRUE(ended) << h.inner().socket;
  // Ends during connecting, TLS or the upgrade all begin with "ended: socket"; its absence shows
  // that the socket was open and reading when it ended.
  EXPECT_EQ(h.inner().socket.find("ended: socket"), std::string::npos) << "a read error: " << h.inner().socket;
}

TEST_F(LcuConnection, MalformedLockfilesAreReportedNotUsed) {
  // No double runs in this test, so nothing else creates the folder the lockfiles are written to.
  fs::create_directories(h.dir.path() / "league" / "install");
  // Each new loop numbers its passes from 1, so the count of "pass 1" lines in the shared log
  // tells how many loops have finished their first pass.
  const auto first_passes = [&] {
    return std::ranges::count_if(h.lcu_lines(), [](const std::string& line) { return line.starts_with("pass 1: "); });
  };
  std::ptrdiff_t passes = 0;
  // In turn: empty, not in the lockfile's form, port 0, a port above 65535, and a file of 2 << 20
  // = 2097152 bytes.
  for (const std::string& content : std::vector<std::string>{"", "garbage", "LeagueClient:1:0:pw:https",
                                                              "LeagueClient:1:99999:pw:https", std::string(2 << 20, 'x')}) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the loop starts; trunc removes what the previous round left.
    std::ofstream(h.dir.path() / "league" / "install" / "lockfile", std::ios::trunc) << content;
    // A loop of its own for each lockfile, run until its first pass is done
    // (it then waits 5 s for the next).
    asio::io_context one_pass;
    asio::co_spawn(one_pass, lcu_watch_loop(env()), asio::detached);
    ++passes;
    // The loop runs on this thread in slices of 50 ms, so the count is looked at between slices;
    // the deadline keeps a loop that writes nothing from holding the test.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (first_passes() < passes && std::chrono::steady_clock::now() < deadline) one_pass.run_for(50ms);
    ASSERT_EQ(first_passes(), passes) << fmt::format("{}", fmt::join(h.lcu_lines(), "\n"));
    ASSERT_FALSE(h.inner().candidates.empty());
    // Only the 2 MiB content is over 1000 characters: that file is reported as missing, while the
    // four short ones count as read but unusable.
    EXPECT_TRUE(h.inner().candidates.front().ends_with(content.size() > 1000 ? " : missing" : " : unreadable as a lockfile"))
        << content.substr(0, 40) << ": " << h.inner().candidates.front();
    // No bad lockfile may start a connection, so after its pass the state has to be "closed" each
    // time.
    EXPECT_EQ(h.inner().state, "closed");
  }
}

}  // namespace
}  // namespace plexa
