// The live data client against the live game data double: a real HTTPS peer
// on loopback with the test root's certificate, playing a scripted match.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "doubles.hpp"
#include "common/json.hpp"
#include "manifest/context/app_context.hpp"
#include "manifest/context/asset_index.hpp"
#include "framework/headless.hpp"
#include "league/lcu/tls.hpp"
#include "core/core.hpp"
#include "lib/dispatch.hpp"
#include "league/live.hpp"
#include "live_support.hpp"
#include "plexa/trust_anchors.hpp"
#include "temp_dir.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;

constexpr const char* kDoubleProgram = test::live_double_program;
const fs::path& kTrust = test::test_trust_dir;

#define REQUIRE_DOUBLE() \
  if (!trust::is_test_build || kTrust.empty() || !fs::exists(kDoubleProgram)) GTEST_SKIP() << "needs the test build"

// One double playing `script`, on a free port unless told otherwise.
class LiveDouble {
 public:
  explicit LiveDouble(const Json& script, unsigned port = 0) {
    std::ofstream(dir_.path() / "script.json") << common::json_write(script);
    process_.emplace(kDoubleProgram,
                     std::vector<std::string>{"--script=" + (dir_.path() / "script.json").string(),
                                              "--port=" + std::to_string(port),
                                              "--cert=" + (kTrust / "loopback.pem").string(),
                                              "--key=" + (kTrust / "loopback.key").string()},
                     std::map<std::string, std::string>{}, dir_.path());
    // Ready when it prints where it listens; a double that cannot listen ends.
    if (test::eventually([&] { return !lines().empty() || process_->wait(0ms).has_value(); }, 30s) &&
        !lines().empty()) {
      port_ = lines().front().value("port", 0u);
    }
  }

  unsigned port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/liveclientdata/"; }

  // The documents asked for, in order, with the milliseconds since start.
  std::vector<std::pair<std::string, double>> requests() const {
    std::vector<std::pair<std::string, double>> seen;
    for (const Json& line : lines()) {
      if (line.contains("doc")) seen.emplace_back(line["doc"].get<std::string>(), line["ms"].get<double>());
    }
    return seen;
  }

  std::string errors() const { return process_->standard_error(); }

 private:
  std::vector<Json> lines() const {
    std::vector<Json> parsed;
    std::istringstream in(process_->standard_output());
    for (std::string line; std::getline(in, line);) {
      if (auto json = common::json_parse(line)) parsed.push_back(std::move(*json));
    }
    return parsed;
  }

  test::TempDir dir_;
  std::optional<test::ChildProcess> process_;
  unsigned port_ = 0;
};

Json player(int level) {
  return Json{{"level", level},
              {"abilities",
               {{"Q", {{"abilityLevel", 1}}},
                {"W", {{"abilityLevel", 0}}},
                {"E", {{"abilityLevel", 0}}},
                {"R", {{"abilityLevel", 0}}}}}};
}

// A script: its phases, in order.
Json script(std::initializer_list<Json> phases) {
  Json list = Json::array();
  for (const Json& phase : phases) list.push_back(phase);
  return Json{{"phases", std::move(list)}};
}

Json answer_json(const Json& body) { return Json{{"json", body}}; }

class LiveClient : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_DOUBLE(); }

  LiveFetch fetch_active(const LiveDouble& game) {
    return [this, base = game.base()] { return live_fetch(*client, "activeplayer", base); };
  }

  std::shared_ptr<LocalHttpClient> client = lcu_tls_local_client(lcu_tls_root());
};

TEST_F(LiveClient, FetchAnswersTheDocumentOrSaysWhatWentWrong) {
  const Json events{{"Events", Json::array({{{"EventID", 0}, {"EventName", "GameStart"}}})}};
  LiveDouble game(script({
      {{"requests", 1}, {"eventdata", answer_json(events)}},
      {{"requests", 1}, {"eventdata", {{"status", 404}, {"text", "not in game"}}}},
      {{"requests", 1}, {"eventdata", {{"status", 204}}}},
      {{"requests", 1}, {"eventdata", {{"status", 201}, {"json", events}}}},
      {{"requests", 1}, {"eventdata", {{"text", "<html>loading</html>"}, {"contentType", "text/html"}}}},
      {{"eventdata", {{"close", true}}}},
  }));
  ASSERT_NE(game.port(), 0u) << game.errors();
  const auto fetch = [&] { return live_fetch(*client, "eventdata", game.base()); };

  auto doc = fetch();
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(*doc, events);
  for (std::string_view failure : {"liveclient: HTTP 404", "liveclient: HTTP 204", "liveclient: HTTP 201",
                                   "liveclient: non-JSON response"}) {
    doc = fetch();
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), failure);
  }
  doc = fetch();
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().starts_with("liveclient: error sending request")) << doc.error();

  // Only the document's own address was asked for. (A dropped keep-alive
  // connection makes the client send its request once more on a new one.)
  ASSERT_GE(game.requests().size(), 6u);
  for (const auto& [name, ms] : game.requests()) EXPECT_EQ(name, "eventdata");
}

TEST_F(LiveClient, NoGameAndSilentGameFailInTransport) {
  // Nobody listens on the port of a double that has gone.
  std::string base;
  {
    LiveDouble gone(script({{{"activeplayer", answer_json(player(1))}}}));
    base = gone.base();
  }
  auto doc = live_fetch(*client, "activeplayer", base);
  ASSERT_FALSE(doc);
  // The client's one-line description, without the causes it chains on
  // (the system's reason, "Connection refused (os error 111)").
  EXPECT_TRUE(doc.error().starts_with("liveclient: error sending request: ")) << doc.error();
  EXPECT_EQ(doc.error().find("(os error"), std::string::npos) << doc.error();

  LiveDouble silent(script({{{"activeplayer", {{"json", player(1)}, {"delayMs", 4000}}}}}));
  const auto began = std::chrono::steady_clock::now();
  doc = live_fetch(*client, "activeplayer", silent.base());
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().starts_with("liveclient: ")) << doc.error();
  // The double would have answered after 4 s: the request gave up first, and
  // not before its limit.
  EXPECT_GE(took, 2900ms);
}

TEST_F(LiveClient, WaitAnswersWhenTheActivePlayersKeyChanges) {
  LiveDouble game(script({
      {{"requests", 3}, {"activeplayer", answer_json(player(6))}},
      {{"requests", 1}, {"activeplayer", {{"status", 503}}}},
      {{"activeplayer", answer_json(player(7))}},
  }));
  ASSERT_NE(game.port(), 0u) << game.errors();
  common::FakeClock clock;
  auto answer = test::live_wait_in_fake_time(fetch_active(game), clock, live_active_key(player(6)), 200, 5000);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["doc"], player(7));
  EXPECT_EQ((*answer)["key"], live_active_key(player(7)));
  EXPECT_EQ((*answer)["reads"], 4);
  EXPECT_EQ((*answer)["fails"], 1);
  EXPECT_EQ(game.requests().size(), 5u);
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>(4, 200ms));
}

TEST_F(LiveClient, WaitTimesOutAtTheLimitWithTheLatestRead) {
  LiveDouble game(script({{{"activeplayer", answer_json(player(6))}}}));
  ASSERT_NE(game.port(), 0u) << game.errors();
  common::FakeClock clock;
  const auto start = clock.monotonic_now();
  auto answer = test::live_wait_in_fake_time(fetch_active(game), clock, live_active_key(player(6)), 250, 1000);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["key"], live_active_key(player(6)));
  EXPECT_EQ((*answer)["reads"], 5);  // at 0, 250, 500, 750, 1000
  EXPECT_EQ(clock.monotonic_now() - start, 1000ms);
  EXPECT_EQ(game.requests().size(), 5u);

  // A game that keeps failing: the last error once the limit has passed.
  LiveDouble loading(script({{{"activeplayer", {{"status", 404}}}}}));
  answer = test::live_wait_in_fake_time(fetch_active(loading), clock, std::nullopt, 100, 300);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "liveclient: HTTP 404");
  EXPECT_EQ(loading.requests().size(), 4u);
}

TEST_F(LiveClient, WaitInRealTimeEndsWithTheLatestReadOfAnUnchangedGame) {
  // Real pauses on the program's timer between real fetches; the pace itself
  // is checked in fake time by the unit tests. Here only what holds under any
  // load: the wait ends with the game's document, and every read reached the
  // double.
  LiveDouble game(script({{{"activeplayer", {{"json", player(6)}, {"delayMs", 80}}}}}));
  ASSERT_NE(game.port(), 0u) << game.errors();
  test::LiveCommands commands(client, game.base());
  const auto answer = commands.driver->invoke(
      "main", "live_active_wait", {{"since", live_active_key(player(6))}, {"everyMs", 200}, {"waitMs", 1000}});
  ASSERT_EQ(answer.kind, fw::headless::Answer::Kind::json) << answer.error;
  EXPECT_EQ(answer.json["doc"], player(6));
  EXPECT_EQ(answer.json["fails"], 0);
  const auto reads = answer.json["reads"].get<std::size_t>();
  EXPECT_GE(reads, 1u);
  EXPECT_LE(reads, 6u) << "fetches begin at least one interval apart";
  const auto requests = game.requests();
  ASSERT_EQ(requests.size(), reads);
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_GE(requests[i].second, requests[i - 1].second);
}

TEST_F(LiveClient, PagesReachTheGameOnItsOwnPortThroughTheCommands) {
  const Json all{{"gameData", {{"gameMode", "CLASSIC"}}}};
  LiveDouble game(script({{{"allgamedata", answer_json(all)}, {"activeplayer", answer_json(player(3))}}}), 2999);
  if (game.port() != 2999) GTEST_SKIP() << "port 2999 is taken: " << game.errors();

  // The program's own context: the calls pass the command authority too.
  test::LiveCommands commands(client, std::string(live_base_url));
  auto& driver = commands.driver;
  auto answer = driver->invoke("main", "live_get", {{"which", "allgamedata"}});
  ASSERT_EQ(answer.kind, fw::headless::Answer::Kind::json) << answer.error;
  EXPECT_EQ(answer.json, all);

  answer = driver->invoke("main", "live_active_wait", {{"since", nullptr}, {"everyMs", 50}, {"waitMs", 0}});
  ASSERT_EQ(answer.kind, fw::headless::Answer::Kind::json) << answer.error;
  EXPECT_EQ(answer.json,
            (Json{{"doc", player(3)}, {"key", live_active_key(player(3))}, {"reads", 1}, {"fails", 0}}));

  answer = driver->invoke("main", "live_get", {{"which", "AllGameData"}});
  ASSERT_EQ(answer.kind, fw::headless::Answer::Kind::rejection);
  EXPECT_EQ(answer.error, "live_get: unknown document AllGameData");
}

}  // namespace
}  // namespace plexa
