// The main-thread latency probe in fake time: the budget's edge, one line a
// second with the holds counted in between, the cap of 300 lines, the
// main thread's state, and probing only during a Tab hold in a game.
#include "ingame/perf_stall.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "page_host_app.hpp"
#include "core/status.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;

class StallProbeTest : public ::testing::Test {
 protected:
  // A probe posted now that runs `waited` later; the line it gives.
  std::optional<std::string> hold(std::chrono::milliseconds waited) {
    {
      const std::lock_guard lock(probe->mutex);
      probe->state.posted_at = clock->monotonic_now();
    }
    clock->advance(waited);
    return stall_probe_arrived(*probe);
  }

  // One round on a worker thread (the probe's thread is never the main one).
  void round() {
    std::thread worker([&] { stall_probe_round(host.app().core(), probe); });
    worker.join();
  }

  std::optional<StallProbeState::Time> posted_at() {
    const std::lock_guard lock(probe->mutex);
    return probe->state.posted_at;
  }
  bool outstanding() { return posted_at().has_value(); }

  test::PageHostApp host;
  std::shared_ptr<common::FakeClock> clock = host.clock;
  std::shared_ptr<StallProbe> probe = std::make_shared<StallProbe>(clock);
};

TEST_F(StallProbeTest, BudgetEdgeSuppressionAndCap) {
  EXPECT_FALSE(hold(100ms)) << "100 ms is within the budget";
  EXPECT_EQ(hold(101ms),
            "the host's main thread was held 101 ms: input to the app's windows waits on it (budget 100 ms)");
  // Three holds within the second after a line: counted, not written.
  clock->advance(100ms);
  EXPECT_FALSE(hold(150ms));
  EXPECT_FALSE(hold(150ms));
  EXPECT_FALSE(hold(150ms));
  clock->advance(500ms);
  const auto line = hold(150ms);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with("; 3 more hold(s) over 100 ms since the last line")) << *line;

  // 300 lines a process, then nothing, and nothing counted.
  for (int i = 2; i < 300; ++i) {
    clock->advance(1000ms);
    ASSERT_TRUE(hold(200ms)) << i;
  }
  clock->advance(5000ms);
  EXPECT_FALSE(hold(400ms));
  EXPECT_EQ(probe->state.lines, 300u);
  EXPECT_EQ(probe->state.suppressed, 0u);
}

TEST_F(StallProbeTest, TheMainThreadsStateIsSampledOnceWhenLate) {
  int asked = 0;
  probe->modal_state = [&] {
    ++asked;
    return std::optional<std::string>("in a move or size modal loop, holding the mouse capture");
  };
  round();  // posts
  ASSERT_TRUE(outstanding());
  for (int i = 0; i < 16; ++i) round();  // 400 ms of looks at a blocked main thread
  EXPECT_EQ(asked, 1);
  host.driver->pump();  // the main thread runs the probe
  EXPECT_FALSE(outstanding());
  const auto lines = status_log_copy(host.core->status);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(
      "(budget 100 ms); while held it was in a move or size modal loop, holding the mouse capture"))
      << lines.back();

  // Without a state (the main thread unknown) there is no suffix.
  probe->modal_state = [] { return std::optional<std::string>(); };
  clock->advance(2000ms);
  round();
  for (int i = 0; i < 8; ++i) round();
  host.driver->pump();
  EXPECT_TRUE(status_log_copy(host.core->status).back().ends_with("(budget 100 ms)"));
}

TEST_F(StallProbeTest, OneProbeOutAndAtMostOneEvery100Ms) {
  round();
  ASSERT_TRUE(outstanding());
  const auto first = posted_at();
  round();
  EXPECT_EQ(posted_at(), first) << "the probe still waits on the main thread: no second one";
  host.driver->pump();
  EXPECT_FALSE(outstanding());
  while (!outstanding()) round();
  // The next one once 100 ms have passed, at the first look after that.
  EXPECT_GE(*posted_at() - *first, stall_post_every);
  EXPECT_LE(*posted_at() - *first, stall_post_every + stall_check_every);
}

TEST_F(StallProbeTest, WhileTheMainThreadAnswersTheThreadWakesOncePerProbe) {
  // Ten probes, the main thread running each at once: a second of probing.
  const auto start = clock->monotonic_now();
  const auto sleeps = clock->sleep_count();
  for (int posted = 0; posted < 10;) {
    round();
    if (!outstanding()) continue;
    ++posted;
    host.driver->pump();
  }
  EXPECT_EQ(clock->monotonic_now() - start, 925ms) << "the first after one look, then one every 100 ms";
  // The looks between two probes could only find it too soon to post.
  EXPECT_EQ(clock->sleep_count() - sleeps, 10u);
}

TEST_F(StallProbeTest, DuringAGameOnlyWhileTabIsHeld) {
  bool in_game = true;
  bool tab = false;
  probe->in_game = [&] { return in_game; };
  probe->tab_down = [&] { return tab; };
  const auto sleeps = clock->sleep_count();
  round();
  EXPECT_EQ(clock->sleeps().at(sleeps), 250ms);
  EXPECT_FALSE(outstanding()) << "a game without Tab: nothing posted";
  tab = true;
  round();
  EXPECT_EQ(clock->sleeps().back(), 25ms);
  EXPECT_TRUE(outstanding());
  host.driver->pump();
  in_game = false;
  tab = false;
  for (int i = 0; i < 4; ++i) round();
  EXPECT_TRUE(outstanding()) << "outside a game it probes whether or not Tab is held";
}

}  // namespace
}  // namespace plexa
