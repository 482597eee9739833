// The live data API in tests: a wait run to its answer in fake time, and the
// program's commands over a game served at a chosen address.
#pragma once

#include <deque>
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "manifest/context/app_context.hpp"
#include "manifest/context/asset_index.hpp"
#include "framework/headless.hpp"
#include "core/core.hpp"
#include "lib/dispatch.hpp"
#include "league/live.hpp"
#include "temp_dir.hpp"

namespace plexa::test {

// Runs `live_active_wait` to its answer in fake time: each pause moves the
// fake clock forward (recorded as one of its sleeps) before the next fetch.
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

// The program's commands (through its own context and authority) with a Core
// of their own, whose live client reads the game at `base`.
struct LiveCommands {
  LiveCommands(std::shared_ptr<LocalHttpClient> client, const std::string& base) {
    fw::AppBuilder builder;
    builder.invoke_handler(lib_invoke_handler);
    auto made = fw::headless::Driver::create(std::move(builder), app_context_build(builtin_asset_index()));
    EXPECT_TRUE(made) << made.error();
    driver.emplace(std::move(*made));
    EXPECT_TRUE(driver->start());
    fw::WindowSettings settings;
    settings.label = "main";
    EXPECT_TRUE(fw::create_window(driver->app(), settings));
    auto core = std::make_shared<Core>(store.path(), std::nullopt, std::make_shared<common::SystemClock>());
    core->live->client = std::move(client);
    core->live->base = base;
    driver->app().manage(core);
  }

  TempDir store;
  std::optional<fw::headless::Driver> driver;
};

}  // namespace plexa::test
