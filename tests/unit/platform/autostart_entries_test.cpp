// Other programs' autostart entries as XDG desktop files.
#include "platform/autostart_entries.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "env_guard.hpp"
#include "file_text.hpp"
#include "temp_dir.hpp"

namespace plexa::platform {
namespace {

namespace fs = std::filesystem;

// Runs the autostart entry store against real files in a temporary folder, so each check covers
// both the parsed result and what is on disk. A store is bound to one folder, and an entry name
// maps to the file with that name plus ".desktop" in it. Reading yields an optional entry with its
// off state and program, while a failed removal carries a Windows error number even on POSIX. The
// remaining tests pin down the errno mapping behind such numbers and the choice of folder from the
// environment.
TEST(XdgAutostartEntries, ReadsTheDisabledMarkOfTheMainGroup) {
  struct Case {
    const char* text;
    bool disabled;
  };
  // The off mark counts only as a whole key inside [Desktop Entry]: HiddenThing must not match as
  // a prefix, and Hidden=true under [Desktop Action quit] is ignored. Blanks around the key and
  // value and a trailing carriage return are trimmed. An empty file is still an entry, and it is
  // on.
  const std::vector<Case> cases = {
      {"[Desktop Entry]\nType=Application\nExec=old-app\n", false},
      {"[Desktop Entry]\nExec=old-app\nHidden=true\n", true},
      {"[Desktop Entry]\n  Hidden = true  \r\n", true},
      {"[Desktop Entry]\nHidden=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", false},
      {"[Desktop Entry]\nHiddenThing=true\n", false},
      {"[Desktop Action quit]\nHidden=true\n[Desktop Entry]\nExec=old-app\n", false},
      {"", false},
  };
  test::TempDir dir;
  auto entries = make_xdg_autostart_entries(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The temporary stream truncates the previous case's text and closes at the end of this
    // statement, so the read below sees the complete new file.
    std::ofstream(dir.path() / "plexa-app.desktop") << c.text;
    auto entry = entries->read("plexa-app");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->disabled, c.disabled);
  }
}

TEST(XdgAutostartEntries, RemovesOnlyItsOwnFile) {
  test::TempDir dir;
  auto entries = make_xdg_autostart_entries(dir.path() / "autostart");
  fs::create_directories(dir.path() / "autostart");
  std::ofstream(dir.path() / "autostart" / "plexa-app.desktop") << "[Desktop Entry]\n";
  std::ofstream(dir.path() / "outside.desktop") << "[Desktop Entry]\n";

  EXPECT_FALSE(entries->read("missing").has_value());
  EXPECT_EQ(entries->remove("missing").error(), 2u) << "Windows' file not found";
  // Joined to the folder, "../outside" would reach outside.desktop one level up, which is why that
  // file was created and must survive the loop.
  for (const char* escaping : {"../outside", "", ".hidden"}) {
    EXPECT_FALSE(entries->read(escaping).has_value());
    EXPECT_FALSE(entries->remove(escaping).has_value());
  }
  EXPECT_TRUE(fs::exists(dir.path() / "outside.desktop"));

  EXPECT_TRUE(entries->remove("plexa-app").has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "autostart" / "plexa-app.desktop"));
  EXPECT_FALSE(entries->read("plexa-app").has_value());
}

TEST(XdgAutostartEntries, ARefusedRemovalReportsTheWindowsCode) {
  // A folder where the entry's file should be cannot be removed as an entry:
  // access denied (5), as Windows says of it, not the system's own number.
  test::TempDir dir;
  fs::create_directories(dir.path() / "plexa-app.desktop");
  auto entries = make_xdg_autostart_entries(dir.path());
  auto removed = entries->remove("plexa-app");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), 5u);
  EXPECT_TRUE(fs::is_directory(dir.path() / "plexa-app.desktop"));
}

TEST(WindowsError, POSIXFailuresReadAsTheirWindowsCounterparts) {
  // Several errno values may share one code. EISDIR gives 5 like EACCES and EPERM, matching what
  // the refused removal of a folder reports above.
  const std::pair<int, WindowsError> cases[] = {
      {ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EPERM, 5},   {EISDIR, 5},
      {EROFS, 19}, {EBUSY, 32},  {ENOSPC, 112}, {ENAMETOOLONG, 206}, {EINVAL, 31},
  };
  for (const auto& [posix, windows] : cases) EXPECT_EQ(windows_error_from_errno(posix), windows) << posix;
}

TEST(XdgAutostartEntries, WritesAnEntryThatReadsBackWithItsProgram) {
  test::TempDir dir;
  auto entries = make_xdg_autostart_entries(dir.path() / "autostart");
  const fs::path program = "/home/u/my apps/Plexa/plexa";
  // The autostart folder does not exist yet, so the write has to create it. The line break in the
  // display name must become a space, otherwise "Injected=1" would stand as a key of its own.
  ASSERT_TRUE(entries->write("Plexa", "Plexa\nInjected=1", program, {"--autostart"}));
  const std::string text = test::read_file_text(dir.path() / "autostart" / "Plexa.desktop");
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Plexa Injected=1\n"
            "Exec=\"/home/u/my apps/Plexa/plexa\" --autostart\nX-GNOME-Autostart-enabled=true\n");
  // The program comes back without the quotes its space required and without the --autostart
  // argument.
  EXPECT_EQ(entries->read("Plexa"), (AutostartEntry{false, program.string()}));
  EXPECT_TRUE(autostart_entry_on(entries->read("Plexa")));
  // The user's off mark is dropped by a new write.
  std::ofstream(dir.path() / "autostart" / "Plexa.desktop", std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(autostart_entry_on(entries->read("Plexa")));
  ASSERT_TRUE(entries->write("Plexa", "Plexa", program, {}));
  EXPECT_TRUE(autostart_entry_on(entries->read("Plexa")));
  // A missing entry reads as an empty optional, which counts as off.
  EXPECT_FALSE(autostart_entry_on(entries->read("Other")));
  EXPECT_FALSE(entries->write("../x", "x", program, {}));
}

TEST(XdgAutostartEntries, TheFolderFollowsTheConfigHome) {
  test::EnvGuard env;
  env.set("HOME", "/home/someone");
  env.set("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(xdg_autostart_dir(), fs::path("/cfg/autostart"));
  // The XDG rules accept only absolute paths here, so a relative value is treated as if unset and
  // HOME decides.
  env.set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(xdg_autostart_dir(), fs::path("/home/someone/.config/autostart"));
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(xdg_autostart_dir(), fs::path("/home/someone/.config/autostart"));
  // XDG_CONFIG_HOME is still unset from the step above, so nothing is left to build a path from
  // and the result is empty.
  env.set("HOME", std::nullopt);
  EXPECT_FALSE(xdg_autostart_dir().has_value());
}

}  // namespace
}  // namespace plexa::platform
