/*
 * Finds the League client among listed processes, reads its options and Wine prefix, and decides
 * whose process id a lockfile holds. The name and option rules are checked alone first. Whole
 * scans follow: a fake process table goes through lcu_read_command_line, and the resulting
 * ClientCommandLine is either checked field by field or passed with a lockfile to
 * lcu_process_alive. Each table must be filled before the scan, because the result is a snapshot
 * that the later decision relies on without a second look at the processes.
 */
#include "league/lcu/probe.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "env_guard.hpp"
#include "fake_process_table.hpp"
#include "league/lcu/lockfile.hpp"

namespace plexa {
namespace {

// Goes in as the UX process's first argument, where a real command line has the program; its
// spaces must not disturb the options behind it.
constexpr std::string_view ux_path = "C:\\Riot Games\\League of Legends\\LeagueClientUx.exe";

// The whole file name has to match, in whatever case. A longer name such as
// LeagueClientUxRender.exe starts like a client's but is a different program, and a name without
// .exe does not count either.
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

// Quotes and blanks around the argument and around its value do not count, so an argument holding
// --app-pid= "77" gives 77. The name must match exactly, case included, with '=' directly behind
// it. The first '=' ends the name, so the token a=b keeps its own. A value that is empty once
// stripped is the same as no value.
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

// Scans a table with one UX process, id 4321, that has the given options behind its program path.
// The process with id 4 is not a League client and must not affect the result.
ClientCommandLine read_ux(std::vector<std::string> arguments) {
  test::FakeProcessTable table;
  table.add(4, "RiotClientServices.exe", {"RiotClientServices.exe"});
  arguments.insert(arguments.begin(), std::string(ux_path));
  table.add(4321, "LeagueClientUx.exe", std::move(arguments));
  return lcu_read_command_line(table);
}

// A port is decimal text from 1 to 65535, with at most one leading plus and with leading zeros
// allowed: 065535 is 65535. The whole value must be a number, so 12ab gives no port rather than
// 12.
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

// The id is read as a signed 64-bit decimal and kept even when negative; whether it can belong to
// a process is decided later, in lcu_process_alive. One past the largest value,
// 9223372036854775808, gives nothing instead of wrapping round.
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
  // The first option ends in the same words as --app-port but carries another port, 1111; a search
  // for the name anywhere in the argument would find it.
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

// Either client executable shows that League runs, but the options are taken from the UX process
// alone.
TEST(LcuProbeCommandLine, WhichProcessesCount) {
  {
    test::FakeProcessTable table;
    // This port must not come through: without a UX process there is no command line to read,
    // though League counts as running.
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

// The UX process's id is kept even when its command line cannot be read, so a caller can tell a
// client that hides its options from no client at all.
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
    // Takes away the arguments but leaves the process listed, so the scan still reports id 31.
    table.command_lines.erase(31);
    const auto line = lcu_read_command_line(table);
    EXPECT_EQ(line.ux_pid, 31u);
    EXPECT_FALSE(line.readable);
    EXPECT_FALSE(line.app_port);
  }
}

// Whose a lockfile's id is follows from the scan alone; the id is never
// looked up among the system's processes (the table here has none but the
// scan's).
TEST(LcuProbeAlive, ALockfileIsTheRunningClientsByWhatTheyShare) {
  test::FakeProcessTable table;
  table.add(100, "LeagueClient.exe");
  // The --app-pid differs from the process's own id, 200, so a match by either one can be told
  // apart below.
  table.add(200, "LeagueClientUx.exe", {"LeagueClientUx.exe", "--app-pid=7", "--app-port=50123"});
  const ClientCommandLine running = lcu_read_command_line(table);
  // A result with nothing filled in stands for a scan that saw no League process.
  const ClientCommandLine closed;
  // Port 1 is not the running client's, so where it is passed the id alone has to decide.
  const auto owner = [](const ClientCommandLine& client, std::int64_t pid, std::uint16_t port) {
    const Lockfile lockfile{"LeagueClient", pid, port, "pw", "https"};
    return lcu_process_alive(client, lockfile);
  };
  EXPECT_EQ(std::get<PidOwnerLeague>(owner(running, 100, 1)).exe, "LeagueClient.exe");
  EXPECT_EQ(std::get<PidOwnerLeague>(owner(running, 200, 1)).exe, "LeagueClientUx.exe");
  EXPECT_EQ(std::get<PidOwnerLeague>(owner(running, 7, 1)).exe, "LeagueClientUx.exe") << "its --app-pid";
  EXPECT_EQ(std::get<PidOwnerLeague>(owner(running, 8, 50123)).exe, "LeagueClientUx.exe") << "its --app-port";
  // League runs but shares neither id nor port with this lockfile, so the owner stays open: it is
  // neither claimed for League nor declared gone. The next line does the same with 4294967295, the
  // largest id that fits 32 bits.
  EXPECT_TRUE(std::holds_alternative<PidOwnerUndisclosed>(owner(running, 8, 1)));
  EXPECT_TRUE(std::holds_alternative<PidOwnerUndisclosed>(owner(running, 4294967295, 1)));
  EXPECT_TRUE(std::holds_alternative<PidOwnerGone>(owner(closed, 100, 50123)));
  // Zero, negative numbers and 4294967296, one past the 32-bit range, cannot be process ids. They
  // count as gone even though port 50123 is the running client's, so the range check outranks the
  // port match.
  for (std::int64_t id : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{4294967296}}) {
    EXPECT_TRUE(std::holds_alternative<PidOwnerGone>(owner(running, id, 50123))) << id;
  }
}

// The Wine prefix comes from the environment of the UX process, else of
// another League process; nothing when neither variable can be read.
TEST(LcuProbeCommandLine, TheClientsWinePrefix) {
  test::EnvGuard env;
  // The test's own HOME is the last resort: with an empty WINEPREFIX and no HOME in the UX
  // process's environment, the prefix becomes /home/player/.wine.
  env.set("HOME", "/home/player");
  const struct {
    std::map<std::string, std::string> environment;
    std::optional<std::string> prefix;
  } cases[] = {
      {{{"WINEPREFIX", "/games/league"}, {"HOME", "/home/other"}}, "/games/league"},
      {{{"HOME", "/home/other"}}, "/home/other/.wine"},
      {{{"WINEPREFIX", ""}}, "/home/player/.wine"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    test::FakeProcessTable table;
    table.add(10, "LeagueClient.exe");
    table.add(11, "LeagueClientUx.exe", {"LeagueClientUx.exe"});
    // This prefix must lose in each case, also in the last, where the UX process's environment is
    // empty: a listed UX process settles the matter, and the other process is not asked in its
    // place.
    table.environments[10] = {{"WINEPREFIX", "/not/the/ux/process"}};
    table.environments[11] = c.environment;
    const auto prefix = lcu_read_command_line(table).wine_prefix;
    EXPECT_EQ(prefix ? std::optional(prefix->string()) : std::nullopt, c.prefix) << c.prefix.value_or("<none>");
  }
  test::FakeProcessTable only_client;
  only_client.add(10, "LeagueClient.exe");
  only_client.environments[10] = {{"WINEPREFIX", "/games/league"}};
  EXPECT_EQ(lcu_read_command_line(only_client).wine_prefix, std::filesystem::path("/games/league"));
  // With no League process the test's own HOME is not used either, so there is no prefix.
  test::FakeProcessTable none;
  EXPECT_EQ(lcu_read_command_line(none).wine_prefix, std::nullopt);
}

}  // namespace
}  // namespace plexa
