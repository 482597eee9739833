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
  EXPECT_EQ(run("env -u DISPLAY " + installer.string() + " /PLCLASSIC 2>/dev/null"), 1);
  EXPECT_EQ(run(installer.string() + " /D=relative 2>/dev/null"), 2);
  EXPECT_EQ(run(installer.string() + " /X 2>/dev/null"), 2);
  EXPECT_FALSE(fs::exists(home / "relaunched"));
}

}  // namespace
}  // namespace plexa::setup::test
