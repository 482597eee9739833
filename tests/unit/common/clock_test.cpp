#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <thread>

namespace plexa::common {
namespace {

using namespace std::chrono_literals;

TEST(UtcStamp, FormatsCivilTimeInUtc) {
  const struct {
    std::uint64_t unix_ms;
    std::string_view stamp;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},  // milliseconds dropped
      {86'399'999, "1970-01-01T23:59:59Z"},
      {951'782'400'000, "2000-02-29T00:00:00Z"},  // leap day of a year divisible by 400
      {951'868'799'000, "2000-02-29T23:59:59Z"},
      {1'709'164'800'000, "2024-02-29T00:00:00Z"},
      {4'107'542'400'000, "2100-03-01T00:00:00Z"},  // 2100 has no Feb 29
      {1'700'000'000'123, "2023-11-14T22:13:20Z"},
      {253'402'300'799'000, "9999-12-31T23:59:59Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00Z"},  // five-digit year
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utc_stamp(c.unix_ms), c.stamp) << c.unix_ms;
  }
}

TEST(UtcStamp, LargestValueStillFormats) { EXPECT_EQ(utc_stamp(UINT64_MAX), "584556019-04-03T14:25:51Z"); }

TEST(SystemClock, AgreesWithTheSystemWallClock) {
  SystemClock clock;
  const auto before = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
  const std::uint64_t now = clock.now_unix_ms();
  EXPECT_GE(now, before);
  EXPECT_GE(now_unix_ms(), now);
  const auto monotonic = clock.monotonic_now();
  EXPECT_LE(monotonic, std::chrono::steady_clock::now());
}

// A sleep that may end early: the system clock wakes once the condition holds
// (an hour-long sleep would otherwise stall the test); a fake clock sleeps its
// whole fake duration, with the lock held again afterwards.
TEST(Clock, ASleepThatMayEndEarlyEndsWhenWokenOnlyInRealTime) {
  std::mutex mutex;
  std::condition_variable wake;
  bool woken = false;
  SystemClock system;
  std::thread waker([&] {
    const std::lock_guard lock(mutex);
    woken = true;
    wake.notify_all();
  });
  std::unique_lock lock(mutex);
  system.sleep_unless(1h, wake, lock, [&] { return woken; });
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_TRUE(woken);
  lock.unlock();
  waker.join();

  FakeClock fake(0);
  lock.lock();
  fake.sleep_unless(30ms, wake, lock, [] { return true; });
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_EQ(fake.sleeps(), (std::vector<std::chrono::milliseconds>{30ms}));
  EXPECT_EQ(fake.now_unix_ms(), 30U);
}

TEST(FakeClock, WallTimeIsSettableAndClampedBefore1970) {
  FakeClock clock(5'000);
  EXPECT_EQ(clock.now_unix_ms(), 5'000U);
  clock.set_unix_ms(-1);
  EXPECT_EQ(clock.now_unix_ms(), 0U);
  clock.set_unix_ms(-86'400'000);
  EXPECT_EQ(clock.now_unix_ms(), 0U);
  clock.advance(86'400'123ms);
  EXPECT_EQ(clock.now_unix_ms(), 123U);
}

TEST(FakeClock, SleepAdvancesBothClocksAtOnceAndIsRecorded) {
  FakeClock clock(1'000);
  const auto start = clock.monotonic_now();
  clock.sleep_for(250ms);
  clock.sleep_for(1500ms);
  EXPECT_EQ(clock.now_unix_ms(), 2'750U);
  EXPECT_EQ(clock.monotonic_now() - start, 1750ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{250ms, 1500ms}));

  // Changing the wall clock leaves the monotonic clock alone.
  clock.set_unix_ms(0);
  EXPECT_EQ(clock.monotonic_now() - start, 1750ms);
}

TEST(FakeClock, TestCanWaitForAWorkerToSleep) {
  FakeClock clock;
  Clock& injected = clock;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) {
      injected.sleep_for(10s);
    }
  });
  EXPECT_TRUE(clock.wait_for_sleeps(3));
  worker.join();
  EXPECT_EQ(clock.sleep_count(), 3U);
  EXPECT_FALSE(clock.wait_for_sleeps(4, 1ms));
}

}  // namespace
}  // namespace plexa::common
