// Runs `live_active_wait` to its answer in fake time: each pause moves the
// fake clock forward (recorded as one of its sleeps) before the next fetch.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "live.hpp"

namespace plexa::test {

inline std::expected<common::Json, std::string> live_wait_in_fake_time(LiveFetch fetch, common::FakeClock& clock,
                                                                       const std::optional<std::string>& since,
                                                                       std::uint64_t every_ms, std::uint64_t wait_ms) {
  std::optional<std::expected<common::Json, std::string>> answer;
  std::deque<std::function<void()>> next_fetches;
  auto timer = [&](std::chrono::milliseconds pause, std::function<void()> next) -> std::expected<void, std::string> {
    if (pause.count() > 0) clock.sleep_for(pause);
    next_fetches.push_back(std::move(next));
    return {};
  };
  // The test's clock, not owned.
  std::shared_ptr<common::Clock> shared(std::shared_ptr<void>(), &clock);
  live_active_wait(std::move(fetch), shared, timer, since, every_ms, wait_ms,
                   [&](std::expected<common::Json, std::string> done) { answer = std::move(done); });
  while (!answer && !next_fetches.empty()) {
    auto next = std::move(next_fetches.front());
    next_fetches.pop_front();
    next();
  }
  if (!answer) return std::unexpected(std::string("the wait never answered"));
  return std::move(*answer);
}

}  // namespace plexa::test
