// The classic installer's switches as the updater and the setup use them.
#include <sys/wait.h>

#include "child_process.hpp"
#include "setup_fixture.hpp"

namespace plexa::setup::test {
namespace {

using ClassicInstaller = Home;

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
