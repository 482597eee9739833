// A headless application with the dispatcher, a registered `Core` over a
// temporary data folder (on the fake clock unless another is given), and the
// windows named (`main` and `overlay-build` by default). No command
// authority: every call reaches the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "framework/headless.hpp"
#include "core/core.hpp"
#include "lib/dispatch.hpp"
#include "temp_dir.hpp"

namespace plexa::test {

// A started headless driver for the builder, with the test context of the
// program's name and version; nothing (and a failure) when it cannot start.
inline std::optional<fw::headless::Driver> start_headless(fw::AppBuilder builder) {
  fw::Context context;
  context.product_name = "Plexa";
  context.version = "0.99.0";
  context.identifier = "plexa-app";
  auto made = fw::headless::Driver::create(std::move(builder), std::move(context));
  if (!made) {
    ADD_FAILURE() << made.error();
    return std::nullopt;
  }
  std::optional<fw::headless::Driver> driver(std::move(*made));
  EXPECT_TRUE(driver->start());
  return driver;
}

class PageHostApp {
 public:
  explicit PageHostApp(std::vector<std::string> labels = {"main", "overlay-build"},
                       std::shared_ptr<common::Clock> core_clock = nullptr) {
    fw::AppBuilder builder;
    builder.invoke_handler(lib_invoke_handler);
    core = std::make_shared<Core>(dir.path() / "userData", std::nullopt,
                                  core_clock ? std::move(core_clock) : std::shared_ptr<common::Clock>(clock));
    builder.manage(core);
    driver = start_headless(std::move(builder));
    if (!driver) return;
    for (const std::string& label : labels) {
      fw::WindowSettings settings;
      settings.label = label;
      EXPECT_TRUE(fw::create_window(driver->app(), settings));
    }
  }

  const fw::App& app() const { return driver->app(); }

  TempDir dir;
  std::shared_ptr<common::FakeClock> clock = std::make_shared<common::FakeClock>();
  std::shared_ptr<Core> core;
  std::optional<fw::headless::Driver> driver;
};

}  // namespace plexa::test
