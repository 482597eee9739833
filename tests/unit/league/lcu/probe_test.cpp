#include "league/lcu/probe.hpp"

#include <gtest/gtest.h>

#include "fake_process_table.hpp"

namespace plexa {
namespace {

using platform::ProcessLiveness;

constexpr std::string_view ux_path = "C:\\Riot Games\\League of Legends\\LeagueClientUx.exe";

TEST(LcuProbeNames, ClientExecutables) {
  for (std::string_view name :
       {"LeagueClient.exe", "LeagueClientUx.exe", "leagueclientux.exe", "LEAGUECLIENT.EXE"}) {
    EXPECT_TRUE(lcu_is_client_exe(name)) << name;
  }
  for (std::string_view name :
       {"LeagueClientUx.exe.bak", "LeagueClient", "LeagueClientUxRender.exe", "", "RiotClientServices.exe"}) {
    EXPECT_FALSE(lcu_is_client_exe(name)) << name;
  }
}

TEST(LcuProbeOptions, OptionValue) {
  const struct {
    std::string_view argument, option;
    std::optional<std::string> value;
  } cases[] = {
      {"--app-port=54321", "--app-port", "54321"},
      {"\"--install-directory=C:/Riot Games/League of Legends\"", "--install-directory",
       "C:/Riot Games/League of Legends"},
      {"  --app-pid= \"77\" ", "--app-pid", "77"},
      {"\"\"--app-port=1\"\"", "--app-port", "1"},
      {"--app-port", "--app-port", std::nullopt},
      {"--app-port=", "--app-port", std::nullopt},
      {"--app-port= \"\" ", "--app-port", std::nullopt},
      {"--app-port-x=1", "--app-port", std::nullopt},
      {"--APP-PORT=1", "--app-port", std::nullopt},
      {"x--app-port=1", "--app-port", std::nullopt},
      {"--app-port =1", "--app-port", std::nullopt},
      {"--remoting-auth-token=a=b", "--remoting-auth-token", "a=b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lcu_option_value(c.argument, c.option), c.value) << c.argument;
  }
}

ClientCommandLine read_ux(std::vector<std::string> arguments) {
  test::FakeProcessTable table;
  table.add(4, "RiotClientServices.exe", {"RiotClientServices.exe"});
  arguments.insert(arguments.begin(), std::string(ux_path));
  table.add(4321, "LeagueClientUx.exe", std::move(arguments));
  return lcu_read_command_line(table);
}

TEST(LcuProbeCommandLine, PortValues) {
  const struct {
    std::string_view argument;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"--app-port=54321", 54321},       {"--app-port=+54321", 54321},    {"--app-port=065535", 65535},
      {"--app-port=0", std::nullopt},    {"--app-port=-1", std::nullopt}, {"--app-port=65536", std::nullopt},
      {"--app-port=12ab", std::nullopt}, {"--app-port=+", std::nullopt},  {"--app-port=++1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_ux({std::string(c.argument)}).app_port, c.port) << c.argument;
  }
}

TEST(LcuProbeCommandLine, PidValues) {
  const struct {
    std::string_view argument;
    std::optional<std::int64_t> pid;
  } cases[] = {
      {"--app-pid=1234", 1234},
      {"--app-pid=+12", 12},
      {"--app-pid=-12", -12},
      {"--app-pid=-9223372036854775808", INT64_MIN},
      {"--app-pid=9223372036854775808", std::nullopt},
      {"--app-pid=0x10", std::nullopt},
      {"--app-pid=1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_ux({std::string(c.argument)}).app_pid, c.pid) << c.argument;
  }
}

TEST(LcuProbeCommandLine, ReadsTheUxProcessOptions) {
  const auto line = read_ux({"--riotclient-app-port=1111", "--app-port=54321", "--remoting-auth-token=tok-1",
                             "--app-pid=9876", "\"--install-directory=C:/Riot Games/League of Legends\"",
                             "--app-port", "55555", "--remoting-auth-token=", "--unrelated=1"});
  EXPECT_TRUE(line.league_processes);
  EXPECT_EQ(line.ux_pid, 4321u);
  EXPECT_TRUE(line.readable);
  EXPECT_EQ(line.app_port, 54321);               // the split "--app-port 55555" is not recognised
  EXPECT_EQ(line.remoting_auth_token, "tok-1");  // a later empty token leaves it
  EXPECT_EQ(line.app_pid, 9876);
  EXPECT_EQ(line.install_directory, "C:/Riot Games/League of Legends");

  // A later bad port removes an earlier good one.
  EXPECT_EQ(read_ux({"--app-port=54321", "--app-port=0"}).app_port, std::nullopt);
}

TEST(LcuProbeCommandLine, WhichProcessesCount) {
  {
    test::FakeProcessTable table;
    table.add(10, "LeagueClient.exe", {"LeagueClient.exe", "--app-port=1"});
    const auto line = lcu_read_command_line(table);
    EXPECT_TRUE(line.league_processes);
    EXPECT_FALSE(line.ux_pid);
    EXPECT_FALSE(line.readable);
    EXPECT_FALSE(line.app_port);
  }
  {
    test::FakeProcessTable table;
    table.add(10, "LeagueClientUxRender.exe", {"x", "--app-port=1"});
    table.add(11, "LeagueClientUx.exe.bak", {"x", "--app-port=1"});
    const auto line = lcu_read_command_line(table);
    EXPECT_FALSE(line.league_processes);
    EXPECT_FALSE(line.ux_pid);
  }
  {
    // The last listed UX process is the one read.
    test::FakeProcessTable table;
    table.add(20, "LeagueClientUx.exe", {"a", "--app-port=2000"});
    table.add(21, "leagueclientux.exe", {"b", "--app-port=2100"});
    const auto line = lcu_read_command_line(table);
    EXPECT_EQ(line.ux_pid, 21u);
    EXPECT_EQ(line.app_port, 2100);
  }
}

TEST(LcuProbeCommandLine, UnreadableCommandLines) {
  {
    // Running as administrator: the command line comes back empty.
    test::FakeProcessTable table;
    table.add(30, "LeagueClientUx.exe", {});
    const auto line = lcu_read_command_line(table);
    EXPECT_EQ(line.ux_pid, 30u);
    EXPECT_FALSE(line.readable);
  }
  {
    // Gone between the list and the read.
    test::FakeProcessTable table;
    table.add(31, "LeagueClientUx.exe", {"x", "--app-port=5"});
    table.command_lines.erase(31);
    const auto line = lcu_read_command_line(table);
    EXPECT_EQ(line.ux_pid, 31u);
    EXPECT_FALSE(line.readable);
    EXPECT_FALSE(line.app_port);
  }
}

TEST(LcuProbeAlive, WhoOwnsTheId) {
  test::FakeProcessTable table;
  table.add(100, "LeagueClientUx.exe");
  table.add(200, "notepad.exe");
  table.add(300, "");                                 // listed without a name, running
  table.liveness_of[400] = ProcessLiveness::Unknown;  // not listed, may not be opened
  table.liveness_of[500] = ProcessLiveness::Running;  // not listed, opens fine
  table.add(600, "LeagueClient.exe");
  table.liveness_of[600] = ProcessLiveness::Gone;  // exited, still listed

  EXPECT_EQ(std::get<PidOwnerLeague>(lcu_process_alive(table, 100)).exe, "LeagueClientUx.exe");
  EXPECT_EQ(std::get<PidOwnerNotLeague>(lcu_process_alive(table, 200)).exe, "notepad.exe");
  EXPECT_TRUE(std::holds_alternative<PidOwnerUndisclosed>(lcu_process_alive(table, 300)));
  EXPECT_TRUE(std::holds_alternative<PidOwnerUndisclosed>(lcu_process_alive(table, 400)));
  EXPECT_TRUE(std::holds_alternative<PidOwnerUndisclosed>(lcu_process_alive(table, 500)));
  EXPECT_TRUE(std::holds_alternative<PidOwnerGone>(lcu_process_alive(table, 999)));
  // The list decides the answer; the liveness check does not change it.
  EXPECT_EQ(std::get<PidOwnerLeague>(lcu_process_alive(table, 600)).exe, "LeagueClient.exe");

  table.liveness_asked.clear();
  for (std::int64_t id : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{4294967296}}) {
    EXPECT_TRUE(std::holds_alternative<PidOwnerGone>(lcu_process_alive(table, id))) << id;
  }
  EXPECT_TRUE(table.liveness_asked.empty());
  table.liveness_of[4294967295u] = ProcessLiveness::Running;
  EXPECT_TRUE(std::holds_alternative<PidOwnerUndisclosed>(lcu_process_alive(table, 4294967295)));
}

}  // namespace
}  // namespace plexa
