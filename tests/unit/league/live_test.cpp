// The live data API's rules without a game: the active player's key, the pace
// of a wait, and the wait itself over a scripted fetch in fake time.
#include "league/live.hpp"
#include "live_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>

#include "league/lcu/tls.hpp"
#include "loopback_port.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;
using common::Json;

Json parse(std::string_view text) { return *common::json_parse(text); }

TEST(LiveActiveKey, CopiesLevelAndRanksAsGiven) {
  const struct {
    std::string_view doc;
    std::string_view key;
  } cases[] = {
      {R"({"level":6,"abilities":{"Q":{"abilityLevel":3},"W":{"abilityLevel":1},"E":{"abilityLevel":1},
          "R":{"abilityLevel":1}}})",
       "[6,3,1,1,1]"},
      {R"({"level":6})", "[6,null,null,null,null]"},
      {R"({"level":6,"abilities":[1,2,3]})", "[6,null,null,null,null]"},
      {R"({"level":6,"abilities":{"Q":5,"W":{"abilityLevel":"2"},"R":{}}})", "[6,null,\"2\",null,null]"},
      {R"({"level":6.5,"abilities":{"E":{"abilityLevel":{"x":1}}}})", "[6.5,null,null,{\"x\":1},null]"},
      {R"({"abilities":{"Q":{"abilityLevel":1}}})", "[null,1,null,null,null]"},
      {R"([6])", "[null,null,null,null,null]"},
      {"null", "[null,null,null,null,null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(live_active_key(parse(c.doc)), c.key);
  }
}

TEST(LiveWaitPace, ClampsIntervalAndLimit) {
  const struct {
    std::uint64_t every_ms, wait_ms;
    std::int64_t interval_ms, limit_ms;
  } cases[] = {
      {0, 0, 50, 0},          // the limit's floor is the page's 0, not the interval
      {0, 9000, 50, 5000},    //
      {200, 0, 200, 200},     //
      {200, 1000, 200, 1000},  //
      {3000, 1000, 1000, 3000},  // polls at 1 s, waits at least the asked 3 s
      {1000, 7000, 1000, 5000},  //
      // An interval above the 5 s ceiling would put the limit's floor over its
      // ceiling; the ceiling wins.
      {5001, 0, 1000, 5000},
      {60000, 100, 1000, 5000},
      {UINT64_MAX, UINT64_MAX, 1000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.every_ms << " / " << c.wait_ms);
    const LiveWaitPace pace = live_wait_pace(c.every_ms, c.wait_ms);
    EXPECT_EQ(pace.interval.count(), c.interval_ms);
    EXPECT_EQ(pace.limit.count(), c.limit_ms);
  }
}

TEST(LiveFetch, OnlyTheThreeDocumentsAreAsked) {
  // Refused before any request: the client is never used for these.
  const auto client = lcu_tls_local_client(lcu_tls_root());
  for (std::string_view which : {"ActivePlayer", "activeplayer ", "", "playerlist", "../activeplayer"}) {
    SCOPED_TRACE(which);
    auto result = live_fetch(*client, which, "https://127.0.0.1:1/liveclientdata/");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "live_get: unknown document " + std::string(which));
  }
}

// A game whose answers are scripted, one per fetch; every fetch takes
// `fetch_time` of the fake clock. After the script, the last answer repeats.
class ScriptedGame {
 public:
  ScriptedGame(common::FakeClock& clock, std::chrono::milliseconds fetch_time = 0ms)
      : clock_(clock), fetch_time_(fetch_time) {}

  ScriptedGame& then(std::expected<Json, std::string> answer, int times = 1) {
    for (int i = 0; i < times; ++i) script_.push_back(answer);
    return *this;
  }

  LiveFetch fetch() {
    return [this]() -> std::expected<Json, std::string> {
      began_.push_back(clock_.monotonic_now());
      clock_.advance(fetch_time_);
      auto answer = script_.front();
      if (script_.size() > 1) script_.pop_front();
      return answer;
    };
  }

  // Milliseconds between the beginnings of consecutive fetches.
  std::vector<std::int64_t> gaps() const {
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < began_.size(); ++i) {
      gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(began_[i] - began_[i - 1]).count());
    }
    return gaps;
  }
  std::size_t fetches() const { return began_.size(); }

 private:
  common::FakeClock& clock_;
  std::chrono::milliseconds fetch_time_;
  std::deque<std::expected<Json, std::string>> script_;
  std::vector<std::chrono::steady_clock::time_point> began_;
};

Json player(int level, int q = 1) {
  return Json{{"level", level},
              {"abilities",
               {{"Q", {{"abilityLevel", q}}},
                {"W", {{"abilityLevel", 0}}},
                {"E", {{"abilityLevel", 0}}},
                {"R", {{"abilityLevel", 0}}}}}};
}

std::string key_of(int level, int q = 1) { return live_active_key(player(level, q)); }

const std::unexpected<std::string> refused("liveclient: error sending request: Connection refused");

TEST(LiveActiveWait, WithoutSinceAnswersTheFirstRead) {
  common::FakeClock clock;
  ScriptedGame game(clock);
  game.then(player(6));
  auto answer = test::live_wait_in_fake_time(game.fetch(), clock, std::nullopt, 200, 5000);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (Json{{"doc", player(6)}, {"key", key_of(6)}, {"reads", 1}, {"fails", 0}}));
  EXPECT_EQ(clock.sleep_count(), 0u);

  // A key the page holds that differs from the game's: the same at once.
  ScriptedGame other(clock);
  other.then(player(7));
  answer = test::live_wait_in_fake_time(other.fetch(), clock, key_of(6), 200, 5000);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["key"], key_of(7));
  EXPECT_EQ(other.fetches(), 1u);
}

TEST(LiveActiveWait, AnswersAtTheReadThatChangesTheKey) {
  common::FakeClock clock;
  ScriptedGame game(clock);
  game.then(player(6), 3).then(player(7)).then(player(8));
  auto answer = test::live_wait_in_fake_time(game.fetch(), clock, key_of(6), 250, 5000);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["doc"], player(7));
  EXPECT_EQ((*answer)["key"], key_of(7));
  EXPECT_EQ((*answer)["reads"], 4);
  EXPECT_EQ(game.gaps(), (std::vector<std::int64_t>{250, 250, 250}));
}

TEST(LiveActiveWait, UnchangedKeyAnswersTheLatestReadAtTheLimit) {
  common::FakeClock clock;
  ScriptedGame game(clock);
  game.then(player(6));
  const auto start = clock.monotonic_now();
  auto answer = test::live_wait_in_fake_time(game.fetch(), clock, key_of(6), 200, 1000);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["key"], key_of(6));
  // Reads at 0, 200, ..., 1000: the limit is checked after each read.
  EXPECT_EQ((*answer)["reads"], 6);
  EXPECT_EQ((*answer)["fails"], 0);
  EXPECT_EQ(clock.monotonic_now() - start, 1000ms);
}

TEST(LiveActiveWait, FetchesBeginOneIntervalApart) {
  // The time a fetch takes counts towards the interval.
  {
    common::FakeClock clock;
    ScriptedGame game(clock, 30ms);
    game.then(player(6));
    ASSERT_TRUE(test::live_wait_in_fake_time(game.fetch(), clock, key_of(6), 200, 1000));
    EXPECT_EQ(game.gaps(), std::vector<std::int64_t>(5, 200));
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>(5, 170ms));
  }
  // A fetch slower than the interval is followed by the next at once.
  {
    common::FakeClock clock;
    ScriptedGame game(clock, 120ms);
    game.then(player(6));
    ASSERT_TRUE(test::live_wait_in_fake_time(game.fetch(), clock, key_of(6), 50, 500));
    EXPECT_EQ(game.gaps(), std::vector<std::int64_t>(4, 120));
    EXPECT_EQ(clock.sleep_count(), 0u);
  }
}

TEST(LiveActiveWait, FailuresAreRetriedUntilTheLimit) {
  // No game: the last failure once the limit has passed.
  {
    common::FakeClock clock;
    ScriptedGame game(clock);
    game.then(std::unexpected(std::string("liveclient: HTTP 404")), 2).then(refused);
    auto answer = test::live_wait_in_fake_time(game.fetch(), clock, std::nullopt, 100, 450);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), refused.error());
    EXPECT_EQ(game.fetches(), 6u);  // 0, 100, ..., 500
  }
  // A game that comes up during the wait: the failures show in "fails".
  {
    common::FakeClock clock;
    ScriptedGame game(clock);
    game.then(refused, 3).then(player(1));
    auto answer = test::live_wait_in_fake_time(game.fetch(), clock, std::nullopt, 100, 5000);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["reads"], 1);
    EXPECT_EQ((*answer)["fails"], 3);
  }
  // Failures between reads of an unchanged key do not end the wait early.
  {
    common::FakeClock clock;
    ScriptedGame game(clock);
    game.then(player(6)).then(refused, 2).then(player(6), 2).then(player(7));
    auto answer = test::live_wait_in_fake_time(game.fetch(), clock, key_of(6), 100, 5000);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["key"], key_of(7));
    EXPECT_EQ((*answer)["reads"], 4);
    EXPECT_EQ((*answer)["fails"], 2);
  }
}

TEST(LiveActiveWaitCommand, WaitsHoldNoThreadSoOtherTaskCommandsRunMeanwhile) {
  // No game where the client looks.
  const test::RefusingLoopbackPort refusing;
  ASSERT_NE(refusing.port(), 0);
  test::LiveCommands commands(lcu_tls_local_client(lcu_tls_root()),
                              fmt::format("https://127.0.0.1:{}/liveclientdata/", refusing.port()));
  auto& driver = commands.driver;

  // More waits than the pool has threads, each retrying a game that is not
  // there for its whole 5 s.
  std::vector<std::shared_ptr<fw::headless::PendingCall>> waits;
  for (int i = 0; i < 16; ++i) {
    waits.push_back(driver->call("main", "live_active_wait", {{"since", "x"}, {"everyMs", 1000}, {"waitMs", 5000}}));
  }
  const auto waits_answered = [&] {
    return std::ranges::count_if(waits, [](const auto& wait) { return wait->done(); });
  };
  // A task command is answered while every wait is still waiting.
  auto load = driver->call("main", "vfs_load");
  ASSERT_TRUE(driver->run_until([&] { return load->done(); }));
  EXPECT_EQ(waits_answered(), 0);

  ASSERT_TRUE(driver->run_until([&] { return waits_answered() == 16; }));
  for (const auto& wait : waits) {
    ASSERT_EQ(wait->answer()->kind, fw::headless::Answer::Kind::rejection);
    EXPECT_TRUE(wait->answer()->error.starts_with("liveclient: error sending request: ")) << wait->answer()->error;
  }
}

}  // namespace
}  // namespace plexa
