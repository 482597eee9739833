// The classic installer's switches as the updater and the setup use them,
// what its installs leave behind, and its list of carried files.
#include <fcntl.h>
#include <sys/wait.h>

#include <set>

#include "carried.hpp"
#include "child_process.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/launcher.hpp"
#include "setup_fixture.hpp"

namespace plexa::setup::test {
namespace {

using ClassicInstaller = Home;

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A classic installer in `folder` carrying the given files ("name" -> bytes),
// the first of them the program "plexa".
fs::path pack_files(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(folder / "files");
  std::string command = std::string(PLEXA_PAYLOAD_PACKER) + " classic --program " + PLEXA_CLASSIC_INSTALLER +
                        " --out " + (folder / "Plexa-installer").string() +
                        " --product Plexa --version 2.0.0 --publisher 'PLEXA LLC' --exe plexa";
  for (const auto& [name, bytes] : files) {
    const fs::path source = folder / "files" / fs::path(name).filename();
    std::ofstream(source, std::ios::binary) << bytes;
    command += " --file " + name + "=" + source.string() + ":755";
  }
  EXPECT_EQ(run(command), 0);
  return folder / "Plexa-installer";
}

// Every file below `folder`, relative to it.
std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) names.insert(fs::relative(entry.path(), folder).string());
  }
  return names;
}

TEST_F(ClassicInstaller, TheUpdatersSwitchesInstallAndRelaunchWithTheArguments) {
  // A stand-in program that writes down the arguments it was started with.
  const fs::path folder = root.path() / "pack";
  fs::create_directories(folder);
  std::ofstream(folder / "plexa") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/relaunched\"\n";
  std::ofstream(folder / "pl-setup") << "bare";
  const fs::path installer = folder / "Plexa-installer";
  ASSERT_EQ(run(std::string(PLEXA_PAYLOAD_PACKER) + " classic --program " + PLEXA_CLASSIC_INSTALLER + " --out " +
                installer.string() + " --product Plexa --version 2.0.0 --publisher 'PLEXA LLC' --exe plexa --file plexa=" +
                (folder / "plexa").string() + ":755 --file pl-setup=" + (folder / "pl-setup").string() + ":755"),
            0);
  ASSERT_EQ(run(installer.string() + " /P /UPDATE /R /ARGS --tab 'two words' --pl-updated"), 0);
  EXPECT_TRUE(plexa::test::eventually([&] { return fs::exists(home / "relaunched"); }));
  EXPECT_TRUE(plexa::test::eventually(
      [&] { return plexa::test::read_file_text(home / "relaunched") == "--tab\ntwo words\n--pl-updated\n"; }));
  EXPECT_EQ(registry_text("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Plexa", "DisplayVersion"), "2.0.0");
  EXPECT_TRUE(fs::exists(install_dir() / "uninstall.exe"));

  // Without /R nothing starts; without a display its own window cannot open.
  fs::remove(home / "relaunched");
  EXPECT_EQ(run(installer.string() + " /P /UPDATE --pl-updated"), 0);
  EXPECT_EQ(run("env -u DISPLAY " + installer.string() + " /PLCLASSIC </dev/null 2>/dev/null"), 1);
  EXPECT_EQ(run(installer.string() + " /D=relative 2>/dev/null"), 2);
  EXPECT_EQ(run(installer.string() + " /X 2>/dev/null"), 2);
  EXPECT_FALSE(fs::exists(home / "relaunched"));
}

TEST_F(ClassicInstaller, AnUpdateAndTheUninstallLeaveNothingOfEarlierOrKilledInstallsBehind) {
  const fs::path first = pack_files(root.path() / "v1", {{"plexa", "one"},
                                                         {"pl-setup", "bare"},
                                                         {"helper", "dropped later"},
                                                         {"web-extensions/old.so", "dropped later"}});
  ASSERT_EQ(run(first.string() + " /S"), 0);
  // What installs killed half-way left: a file still under its temporary name.
  std::ofstream(install_dir() / ".plexa.new-Ab12Cd") << "half";
  std::ofstream(install_dir() / "web-extensions" / ".old.so.new-zz99zz") << "half";
  std::ofstream(install_dir() / ".install-record.json.tmp-Rc0rd1") << "half";
  // Files of the user's own are not the installer's to remove.
  std::ofstream(install_dir() / ".plexa.new-notes") << "mine";

  const fs::path second = pack_files(root.path() / "v2", {{"plexa", "two"}, {"pl-setup", "bare"}});
  ASSERT_EQ(run(second.string() + " /S"), 0);
  EXPECT_EQ(files_below(install_dir()),
            (std::set<std::string>{".plexa.new-notes", "install-record.json", "pl-setup", "plexa", "uninstall.exe"}));
  EXPECT_EQ(plexa::test::read_file_text(install_dir() / "plexa"), "two");

  // The uninstaller that owns its folder leaves no folder behind.
  fs::remove(install_dir() / ".plexa.new-notes");
  std::ofstream(install_dir() / ".uninstall.exe.new-q1w2e3") << "half";
  std::ofstream(install_dir() / ".install-record.json.tmp-Rc0rd2") << "half";
  ASSERT_EQ(run((install_dir() / "uninstall.exe").string() + " /S"), 0);
  EXPECT_FALSE(fs::exists(install_dir()));
}

TEST_F(ClassicInstaller, InstallsTheBytesItWasStartedFromWhateverBecomesOfItsFile) {
  const fs::path installer = pack_files(root.path() / "pack", {{"plexa", "the program"}, {"pl-setup", "bare"}});
  // Started from a descriptor of a file that is gone by then, as the setup
  // starts the installer it verified.
  const UniqueFd fd(::open(installer.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::unlink(installer.c_str()), 0);
  const auto pid = platform::spawn_process(fd.get(), {"Plexa-installer", "/S"}, platform::SpawnGroup::own_group,
                                           platform::SpawnStreams::quiet);
  ASSERT_TRUE(pid);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(plexa::test::read_file_text(install_dir() / "plexa"), "the program");
}

TEST_F(ClassicInstaller, TheDesktopLauncherIsMarkedTrustedAndAnUpdateDoesNotBringBackOneTheUserRemoved) {
  // A stand-in for GIO's command that writes down what it was asked, and
  // fails when told to.
  const fs::path bin = root.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "gio") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/gio-args\"\n"
                                "[ ! -e \"$HOME/gio-fails\" ]\n";
  fs::permissions(bin / "gio", fs::perms::owner_all);
  env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  const fs::path installer = pack_files(root.path() / "pack", {{"plexa", "p"}, {"pl-setup", "bare"}});
  const fs::path launcher = home / "Desktop" / "Plexa.desktop";
  const fs::path log = root.path() / "log";

  ASSERT_EQ(run(installer.string() + " /S 2>" + log.string()), 0);
  ASSERT_TRUE(fs::exists(launcher));
  EXPECT_EQ(plexa::test::read_file_text(home / "gio-args"), "set\n" + launcher.string() + "\nmetadata::trusted\ntrue\n");
  EXPECT_EQ(plexa::test::read_file_text(log), "");

  // Where the desktop keeps no such marks the install still succeeds, and
  // says so in its log.
  std::ofstream(home / "gio-fails") << "";
  ASSERT_EQ(run(installer.string() + " /P /UPDATE 2>" + log.string()), 0);
  EXPECT_NE(plexa::test::read_file_text(log).find("could not mark " + launcher.string() + " as trusted"),
            std::string::npos);

  fs::remove(launcher);
  ASSERT_EQ(run(installer.string() + " /P /UPDATE 2>/dev/null"), 0);
  EXPECT_FALSE(fs::exists(launcher));
  // Told that none is wanted, it writes none and marks none.
  fs::remove(home / "gio-args");
  ASSERT_EQ(run(installer.string() + " /S /NODESKTOP 2>" + log.string()), 0);
  EXPECT_FALSE(fs::exists(launcher));
  EXPECT_FALSE(fs::exists(home / "gio-args"));
  EXPECT_EQ(plexa::test::read_file_text(log), "");
  // An install the user starts puts it back.
  ASSERT_EQ(run(installer.string() + " /S 2>/dev/null"), 0);
  EXPECT_TRUE(fs::exists(launcher));
}

TEST_F(ClassicInstaller, ItsLaunchersQuitARunningPlexaAndTheMenuEntryAlsoUninstalls) {
  const fs::path installer = pack_files(root.path() / "pack", {{"plexa", "p"}, {"pl-setup", "bare"}});
  ASSERT_EQ(run(installer.string() + " /S 2>/dev/null"), 0);
  const std::string program = (install_dir() / "plexa").string();
  const std::string quit = "[Desktop Action quit]\nName=Quit Plexa\nExec=" + program + " --quit\n";
  const std::string uninstall =
      "[Desktop Action uninstall]\nName=Uninstall Plexa\nExec=" + (install_dir() / "pl-setup").string() + "\n";
  const std::string desktop = plexa::test::read_file_text(home / "Desktop" / "Plexa.desktop");
  const std::string menu = plexa::test::read_file_text(home / ".local/share/applications/Plexa.desktop");
  EXPECT_EQ(platform::desktop_entry_value(desktop, "Actions"), "quit;");
  EXPECT_NE(desktop.find(quit), std::string::npos) << desktop;
  EXPECT_EQ(platform::desktop_entry_value(menu, "Actions"), "quit;uninstall;");
  EXPECT_NE(menu.find(quit), std::string::npos) << menu;
  EXPECT_NE(menu.find(uninstall), std::string::npos) << menu;
  // Both stay the installer's own: their Exec starts its program.
  for (const std::string& text : {desktop, menu}) EXPECT_EQ(platform::desktop_exec_program(text), program);
}

TEST_F(ClassicInstaller, ADesktopFileOfThatNameThatIsNotItsLauncherIsNeverWritten) {
  // GIO's command, writing down every launcher it is asked to mark.
  const fs::path bin = root.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "gio") << "#!/bin/sh\nprintf '%s\\n' \"$2\" >> \"$HOME/gio-marked\"\n";
  fs::permissions(bin / "gio", fs::perms::owner_all);
  env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  const fs::path installer = pack_files(root.path() / "pack", {{"plexa", "p"}, {"pl-setup", "bare"}});
  const fs::path launcher = home / "Desktop" / "Plexa.desktop";
  const std::string program = (install_dir() / "plexa").string();
  const std::pair<const char*, std::string> files[] = {
      {"another program's launcher", "[Desktop Entry]\nType=Application\nName=Plexa\nExec=/opt/other/run %U\n"},
      {"a wrapper that starts plexa", "[Desktop Entry]\nType=Application\nName=Plexa\nExec=env GDK_SCALE=2 " +
                                          program + "\n"},
      {"a launcher without a command", "[Desktop Entry]\nType=Link\nName=Plexa\nURL=https://example.org/\n"},
      {"no launcher at all", "notes of mine\n"},
  };
  for (const auto& [name, bytes] : files) {
    std::ofstream(launcher, std::ios::trunc) << bytes;
    for (const char* switches : {" /S", " /P /UPDATE --pl-updated"}) {
      EXPECT_EQ(run(installer.string() + switches), 0) << name << switches;
      EXPECT_EQ(plexa::test::read_file_text(launcher), bytes) << name << switches;
    }
  }
  EXPECT_FALSE(fs::exists(home / "gio-marked"));

  // Its own launcher, even one an older version wrote, is brought up to date.
  std::ofstream(launcher, std::ios::trunc) << "[Desktop Entry]\nType=Application\nName=Old\nExec=" << program << "\n";
  ASSERT_EQ(run(installer.string() + " /P /UPDATE"), 0);
  EXPECT_NE(plexa::test::read_file_text(launcher).find("Name=Plexa\n"), std::string::npos);
  EXPECT_EQ(plexa::test::read_file_text(home / "gio-marked"), launcher.string() + "\n");
}

TEST_F(ClassicInstaller, AMenuEntryThatCannotBeWrittenFailsTheInstallButLeavesItUninstallable) {
  const fs::path installer = pack_files(root.path() / "pack", {{"plexa", "p"}, {"pl-setup", "bare"}});
  // Where the menu entries belong lies a file.
  fs::create_directories(home / ".local" / "share");
  std::ofstream(home / ".local" / "share" / "applications") << "not a folder";
  EXPECT_EQ(run(installer.string() + " /S 2>/dev/null"), 4);
  EXPECT_TRUE(fs::exists(install_dir() / "install-record.json"));
  ASSERT_EQ(run((install_dir() / "uninstall.exe").string() + " /S"), 0);
  EXPECT_FALSE(fs::exists(install_dir()));
}

TEST_F(ClassicInstaller, AListWhoseSizesDoNotFillThePayloadIsADamagedInstaller) {
  const fs::path installer = pack_files(root.path() / "pack", {{"plexa", "0123456789"}, {"pl-setup", "abcde"}});
  // The list claims one byte more than the payload holds: that byte would
  // come from the list itself. The text keeps its length.
  std::string bytes = plexa::test::read_file_text(installer);
  const auto size = bytes.find(R"("size":5)");
  ASSERT_NE(size, std::string::npos);
  bytes[size + 7] = '6';
  std::ofstream(installer, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_EQ(run(installer.string() + " /S 2>/dev/null"), 4);
  EXPECT_FALSE(fs::exists(install_dir()));
}

TEST(CarriedFiles, TheSizesMustFillThePayloadExactly) {
  const std::string text =
      R"({"product":"Plexa","version":"1","publisher":"P","exe":"plexa",)"
      R"("files":[{"name":"plexa","size":10,"mode":493},{"name":"pl-setup","size":5,"mode":493}]})";
  struct Case {
    const char* name;
    std::optional<std::uint64_t> payload_len;
    bool read;
  };
  const Case cases[] = {
      {"an install record has no payload", std::nullopt, true},
      {"end to end", 15, true},
      {"bytes left over", 16, false},
      {"files reach past the payload", 14, false},
  };
  for (const auto& c : cases) EXPECT_EQ(classic::carried_parse(text, c.payload_len).has_value(), c.read) << c.name;

  // Sizes whose sum wraps around match nothing.
  const std::string wrapping =
      R"({"product":"Plexa","version":"1","publisher":"P","exe":"plexa","files":[)"
      R"({"name":"a","size":18446744073709551615,"mode":493},{"name":"b","size":2,"mode":493}]})";
  EXPECT_FALSE(classic::carried_parse(wrapping, 1));
  EXPECT_FALSE(classic::carried_parse(wrapping));
}

TEST_F(ClassicInstaller, WithoutADisplayItAsksOnTheTerminalOrSaysWhyItCannot) {
  const std::string installer = pack("1.0.0").path.string();
  const std::string classic = "env -u DISPLAY -u WAYLAND_DISPLAY " + installer + " /PLCLASSIC";
  const fs::path said = root.path() / "said";
  EXPECT_EQ(run(classic + " </dev/null 2>" + said.string()), 1);
  EXPECT_NE(plexa::test::read_file_text(said).find("no display to show its window on and no terminal to ask on"),
            std::string::npos)
      << plexa::test::read_file_text(said);
  // On a terminal (script(1) gives it one): "no" leaves everything as it
  // was, "yes" installs and tells the outcome.
  const auto answer = [&](const std::string& reply) {
    return run("printf '" + reply + "\\n' | script -qec '" + classic + "' /dev/null >" + said.string());
  };
  EXPECT_EQ(answer("n"), 4);
  EXPECT_FALSE(fs::exists(install_dir() / "plexa"));
  EXPECT_EQ(answer("y"), 0) << plexa::test::read_file_text(said);
  EXPECT_NE(plexa::test::read_file_text(said).find("Install Plexa? [y/N]"), std::string::npos);
  EXPECT_NE(plexa::test::read_file_text(said).find("Plexa is installed."), std::string::npos);
  EXPECT_TRUE(fs::exists(install_dir() / "plexa"));
}

}  // namespace
}  // namespace plexa::setup::test
