// The monitor on the real /proc and real scheduling, many passes and game
// cycles in a row: this process keeps its threads and descriptors, and ends
// every game on the normal policy.
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>

#include "framework/headless.hpp"
#include "ingame/perf.hpp"

namespace plexa {
namespace {

std::size_t entries(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

TEST(PerfCycles, ThreadsAndDescriptorsStayTheSame) {
  fw::Context context;
  context.product_name = "Plexa";
  auto made = fw::headless::Driver::create(fw::AppBuilder(), std::move(context));
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(made->start());
  auto clock = std::make_shared<common::FakeClock>();
  Perf perf(platform::system_process_facts(), platform::system_process_scheduling(), clock);

  // One round first, so that lazily made things exist before counting.
  perf_pass(made->app(), perf);
  perf_game(made->app(), perf, true, std::nullopt);
  perf_game(made->app(), perf, false, std::nullopt);
  const std::size_t threads = entries("/proc/self/task");
  const std::size_t descriptors = entries("/proc/self/fd");

  for (int cycle = 0; cycle < 20; ++cycle) {
    perf_game(made->app(), perf, true, "cycle");
    for (int pass = 0; pass < 5; ++pass) {
      clock->advance(std::chrono::seconds(30));
      perf_pass(made->app(), perf);
    }
    EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
    perf_game(made->app(), perf, false, std::nullopt);
    ASSERT_EQ(::sched_getscheduler(0), SCHED_OTHER) << cycle;
  }
  EXPECT_EQ(entries("/proc/self/task"), threads);
  EXPECT_EQ(entries("/proc/self/fd"), descriptors);
  const std::lock_guard lock(perf.mutex);
  EXPECT_LE(perf.state.process_snapshots.size(), 4u) << "90 s of 30 s passes";
  EXPECT_EQ(perf.state.eco_fail, 0u);
}

}  // namespace
}  // namespace plexa
