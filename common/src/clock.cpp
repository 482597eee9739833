/*
 * Reads wall, monotonic and boot time from the operating system or from a simulated clock, and
 * formats wall time as UTC text. The simulated clock keeps its three readings and a list of sleeps
 * behind one mutex. Sleeping on it returns without waiting: it moves the readings forward, records
 * the duration and then notifies, so another thread can wait until a given number of sleeps has
 * happened.
 */
#include "common/clock.hpp"

#include <fmt/format.h>
#include <time.h>

#include <thread>

namespace plexa::common {
namespace {

// Without the clamp, the cast would turn -1 into 2^64 - 1, a date far in the future.
std::uint64_t clamp_to_epoch(std::int64_t unix_ms) {
  return unix_ms < 0 ? 0 : static_cast<std::uint64_t>(unix_ms);
}

}  // namespace

std::uint64_t now_unix_ms() {
  // duration_cast truncates; anything before 1970 (even by less than a
  // millisecond) ends up at or below zero and is clamped.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return clamp_to_epoch(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

BootTime BootClock::now() noexcept {
  timespec reading{};
  // Linux has had it since 2.6.39; it cannot fail with a valid clock id.
  ::clock_gettime(CLOCK_BOOTTIME, &reading);
  return BootTime(std::chrono::seconds(reading.tv_sec) + std::chrono::nanoseconds(reading.tv_nsec));
}

BootTime Clock::boot_now() { return BootTime(monotonic_now().time_since_epoch()); }

std::uint64_t SystemClock::now_unix_ms() { return common::now_unix_ms(); }

std::chrono::steady_clock::time_point SystemClock::monotonic_now() {
  return std::chrono::steady_clock::now();
}

BootTime SystemClock::boot_now() { return BootClock::now(); }

// The caller must hold `lock` and gets it back held. This default ignores the condition variable
// and the predicate, so it sleeps the full duration even when the predicate already holds.
void Clock::sleep_unless(std::chrono::milliseconds duration, std::condition_variable&,
                         std::unique_lock<std::mutex>& lock, const std::function<bool()>&) {
  lock.unlock();
  sleep_for(duration);
  lock.lock();
}

void SystemClock::sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void SystemClock::sleep_unless(std::chrono::milliseconds duration, std::condition_variable& wake,
                               std::unique_lock<std::mutex>& lock, const std::function<bool()>& woken) {
  // The predicate is tested before the first wait and after each wake-up, so an earlier
  // notification is not lost and a spurious one does not end the sleep.
  wake.wait_for(lock, duration, woken);
}

FakeClock::FakeClock(std::int64_t unix_ms)
    // An arbitrary, non-zero start, so a test can subtract a little without
    // reaching the clock's epoch.
    : unix_ms_(unix_ms),
      monotonic_(std::chrono::steady_clock::time_point{} + std::chrono::hours(24)),
      boot_(BootTime{} + std::chrono::hours(24)) {}

std::uint64_t FakeClock::now_unix_ms() {
  const std::lock_guard lock(mutex_);
  return clamp_to_epoch(unix_ms_);
}

std::chrono::steady_clock::time_point FakeClock::monotonic_now() {
  const std::lock_guard lock(mutex_);
  return monotonic_;
}

BootTime FakeClock::boot_now() {
  const std::lock_guard lock(mutex_);
  return boot_;
}

void FakeClock::sleep_for(std::chrono::milliseconds duration) {
  {
    const std::lock_guard lock(mutex_);
    // A zero or negative sleep is still recorded but must not turn time back.
    if (duration.count() > 0) {
      unix_ms_ += duration.count();
      monotonic_ += duration;
      boot_ += duration;
    }
    sleeps_.push_back(duration);
  }
  slept_.notify_all();
}

// The negative value is stored unclamped: after -5 the clock reads 0, and advancing it by 10 ms
// gives 5.
void FakeClock::set_unix_ms(std::int64_t unix_ms) {
  const std::lock_guard lock(mutex_);
  unix_ms_ = unix_ms;
}

void FakeClock::advance(std::chrono::milliseconds duration) {
  const std::lock_guard lock(mutex_);
  unix_ms_ += duration.count();
  monotonic_ += duration;
  boot_ += duration;
}

// Leaves the monotonic reading behind, as on Linux, where CLOCK_MONOTONIC stops during a system
// suspend and CLOCK_BOOTTIME does not.
void FakeClock::suspend(std::chrono::milliseconds duration) {
  const std::lock_guard lock(mutex_);
  unix_ms_ += duration.count();
  boot_ += duration;
}

std::size_t FakeClock::sleep_count() const {
  const std::lock_guard lock(mutex_);
  return sleeps_.size();
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  const std::lock_guard lock(mutex_);
  return sleeps_;
}

// Sleeps recorded before the call count too; false means the timeout passed with fewer than
// `count`.
bool FakeClock::wait_for_sleeps(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return slept_.wait_for(lock, timeout, [&] { return sleeps_.size() >= count; });
}

std::string utc_stamp(std::uint64_t unix_ms) {
  constexpr std::uint64_t ms_per_day = 86'400'000;
  const auto days = static_cast<std::int64_t>(unix_ms / ms_per_day);
  const std::uint64_t seconds_of_day = (unix_ms % ms_per_day) / 1000;

  // Days since 1970-01-01 to a civil date (H. Hinnant's days_from_civil
  // inverse), in 400-year eras starting on March 1st.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = z / 146'097;  // z is never negative here
  const std::int64_t doe = z - era * 146'097;
  // Takes out the leap days so that dividing by 365 gives the year of the era. Day 11016 has era 4
  // and doe 146096: (146096 - 100 + 4 - 1) / 365 = 399, where leaving out the last term would give
  // 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day last. Continuing the example, doy 365
  // gives mp 11, day 29 and month 2.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the era year that began the March before, hence the extra 1:
  // 399 + 1600 + 1 = 2000.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, seconds_of_day / 3600,
                     seconds_of_day / 60 % 60, seconds_of_day % 60);
}

}  // namespace plexa::common
