// Minisign public keys and signature files, and the check of a signature:
// Ed25519 over the data itself (legacy "Ed") or over its BLAKE2b-512 hash
// (prehashed "ED"), then the global signature over the signature and the
// trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/crypto.hpp"

namespace plexa::common {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  Ed25519PublicKey key{};
};

enum class MinisignAlgorithm { legacy, prehashed };

// A parsed signature file. The trusted comment is only the bytes that the
// global signature covers: nothing in it may be believed before
// minisign_verify has checked that signature.
struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::prehashed;
  MinisignKeyId key_id{};
  Ed25519Signature signature{};
  std::string trusted_comment;
  Ed25519Signature global_signature{};
};

// Largest signature file read (a real one is about 300 bytes).
inline constexpr std::size_t minisign_signature_file_max = 4096;

// The text of a public-key file: "untrusted comment: ..." and the Base64 key
// line ("Ed", key id, key).
[[nodiscard]] std::expected<MinisignPublicKey, std::string> minisign_public_key_parse(std::string_view file_text);
// The Base64 form of a public-key file, as the build embeds it.
[[nodiscard]] std::expected<MinisignPublicKey, std::string> minisign_public_key_from_base64(
    std::string_view base64_file);

// The text of a signature file: "untrusted comment: ...", the signature line,
// "trusted comment: ..." and the global signature line.
[[nodiscard]] std::expected<MinisignSignature, std::string> minisign_signature_parse(std::string_view file_text);

// Checks, in this order, the key id, the signature of `data` and the global
// signature; answers the trusted comment once all three hold.
[[nodiscard]] std::expected<std::string, std::string> minisign_verify(const MinisignPublicKey& key,
                                                                      const MinisignSignature& signature,
                                                                      ByteView data);

}  // namespace plexa::common
