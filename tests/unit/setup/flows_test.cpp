// The install and uninstall flows against the real classic installer, with
// their long waits in fake time.
#include <signal.h>

#include "platform/desktop_entry.hpp"
#include "setup_fixture.hpp"

namespace plexa::setup::test {
namespace {

// Runs the real installer and uninstaller against a throwaway home and compares what they leave
// behind. A test packs a payload, describes it with a manifest, calls install or uninstall, and
// checks the JSON messages the flow emitted before looking at files, registry keys and desktop
// entries. Faults given to set_faults steer how the installer behaves, so a test that goes on to a
// good install first sets them back to {}. The registry, the autostart entries and the clock are
// shared by all steps of one test, which is how updates over an earlier install are tried.
const std::string kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Plexa";

using FlowInstall = Home;

TEST_F(FlowInstall, InstallsReportsInOrderAndFixesUpTheEntries) {
  // The predecessor's start-at-sign-in entry goes with every install.
  ASSERT_TRUE(flow_env.win.autostart->write("plexa-app", "old", "/opt/old-app", {}));
  const auto payload = pack("1.0.0");
  const auto messages = install(payload, manifest(payload, "1.0.0"), /*desktop=*/false, /*startup=*/true);
  // The whole object is compared, so an extra field such as launcherKept would fail here: no file
  // of the player's was moved.
  EXPECT_EQ(messages->last(), (common::Json{{"t", "done"}, {"dir", install_dir().string()}}));
  EXPECT_EQ(messages->stages(), (std::vector<std::string>{"unpack", "copy", "finish", "check"}));
  const auto all = messages->all();
  // The first report comes with nothing done yet, and its total is the length of the packed
  // payload, not the size of the program.
  EXPECT_EQ(all.front(), (common::Json{{"t", "stage"}, {"stage", "unpack"}, {"done", 0}, {"total", payload.length}}));
  // Called without a size, pack makes a program of 300 KiB.
  EXPECT_EQ(plexa::test::read_file_text(install_dir() / "plexa").size(), 300u * 1024);
  EXPECT_TRUE(fs::exists(install_dir() / "uninstall.exe"));
  EXPECT_EQ(registry_text(kUninstall, "DisplayVersion"), "1.0.0");
  EXPECT_EQ(registry_text(kUninstall, "InstallLocation"), install_dir().string());
  EXPECT_EQ(registry_text("Software\\PLEXA LLC\\Plexa", ""), install_dir().string());
  // The launcher the user did not want is gone; sign-in is on, the
  // predecessor's entry is gone.
  EXPECT_FALSE(fs::exists(home / "Desktop" / "Plexa.desktop"));
  // The menu entry does not depend on the desktop choice, which was off here.
  EXPECT_TRUE(fs::exists(home / ".local/share/applications/Plexa.desktop"));
  EXPECT_TRUE(win_run_enabled(flow_env.win, "Plexa"));
  EXPECT_FALSE(flow_env.win.autostart->read("plexa-app"));
  // The unpacked installer must not outlive the flow.
  EXPECT_FALSE(fs::exists(tmp / "Plexa-installer"));
}

TEST_F(FlowInstall, UpdatesOverAnInstalledCopyWhateverItsVersion) {
  const auto first = pack("1.0.0");
  ASSERT_EQ(install(first, manifest(first, "1.0.0"))->last()["t"], "done");
  // The install helper asks for the desktop launcher unless told otherwise.
  EXPECT_TRUE(fs::exists(home / "Desktop" / "Plexa.desktop"));
  // Same, newer and older in turn: a lower version is installed like any other, so 0.9.0 replaces
  // 1.1.0.
  for (const std::string version : {"1.0.0", "1.1.0", "0.9.0"}) {
    const auto payload = pack(version, 200 * 1024);
    const auto messages = install(payload, manifest(payload, version, 200 * 1024));
    EXPECT_EQ(messages->last()["t"], "done") << version;
    EXPECT_EQ(registry_text(kUninstall, "DisplayVersion"), version);
    // The first copy had 300 KiB. An exact 200 KiB shows that the old file was replaced and left
    // no tail. From the second pass on the size is the same, and only DisplayVersion tells the
    // copies apart.
    EXPECT_EQ(fs::file_size(install_dir() / "plexa"), 200u * 1024);
  }
  // Start at sign-in off (the default choice) removes nothing that was not there.
  EXPECT_FALSE(win_run_enabled(flow_env.win, "Plexa"));
}

TEST_F(FlowInstall, AnEntryThatStartsAnotherProgramIsRewritten) {
  // The entry has the right name but the wrong program, so finding the name alone must not count
  // as sign-in being on already.
  ASSERT_TRUE(flow_env.win.autostart->write("Plexa", "Plexa", "/elsewhere/plexa", {}));
  const auto payload = pack("1.0.0");
  ASSERT_EQ(install(payload, manifest(payload, "1.0.0"), true, true)->last()["t"], "done");
  EXPECT_EQ(win_run_program(flow_env.win, "Plexa"), (install_dir() / "plexa").string());
}

TEST_F(FlowInstall, InstallerOutcomesBecomeReasons) {
  struct Case {
    const char* faults;
    common::Json failed;
  };
  // An exit code is passed on as it is. A version that does not match the manifest's 1.0.0 fails
  // the check, with a null code. An installer that had to be ended gives -1.
  const std::vector<Case> cases = {
      {R"({"exit":7})", {{"t", "failed"}, {"reason", "code"}, {"code", 7}}},
      {R"({"version":"1.0.0.1"})", {{"t", "failed"}, {"reason", "check"}, {"code", nullptr}}},
      // Runs past the limit (in fake time): its whole group is ended.
      {R"({"delay_ms":600000})", {{"t", "failed"}, {"reason", "code"}, {"code", -1}}},
  };
  const auto payload = pack("1.0.0");
  // A file of the player's under the launcher's name, with the launcher
  // chosen: an install that does not succeed leaves it as it was.
  const fs::path theirs = home / "Desktop" / "Plexa.desktop";
  const std::string bytes = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/opt/mine/run\n";
  for (const Case& c : cases) {
    // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
    // before the install starts.
    std::ofstream(theirs) << bytes;
    set_faults(c.faults);
    const auto messages = install(payload, manifest(payload, "1.0.0"), /*desktop=*/true);
    EXPECT_EQ(messages->last(), c.failed) << c.faults;
    EXPECT_EQ(plexa::test::read_file_text(theirs), bytes) << c.faults;
    std::vector<fs::path> on_desktop;
    for (const auto& entry : fs::directory_iterator(home / "Desktop")) on_desktop.push_back(entry.path());
    // Listing the folder also catches a copy set aside under another name and never put back.
    EXPECT_EQ(on_desktop, std::vector<fs::path>{theirs}) << c.faults;
  }
  // Ten minutes on the fixture's clock, which all three cases share, hence a lower bound and not
  // an exact figure.
  EXPECT_GE(clock->elapsed_ms(), 600'000);
}

TEST_F(FlowInstall, AChosenLauncherSetsThePlayersFileAsideUnderAFreeName) {
  const auto payload = pack("1.0.0");
  const fs::path desktop = home / "Desktop";
  // Their file, and one that already holds the first name it could go to.
  std::ofstream(desktop / "Plexa.desktop") << "notes of mine\n";
  // With "(yours)" taken the next name tried is "(yours 2)". The older file must not be
  // overwritten.
  std::ofstream(desktop / "Plexa (yours).desktop") << "kept from before\n";
  const auto messages = install(payload, manifest(payload, "1.0.0"), /*desktop=*/true);
  EXPECT_EQ(messages->last(), (common::Json{{"t", "done"},
                                            {"dir", install_dir().string()},
                                            {"launcherKept", (desktop / "Plexa (yours 2).desktop").string()}}));
  EXPECT_EQ(plexa::test::read_file_text(desktop / "Plexa (yours 2).desktop"), "notes of mine\n");
  EXPECT_EQ(plexa::test::read_file_text(desktop / "Plexa (yours).desktop"), "kept from before\n");
  // The name now belongs to a new launcher, and its Exec line must start the installed program.
  EXPECT_EQ(platform::desktop_exec_program(plexa::test::read_file_text(desktop / "Plexa.desktop")),
            (install_dir() / "plexa").string());
}

TEST_F(FlowInstall, ProgressFollowsTheProgramAndStaysAtZeroWhileItKeepsItsSize) {
  set_faults(R"({"slow_growth_ms":400})");
  const auto payload = pack("1.0.0");
  const auto messages = install(payload, manifest(payload, "1.0.0"));
  ASSERT_EQ(messages->last()["t"], "done");
  std::vector<std::uint64_t> copies;
  for (const auto& message : messages->all()) {
    if (message["t"] == "stage" && message["stage"] == "copy") copies.push_back(message["done"]);
  }
  // Fewer reports would make the order check below nearly empty, and back() on an empty vector is
  // undefined, so this has to stop the test.
  ASSERT_GE(copies.size(), 3u);
  // Equal neighbours pass, since the size may not change between two reports. Only a step
  // backwards fails.
  EXPECT_TRUE(std::is_sorted(copies.begin(), copies.end()));
  EXPECT_EQ(copies.back(), 300u * 1024);
}

TEST_F(FlowInstall, ADamagedPayloadStartsNothing) {
  const auto payload = pack("1.0.0");
  auto wrong = payload;
  // Swapping the first digit for a or b always changes it and keeps the digest well formed, so
  // only the comparison can refuse it.
  wrong.sha256[0] = wrong.sha256[0] == 'a' ? 'b' : 'a';
  auto upper = payload;
  // The same digest in other letters: the comparison is exact, so upper case counts as damaged.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(c));
  auto cut = payload;
  // One byte more than was packed, under the true digest.
  cut.length += 1;
  for (const auto& source : {wrong, upper, cut}) {
    auto messages = std::make_shared<Messages>();
    auto work = std::make_shared<WorkFolder>(tmp);
    // Called directly and not through install, because the test needs to keep the work folder to
    // look inside it afterwards.
    flows_install({messages->emitter(), manifest(source, "1.0.0"), install_dir(), true, false, source, work}, flow_env);
    EXPECT_EQ(messages->last(), (common::Json{{"t", "failed"}, {"reason", "damaged"}, {"code", nullptr}}));
    // Only the cut source still has the true digest. For the other two no installer may be left in
    // the work folder, which must have been made, as made() is dereferenced.
    if (source.sha256 != cut.sha256) {
      EXPECT_FALSE(fs::exists(*work->made() / "Plexa-installer"));
    }
  }
  EXPECT_FALSE(fs::exists(install_dir() / "plexa"));
  EXPECT_FALSE(flow_env.win.registry->open_key(platform::RegHive::current_user, kUninstall));
}

TEST_F(FlowInstall, TooLittleRoomOrAnUnwritableFolderFailsBeforeUnpacking) {
  const auto payload = pack("1.0.0");
  // Adding more than 10 to this size would wrap round to a small number that seems to fit. The
  // answer must still be "space".
  auto huge = manifest(payload, "1.0.0", UINT64_MAX - 10);
  EXPECT_EQ(install(payload, huge)->last()["reason"], "space");
  // No folder can be created below a regular file, whatever rights the test runs with.
  std::ofstream(root.path() / "file") << "x";
  const auto messages = install(payload, manifest(payload, "1.0.0"), true, false, root.path() / "file" / "Plexa");
  EXPECT_EQ(messages->last()["reason"], "folder");
  // Not even "unpack" was announced, so the failure came before the first stage.
  EXPECT_EQ(messages->stages(), std::vector<std::string>{});
}

using FlowUninstall = Home;

TEST_F(FlowUninstall, RemovesTheProgramAndTheDataOnlyWhenAsked) {
  const auto payload = pack("1.0.0");
  // The second pass installs again over what the first one kept, then asks for the data to go too.
  for (const bool data : {false, true}) {
    ASSERT_EQ(install(payload, manifest(payload, "1.0.0"))->last()["t"], "done");
    const fs::path roaming = home / ".config" / "plexa-app";
    const fs::path local = home / ".local" / "share" / "plexa-app";
    fs::create_directories(roaming);
    fs::create_directories(local);
    // A neighbour of the data folder, to show that removal stops at plexa-app.
    std::ofstream(home / ".config" / "canary") << "stays";
    const auto messages = uninstall(data);
    EXPECT_EQ(messages->last(), (common::Json{{"t", "done"}}));
    const auto all = messages->all();
    EXPECT_EQ(all.front()["done"], 0);
    // The last message is "done", so the one before it is the final progress report, and it must
    // have reached its total.
    EXPECT_EQ(all[all.size() - 2]["done"], all[all.size() - 2]["total"]);
    EXPECT_FALSE(fs::exists(install_dir())) << data;
    EXPECT_FALSE(fs::exists(home / ".local/share/applications/Plexa.desktop"));
    EXPECT_FALSE(fs::exists(home / "Desktop" / "Plexa.desktop"));
    EXPECT_EQ(fs::exists(roaming), !data);
    EXPECT_EQ(fs::exists(local), !data);
    EXPECT_EQ(registry_text("Software\\PLEXA LLC\\Plexa", "").has_value(), !data);
    // The uninstall key's parents went with it; with the data, the
    // publisher's key and every other key of the install went too.
    constexpr auto user = platform::RegHive::current_user;
    EXPECT_FALSE(flow_env.win.registry->open_key(user, "Software\\Microsoft")) << data;
    // While the data is kept, "Software" still holds the publisher's key and has to stay. Once
    // that is gone too, "Software" goes with it.
    EXPECT_EQ(flow_env.win.registry->open_key(user, "Software").has_value(), !data);
    EXPECT_TRUE(fs::exists(home / ".config" / "canary"));
  }
}

TEST_F(FlowUninstall, FailuresCarryTheFolderAndKeepTheUninstaller) {
  // Nothing is installed yet, so there is no uninstaller to start, and the code is -2.
  EXPECT_EQ(uninstall(true)->last(),
            (common::Json{{"t", "failed"}, {"reason", "code"}, {"code", -2}, {"dir", install_dir().string()}}));
  const auto payload = pack("1.0.0");
  ASSERT_EQ(install(payload, manifest(payload, "1.0.0"))->last()["t"], "done");
  set_faults(R"({"exit":3})");
  // The uninstaller's own exit code is passed on.
  EXPECT_EQ(uninstall(true)->last()["code"], 3);
  EXPECT_TRUE(fs::exists(install_dir() / "uninstall.exe"));
  set_faults("{}");
  ASSERT_EQ(install(payload, manifest(payload, "1.0.0"))->last()["t"], "done");
  // Exit 0 with the program left behind: failed, the uninstaller kept, the
  // data removed as asked.
  fs::create_directories(home / ".config" / "plexa-app");
  set_faults(R"({"leave_program":true})");
  // Exit 0 alone is not success: the program is still there, so the flow reports a failure that
  // carries code 0.
  EXPECT_EQ(uninstall(true)->last(),
            (common::Json{{"t", "failed"}, {"reason", "code"}, {"code", 0}, {"dir", install_dir().string()}}));
  EXPECT_TRUE(fs::exists(install_dir() / "uninstall.exe"));
  EXPECT_FALSE(fs::exists(home / ".config" / "plexa-app"));
  set_faults("{}");
  ASSERT_EQ(install(payload, manifest(payload, "1.0.0"))->last()["t"], "done");
  set_faults(R"({"delay_ms":600000})");
  // Past the time limit the code is -1, as for an install.
  EXPECT_EQ(uninstall(false)->last()["code"], -1);
  EXPECT_TRUE(fs::exists(install_dir() / "plexa")) << "the uninstaller was ended before it began";
}

TEST(FlowsFolderSize, CountsFilesBelowWithoutFollowingLinks) {
  plexa::test::TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  std::ofstream(dir.path() / "a" / "b" / "f", std::ios::binary) << std::string(1000, 'x');
  std::ofstream(dir.path() / "g", std::ios::binary) << std::string(24, 'x');
  // Following the link would add the contents of /usr to the sum.
  fs::create_directory_symlink("/usr", dir.path() / "link");
  // 1000 bytes two folders down plus 24 at the top. A missing folder counts as 0 and is not an
  // error.
  EXPECT_EQ(flows_folder_size(dir.path()), 1024u);
  EXPECT_EQ(flows_folder_size(dir.path() / "missing"), 0u);
}

}  // namespace
}  // namespace plexa::setup::test
