/*
 * Checks the Base64, URL-safe Base64 and hex coders in both directions: fixed pairs, text the
 * decoders must refuse, and round trips. Decoders give either bytes or an error text. Where
 * decoding should succeed the tests call value(), which throws on a refusal and so fails the test;
 * where it should not, they look at has_value() before reading the error.
 */
#include "common/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace plexa::common {
namespace {

// The length comes from the view, so no terminating NUL is added and a NUL inside the text would
// be kept.
Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// RFC 4648, section 10.
TEST(Base64, Rfc4648Vectors) {
  const struct {
    std::string_view plain;
    std::string_view standard;
    std::string_view url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.standard);
    EXPECT_EQ(base64url_encode(c.plain), c.url);
    EXPECT_EQ(base64_decode(c.standard).value(), bytes_of(c.plain)) << c.standard;
    EXPECT_EQ(base64url_decode(c.url).value(), bytes_of(c.plain)) << c.url;
  }
}

TEST(Base64, AlphabetsDifferInTheLastTwoCharacters) {
  // In groups of six bits these bytes are 62, 63, 62, 63, the only two values for which the
  // alphabets differ.
  const Bytes bytes = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64_decode("+/+/").value(), bytes);
  EXPECT_EQ(base64url_decode("-_-_").value(), bytes);
}

TEST(Base64, DecodersAcceptOnlyTheCanonicalForm) {
  // Canonical means one accepted spelling for each byte string. "Zg==" and "Zh==" both carry the
  // byte 'f' in their first eight bits, but 'h' is 33 (100001), which leaves a 1 among the four
  // unused bits, so it is refused.
  const struct {
    std::string_view text;
    bool standard_ok;
    bool url_ok;
  } cases[] = {
      {"Zg==", true, false},    {"Zg", false, true},  // padding is required / refused
      {"Zg=", false, false},                          // too little padding
      {"Zg===", false, false},                        // too much padding
      {"Zm8==", false, false},  {"Zm9v=", false, false},
      {"Zh==", false, false},  // unused bits not zero
      {"Zm9=", false, false},   {"Zh", false, false},
      {"Z", false, false},                                // a lone character cannot carry a byte
      {"Zm9vY", false, false},  {"Zm 9v", false, false},  // whitespace
      {"Zm9v\n", false, false}, {" Zm9v", false, false},
      {"Zm9v!", false, false},  {"Zg==Zg==", false, false},  // data after padding
      {"=Zg=", false, false},   {"-_-_", false, true},
      {"+/+/", true, false},    {"Zm9vYmFy", true, true},
  };
  for (const auto& c : cases) {
    const auto standard = base64_decode(c.text);
    const auto url = base64url_decode(c.text);
    EXPECT_EQ(standard.has_value(), c.standard_ok) << '"' << c.text << '"';
    EXPECT_EQ(url.has_value(), c.url_ok) << '"' << c.text << '"';
    // error() may be read only when there is no value.
    if (!standard) {
      EXPECT_EQ(standard.error(), "invalid Base64");
    }
  }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  Bytes data;
  for (int i = 0; i < 260; ++i) {
    EXPECT_EQ(base64_decode(base64_encode(data)).value(), data);
    EXPECT_EQ(base64url_decode(base64url_encode(data)).value(), data);
    // Appended after the checks, so lengths 0 to 259 are tried, with every remainder modulo 3. The
    // step of 7 passes through all 256 byte values before it repeats.
    data.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  // The leading 0x00 and 0x01 show that each byte keeps both digits, zeros included.
  const Bytes bytes = {0x00, 0x01, 0xAB, 0xCD, 0xEF, 0xFF};
  EXPECT_EQ(hex_encode(bytes), "0001abcdefff");
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_EQ(hex_decode("0001abcdefff").value(), bytes);
  EXPECT_EQ(hex_decode("0001ABCDEFFF").value(), bytes);
  EXPECT_EQ(hex_decode("0001aBcDeFfF").value(), bytes);
  EXPECT_EQ(hex_decode("").value(), Bytes{});
}

TEST(Hex, RefusesOddLengthAndNonDigits) {
  // "0x00", "+0" and "-0" have even length, so only the digit check can refuse them; number
  // parsers such as strtol would accept them.
  for (const std::string_view text : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "+0", "-0"}) {
    const auto decoded = hex_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), "invalid hex");
  }
}

}  // namespace
}  // namespace plexa::common
