// The WHATWG reading of absolute URLs the page proxy checks.
#include <gtest/gtest.h>

#include "core/web_url.hpp"

namespace plexa {
namespace {

// Each row gives a text and the parts it must be read into. Scheme and host come out in lower
// case, dot segments are resolved and spaces escaped, so the expected values are the normalized
// ones and not slices of the text.
TEST(WebUrl, PartsOfSpecialUrls) {
  struct Case {
    std::string text;
    std::string scheme, host, path;
    // Empty when the text names no port or the scheme's own: 443 is dropped for https, yet kept
    // for http, where 80 is the one dropped.
    std::optional<std::uint16_t> port;
    // Absent and empty differ: a bare "?" gives an empty query and a bare "#" an empty fragment,
    // while a URL without them gives no value.
    std::optional<std::string> query, fragment;
    // True for an address in whatever spelling: 2130706433 is 127 * 2^24 + 1, so it reads as
    // 127.0.0.1.
    bool ip;
  } cases[] = {
      {"https://Api.Example.COM/v1/x", "https", "api.example.com", "/v1/x", {}, {}, {}, false},
      {"HTTPS://127.0.0.1:443/v1/a/../b?x=1&y", "https", "127.0.0.1", "/v1/b", {}, "x=1&y", {}, true},
      {"https://127.1:8443/", "https", "127.0.0.1", "/", 8443, {}, {}, true},
      {"https://0x7f.0.0.1/", "https", "127.0.0.1", "/", {}, {}, {}, true},
      {"https://2130706433/v1", "https", "127.0.0.1", "/v1", {}, {}, {}, true},
      {"https://[0:0::1]/v1", "https", "[::1]", "/v1", {}, {}, {}, true},
      {"https://h/v1/x?", "https", "h", "/v1/x", {}, "", {}, false},
      {"https://h/v1/x#", "https", "h", "/v1/x", {}, {}, "", false},
      {"https://h/a b?c d", "https", "h", "/a%20b", {}, "c%20d", {}, false},
      {"http://h:80/", "http", "h", "/", {}, {}, {}, false},
      {"http://h:443/", "http", "h", "/", 443, {}, {}, false},
      // Dot segments in any case and escape, '\\' as '/', empty segments.
      {"https://h/a/./b/../%2E%2e/c/..", "https", "h", "/", {}, {}, {}, false},
      {"https://h/a/%2e/b/.%2E", "https", "h", "/a/", {}, {}, {}, false},
      {"https://h//a\\..\\b", "https", "h", "//b", {}, {}, {}, false},
      {"https://1.2.3.4./x", "https", "1.2.3.4", "/x", {}, {}, {}, true},
  };
  for (const auto& c : cases) {
    auto url = web_url_parse(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->query, c.query) << c.text;
    EXPECT_EQ(url->fragment, c.fragment) << c.text;
    EXPECT_EQ(url->host_is_ip, c.ip) << c.text;
  }
}

TEST(WebUrl, Refusals) {
  for (const char* text : {"/v1/x", "https://", "https://256.0.0.1/", "https://1.2.3.4.5/", "https://1.2.3.4.5./",
                           "https://1..2/", "https://a.b.0x10/", "https://a.xn--b/", "https://[::g]/",
                           "https://h:99999/", "https://h:x/"}) {
    EXPECT_FALSE(web_url_parse(text)) << text;
  }
  // Other schemes are read as far as their name.
  EXPECT_EQ(web_url_parse("mailto:a@b")->scheme, "mailto");
  // What open_external takes is unchanged: domains only.
  EXPECT_EQ(web_url_parse_https("https://127.0.0.1/").error(), "the host is an IP address");
  EXPECT_EQ(web_url_parse_https("https://[::1]/").error(), "the host is an IP address");
  EXPECT_EQ(web_url_parse_https("http://h/").error(), "the scheme is http, not https");
}

}  // namespace
}  // namespace plexa
