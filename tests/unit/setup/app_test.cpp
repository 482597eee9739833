// The command line, the start-at-sign-in and installed-copy answers, and the
// clean-up's command line.
#include "app/app.hpp"

#include <gtest/gtest.h>

#include "platform/fake_autostart_entries.hpp"
#include "platform/fake_registry.hpp"

namespace plexa::setup {
namespace {

namespace fs = std::filesystem;
// Checks the setup's decisions without installing anything: options are parsed from plain string
// lists, sign-in and installed-copy questions are answered from in-memory fakes, and the clean-up
// is inspected as an argument list that is never run. The fixture tests change the fakes between
// calls, either through the win functions or directly, and ask again, so their steps build on each
// other and must stay in order. Registry values in these tests go under the current user's hive.
constexpr auto kUser = platform::RegHive::current_user;

TEST(Options, ParseAsTheCommandLineGivesThem) {
  struct Case {
    std::vector<std::string> args;
    SetupOptions options;
  };
  // Starts from the defaults and changes only what a case names. The whole struct is compared, so
  // an option that also altered another field would fail.
  const auto with = [](auto change) {
    SetupOptions options;
    change(options);
    return options;
  };
  // An option without its value is ignored, the last of two wins, and the word after an option is
  // its value even when it looks like an option itself. The invalid byte ff becomes the
  // replacement character, ef bf bd in UTF-8. For --app-kb, spaces and a plus sign are accepted;
  // 18446744073709551615 is the largest 64-bit number, and one more leaves the default instead of
  // wrapping to 0.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"--uninstall"}, with([](auto& o) { o.uninstall = true; })},
      {{"--dir"}, {}},
      {{"--dir", "/a", "--dir", "/b"}, with([](auto& o) { o.dir = "/b"; })},
      {{"--product", "--uninstall"}, with([](auto& o) { o.product = "--uninstall"; })},
      {{"stray", "--lang", "de", "--unknown"}, with([](auto& o) { o.lang = "de"; })},
      {{"--lang", "a\xff"}, with([](auto& o) { o.lang = "a\xef\xbf\xbd"; })},
      {{"--app-kb", " +12 "}, with([](auto& o) { o.app_kb = 12; })},
      {{"--app-kb", "-12"}, {}},
      {{"--app-kb", "1.5"}, {}},
      {{"--app-kb", "18446744073709551615"}, with([](auto& o) { o.app_kb = UINT64_MAX; })},
      {{"--app-kb", "18446744073709551616"}, {}},
      {{"--app-kb", "+"}, {}},
      {{"--app-kb", ""}, {}},
      {{"--install-from", "setup file", "--version", "1.0"},
       with([](auto& o) { o.install_from = "setup file", o.version = "1.0"; })},
  };
  for (const Case& c : cases) {
    auto parsed = app_parse_options(c.args);
    ASSERT_TRUE(parsed) << c.args.size();
    EXPECT_EQ(*parsed, c.options) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(Options, HostileNamesAndRelativeFoldersStopBeforeAnyWindow) {
  // Unlike a bad number, which is dropped, each of these makes the whole parse fail. Names such as
  // .. or a/b would lead to another folder if used as part of a path.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--id", ".."}, {"--id", ""}, {"--id", "."}, {"--product", "a/b"}, {"--publisher", "x\\y"},
           {"--exe", "../plexa"}, {"--exe", "p\nq"}, {"--dir", "relative/folder"}, {"--dir", ""}}) {
    EXPECT_FALSE(app_parse_options(args)) << args[0] << " " << args[1];
  }
  EXPECT_TRUE(app_parse_options({"--id", "plexa-app", "--dir", "/home/u/Plexa"}));
}

struct WinFixture : testing::Test {
  std::shared_ptr<platform::FakeRegistry> registry = std::make_shared<platform::FakeRegistry>();
  std::shared_ptr<platform::FakeAutostartEntries> autostart = std::make_shared<platform::FakeAutostartEntries>();
  // Shares both fakes with the test, so a change made to them directly is seen by the next win
  // call. It must stay below them, because members are initialised in the order they are declared.
  Win win{registry, autostart};
};

TEST_F(WinFixture, StartAtSignInIsOnWhenPresentAndNotDisabled) {
  EXPECT_FALSE(win_run_enabled(win, "Plexa"));
  ASSERT_TRUE(win_set_run(win, "Plexa", "/opt/Plexa/plexa", true));
  EXPECT_TRUE(win_run_enabled(win, "Plexa"));
  EXPECT_EQ(win_run_program(win, "Plexa"), "/opt/Plexa/plexa");
  // Marks the entry off behind the functions' back. It is still there, so being present alone does
  // not count as enabled.
  autostart->entries["Plexa"].disabled = true;
  EXPECT_FALSE(win_run_enabled(win, "Plexa"));
  // On again drops the user's off mark.
  ASSERT_TRUE(win_set_run(win, "Plexa", "/opt/Plexa/plexa", true));
  EXPECT_TRUE(win_run_enabled(win, "Plexa"));
  ASSERT_TRUE(win_set_run(win, "Plexa", "/opt/Plexa/plexa", false));
  EXPECT_FALSE(autostart->entries.contains("Plexa"));
  EXPECT_TRUE(win_set_run(win, "Plexa", "/opt/Plexa/plexa", false)) << "off when already off";
}

TEST_F(WinFixture, InstalledCopyCases) {
  const std::string uninstall = win_uninstall_key("Plexa");
  // An ASSERT inside this lambda leaves only the lambda; the test itself goes on.
  const auto set = [&](const std::string& key, const char* name, const platform::RegValue& value) {
    ASSERT_TRUE(registry->set_value(kUser, key, name, value, true));
  };
  EXPECT_EQ(win_installed_copy(win, "Plexa", "PLEXA LLC"), std::nullopt) << "no key";
  set(uninstall, "InstallLocation", platform::RegValue::text("\"/opt/Plexa\""));
  EXPECT_EQ(win_installed_copy(win, "Plexa", "PLEXA LLC"), std::nullopt) << "no version";
  set(uninstall, "DisplayVersion", platform::RegValue::text("1.2.3"));
  EXPECT_EQ(win_installed_copy(win, "Plexa", "PLEXA LLC"), (InstalledCopy{"1.2.3", "/opt/Plexa"})) << "quotes dropped";
  set("Software\\PLEXA LLC\\Plexa", "", platform::RegValue::text("/home/u/Plexa"));
  EXPECT_EQ(win_installed_copy(win, "Plexa", "PLEXA LLC"), (InstalledCopy{"1.2.3", "/home/u/Plexa"}))
      << "the settings key wins";
  set("Software\\PLEXA LLC\\Plexa", "", platform::RegValue::dword(1));
  EXPECT_EQ(win_installed_copy(win, "Plexa", "PLEXA LLC"), (InstalledCopy{"1.2.3", "/opt/Plexa"}))
      << "a settings value that is no text does not count";
  set(uninstall, "InstallLocation", platform::RegValue::text("\"\""));
  // Nothing is left once the quotes are dropped, and the settings key still holds a number, so
  // neither place gives a folder.
  EXPECT_EQ(win_installed_copy(win, "Plexa", "PLEXA LLC"), std::nullopt) << "empty folder";
  set(uninstall, "DisplayVersion", platform::RegValue::dword(3));
  EXPECT_EQ(win_installed_copy(win, "Plexa", "PLEXA LLC"), std::nullopt) << "version of another type";
  // The key was written as Plexa, so the lookup ignores case, as registry key names do.
  EXPECT_TRUE(win_uninstall_key_exists(win, "plexa"));
  EXPECT_FALSE(win_uninstall_key_exists(win, "Other"));
}

TEST(Cleanup, PathsAreArgumentsAndOnlyTempFilesAreDeleted) {
  const auto argv = app_cleanup_argv(42, fs::path("/tmp/x/Plexa-setup-1-abc"), fs::path("/tmp/x/Plexa-uninstall-q/Plexa-uninstall.exe"),
                                     "/tmp/x");
  // The flag, the script, the word sh -c takes as $0, and five arguments: the process id, the
  // temporary setup, the program, its folder and the temp folder.
  ASSERT_EQ(argv.size(), 8u);
  EXPECT_EQ(argv[0], "-c");
  // Paths reach the script only as arguments, so no character in a path can be read as shell code.
  EXPECT_EQ(argv[1].find("/tmp/x"), std::string::npos) << "the script is fixed";
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 3, argv.end()),
            (std::vector<std::string>{"42", "/tmp/x/Plexa-setup-1-abc", "/tmp/x/Plexa-uninstall-q/Plexa-uninstall.exe",
                                      "/tmp/x/Plexa-uninstall-q", "/tmp/x"}));
  // A setup started from elsewhere never deletes itself.
  const auto outside = app_cleanup_argv(42, std::nullopt, fs::path("/home/u/Downloads/pl-setup"), "/tmp/x");
  // Blank entries hold the places of the program and its folder, so the arguments after them keep
  // their numbers.
  EXPECT_EQ(outside[5], "");
  EXPECT_EQ(outside[6], "");
  // The path begins with /tmp/x but leads to /tmp/y/pl-setup, so comparing the text alone would
  // wrongly count it as temporary.
  EXPECT_EQ(app_cleanup_argv(42, std::nullopt, fs::path("/tmp/x/../y/pl-setup"), "/tmp/x")[5], "");
  EXPECT_EQ(app_cleanup_argv(42, std::nullopt, fs::path("/tmp/x/pl-setup"), "/tmp/x")[6], "") << "temp itself stays";
}

}  // namespace
}  // namespace plexa::setup
