// A headless application with the dispatcher, a registered `Core` over a
// temporary data folder, and the windows `main` and `overlay-build`. No
// command authority: every call reaches the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "framework/headless.hpp"
#include "lib/core.hpp"
#include "lib/dispatch.hpp"
#include "temp_dir.hpp"

namespace plexa::test {

class PageHostApp {
 public:
  PageHostApp() {
    fw::AppBuilder builder;
    builder.invoke_handler(lib_invoke_handler);
    core = std::make_shared<Core>(dir.path() / "userData", std::nullopt, clock);
    builder.manage(core);
    fw::Context context;
    context.product_name = "Plexa";
    context.version = "0.99.0";
    context.identifier = "plexa-app";
    auto made = fw::headless::Driver::create(std::move(builder), std::move(context));
    if (!made) {
      ADD_FAILURE() << made.error();
      return;
    }
    driver.emplace(std::move(*made));
    EXPECT_TRUE(driver->start());
    for (const char* label : {"main", "overlay-build"}) {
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
