/*
 * Checks which environment variable decides the roaming and the local application data folder.
 * Each case is first laid into a guarded environment, then both lookups run and their results are
 * compared as text. The rows rank the sources: an absolute override, then an absolute XDG folder,
 * then the default below HOME.
 */
#include "platform/known_folders.hpp"

#include "env_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace plexa::platform {
namespace {

TEST(KnownFolders, OverrideThenAbsoluteXdgThenHomeDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> override_value, xdg, home;
    std::string roaming, local;
  };
  const std::vector<Case> cases = {
      {"overrides win", "/data/roam", "/xdg", "/home/u", "/data/roam", "/data/roam"},
      {"absolute XDG", std::nullopt, "/xdg", "/home/u", "/xdg", "/xdg"},
      {"relative XDG is ignored", std::nullopt, "xdg", "/home/u", "/home/u/.config", "/home/u/.local/share"},
      {"empty override is ignored", "", std::nullopt, "/home/u", "/home/u/.config", "/home/u/.local/share"},
      {"relative override is ignored", "data", "/xdg", "/home/u", "/xdg", "/xdg"},
  };
  for (const auto& c : cases) {
    // All five variables are assigned in each case, the unset ones as nullopt, so no row inherits
    // a value from the row before.
    test::EnvGuard env;
    env.set("APPDATA", c.override_value);
    env.set("LOCALAPPDATA", c.override_value);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    auto roaming = roaming_app_data();
    auto local = local_app_data();
    ASSERT_TRUE(roaming && local) << c.name;
    EXPECT_EQ(roaming->string(), c.roaming) << c.name;
    EXPECT_EQ(local->string(), c.local) << c.name;
  }
}

}  // namespace
}  // namespace plexa::platform
