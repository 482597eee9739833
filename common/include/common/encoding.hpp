#pragma once

#include <algorithm>
#include <expected>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace plexa::common {

// Letter case of ASCII only, whatever the locale: for protocol names and
// codes, never for text shown to people.
[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
[[nodiscard]] inline bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}
[[nodiscard]] inline std::string ascii_lower_text(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  return lower;
}

// Base64 with the standard alphabet and '=' padding.
[[nodiscard]] std::string base64_encode(ByteView bytes);
// Base64 with the URL-safe alphabet ('-', '_') and no padding.
[[nodiscard]] std::string base64url_encode(ByteView bytes);

// Strict decoders: only the canonical encoding is accepted. Characters outside
// the alphabet (whitespace included), missing or extra padding, padding in
// the URL-safe form, and unused low bits that are not zero are all refused
// with "invalid Base64".
[[nodiscard]] std::expected<Bytes, std::string> base64_decode(std::string_view text);
[[nodiscard]] std::expected<Bytes, std::string> base64url_decode(std::string_view text);

// Lower-case hexadecimal.
[[nodiscard]] std::string hex_encode(ByteView bytes);
// Accepts upper- and lower-case digits (hashes and fingerprints are written
// both ways); refuses an odd length and anything that is not a hex digit, with
// "invalid hex".
[[nodiscard]] std::expected<Bytes, std::string> hex_decode(std::string_view text);

// Percent-encoding: every byte for which `encode` answers true becomes "%XX"
// (upper-case hex); every other byte stays as it is.
void percent_encode_into(std::string& out, std::string_view text, bool (*encode)(unsigned char));
[[nodiscard]] std::string percent_encode(std::string_view text, bool (*encode)(unsigned char));

}  // namespace plexa::common
