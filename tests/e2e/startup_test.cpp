// The real program under a private X server, in throw-away data folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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

TEST_F(Startup, ARoamingFolderThatCannotBeCreatedEndsTheProgramBeforeAnyWindow) {
  // A file where the roaming folder should be.
  std::ofstream(roaming()) << "not a folder";
  auto child = launch({}, "blocked");
  auto code = child->wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(child->standard_error().find("Failed to setup app: "), std::string::npos) << child->standard_error();
  EXPECT_FALSE(std::filesystem::exists(log_path()));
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

}  // namespace
}  // namespace plexa
