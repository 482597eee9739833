// The trust of the test build's web clients.
#include <gtest/gtest.h>

#include "file_text.hpp"
#include "lib/web_client.hpp"

namespace plexa {
namespace {

TEST(WebClientTrust, TheTestBuildTrustsOnlyItsWebRoot) {
  // Comparing the whole text means that one root more or less fails the test.
  EXPECT_EQ(web_client_trust().roots_pem, test::read_file_text(std::filesystem::path(PLEXA_TEST_TRUST_DIR) / "web-root.pem"));
}

TEST(WebClientTrust, ConnectToEntries) {
  using Entries = std::vector<std::string>;
  EXPECT_EQ(web_connect_to_entries(""), Entries{});
  EXPECT_EQ(web_connect_to_entries("a:443:127.0.0.1:1"), (Entries{"a:443:127.0.0.1:1"}));
  // Blanks around an entry are trimmed and empty pieces dropped: the commas make four pieces here,
  // and two entries remain.
  EXPECT_EQ(web_connect_to_entries(" a:443:b:1 ,, c:443:d:2,"), (Entries{"a:443:b:1", "c:443:d:2"}));
}

}  // namespace
}  // namespace plexa
