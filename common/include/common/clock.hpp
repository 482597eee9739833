#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace plexa::common {

// The clock that ages and deadlines are read on: CLOCK_BOOTTIME. Unlike
// steady_clock (CLOCK_MONOTONIC), it goes on while the computer sleeps, so a
// text put before a night's sleep is old after it, and a watcher sees the
// night as the jump it was. It is a type of its own: a reading of it cannot
// be handed to a wait on steady_clock (condition variables, timers and
// sleeps wait on that one), only a duration can.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using BootTime = BootClock::time_point;

// Time as the rest of the program sees it. Code that waits or stamps takes a
// Clock so tests can run it in fake time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01T00:00:00Z, sub-millisecond part dropped;
  // 0 when the wall clock is set before 1970.
  virtual std::uint64_t now_unix_ms() = 0;
  // The steady clock: what the program's own waits run on, stopped while
  // the computer sleeps.
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  // The boot clock, time asleep included. By default it reads as the steady
  // clock: a clock that knows of no sleep.
  virtual BootTime boot_now();
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // Sleeps like sleep_for, holding `lock` before and after; a clock in real
  // time ends the sleep early once `woken` holds, checked under `lock` each
  // time `wake` is notified. By default the sleep is sleep_for's, unlocked.
  virtual void sleep_unless(std::chrono::milliseconds duration, std::condition_variable& wake,
                            std::unique_lock<std::mutex>& lock, const std::function<bool()>& woken);
};

class SystemClock final : public Clock {
 public:
  std::uint64_t now_unix_ms() override;
  std::chrono::steady_clock::time_point monotonic_now() override;
  BootTime boot_now() override;
  void sleep_for(std::chrono::milliseconds duration) override;
  void sleep_unless(std::chrono::milliseconds duration, std::condition_variable& wake,
                    std::unique_lock<std::mutex>& lock, const std::function<bool()>& woken) override;
};

// Test double. Wall time is set by the test (before 1970 allowed); sleep_for
// returns at once after moving every clock forward by the duration. Every
// member is safe to call from any thread.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t unix_ms = 1'700'000'000'000);

  std::uint64_t now_unix_ms() override;
  std::chrono::steady_clock::time_point monotonic_now() override;
  BootTime boot_now() override;
  void sleep_for(std::chrono::milliseconds duration) override;

  // Moves the wall clock only (as when the user changes the system time).
  void set_unix_ms(std::int64_t unix_ms);
  // Moves every clock forward.
  void advance(std::chrono::milliseconds duration);
  // The computer sleeps for `duration`: the wall clock and the boot clock
  // move on, the steady clock stands still.
  void suspend(std::chrono::milliseconds duration);

  // Number of sleep_for calls so far, and their durations in call order.
  [[nodiscard]] std::size_t sleep_count() const;
  [[nodiscard]] std::vector<std::chrono::milliseconds> sleeps() const;
  // Blocks (in real time, at most `timeout`) until sleep_for has been called
  // at least `count` times; true when it has. Lets a test wait until a
  // worker thread has reached its wait.
  bool wait_for_sleeps(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable slept_;
  std::int64_t unix_ms_;
  std::chrono::steady_clock::time_point monotonic_;
  BootTime boot_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Wall clock of the system, as SystemClock::now_unix_ms.
[[nodiscard]] std::uint64_t now_unix_ms();

// "YYYY-MM-DDTHH:MM:SSZ" in UTC (proleptic Gregorian calendar, at least four
// year digits); milliseconds are dropped.
[[nodiscard]] std::string utc_stamp(std::uint64_t unix_ms);

}  // namespace plexa::common
