/*
 * Turns bytes into Base64, hex or percent-encoded text, and decodes the first two. Both Base64
 * alphabets go through one pair of helpers that initialise libsodium before using it, while hex
 * and percent-encoding are done by hand. Malformed input to a decoder yields an error text, never
 * the bytes decoded so far.
 */
#include "common/encoding.hpp"

#include <sodium.h>

#include "sodium_init.hpp"

namespace plexa::common {
namespace {

std::string encode(ByteView bytes, int variant) {
  ensure_sodium();
  // The encoded length includes the terminating NUL that libsodium writes.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  // Drops that NUL: three bytes need a buffer of 5 and leave 4 characters.
  out.pop_back();
  return out;
}

std::expected<Bytes, std::string> decode(std::string_view text, int variant) {
  ensure_sodium();
  // libsodium refuses characters outside the alphabet (no characters are
  // ignored), wrong padding and non-zero unused bits; with no end pointer it
  // also refuses anything after the encoded data.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        variant) != 0) {
    return std::unexpected(std::string("invalid Base64"));
  }
  // Cuts the buffer, sized for the largest possible result, to what was written: 7 unpadded
  // characters reserve 7 / 4 * 3 + 3 = 6 bytes and decode to 5.
  out.resize(length);
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

std::string base64_encode(ByteView bytes) { return encode(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::string base64url_encode(ByteView bytes) {
  return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::expected<Bytes, std::string> base64_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_ORIGINAL);
}

std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string hex_encode(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* at = out.data();
  for (const std::uint8_t byte : bytes.span()) {
    *at++ = digits[byte >> 4U];
    *at++ = digits[byte & 0x0FU];
  }
  return out;
}

std::expected<Bytes, std::string> hex_decode(std::string_view text) {
  // An even length also keeps `text[i + 1]` in the loop within the text.
  if (text.size() % 2 != 0) {
    return std::unexpected(std::string("invalid hex"));
  }
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    // Tested before the shift, since a -1 from either digit would otherwise be merged into a byte.
    if (high < 0 || low < 0) {
      return std::unexpected(std::string("invalid hex"));
    }
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

// Appends to `out`, keeping what it holds. `encode` is asked about each byte, not each character,
// so a two-byte UTF-8 letter such as C3 A9 becomes %C3%A9 when it selects both. A '%' in the text
// passes unchanged unless `encode` selects it.
void percent_encode_into(std::string& out, std::string_view text, bool (*encode)(unsigned char)) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Where char is signed, a byte above 0x7F would be negative and index outside `digits`.
    const auto b = static_cast<unsigned char>(c);
    if (encode(b)) {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 0x0F];
    } else {
      out += c;
    }
  }
}

std::string percent_encode(std::string_view text, bool (*encode)(unsigned char)) {
  std::string out;
  percent_encode_into(out, text, encode);
  return out;
}

}  // namespace plexa::common
