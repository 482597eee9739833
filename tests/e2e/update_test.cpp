// The start after an update, in the real program: the resume record that the
// updater left before the installer ran is read once and deleted, the log
// says what changed, and the main page, told once through `update_resumed`,
// goes back to the tab it named.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/files.hpp"
#include "file_text.hpp"
#include "plexa_home.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;

class UpdateE2e : public test::PlexaHome {
 protected:
  std::filesystem::path record() const { return roaming() / "plexa-app" / "update-resume.json"; }

  void run_until_ready(const std::vector<std::string>& args, const std::string& name, const std::string& ready) {
    auto program = launch(args, name);
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(test::eventually([&] { return log().find(ready) != std::string::npos; }, 60s))
        << log() << program->standard_error();
    auto quitter = launch({"--quit"}, name + "-quit");
    EXPECT_EQ(quitter->wait(20s), 0) << quitter->standard_error();
    EXPECT_EQ(program->wait(20s), 0) << program->standard_error();
  }
};

TEST_F(UpdateE2e, TheRelaunchedProgramRestoresTheWindowAndThePageItsTabOnce) {
  // A first run makes the data folders and passes the first-run screen.
  run_until_ready({}, "first", "[core] main page ready at index.html#/start");
  ASSERT_TRUE(common::atomic_write(record(),
                                   R"({"from":"0.98.0","to":"0.99.0","tab":"settings","window":{"visible":true,)"
                                   R"("minimized":false,"maximized":false,"focused":true,"x":40.0,"y":30.0,)"
                                   R"("w":900.0,"h":640.0}})"));
  run_until_ready({"--pl-updated"}, "updated", "[core] main page ready at index.html#/settings");
  const std::string after = log();
  EXPECT_EQ(test::count_occurrences(after, "[updates] updated from 0.98.0 to 0.99.0; the window goes back where it was"),
            1u)
      << after;
  EXPECT_FALSE(std::filesystem::exists(record()));

  // The next start finds no record: nothing is said, no tab is chosen.
  run_until_ready({}, "later", "[core] main page ready at index.html:");
  EXPECT_EQ(test::count_occurrences(log(), "[updates]"), 1u) << log();
}

}  // namespace
}  // namespace plexa
