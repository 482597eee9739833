// The real program under a private X server, in throw-away data folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plexa_home.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;

class Startup : public test::PlexaHome {};

TEST_F(Startup, FirstLineNamesTheVersionAndASecondLaunchReachesTheFirst) {
  auto first = launch({}, "first");
  ASSERT_TRUE(first->started());
  ASSERT_TRUE(test::eventually([&] { return test::read_file_text(log_path()).find('\n') != std::string::npos; }))
      << first->standard_error();

  std::string first_line = test::read_file_text(log_path()).substr(0, test::read_file_text(log_path()).find('\n'));
  EXPECT_EQ(first_line.substr(20), " [app] Plexa native test 0.99.0 starting");
  EXPECT_EQ(first_line.size(), 20u + 40u);

  auto second = launch({}, "second");
  EXPECT_EQ(second->wait(), 0) << second->standard_error();
  EXPECT_TRUE(test::eventually([&] {
    return test::read_file_text(log_path()).find("[app] second launch: the open window brought forward") != std::string::npos;
  })) << test::read_file_text(log_path());
  EXPECT_FALSE(first->wait(0ms).has_value()) << "the first instance keeps running";

  // A second launch with --quit: the first instance quits in order and ends
  // within the page's 2.5 s grace.
  auto quitter = launch({"--quit"}, "quitter");
  EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
  EXPECT_EQ(first->wait(), 0) << first->standard_error();
  std::string log = test::read_file_text(log_path());
  EXPECT_NE(log.find("[app] quit (a second launch asked to quit)"), std::string::npos) << log;
  EXPECT_NE(log.find("[app] quit: the page's usage statistics "), std::string::npos) << log;

  // The web views kept their data and cache in the app's local data folder,
  // nowhere under folders named after the program.
  EXPECT_TRUE(std::filesystem::is_directory(home() / "local" / "plexa-app" / "webview"));
  for (const char* elsewhere : {".local/share/plexa", ".cache/plexa"}) {
    EXPECT_FALSE(std::filesystem::exists(home() / elsewhere)) << elsewhere;
  }
}

// The error names the folder, whatever keeps it from being made: a file
// where it should be, or a read-only file system (a read-only mount in the
// program's own mount namespace).
TEST_F(Startup, ARoamingFolderThatCannotBeCreatedEndsTheProgramBeforeAnyWindow) {
  const auto expect_ended_naming_the_folder = [&](test::ChildProcess& start, const std::string& why) {
    EXPECT_EQ(start.wait(), 1);
    const std::string said = "Failed to setup app: " + (roaming() / "plexa-app" / "userData").string() +
                             " cannot be made: " + why + "\n";
    EXPECT_NE(start.standard_error().find(said), std::string::npos) << start.standard_error();
  };
  std::ofstream(roaming()) << "not a folder";
  expect_ended_naming_the_folder(*launch({}, "blocked"), "Not a directory (os error 20)");
  EXPECT_FALSE(std::filesystem::exists(log_path()));

  std::filesystem::remove(roaming());
  std::filesystem::create_directory(roaming());
  auto read_only = launch_in_own_mounts("mount -t tmpfs -o ro tmpfs \"$APPDATA\"", {}, {}, "read-only");
  if (!read_only) GTEST_SKIP() << "no mount namespace can be made here";
  expect_ended_naming_the_folder(*read_only, "Read-only file system (os error 30)");
  EXPECT_TRUE(std::filesystem::is_empty(roaming()));
}

TEST_F(Startup, WithoutALocalDataFolderTheBakedInPagesRunAndNothingIsKept) {
  // A file where the local data folder's parent should be: the folder can be
  // neither found nor made.
  std::ofstream(home() / "local") << "not a folder";
  auto program = launch({}, "no-local");
  ASSERT_TRUE(program->started());
  ASSERT_TRUE(test::eventually(
      [&] {
        return log().find("[core] main page ready at index.html#/start: host 0.99.0, bundle 0.99.0 (no web "
                          "bundle state), ") != std::string::npos;
      }))
      << log() << program->standard_error();
  EXPECT_FALSE(program->wait(0ms).has_value()) << "the program keeps running";

  auto quitter = launch({"--quit"}, "no-local-quit");
  EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
  EXPECT_EQ(program->wait(), 0) << program->standard_error();
  const std::string text = log();
  const std::string missing = "(" + (home() / "local" / "plexa-app").string() + " cannot be made: Not a directory (os error 20))";
  EXPECT_EQ(test::count_occurrences(text, "[app] no local data folder " + missing + ": the web views keep their data "
                                          "in memory for this run; the asset cache, the proxy's disk cache and the "
                                          "credential store are off"),
            1u)
      << text;
  EXPECT_EQ(test::count_occurrences(text, "[bundle] no local data folder " + missing + ": the baked-in bundle runs"), 1u)
      << text;
  // The ad view keeps its data in memory as well.
  EXPECT_EQ(text.find("[ads] could not create the ad webview"), std::string::npos) << text;
}

// No runtime folder (no XDG_RUNTIME_DIR, no /run/user/<uid>) and no local
// data folder to note a private one in: the program runs all the same, its
// single-instance socket in a private folder that nothing names, and says so
// once. A `--quit` cannot find it, and says that none runs.
TEST_F(Startup, WithoutARuntimeFolderOrALocalDataFolderTheProgramStillRuns) {
  std::ofstream(home() / "local") << "not a folder";
  const std::string hide_user_runtime =
      "{ [ ! -d /run/user ] || mount -t tmpfs -o mode=755 tmpfs /run/user; }";
  auto program = launch_in_own_mounts(hide_user_runtime, {"XDG_RUNTIME_DIR"}, {}, "program");
  if (!program) GTEST_SKIP() << "no mount namespace can be made here";
  const std::string said =
      "[app] no XDG_RUNTIME_DIR, and no data folder to note the socket in (" +
      (home() / "local" / "plexa-app").string() +
      " cannot be made: Not a directory (os error 20)): the single-instance socket is at ";
  ASSERT_TRUE(test::eventually([&] {
    return log().find("[core] main page ready at ") != std::string::npos || program->wait(0ms).has_value();
  }));
  ASSERT_FALSE(program->wait(0ms).has_value()) << log() << program->standard_error();
  const std::string text = log();
  EXPECT_EQ(test::count_occurrences(text, said), 1u) << text;
  const auto at = text.find(said) + said.size();
  const std::filesystem::path socket =
      text.substr(at, text.find(", where no later launch finds it", at) - at);
  EXPECT_TRUE(std::filesystem::exists(socket)) << socket;

  auto quitter =
      launch_in_own_mounts(hide_user_runtime, {"XDG_RUNTIME_DIR", "DISPLAY"}, {"--quit"}, "quitter");
  ASSERT_TRUE(quitter);
  EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
  EXPECT_EQ(quitter->standard_output(), "Plexa is not running\n");

  program->terminate();
  EXPECT_EQ(program->wait(), 0) << program->standard_error();
  EXPECT_EQ(test::count_occurrences(log(), "[app] quit (received SIGTERM)"), 1u) << log();
  // The private folder the program made outside the home goes with the test.
  std::error_code error;
  if (socket.parent_path().filename().string().starts_with("plexa-app-")) {
    std::filesystem::remove_all(socket.parent_path(), error);
  }
}

// Where the session names no runtime folder (ssh, a script: no
// XDG_RUNTIME_DIR), another user who made the folder /tmp/plexa-<uid> first
// keeps neither a start nor `--quit` from working: the program keeps its
// single-instance socket in a private folder of its own user, says once
// where, and a second launch finds it there.
TEST_F(Startup, AFolderAnotherUserMadeFirstStopsNeitherTheStartNorTheQuit) {
  if (::geteuid() != 0) GTEST_SKIP() << "binds another user's folder in a mount namespace: needs root";
  // The other user's folder is bound over /tmp/plexa-<uid> in a mount
  // namespace of each launch's own: the machine's folder stays as it is, or
  // is made as this user's private folder, as earlier versions made it.
  const std::filesystem::path predictable = "/tmp/plexa-" + std::to_string(::getuid());
  std::error_code error;
  if (std::filesystem::create_directory(predictable, error)) {
    std::filesystem::permissions(predictable, std::filesystem::perms::owner_all);
  }
  ASSERT_TRUE(std::filesystem::is_directory(predictable)) << predictable;
  const auto taken = home() / "taken";
  std::filesystem::create_directory(taken);
  std::filesystem::permissions(taken, std::filesystem::perms::all);
  ASSERT_EQ(::chown(taken.c_str(), 4242, 4242), 0);
  const auto launch_beside_taken = [&](const std::vector<std::string>& args, const std::string& name,
                                       bool with_display) {
    std::vector<std::string> command{"--mount", "--propagation", "private", "sh", "-c",
                                     "mount --bind \"$1\" \"$2\" && shift 2 && exec env -u XDG_RUNTIME_DIR \"$@\"",
                                     "sh", taken.string(), predictable.string()};
    if (!with_display) command.insert(command.end(), {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"});
    command.push_back(PLEXA_BIN);
    command.insert(command.end(), args.begin(), args.end());
    std::filesystem::create_directories(home() / name);
    return std::make_unique<test::ChildProcess>("/usr/bin/unshare", command, env(), home() / name);
  };

  auto alone = launch_beside_taken({"--quit"}, "alone-quit", false);
  EXPECT_EQ(alone->wait(), 0) << alone->standard_error();
  EXPECT_EQ(alone->standard_output(), "Plexa is not running\n") << alone->standard_error();

  auto program = launch_beside_taken({}, "program", true);
  const std::string said = "[app] no XDG_RUNTIME_DIR: the single-instance socket is at ";
  test::eventually([&] { return log().find(said) != std::string::npos || program->wait(0ms); });
  const std::string text = log();
  const auto line = text.find(said);
  ASSERT_NE(line, std::string::npos) << text << program->standard_error();
  const auto at = line + said.size();
  const std::filesystem::path socket = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(socket.parent_path(), predictable) << socket;

  auto quitter = launch_beside_taken({"--quit"}, "quitter", false);
  EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
  EXPECT_EQ(quitter->standard_output(), "") << quitter->standard_error();
  EXPECT_EQ(program->wait(), 0) << log() << program->standard_error();
  EXPECT_EQ(test::count_occurrences(log(), said), 1u) << log();
  EXPECT_EQ(test::count_occurrences(log(), "[app] quit (a second launch asked to quit)"), 1u) << log();
  // The private folder the program made outside the home goes with the test.
  if (socket.parent_path().filename().string().starts_with("plexa-app-")) {
    std::filesystem::remove_all(socket.parent_path(), error);
  }
}

}  // namespace
}  // namespace plexa
