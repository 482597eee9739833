#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/bytes.hpp"

namespace plexa::common {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Blake2b512Digest = std::array<std::uint8_t, 64>;
using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
// Seed followed by the public key (RFC 8032 private key plus its public half).
using Ed25519SecretKey = std::array<std::uint8_t, 64>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

[[nodiscard]] Sha256Digest sha256(ByteView bytes);

// SHA-256 over bytes that arrive in pieces (a download, a file read in
// chunks). Move-only; `finish` may be called once.
class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(Sha256Stream&& other) noexcept;
  Sha256Stream& operator=(Sha256Stream&& other) noexcept;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  ~Sha256Stream();

  void update(ByteView bytes);
  [[nodiscard]] Sha256Digest finish();

 private:
  struct EvpContext;
  EvpContext* context_;
};

// HMAC-SHA-256 (RFC 2104) under one key. The key's inner and outer padded
// blocks are hashed once, here: a MAC goes on from copies of those two
// states and hashes only the message and the inner digest. `mac` may run
// on several threads at once.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  HmacSha256(HmacSha256&& other) noexcept;
  HmacSha256& operator=(HmacSha256&& other) noexcept;
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  ~HmacSha256();

  [[nodiscard]] Sha256Digest mac(ByteView bytes) const;

 private:
  struct KeyedStates;
  std::unique_ptr<KeyedStates> keyed_;
};
[[nodiscard]] Blake2b512Digest blake2b_512(ByteView bytes);

struct Ed25519Keypair {
  Ed25519PublicKey public_key;
  Ed25519SecretKey secret_key;
};

[[nodiscard]] Ed25519Keypair ed25519_keypair_from_seed(const Ed25519Seed& seed);
[[nodiscard]] Ed25519Signature ed25519_sign(const Ed25519SecretKey& secret_key, ByteView message);
// True only for a valid signature of `message` by `public_key` (non-canonical
// signatures and small-order keys are refused).
[[nodiscard]] bool ed25519_verify(const Ed25519PublicKey& public_key, ByteView message,
                                  const Ed25519Signature& signature);

// `count` bytes from the operating system's random source.
[[nodiscard]] Bytes random_bytes(std::size_t count);

}  // namespace plexa::common
