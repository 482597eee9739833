// The trust of the test build's web clients and the proxy they are given.
#include <gtest/gtest.h>

#include "file_text.hpp"
#include "core/web_client.hpp"

namespace plexa {
namespace {

TEST(WebClientTrust, TheTestBuildTrustsOnlyItsWebRoot) {
  EXPECT_EQ(web_client_trust().roots_pem, test::read_file_text(std::filesystem::path(PLEXA_TEST_TRUST_DIR) / "web-root.pem"));
}

TEST(WebClientTrust, ConnectToEntries) {
  using Entries = std::vector<std::string>;
  EXPECT_EQ(web_connect_to_entries(""), Entries{});
  EXPECT_EQ(web_connect_to_entries("a:443:127.0.0.1:1"), (Entries{"a:443:127.0.0.1:1"}));
  EXPECT_EQ(web_connect_to_entries(" a:443:b:1 ,, c:443:d:2,"), (Entries{"a:443:b:1", "c:443:d:2"}));
}


TEST(WebProxyAddress, FromTheResolversAnswers) {
  using Answers = std::vector<std::string>;
  const std::vector<std::pair<Answers, std::string>> cases{
      {{"direct://"}, ""},
      {{}, ""},
      {{"http://proxy.lan:3128", "direct://"}, "http://proxy.lan:3128"},
      {{"http://user:pass@proxy.lan:3128"}, "http://user:pass@proxy.lan:3128"},
      {{"https://proxy.lan:443"}, "https://proxy.lan:443"},
      {{"socks5://proxy.lan:1080"}, "socks5h://proxy.lan:1080"},
      {{"socks://proxy.lan:1080"}, "socks5h://proxy.lan:1080"},
      {{"socks4a://proxy.lan:1080"}, "socks4a://proxy.lan:1080"},
      {{"socks4://proxy.lan:1080"}, "socks4://proxy.lan:1080"},
      // An entry libcurl cannot use gives way to the next one.
      {{"ftp://proxy.lan:21", "http://proxy.lan:3128"}, "http://proxy.lan:3128"},
      {{"proxy.lan:3128", "direct://"}, ""},
  };
  for (const auto& [answers, proxy] : cases) {
    const auto found = web_proxy_from_resolver(answers);
    ASSERT_TRUE(found) << answers.front();
    EXPECT_EQ(*found, proxy) << (answers.empty() ? "(none)" : answers.front());
  }
  EXPECT_FALSE(web_proxy_from_resolver({"ftp://proxy.lan:21"}));
}

TEST(WebProxyAddress, ShownWithoutCredentials) {
  EXPECT_EQ(web_proxy_shown(""), "direct");
  EXPECT_EQ(web_proxy_shown("http://proxy.lan:3128"), "http://proxy.lan:3128");
  EXPECT_EQ(web_proxy_shown("http://user:pass@proxy.lan:3128"), "http://proxy.lan:3128");
  EXPECT_EQ(web_proxy_shown("socks5h://user@proxy.lan"), "socks5h://proxy.lan");
  EXPECT_EQ(web_proxy_shown("http://user:pa\nss@"), "(an unreadable proxy address)");
}

}  // namespace
}  // namespace plexa
