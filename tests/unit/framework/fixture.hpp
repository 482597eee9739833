// Shared helpers of the framework's unit tests: an in-memory page source and
// a headless app built from a builder.
#pragma once

#include <gtest/gtest.h>

#include "framework/headless.hpp"
#include "memory_assets.hpp"

namespace plexa::fw::test {

inline Context test_context() {
  Context context;
  context.product_name = "Plexa Test";
  context.identifier = "com.plexa.test";
  context.assets = std::make_shared<MemoryAssets>(std::map<std::string, std::string>{{"/index.html", "<html></html>"}});
  return context;
}

// A started headless app.
inline headless::Driver started(AppBuilder builder, Context context = test_context()) {
  auto driver = headless::Driver::create(std::move(builder), std::move(context));
  EXPECT_TRUE(driver.has_value()) << (driver ? "" : driver.error());
  driver->start();
  return std::move(*driver);
}

inline WindowSettings window_named(std::string label) {
  WindowSettings settings;
  settings.label = std::move(label);
  return settings;
}

}  // namespace plexa::fw::test
