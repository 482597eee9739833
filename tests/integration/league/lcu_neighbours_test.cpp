// The League connection on a machine it shares: real processes read through
// /proc. Only the player's own client counts (another user's is neither
// read nor tried), and a client that runs in a Wine prefix of its own is
// found there, its lockfile and settings files with it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../unit/league/lcu/lcu_harness.hpp"
#include "child_process.hpp"
#include "league/lcu/settings_files.hpp"
#include "shown_processes.hpp"
#include "windows_client_process.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;
using common::Json;

constexpr const char* client_program = "C:\\Riot Games\\League of Legends\\LeagueClientUx.exe";

// True once the process runs the client's shell (its exec is done).
bool runs_the_shell(std::uint32_t pid) {
  return test::eventually([&] {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "sh";
  });
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class LcuNeighbours : public ::testing::Test {
 protected:
  // One pass of the loop over the shown processes.
  void watch_once() {
    auto env = h.env();
    env.processes = processes;
    h.stop_after = h.clock->sleep_count() + 1;
    h.run(lcu_watch_loop(std::move(env)));
  }

  test::LcuHarness h;
  std::shared_ptr<test::ShownProcesses> processes = std::make_shared<test::ShownProcesses>();
};

// Another user's process under the client's name, with a port and a token
// on its command line: the player's host neither reads nor tries it.
TEST_F(LcuNeighbours, AnotherUsersClientIsNeitherReadNorTried) {
  const auto other = test::other_user();
  if (!other) GTEST_SKIP() << "needs root, to run a client as the user nobody";
  test::WindowsClientProcess theirs(client_program, {"--app-port=50001", "--remoting-auth-token=someone-elses"}, {},
                                    other);
  ASSERT_TRUE(runs_the_shell(theirs.pid()));
  processes->show(theirs.pid());
  watch_once();
  EXPECT_EQ(h.inner().process_probe, "LeagueClientUx.exe is not running");
  for (const std::string& asked : h.link->asked()) EXPECT_EQ(asked.find("someone-elses"), std::string::npos) << asked;
  EXPECT_EQ(h.inner().state, "closed");
}

// The client's own prefix, from its environment (WINEPREFIX, else Wine's
// default ~/.wine of its HOME), maps the drives of its install folder; the
// host's own prefix is elsewhere. Its lockfile names the client by its
// Windows process id (32), which its --app-pid carries too.
TEST_F(LcuNeighbours, TheClientsOwnWinePrefixHoldsItsLockfileAndSettings) {
  const fs::path set_prefix = h.dir.path() / "games" / "league-prefix";
  const fs::path home = h.dir.path() / "player";
  const struct {
    const char* what;
    std::string environment;
    fs::path prefix;
  } cases[] = {
      {"WINEPREFIX", "WINEPREFIX=" + set_prefix.string(), set_prefix},
      {"Wine's default", "HOME=" + home.string(), home / ".wine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LcuHarness fresh;
    const fs::path league = c.prefix / "dosdevices" / "c:" / "Riot Games" / "League of Legends";
    write_file(league / "lockfile", "LeagueClient:32:50123:Wine-T0ken:https");
    write_file(league / "Config" / "game.cfg", "[General]\n");
    test::WindowsClientProcess ours(client_program,
                                    {"--app-pid=32", "--install-directory=C:\\Riot Games\\League of Legends"},
                                    {c.environment});
    ASSERT_TRUE(runs_the_shell(ours.pid()));
    auto shown = std::make_shared<test::ShownProcesses>();
    shown->show(ours.pid());
    fresh.link->answer(false, "/lol-gameflow/v1/session", Json{{"phase", "Lobby"}});
    fresh.link->script_stream({{}, {}});
    auto env = fresh.env();
    env.processes = shown;
    fresh.stop_after = 1;
    fresh.run(lcu_watch_loop(std::move(env)));

    const std::string lockfile = "C:\\Riot Games\\League of Legends\\lockfile";
    const auto lines = fresh.lcu_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[1].find(fmt::format("lockfile: {} = LeagueClient:32:50123:<hidden>:https; lockfile pid owner: "
                                        "LeagueClientUx.exe (League)",
                                        lockfile)),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(fresh.link->asked(), (std::vector<std::string>{"127.0.0.1 /lol-gameflow/v1/session Wine-T0ken"}));
    const auto settings = league_settings_read(*fresh.core->lcu, league_game_cfg_name, league_game_cfg_limit);
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ((*settings)["path"], "C:\\Riot Games\\League of Legends\\Config\\game.cfg");
    EXPECT_EQ((*settings)["text"], "[General]\n");
  }
}

}  // namespace
}  // namespace plexa
