// A started headless application for a module's tests: the builder the test
// filled, user folders under a test folder, and the windows it names.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/headless.hpp"

namespace plexa::test {

// The identity of the program, at `version`.
inline fw::Context headless_context(std::string version) {
  fw::Context context;
  context.product_name = "Plexa";
  context.version = std::move(version);
  context.identifier = "plexa-app";
  return context;
}

// Builds and starts the application with roaming and local data folders
// under `dir`, then opens a plain window for each label.
inline std::optional<fw::headless::Driver> headless_start(fw::AppBuilder builder, fw::Context context,
                                                          const std::filesystem::path& dir,
                                                          const std::vector<std::string>& labels) {
  auto made = fw::headless::Driver::create(std::move(builder), std::move(context),
                                           fw::UserFolders{dir / "roaming", dir / "local"});
  if (!made) {
    ADD_FAILURE() << made.error();
    return std::nullopt;
  }
  std::optional<fw::headless::Driver> driver(std::move(*made));
  EXPECT_TRUE(driver->start());
  for (const std::string& label : labels) {
    fw::WindowSettings settings;
    settings.label = label;
    EXPECT_TRUE(fw::create_window(driver->app(), settings)) << label;
  }
  return driver;
}

}  // namespace plexa::test
