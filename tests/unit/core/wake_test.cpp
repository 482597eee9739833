// The wake watch in fake time: which cycles count as a wake, and the thread
// emitting `update:wake` to the main page.
#include "core/wake.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "page_host_app.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;

// Fake time whose wall clock also moves by `jump_ms` during each sleep, as
// when the PC sleeps or the user sets the clock.
class JumpingClock final : public common::Clock {
 public:
  std::uint64_t now_unix_ms() override { return fake.now_unix_ms(); }
  std::chrono::steady_clock::time_point monotonic_now() override { return fake.monotonic_now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    fake.sleep_for(duration);
    fake.set_unix_ms(static_cast<std::int64_t>(fake.now_unix_ms()) + jump_ms);
  }

  common::FakeClock fake;
  std::int64_t jump_ms = 0;
};

std::size_t wakes_heard(test::PageHostApp& app) {
  app.driver->pump();
  return std::ranges::count_if(app.driver->events("main"),
                               [](const auto& e) { return e.event == "update:wake" && e.payload.is_null(); });
}

TEST(WakeWatch, ACycleLongerThanEightySecondsOfWallClockIsAWake) {
  struct Case {
    const char* what;
    std::int64_t jump_ms;  // on top of the 20 s sleep
    bool wake;
  };
  const std::vector<Case> cases = {
      {"a plain cycle", 0, false},
      {"exactly 80.0 s", 60'000, false},
      {"80.001 s", 60'001, true},
      {"80.1 s", 60'100, true},
      {"clock forward by two minutes", 120'000, true},
      {"asleep for ten minutes", 600'000, true},
      {"clock set back by an hour", -3'600'000, false},
      {"clock set back a little", -25'000, false},
  };
  test::PageHostApp app;
  ASSERT_TRUE(app.driver->listen("main", "update:wake"));
  JumpingClock clock;
  std::size_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock.jump_ms = c.jump_ms;
    EXPECT_EQ(wakewatch_cycle(app.app(), clock), c.wake);
    expected += c.wake ? 1 : 0;
    EXPECT_EQ(wakes_heard(app), expected) << "one event per waking cycle";
    EXPECT_EQ(clock.fake.sleeps().back(), 20'000ms);
  }
}

TEST(WakeWatch, AWakeWithoutAMainWindowIsIgnored) {
  test::PageHostApp app;
  ASSERT_TRUE(app.app().get_window("main")->destroy());
  app.driver->pump();
  JumpingClock clock;
  clock.jump_ms = 600'000;
  EXPECT_TRUE(wakewatch_cycle(app.app(), clock));
}

// Sleeps until the test lets one cycle pass; the wall clock jumps ten
// minutes in each.
class GatedClock final : public common::Clock {
 public:
  std::uint64_t now_unix_ms() override { return fake.now_unix_ms(); }
  std::chrono::steady_clock::time_point monotonic_now() override { return fake.monotonic_now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return passes > 0; });
    --passes;
    fake.advance(duration);
    fake.set_unix_ms(static_cast<std::int64_t>(fake.now_unix_ms()) + 600'000);
  }
  void let_one_pass() {
    std::lock_guard lock(mutex);
    ++passes;
    changed.notify_all();
  }
  bool wait_for_sleeper(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return waiting >= count; });
  }

  common::FakeClock fake;
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  int passes = 0;
};

TEST(WakeWatch, TheThreadEmitsOnceForEachWakingCycle) {
  test::PageHostApp app;
  ASSERT_TRUE(app.driver->listen("main", "update:wake"));
  // Shared with the thread, which runs (blocked in its sleep) until the
  // process ends.
  auto clock = std::make_shared<GatedClock>();
  ASSERT_TRUE(wakewatch_start(app.app(), clock));
  for (int cycle = 1; cycle <= 3; ++cycle) {
    ASSERT_TRUE(clock->wait_for_sleeper(cycle));
    EXPECT_TRUE(
        app.driver->run_until([&] { return wakes_heard(app) == static_cast<std::size_t>(cycle - 1); }));
    clock->let_one_pass();
  }
  ASSERT_TRUE(clock->wait_for_sleeper(4));
  EXPECT_TRUE(app.driver->run_until([&] { return wakes_heard(app) == 3; }));
}

}  // namespace
}  // namespace plexa
