// The HTTPS client's header checks and body text decoding.
#include <gtest/gtest.h>

#include "common/https.hpp"

namespace plexa::common {
namespace {

// A name takes token characters only, so a space, a colon or a byte above 0x7F is refused, and so
// is an empty name. A value refuses control bytes other than tab: CR LF would begin another header
// line, yet the bytes C3 A9 pass.
TEST(HttpsHeaderCheck, NamesAreTokensAndValuesHoldNoControlsButTab) {
  struct Case {
    std::string name;
    std::string value;
    std::string error;  // empty: accepted
  } cases[] = {
      {"x-pl-pass", "a\tb ~", ""},
      {"Accept", "", ""},
      {"a!#$%&'*+-.^_`|~9", "v", ""},
      {"", "v", "invalid header name: \"\""},
      {"x pl", "v", "invalid header name: \"x pl\""},
      {"x:pl", "v", "invalid header name: \"x:pl\""},
      {"x-\xC3\xA9", "v", "invalid header name: \"x-\xC3\xA9\""},
      {"x-a", "1\r\nx-b: 2", "invalid value of header x-a"},
      {"x-a", std::string("a\0b", 3), "invalid value of header x-a"},
      {"x-a", "a\x7f", "invalid value of header x-a"},
      {"x-a", "\xC3\xA9", ""},
  };
  for (const auto& c : cases) {
    auto checked = https_check_header(c.name, c.value);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.name;
  }
}

// An unknown charset is read as UTF-8, and a byte invalid there becomes U+FFFD (EF BF BD). The
// charset may be quoted or follow other parameters. Under windows-1252, 0x80 is the euro sign, E2
// 82 AC.
TEST(HttpsBodyText, DecodesByTheNamedCharset) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string text;
  } cases[] = {
      {"application/json", "{\"a\":\"\xC3\xA9\"}", "{\"a\":\"\xC3\xA9\"}"},
      {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"text/plain;charset=\"windows-1252\"", "\x80", "\xE2\x82\xAC"},
      {"text/plain; charset=utf-8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"text/plain; charset=no-such-charset", "a\xFF", "a\xEF\xBF\xBD"},
      {"text/plain; format=flowed; charset=shift_jis", "\x82\xA0", "\xE3\x81\x82"},
      {"", "plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(https_body_text(c.body, c.content_type), c.text) << c.content_type;
}

}  // namespace
}  // namespace plexa::common
