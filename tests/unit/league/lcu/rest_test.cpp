// The League REST rules: what the pages may read and write, the request
// helpers, the order of the refusals, and body decoding.
#include "league/lcu/rest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lcu_harness.hpp"

namespace plexa {
namespace {

// A path must begin with a listed prefix, in the same case, and then pass checks on its characters
// and segments. Escapes are judged by what they decode to: /lol-gameflow/%2e%2e/lol-chat has a
// listed prefix but would lead to /lol-chat. Those checks stop at the '?', so a%2eb%2f passes in a
// query. An escape cut short, as in %2, decodes to no separator or dot and passes.
TEST(LcuReadRule, AllowsOnlyTheListedPrefixes) {
  const struct {
    std::string path;
    bool allowed;
  } cases[] = {
      {"/lol-gameflow/v1/session", true},
      {"/lol-match-history/v1/products/lol/current-summoner/matches?begIndex=0", true},
      {"/lol-settings/v1/local/lol-game-settings", true},
      {"/lol-settings/v1/local/lol-game-settings-extra", true},  // the prefix need not end at '/'
      {"/lol-patch/v1/game-version", true},
      {"/riotclient/region-locale", true},
      {"/lol-perks/v1/pages", true},
      {"lol-gameflow/v1/session", false},
      {"", false},
      {"/", false},
      {"/lol-gameflow", false},
      {"/lol-gameflow/../x", false},
      {"/lol-gameflow//x", false},
      {"/lol-gameflow/a\\b", false},
      {"/lol-gameflow/a b", false},
      {"/lol-gameflow/\xC3\xA9", false},
      {"/lol-gameflow/a\tb", false},
      {"/lol-chat/v1/conversations", false},
      {"/LOL-GAMEFLOW/v1/session", false},
      // Percent-encoded dot segments and separators: the client decodes them
      // into what the literal checks refuse.
      {"/lol-gameflow/%2e%2e/lol-chat/v1/conversations", false},
      {"/lol-gameflow/%2E%2E/lol-chat/v1/conversations", false},
      {"/lol-gameflow/.%2e/lol-chat", false},
      {"/lol-gameflow%2f..%2flol-chat", false},
      {"/lol-settings/v1/local/lol-game-settings%2F%2E%2E%2Flol-chat", false},
      {"/lol-gameflow/a%5cb", false},
      {"/lol-gameflow/a%5Cb", false},
      // Other escapes, and escapes in the query, are fine.
      {"/lol-summoner/v1/summoners?name=a%20b", true},
      {"/lol-summoner/v1/summoners?name=a%2eb%2f", true},
      {"/lol-summoner/v1/summoners/by-name/a%20b", true},
      {"/lol-summoner/v1/%2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(lcu_read_path_allowed(c.path), c.allowed) << c.path;
}

// A write is allowed when its method and its whole path fit a pattern together: PATCH may change a
// champion-select action, PUT may not. A number in the path has 1 to 20 digits and no sign, so the
// 21-digit page id fails. Even a query on a write path spoils the match. GET follows the read rule
// instead, escapes included, and methods are compared with their case.
TEST(LcuRequestRule, MethodsAndWritePatterns) {
  const struct {
    std::string method, path;
    bool allowed;
  } cases[] = {
      {"PUT", "/lol-perks/v1/pages/123", true},
      {"DELETE", "/lol-perks/v1/pages/123", true},
      {"PUT", "/lol-perks/v1/pages/12345678901234567890", true},
      {"PUT", "/lol-perks/v1/pages/123456789012345678901", false},
      {"PUT", "/lol-perks/v1/pages/12a", false},
      {"PUT", "/lol-perks/v1/pages/", false},
      {"PUT", "/lol-perks/v1/pages/123/", false},
      {"PUT", "/lol-perks/v1/pages/-1", false},
      {"POST", "/lol-perks/v1/pages", true},
      {"POST", "/lol-perks/v1/pages?x=1", false},
      {"post", "/lol-perks/v1/pages", false},
      {"DELETE", "/lol-perks/v1/pages", false},
      {"PUT", "/lol-perks/v1/currentpage", true},
      {"PATCH", "/lol-champ-select/v1/session/my-selection", true},
      {"PATCH", "/lol-champ-select/v1/session/actions/7", true},
      {"PUT", "/lol-champ-select/v1/session/actions/7", false},
      {"PUT", "/lol-item-sets/v1/item-sets/42/sets", true},
      {"PUT", "/lol-item-sets/v1/item-sets/x/sets", false},
      {"GET", "/lol-perks/v1/pages", true},
      {"GET", "/lol-chat/v1/conversations", false},
      {"GET", "/lol-gameflow/%2e%2e/lol-chat", false},
      {"HEAD", "/lol-gameflow/v1/session", false},
      {"OPTIONS", "/lol-perks/v1/pages", false},
      {"", "/lol-perks/v1/pages", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lcu_request_allowed(c.method, c.path), c.allowed) << c.method << " " << c.path;
}

TEST(LcuRequestHelpers, BaseUrlAndBasicAuth) {
  // The last value is use_ipv6, which is why the first two addresses are IPv4.
  LcuCredentials credentials{"s3cret-pw", 42, 50123, true, false};
  EXPECT_EQ(lcu_base_url(credentials, "https"), "https://127.0.0.1:50123");
  EXPECT_EQ(lcu_base_url(credentials, "wss"), "wss://127.0.0.1:50123");
  // An IPv6 address needs brackets in a URL, or its colons could not be told from the one before
  // the port.
  credentials.use_ipv6 = true;
  EXPECT_EQ(lcu_base_url(credentials, "https"), "https://[::1]:50123");
  EXPECT_EQ(lcu_basic_auth(credentials), "Basic cmlvdDpzM2NyZXQtcHc=");
  // Basic authentication is the Base64 form of user name, colon and password. Changing the
  // password therefore leaves the beginning of the header as it was and changes it from the
  // password on.
  credentials.password = "a";
  EXPECT_EQ(lcu_basic_auth(credentials), "Basic cmlvdDph");
}

// A body with no charset, or with one that is not known, is read as UTF-8, and bytes that do not
// fit become U+FFFD, which is EF BF BD in UTF-8. A known charset is converted: the byte E9 is an e
// with acute accent in Latin-1 and comes out as C3 A9. The charset may be quoted, with or without
// a blank before it. A multi-byte character cut off at the end is replaced too, so the text before
// it is not lost.
TEST(LcuRequestHelpers, BodyDecodingFollowsTheCharset) {
  const struct {
    std::string body, content_type, text;
  } cases[] = {
      {"caf\xC3\xA9", "", "caf\xC3\xA9"},
      {"caf\xC3\xA9", "application/json; charset=utf-8", "caf\xC3\xA9"},
      {"caf\xE9", "application/json", "caf\xEF\xBF\xBD"},  // not UTF-8: replaced
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain;charset=\"latin1\"", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=no-such-charset", "caf\xEF\xBF\xBD"},
      {"\x81\x40", "text/plain; charset=shift_jis", "\xE3\x80\x80"},
      {"a\x81", "text/plain; charset=shift_jis", "a\xEF\xBF\xBD"},  // cut sequence
      {"", "application/json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lcu_decode_body(c.body, c.content_type), c.text) << c.content_type;
}

// The commands through the dispatcher, never connected: refusals come before
// the connection state, the size check before it too.
TEST(LcuRestCommands, RefusalsComeFirstThenTheConnection) {
  test::LcuHarness h;
  auto& driver = *h.driver;
  // The error text shows which check answered. The path or method rule comes first, then the
  // body's size, then the connection. A body of 262144 characters is still within the limit and
  // gets as far as the missing connection, while one more is refused for its size. A null body
  // counts as none, so it does not spoil a GET.
  const struct {
    std::string command;
    common::Json args;
    std::string error;
  } cases[] = {
      {"lcu_get", {{"path", "/lol-chat/v1/conversations"}}, "lcu_get: path not allowed: /lol-chat/v1/conversations"},
      {"lcu_get", {{"path", "/lol-gameflow/%2e%2e/x"}}, "lcu_get: path not allowed: /lol-gameflow/%2e%2e/x"},
      {"lcu_get", {{"path", "/lol-gameflow/v1/session"}}, "the League client is not connected"},
      {"lcu_request", {{"method", "HEAD"}, {"path", "/lol-perks/v1/pages"}},
       "lcu_request: HEAD /lol-perks/v1/pages is not allowed"},
      {"lcu_request", {{"method", "PUT"}, {"path", "/lol-item-sets/v1/item-sets/42/sets"}, {"body", std::string(262145, 'x')}},
       "lcu_request: body too large"},
      {"lcu_request", {{"method", "PUT"}, {"path", "/lol-item-sets/v1/item-sets/42/sets"}, {"body", std::string(262144, 'x')}},
       "the League client is not connected"},
      {"lcu_request", {{"method", "GET"}, {"path", "/lol-perks/v1/pages"}, {"body", nullptr}},
       "the League client is not connected"},
  };
  for (const auto& c : cases) {
    // The harness never connects, so a command that passes its own checks still ends in a
    // rejection, and no League client is needed here.
    const auto answer = driver.invoke("main", c.command, c.args);
    EXPECT_EQ(answer.kind, fw::headless::Answer::Kind::rejection) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer.error, c.error) << c.args.dump().substr(0, 120);
  }
}

}  // namespace
}  // namespace plexa
