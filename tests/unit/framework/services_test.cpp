/*
 * Checks the login entry, the optional services and the data folders against a controlled
 * environment. Each test sets the variables it depends on before the service or app is made, and
 * the two that write files do so under a temporary folder. The autostart service is built on its
 * own, while the other tests reach theirs through a started app.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "env_guard.hpp"
#include "fixture.hpp"
#include "framework/internal/autostart.hpp"
#include "temp_dir.hpp"

namespace plexa::fw {
namespace {

// A file that cannot be opened reads as an empty string, so a missing entry shows up as a failed
// comparison.
std::string read(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(Autostart, EnableWritesTheEntryAndHiddenCountsAsDisabled) {
  plexa::test::TempDir dir;
  plexa::test::EnvGuard config;
  config.set("XDG_CONFIG_HOME", dir.path().string());
  autostart::XdgAutostart service("com.plexa.app", "Plexa", "/opt/plexa/plexa", {"--autostart"});
  const auto entry = dir.path() / "autostart" / "com.plexa.app.desktop";

  EXPECT_EQ(service.is_enabled(), false);
  ASSERT_TRUE(service.enable());
  EXPECT_EQ(read(entry),
            "[Desktop Entry]\nType=Application\nName=Plexa\nExec=/opt/plexa/plexa --autostart\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(service.is_enabled(), true);

  // The appended line leaves X-GNOME-Autostart-enabled=true in place, so this shows that Hidden
  // outweighs it. Enabling again must undo the hiding.
  std::ofstream(entry, std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(service.is_enabled(), false);
  ASSERT_TRUE(service.enable());
  EXPECT_EQ(service.is_enabled(), true);

  ASSERT_TRUE(service.disable());
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Disabling with no entry left is a success, not an error.
  EXPECT_TRUE(service.disable());
  EXPECT_EQ(service.is_enabled(), false);
}


TEST(Services, OnlyTheAddedOnesExistAndShortcutsNeedADisplay) {
  // No display, even when the suite runs under one.
  plexa::test::EnvGuard display;
  display.set("DISPLAY", std::nullopt);
  AppBuilder builder;
  builder.opener().global_shortcut([](const App&, const Shortcut&, ShortcutState) {});
  auto driver = test::started(std::move(builder));
  Services& services = driver.app().services();
  EXPECT_EQ(services.autostart, nullptr);
  ASSERT_NE(services.opener, nullptr);
  EXPECT_EQ(services.opener->open_url("relative/path").error(), "not an absolute URL: relative/path");
  ASSERT_NE(services.shortcuts, nullptr);
  // The service exists without a display; the failure comes when a shortcut is registered. A
  // service that was not added is a null pointer instead.
  const auto registered = services.shortcuts->register_shortcut({"Ctrl+Shift+K"});
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "global shortcuts need a display");
}

TEST(DataDirs, JoinTheIdentifierAndTheLocalOneIsMadeOrIsNone) {
  plexa::test::TempDir dir;
  plexa::test::EnvGuard roaming;
  roaming.set("APPDATA", (dir.path() / "roaming").string());
  plexa::test::EnvGuard local;
  local.set("LOCALAPPDATA", (dir.path() / "local").string());
  auto driver = test::started(AppBuilder());
  EXPECT_EQ(driver.app().roaming_data_dir(), dir.path() / "roaming" / "com.plexa.test");
  EXPECT_EQ(driver.app().local_data_dir(), dir.path() / "local" / "com.plexa.test");
  // Also proves that the call made the folder, since a missing one would not report these
  // permissions.
  EXPECT_EQ(std::filesystem::status(dir.path() / "local" / "com.plexa.test").permissions(),
            std::filesystem::perms::owner_all);

  // A file where a folder of the path should be: there is no local folder.
  std::ofstream(dir.path() / "blocked") << "a file, not a folder";
  // The first base is the file itself, the second a path below it. Both fail alike, and the error
  // names the whole folder, identifier included.
  for (const auto& base : {dir.path() / "blocked", dir.path() / "blocked" / "below"}) {
    // The same app sees the new value, so the variable is read at each call and not kept from the
    // start.
    local.set("LOCALAPPDATA", base.string());
    const auto none = driver.app().local_data_dir();
    ASSERT_FALSE(none.has_value()) << base;
    EXPECT_EQ(none.error(), (base / "com.plexa.test").string() + " cannot be made: Not a directory (os error 20)") << base;
  }
}

}  // namespace
}  // namespace plexa::fw
