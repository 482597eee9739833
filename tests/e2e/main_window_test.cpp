// The main window of the real program under a private X server: its page
// comes from the built-in index under the page policy, talks to the host, and
// the first start (only) opens the first-run screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "file_text.hpp"
#include "plexa_home.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;

class MainWindowE2e : public test::PlexaHome {
 protected:
  std::filesystem::path marker() const { return roaming() / "plexa-app" / "userData" / "account-invite.json"; }

  // Starts the program, waits until its page reported `ready_line` (the
  // `count`th time in the log), then quits it in order.
  void start_until_ready(const std::string& name, const std::string& ready_line, std::size_t times) {
    auto program = launch({}, name);
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(test::eventually([&] { return test::count_occurrences(log(), ready_line) == times; }))
        << log() << program->standard_error();
    auto quitter = launch({"--quit"}, name + "-quit");
    EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
    EXPECT_EQ(program->wait(), 0) << program->standard_error();
  }
};

TEST_F(MainWindowE2e, TheFirstStartOpensTheFirstRunScreenAndALaterOneDoesNot) {
  const std::string page_checks = "host 0.99.0, bundle 0.99.0, inline script blocked, inline style applied";
  start_until_ready("first", "[core] main page ready at index.html#/start: " + page_checks, 1);
  std::string first = log();
  EXPECT_EQ(test::count_occurrences(first, "[app] first launch: opening the first-run screen"), 1u) << first;
  EXPECT_EQ(test::count_occurrences(first, "[window] main page loaded"), 1u) << first;
  EXPECT_EQ(test::read_file_text(marker()), R"({"invited":true})");
  EXPECT_EQ(std::filesystem::file_size(marker()), 16u);
  const auto written = std::filesystem::last_write_time(marker());

  start_until_ready("second", "[core] main page ready at index.html: " + page_checks, 1);
  std::string both = log();
  EXPECT_EQ(test::count_occurrences(both, "[app] first launch: opening the first-run screen"), 1u) << both;
  EXPECT_EQ(test::count_occurrences(both, "[window] main page loaded"), 2u) << both;
  EXPECT_EQ(test::count_occurrences(both, "main page ready at index.html#/start"), 1u) << both;
  EXPECT_EQ(std::filesystem::last_write_time(marker()), written);
  EXPECT_EQ(test::read_file_text(marker()), R"({"invited":true})");
}

}  // namespace
}  // namespace plexa
