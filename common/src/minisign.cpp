/*
 * Reads minisign public keys and signature files and checks data against them with Ed25519. The
 * parsers split the text into lines, decode the Base64 ones and cut fixed-size fields out of the
 * bytes, so a wrong prefix or size is refused before any signature is checked. Verification takes
 * the two parsed values and returns the trusted comment only after both the data's signature and
 * the signature over that comment hold. Failures come back as text.
 */
#include "common/minisign.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/encoding.hpp"

namespace plexa::common {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Both lines decode to a two-byte algorithm mark, an eight-byte key id and a payload: 42 bytes
// with a key, 74 with a signature. The payload therefore starts at offset 10.
constexpr std::size_t key_line_bytes = 2 + 8 + 32;
constexpr std::size_t signature_line_bytes = 2 + 8 + 64;
// Longest trusted comment, as the reference tool reads it.
constexpr std::size_t trusted_comment_max = 8192;

// The file's lines: each ends at a line feed (the last one may not), and a
// carriage return ends the line's text where it stands.
std::vector<std::string_view> file_lines(std::string_view text) {
  // The views point into `text` and are valid only as long as its buffer. "a\r\nb" gives "a" and
  // "b"; "a\n" gives just "a", while an empty line in the middle is kept.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    line = line.substr(0, line.find('\r'));
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Does no bounds check of its own: the caller must have made sure that `bytes` holds at least
// offset + N bytes.
template <std::size_t N>
std::array<std::uint8_t, N> take(const Bytes& bytes, std::size_t offset) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
  return out;
}

std::string key_id_text(const MinisignKeyId& id) {
  // The tool prints the id as a little-endian 64-bit number in hex.
  std::string text;
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> minisign_public_key_parse(std::string_view file_text) {
  const auto lines = file_lines(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix)) {
    return std::unexpected(std::string("the public key is not a minisign public-key file"));
  }
  auto bytes = base64_decode(lines[1]);
  if (!bytes || bytes->size() != key_line_bytes) {
    return std::unexpected(std::string("the public key's key line is not valid"));
  }
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(std::string("the public key is not an Ed25519 key"));
  }
  return MinisignPublicKey{.key_id = take<8>(*bytes, 2), .key = take<32>(*bytes, 10)};
}

// The Base64 here wraps the whole key file, comment line included, so the key line inside it is
// decoded a second time by the parser.
std::expected<MinisignPublicKey, std::string> minisign_public_key_from_base64(std::string_view base64_file) {
  if (base64_file.empty()) return std::unexpected(std::string("no public key"));
  auto file = base64_decode(base64_file);
  if (!file) return std::unexpected(std::string("the public key is not valid Base64"));
  return minisign_public_key_parse(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

std::expected<MinisignSignature, std::string> minisign_signature_parse(std::string_view file_text) {
  if (file_text.size() > minisign_signature_file_max) {
    return std::unexpected(std::string("the signature file is too large"));
  }
  // A reader built on C strings would stop at a NUL and could see a different comment in the same
  // file.
  if (file_text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("the signature file holds a NUL byte"));
  }
  const auto lines = file_lines(file_text);
  if (lines.size() < 4) return std::unexpected(std::string("the signature file is incomplete"));
  if (!lines[0].starts_with(untrusted_prefix)) {
    return std::unexpected(std::string("the signature file's first line is not an untrusted comment"));
  }
  if (!lines[2].starts_with(trusted_prefix)) {
    return std::unexpected(std::string("the signature file's third line is not a trusted comment"));
  }
  MinisignSignature out;
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  if (out.trusted_comment.size() > trusted_comment_max) {
    return std::unexpected(std::string("the trusted comment is too long"));
  }
  auto line = base64_decode(lines[1]);
  if (!line || line->size() != signature_line_bytes) {
    return std::unexpected(std::string("the signature line is not valid"));
  }
  if ((*line)[0] == 'E' && (*line)[1] == 'd') {
    out.algorithm = MinisignAlgorithm::legacy;
  } else if ((*line)[0] == 'E' && (*line)[1] == 'D') {
    out.algorithm = MinisignAlgorithm::prehashed;
  } else {
    return std::unexpected(std::string("the signature's algorithm is not supported"));
  }
  out.key_id = take<8>(*line, 2);
  out.signature = take<64>(*line, 10);
  auto global = base64_decode(lines[3]);
  // This line is a bare signature without mark or key id, hence offset 0 below.
  if (!global || global->size() != 64) {
    return std::unexpected(std::string("the global signature line is not valid"));
  }
  out.global_signature = take<64>(*global, 0);
  return out;
}

std::expected<std::string, std::string> minisign_verify(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature, ByteView data) {
  // Neither signature covers the key id, so a match proves nothing; the check only gives a clearer
  // error for the wrong key.
  if (signature.key_id != key.key_id) {
    return std::unexpected(fmt::format("the signature's key id {} is not the public key's {}",
                                       key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  bool verified = false;
  if (signature.algorithm == MinisignAlgorithm::prehashed) {
    // In this mode the signed message is the 64-byte digest, not the data itself.
    verified = ed25519_verify(key.key, blake2b_512(data), signature.signature);
  } else {
    verified = ed25519_verify(key.key, data, signature.signature);
  }
  if (!verified) return std::unexpected(std::string("the signature does not verify"));
  // The second signature covers the raw 64 signature bytes followed directly by the comment
  // without its prefix. This ties the comment to this one signature, and changing even a space of
  // it makes the check fail.
  Bytes covered(signature.signature.begin(), signature.signature.end());
  covered.insert(covered.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key.key, covered, signature.global_signature)) {
    return std::unexpected(std::string("the trusted comment's signature does not verify"));
  }
  return signature.trusted_comment;
}

}  // namespace plexa::common
