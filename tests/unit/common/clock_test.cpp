#include "common/clock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The computer slept an hour before this process started: a time namespace
// whose boot clock runs an hour ahead of its steady clock, as it does after
// an hour asleep. The boot clock counts that hour, the steady clock does not.
// (Where the system lets no process make a time namespace, nothing can be
// shown.)
TEST(SystemClock, TheBootClockCountsTimeAsleepAndTheSteadyClockDoesNot) {
  constexpr int no_time_namespace = 77;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only processes started after the namespace is made live in it.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWTIME) != 0) ::_exit(no_time_namespace);
    const int offsets = ::open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
    constexpr char an_hour_asleep[] = "boottime 3600 0\n";
    if (offsets < 0 || ::write(offsets, an_hour_asleep, sizeof(an_hour_asleep) - 1) < 0)
      ::_exit(no_time_namespace);
    ::close(offsets);
    const pid_t inside = ::fork();
    if (inside < 0) ::_exit(no_time_namespace);
    if (inside == 0) {
      SystemClock clock;
      const auto steady = clock.monotonic_now().time_since_epoch();
      const auto boot = clock.boot_now().time_since_epoch();
      const auto asleep = std::chrono::duration_cast<std::chrono::seconds>(boot - steady);
      ::_exit(asleep >= 3599s && asleep <= 3600s ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(inside, &status, 0) != inside || !WIFEXITED(status)) ::_exit(2);
    ::_exit(WEXITSTATUS(status));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == no_time_namespace) GTEST_SKIP() << "no time namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the boot clock did not count the hour asleep";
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

// The fake computer sleeps: the wall clock and the boot clock move on, the
// steady clock stands still and no sleep of the program's ends.
TEST(FakeClock, ASleepOfTheComputerMovesTheBootClockButNotTheSteadyClock) {
  FakeClock clock(1'000);
  const auto steady = clock.monotonic_now();
  const auto boot = clock.boot_now();
  clock.sleep_for(1s);
  clock.suspend(3600s);
  EXPECT_EQ(clock.monotonic_now() - steady, 1s);
  EXPECT_EQ(clock.boot_now() - boot, 3601s);
  EXPECT_EQ(clock.now_unix_ms(), 3'602'000U);
  EXPECT_EQ(clock.sleep_count(), 1u);
  clock.advance(2s);
  EXPECT_EQ(clock.monotonic_now() - steady, 3s);
  EXPECT_EQ(clock.boot_now() - boot, 3603s);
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
