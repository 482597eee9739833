// A headless application with `Core` registered over a throw-away store
// folder, as setup leaves it just before the main window is built. The test's
// thread is the application's main thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "manifest/context/app_context.hpp"
#include "manifest/context/asset_index.hpp"
#include "framework/headless.hpp"
#include "core/core.hpp"
#include "core/status.hpp"
#include "temp_dir.hpp"

namespace plexa::test {

class WindowApp {
 public:
  WindowApp() {
    fw::AppBuilder builder;
    const std::filesystem::path store = dir_.path() / "userData";
    builder.setup([store](const fw::App& app) -> std::expected<void, std::string> {
      app.manage(std::make_shared<Core>(store, std::nullopt, std::make_shared<common::FakeClock>()));
      return {};
    });
    auto made = fw::headless::Driver::create(std::move(builder), app_context_build(builtin_asset_index()));
    EXPECT_TRUE(made.has_value());
    driver_ = std::make_unique<fw::headless::Driver>(std::move(*made));
    EXPECT_TRUE(driver_->start());
  }

  fw::headless::Driver& driver() { return *driver_; }
  const fw::App& app() const { return driver_->app(); }
  Core& core() const { return *app().try_state<Core>(); }
  std::filesystem::path store() const { return dir_.path() / "userData"; }

  std::vector<std::string> log() const { return status_log_copy(core().status); }
  // The lines that end with "[<category>] <message>".
  std::size_t logged(const std::string& category, const std::string& message) const {
    const std::string tail = "[" + category + "] " + message;
    const auto lines = log();
    return std::ranges::count_if(lines, [&](const std::string& line) { return line.ends_with(tail); });
  }

 private:
  TempDir dir_;
  std::unique_ptr<fw::headless::Driver> driver_;
};

}  // namespace plexa::test
