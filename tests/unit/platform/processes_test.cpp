/*
 * Checks how process names and Wine paths are derived from text, and what the process table tells
 * about real processes. The text functions run over tables of cases. The table tests start a
 * child, poll until its own command line shows, compare what is listed and read, and then end it.
 * The waits matter: between fork and exec a child still carries the command line of this test, and
 * a killed process keeps its entry until it is reaped.
 */
#include "platform/processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <chrono>
#include <future>
#include <thread>

#include "child_process.hpp"
#include "env_guard.hpp"
#include "windows_client_process.hpp"

namespace plexa::platform {
namespace {

// Both separators count, even mixed in one path: "Z:/games\\lol/LeagueClient.exe" is cut after the
// last of either. A path that ends in a separator yields an empty name, not the name of its
// folder.
TEST(ProcessNames, LastComponentOfTheFirstWord) {
  const struct {
    std::string_view argument, name;
  } cases[] = {
      {"C:\\Riot Games\\League of Legends\\LeagueClientUx.exe", "LeagueClientUx.exe"},
      {"/usr/bin/bash", "bash"},
      {"Z:/games\\lol/LeagueClient.exe", "LeagueClient.exe"},
      {"notepad.exe", "notepad.exe"},
      {"/usr/bin/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(process_name_from_argument(c.argument), c.name) << c.argument;
}

// A drive letter is lowered and looked up below dosdevices, and "C:" alone means the root of the
// drive. "C:relative" is refused, as its meaning depends on a current folder of that drive. A
// leading slash marks a host path that passes through, while a single leading backslash names no
// drive and is refused.
TEST(WinePaths, DrivePathsMapIntoThePrefix) {
  const std::filesystem::path prefix = "/srv/wine";
  const struct {
    std::string_view windows;
    std::optional<std::string> host;
  } cases[] = {
      {"C:\\Riot Games\\League of Legends\\lockfile",
       "/srv/wine/dosdevices/c:/Riot Games/League of Legends/lockfile"},
      {"d:/Games/LoL", "/srv/wine/dosdevices/d:/Games/LoL"},
      {"E:\\", "/srv/wine/dosdevices/e:/"},
      {"C:", "/srv/wine/dosdevices/c:/"},
      {"/tmp/league/lockfile", "/tmp/league/lockfile"},
      {"\\lockfile", std::nullopt},
      {"/tmp\\mixed", "/tmp/mixed"},
      {"C:relative", std::nullopt},
      {"lockfile", std::nullopt},
      {"\\\\server\\share\\lockfile", std::nullopt},
      {"1:\\x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto host = windows_path_to_host(c.windows, prefix);
    // Compared as text, because two paths are equal when their components are: a doubled slash
    // would go unnoticed.
    EXPECT_EQ(host ? std::optional<std::string>(host->string()) : std::nullopt, c.host) << c.windows;
  }
  // Without a prefix, drives lie nowhere; a host path is still one.
  EXPECT_EQ(windows_path_to_host("C:\\x", std::nullopt), std::nullopt);
  EXPECT_EQ(windows_path_to_host("/tmp/x", std::nullopt), std::filesystem::path("/tmp/x"));
}

// A program's prefix from the environment it started with: its WINEPREFIX,
// else .wine in its HOME, else in this user's home.
TEST(WinePaths, ThePrefixOfAProgramsEnvironment) {
  test::EnvGuard env;
  env.set("HOME", "/home/player");
  // An empty or relative WINEPREFIX counts as unset, and a relative HOME of the program does too.
  // With "relative" and no HOME, the answer therefore falls through to the HOME set above,
  // /home/player/.wine.
  const struct {
    std::optional<std::string> wineprefix, home;
    std::string prefix;
  } cases[] = {
      {"/games/league", "/home/someone", "/games/league"},
      {std::nullopt, "/home/someone", "/home/someone/.wine"},
      {"", "/home/someone", "/home/someone/.wine"},
      {"relative", std::nullopt, "/home/player/.wine"},
      {std::nullopt, "not/absolute", "/home/player/.wine"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wine_prefix_from(c.wineprefix, c.home), std::filesystem::path(c.prefix))
        << c.wineprefix.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
  // The same rule for this process, read from its own environment: HOME still holds /home/player
  // here.
  env.set("WINEPREFIX", std::nullopt);
  EXPECT_EQ(own_wine_prefix(), std::filesystem::path("/home/player/.wine"));
  env.set("WINEPREFIX", "/srv/wine");
  EXPECT_EQ(own_wine_prefix(), std::filesystem::path("/srv/wine"));
}

// No value means that the id is not listed at all, which differs from an entry whose name is
// empty.
std::optional<std::string> listed_name(ProcessTable& table, std::uint32_t pid) {
  for (const auto& entry : table.list()) {
    if (entry.pid == pid) return entry.name;
  }
  return std::nullopt;
}

TEST(ProcProcessTable, SeesAWindowsStyleCommandLine) {
  auto table = system_process_table();
  test::WindowsClientProcess child;
  ASSERT_GT(child.pid(), 0u);
  // The new process shows its own command line once exec is done.
  std::optional<std::string> name;
  // The condition stores what it saw last, so the expectation below reports that name when the
  // wait runs out.
  test::eventually([&] { return (name = listed_name(*table, child.pid())) == "LeagueClientUx.exe"; });
  EXPECT_EQ(name, "LeagueClientUx.exe");
  const std::vector<std::string> expected = {"C:\\Riot Games\\League of Legends\\LeagueClientUx.exe", "-c",
                                             "sleep 30; exit 0", "--app-port=54321",
                                             "--install-directory=C:/Riot Games/League of Legends"};
  EXPECT_EQ(table->command_line(child.pid()), expected);

  // Ended but not yet reaped: a zombie's command line reads empty.
  child.kill_without_reaping();
  // Two kinds of nothing are told apart: an empty vector is a process without a readable command
  // line, nullopt is no process. The wait is needed because a signal takes effect some time after
  // it is sent.
  std::optional<std::vector<std::string>> line;
  test::eventually([&] { return (line = table->command_line(child.pid())) == std::vector<std::string>{}; });
  EXPECT_EQ(line, std::vector<std::string>{});

  // Reaping frees the id, so from here on the table must answer nullopt instead of an empty line.
  child.reap();
  EXPECT_EQ(table->command_line(child.pid()), std::nullopt);
  EXPECT_EQ(listed_name(*table, child.pid()), std::nullopt);
}

// Another user's processes are not ours to read: one named as the client,
// with a port and a token on its command line, is neither listed nor read.
TEST(ProcProcessTable, OnlyThisUsersProcesses) {
  const auto other = test::other_user();
  if (!other) GTEST_SKIP() << "needs root, to run a process as the user nobody";
  auto table = system_process_table();
  // Both children get the same name and options, so the owner is the difference that decides which
  // one is seen.
  const std::vector<std::string> options = {"--app-port=50001", "--remoting-auth-token=someone-elses"};
  test::WindowsClientProcess theirs("LeagueClientUx.exe", options, {}, other);
  test::WindowsClientProcess ours("LeagueClientUx.exe", options);
  ASSERT_TRUE(test::eventually([&] { return listed_name(*table, ours.pid()) == "LeagueClientUx.exe"; }));
  // Theirs runs the shell by now, as ours does.
  ASSERT_TRUE(test::eventually([&] {
    // Read straight from /proc, because the table is expected to hide this process. Without this
    // wait, a child that had not yet reached exec would be missing under that name anyway, and the
    // checks below would prove nothing.
    std::ifstream comm("/proc/" + std::to_string(theirs.pid()) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "sh";
  }));
  EXPECT_EQ(listed_name(*table, theirs.pid()), std::nullopt);
  EXPECT_EQ(table->command_line(theirs.pid()), std::nullopt);
  constexpr std::array<std::string_view, 1> path{"PATH"};
  EXPECT_TRUE(table->environment_variables(theirs.pid(), path).empty());
  EXPECT_EQ(table->command_line(ours.pid()),
            (std::vector<std::string>{"LeagueClientUx.exe", "-c", "sleep 30; exit 0", "--app-port=50001",
                                      "--remoting-auth-token=someone-elses"}));
}

// The environment a process started with: the variables asked for, at one
// read.
TEST(ProcProcessTable, ReadsVariablesOfAProcesssEnvironment) {
  auto table = system_process_table();
  test::WindowsClientProcess child("LeagueClientUx.exe", {}, {"WINEPREFIX=/games/league", "WINEPREFIXES=no", "HOME="});
  ASSERT_TRUE(test::eventually([&] { return listed_name(*table, child.pid()) == "LeagueClientUx.exe"; }));
  // WINEPREFIXES begins with a name that is asked for, and WINE begins another that is set: both
  // catch a match on part of a name. HOME is set but empty and must be returned, while WINE and
  // PATH are absent and must be left out, not returned empty.
  constexpr std::array<std::string_view, 4> names{"WINEPREFIX", "HOME", "WINE", "PATH"};
  EXPECT_EQ(table->environment_variables(child.pid(), names),
            (std::map<std::string, std::string, std::less<>>{{"WINEPREFIX", "/games/league"}, {"HOME", ""}}));
  child.kill_without_reaping();
  child.reap();
  EXPECT_TRUE(table->environment_variables(child.pid(), names).empty());
}

TEST(ProcProcessTable, OwnProcessAndThreads) {
  auto table = system_process_table();
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto name = listed_name(*table, self);
  ASSERT_TRUE(name);
  // Holds while the test program is started under this file name, since the name comes from its
  // command line.
  EXPECT_EQ(*name, "test_platform");

  // A thread id is no process id.
  std::promise<std::uint32_t> thread_id;
  // The thread has to be alive while the table is listed, so it blocks on this promise after
  // giving its id. It must be released before the join, or both would wait for ever.
  std::promise<void> release;
  std::thread thread([&] {
    thread_id.set_value(static_cast<std::uint32_t>(::syscall(SYS_gettid)));
    release.get_future().wait();
  });
  const std::uint32_t tid = thread_id.get_future().get();
  // On Linux /proc/<tid> can be opened although a listing of /proc leaves it out, so probing ids
  // one by one would wrongly find this thread. The check is no ASSERT: returning here would
  // destroy a joinable thread and end the program.
  EXPECT_EQ(listed_name(*table, tid), std::nullopt);
  release.set_value();
  thread.join();
}

}  // namespace
}  // namespace plexa::platform
