// How long the HTTPS client's loop waits between its rounds, in fake time.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "common/https.hpp"

namespace plexa::common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HttpsLoopWait, WaitsForTheEarliestDeadlineAtMostASecondAndWithNothingRunningUntilWoken) {
  const Clock::time_point now{1000s};
  struct Case {
    const char* what;
    std::optional<Clock::time_point> earliest;  // none: nothing runs
    std::optional<std::chrono::milliseconds> wait;  // none: until woken
  } cases[] = {
      {"nothing runs", std::nullopt, std::nullopt},
      {"a deadline 300 ms away", now + 300ms, 301ms},
      {"a deadline past", now - 5ms, 0ms},
      {"a deadline 10 s away", now + 10s, 1000ms},
      {"exchanges without a deadline", Clock::time_point::max(), 1000ms},
  };
  for (const auto& c : cases) EXPECT_EQ(https_detail::loop_wait(now, c.earliest), c.wait) << c.what;
}

}  // namespace
}  // namespace plexa::common
