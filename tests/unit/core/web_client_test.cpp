// The trust of the test build's web clients and the proxy they are given.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "file_text.hpp"
#include "core/web_client.hpp"

namespace plexa {
namespace {

TEST(WebClientTrust, TheTestBuildTrustsOnlyItsWebRoot) {
  EXPECT_EQ(web_client_trust().roots_pem, test::read_file_text(std::filesystem::path(PLEXA_TEST_TRUST_DIR) / "web-root.pem"));
}

TEST(WebClientTrust, ConnectToEntries) {
  using Entries = std::vector<std::string>;
  EXPECT_EQ(web_comma_list(""), Entries{});
  EXPECT_EQ(web_comma_list("a:443:127.0.0.1:1"), (Entries{"a:443:127.0.0.1:1"}));
  EXPECT_EQ(web_comma_list(" a:443:b:1 ,, c:443:d:2,"), (Entries{"a:443:b:1", "c:443:d:2"}));
}


TEST(WebProxyAddress, FromTheResolversAnswers) {
  using Answers = std::vector<std::string>;
  using common::HttpsProxy;
  const std::vector<std::pair<Answers, HttpsProxy>> cases{
      {{"direct://"}, {}},
      {{"http://proxy.lan:3128", "direct://"}, {"http://proxy.lan:3128"}},
      {{"https://proxy.lan:443"}, {"https://proxy.lan:443"}},
      {{"socks5://proxy.lan:1080"}, {"socks5h://proxy.lan:1080"}},
      {{"socks://proxy.lan:1080"}, {"socks5h://proxy.lan:1080"}},
      {{"socks4a://proxy.lan:1080"}, {"socks4a://proxy.lan:1080"}},
      {{"socks4://proxy.lan:1080"}, {"socks4://proxy.lan:1080"}},
      // The user information goes apart from the address, decoded; a path
      // is no part of a proxy's address.
      {{"http://user:pass@proxy.lan:3128"}, {"http://proxy.lan:3128", "user", "pass"}},
      {{"http://us%40er:pa ss%23@proxy.lan:3128/"}, {"http://proxy.lan:3128", "us@er", "pa ss#"}},
      {{"http://user:p@ss:w@proxy.lan"}, {"http://proxy.lan", "user", "p@ss:w"}},
      {{"http://user@proxy.lan:3128"}, {"http://proxy.lan:3128", "user", ""}},
      {{"http://:pass@proxy.lan:3128"}, {"http://proxy.lan:3128", "", "pass"}},
      {{"http://user:100%@proxy.lan:3128"}, {"http://proxy.lan:3128", "user", "100%"}},
      // An entry libcurl cannot use gives way to the next one.
      {{"ftp://proxy.lan:21", "http://proxy.lan:3128"}, {"http://proxy.lan:3128"}},
      {{"proxy.lan:3128", "direct://"}, {}},
  };
  for (const auto& [answers, proxy] : cases) {
    const auto found = web_proxy_from_resolver(answers);
    ASSERT_TRUE(found) << answers.front() << ": " << found.error();
    EXPECT_EQ(found->address, proxy.address) << answers.front();
    EXPECT_EQ(found->user, proxy.user) << answers.front();
    EXPECT_EQ(found->password, proxy.password) << answers.front();
  }

  // Refusals name where the proxy is, never who signs in to it: an address
  // with a user name or password is not shown at all.
  const std::string withheld =
      "the desktop's proxy cannot be used: its address does not parse (not shown: it holds a user name or password)";
  const std::vector<std::pair<Answers, std::string>> refused{
      {{}, "the desktop's proxy settings could not be read (the resolver named neither a proxy nor a direct "
           "connection)"},
      {{"ftp://proxy.lan:21"}, "the desktop names no proxy this program can use"},
      {{"http://proxy.lan:99999", "direct://"},
       "the desktop's proxy http://proxy.lan:99999 cannot be used: its address does not parse"},
      {{"http://proxy lan:3128"},
       "the desktop's proxy (an unreadable proxy address) cannot be used: its address does not parse"},
      {{"http://user:s3cret@proxy.lan:99999", "direct://"}, withheld},
      {{"http://user:s3cret@proxy lan:3128"}, withheld},
      {{"http://user:s3cret%00@proxy.lan:3128"}, withheld},
      {{"http://user:s3cret@"}, withheld},
      // libcurl would read such an address only up to the NUL.
      {{std::string("http://proxy.lan:3128\0junk", 26)},
       "the desktop's proxy (an unreadable proxy address) cannot be used: its address does not parse"},
  };
  for (const auto& [answers, error] : refused) {
    const auto found = web_proxy_from_resolver(answers);
    ASSERT_FALSE(found) << (answers.empty() ? "(none)" : answers.front());
    EXPECT_EQ(found.error(), error);
  }
}

// An address is cut as RFC 3986 cuts a URI: the authority ends at the first
// '/', '?' or '#', and its user information at the last '@' in it. A user
// name or password written without escapes, as a setting such as http_proxy
// often holds it, with a '/', '?' or '#' before an '@', would be read
// otherwise by a reader that takes the user information up to the last '@':
// such an address is refused whole, so that no part of it passes for the
// host either way. No error and no shown form holds any of it, whether the
// proxy is taken or refused.
TEST(WebProxyAddress, AUserNameOrPasswordNeverShowsOrPassesForTheHost) {
  using common::HttpsProxy;
  const std::string withheld =
      "the desktop's proxy cannot be used: its address does not parse (not shown: it holds a user name or password)";
  struct Case {
    std::string answer;
    std::optional<HttpsProxy> taken;
  };
  const std::vector<Case> cases{
      {"http://bob:se%2Fcret@proxy.lan:3128", HttpsProxy{"http://proxy.lan:3128", "bob", "se/cret"}},
      {"http://bob:se%2Fc%3Fr%23et@proxy.lan:3128/", HttpsProxy{"http://proxy.lan:3128", "bob", "se/c?r#et"}},
      {"socks5://bob@home:s3cret@proxy.lan:1080", HttpsProxy{"socks5h://proxy.lan:1080", "bob@home", "s3cret"}},
      // The readings disagree: refused, whichever host either would take.
      {"http://bob:se/cret@proxy.lan:3128", std::nullopt},
      {"http://bob/x:s3cret@proxy.lan:3128", std::nullopt},
      {"http://bob:se?cr#et@proxy.lan:3128/", std::nullopt},
      {"socks5://bob@home:se/cret@proxy.lan:1080", std::nullopt},
      {"http://bob:se/cret@127.0.0.1:9", std::nullopt},
      {"http://bo?b:p#w@127.0.0.1:9", std::nullopt},
      {"http://proxy.lan:3128/#x@evil.example:8080", std::nullopt},
      {"http://bob:se/cret@/", std::nullopt},
      // Or the address does not parse.
      {"http://bob:s3cret@proxy.lan:99999", std::nullopt},
      {"http://bob:s3cret@proxy lan:3128", std::nullopt},
      {"http://bob:s3cret%00@proxy.lan:3128", std::nullopt},
      {"http://bob:s3cret@", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto found = web_proxy_from_resolver({c.answer});
    std::vector<std::string> told{web_proxy_shown(c.answer)};
    if (c.taken) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, *c.taken);
      told.push_back(found->address);
      told.push_back(web_proxy_shown(found->address));
    } else {
      ASSERT_FALSE(found) << found->address;
      EXPECT_EQ(found.error(), withheld);
      told.push_back(found.error());
    }
    for (const std::string& text : told) {
      for (const char* secret : {"bob", "bo?b", "cret", "home", "s3", "p#w", "evil", "#x"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
    }
  }
}

// The environment's setting, read once for the clients and the web views: a
// proxy for every scheme and one for https, as libproxy reads them, with the
// user name and password percent-encoded; hosts reached directly; a setting
// that cannot be read without doubt is refused whole, naming no secret.
TEST(WebProxySetting, FromTheEnvironment) {
  using Variables = std::map<std::string, std::string>;
  using Mode = fw::WebProxy::Mode;
  const std::string withheld =
      "the desktop's proxy cannot be used: its address does not parse (not shown: it holds a user name or password)";
  struct Case {
    std::string name;
    Variables variables;
    fw::WebProxy web;
    bool desktop_reads_environment = true;
  };
  const auto refused = [](std::string why) { return fw::WebProxy{.mode = Mode::refused, .refusal = std::move(why)}; };
  const std::vector<Case> cases{
      {"nothing set", {}, {}},
      {"hosts only", {{"no_proxy", "localhost"}}, {}},
      {"GNOME reads its own settings", {{"https_proxy", "http://proxy.lan:3128"}}, {}, false},
      {"one for all", {{"http_proxy", "http://proxy.lan:3128/"}}, {Mode::custom, "http://proxy.lan:3128"}},
      {"capitals", {{"http_proxy", ""}, {"HTTP_PROXY", "socks5://proxy.lan:1080"}},
       {Mode::custom, "socks5://proxy.lan:1080"}},
      {"https alone, credentials encoded",
       {{"https_proxy", "http://bob:pa ss%2Fw@proxy.lan:3128"}, {"no_proxy", " localhost, .lan,,10.0.0.0/8 "}},
       {Mode::custom, "", {{"https", "http://bob:pa%20ss%2Fw@proxy.lan:3128"}}, {"localhost", ".lan", "10.0.0.0/8"}}},
      {"both", {{"http_proxy", "http://a.lan:1"}, {"HTTPS_PROXY", "http://b%40x:@b.lan:2"}},
       {Mode::custom, "http://a.lan:1", {{"https", "http://b%40x:@b.lan:2"}}}},
      {"a password with a slash", {{"http_proxy", "http://bob:se/cret@127.0.0.1:9"}}, refused(withheld)},
      {"a user name with a question mark", {{"http_proxy", "http://bo?b:p#w@127.0.0.1:9"}}, refused(withheld)},
      {"an @ after the path", {{"https_proxy", "http://proxy.lan:3128/#x@evil.example:8080"}}, refused(withheld)},
      {"one bad refuses both", {{"http_proxy", "http://a.lan:1"}, {"https_proxy", "http://bob:se/cret@b.lan:2"}},
       refused(withheld)},
      {"no scheme", {{"http_proxy", "bob:s3cret@proxy.lan:3128"}}, refused(withheld)},
      {"no scheme, no secret", {{"http_proxy", "proxy.lan:3128"}},
       refused("the desktop's proxy (an unreadable proxy address) cannot be used: its address does not parse")},
      {"a kind of proxy none reads", {{"http_proxy", "ftp://proxy.lan:21"}},
       refused("the desktop names no proxy this program can use")},
      {"a port too high", {{"http_proxy", "http://proxy.lan:99999"}},
       refused("the desktop's proxy http://proxy.lan:99999 cannot be used: its address does not parse")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto setting = web_proxy_setting_from(
        [&](std::string_view name) -> std::optional<std::string> {
          const auto found = c.variables.find(std::string(name));
          return found == c.variables.end() ? std::nullopt : std::optional<std::string>(found->second);
        },
        c.desktop_reads_environment);
    EXPECT_EQ(setting, c.web);
    for (const char* secret : {"bob", "bo?b", "cret", "p#w", "evil"}) {
      EXPECT_EQ(setting.refusal.find(secret), std::string::npos) << setting.refusal;
    }
  }
}

TEST(WebProxyAddress, ShownWithoutCredentials) {
  EXPECT_EQ(web_proxy_shown(""), "direct");
  EXPECT_EQ(web_proxy_shown("http://proxy.lan:3128"), "http://proxy.lan:3128");
  EXPECT_EQ(web_proxy_shown("http://user:pass@proxy.lan:3128"), "http://proxy.lan:3128");
  EXPECT_EQ(web_proxy_shown("socks5h://user@proxy.lan"), "socks5h://proxy.lan");
  EXPECT_EQ(web_proxy_shown("http://user:pa\nss@"), "(an unreadable proxy address)");
  // A host written beyond ASCII shows as it is, as libcurl takes it.
  EXPECT_EQ(web_proxy_shown("http://user:pass@pr\xc3\xb6xy.lan:3128"), "http://pr\xc3\xb6xy.lan:3128");
  const auto named = web_proxy_from_resolver({"http://user:pass@pr\xc3\xb6xy.lan:3128"});
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(web_proxy_shown(named->address), named->address);
}

}  // namespace
}  // namespace plexa
