#include "common/crypto.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "sodium_init.hpp"

namespace plexa::common {
namespace {

// These calls fail only when the crypto library itself is broken (or out of
// memory); there is no sensible way to carry on.
[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "crypto failure: %s\n", what);
  std::abort();
}

}  // namespace

Sha256Digest sha256(ByteView bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    crypto_failure("SHA-256");
  }
  return digest;
}

struct Sha256Stream::EvpContext {
  EVP_MD_CTX* md;
};

Sha256Stream::Sha256Stream() : context_(new EvpContext{EVP_MD_CTX_new()}) {
  if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    crypto_failure("SHA-256");
  }
}

Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept : context_(other.context_) { other.context_ = nullptr; }

Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept {
  std::swap(context_, other.context_);
  return *this;
}

Sha256Stream::~Sha256Stream() {
  if (context_ != nullptr) {
    EVP_MD_CTX_free(context_->md);
    delete context_;
  }
}

void Sha256Stream::update(ByteView bytes) {
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) {
    crypto_failure("SHA-256");
  }
}

Sha256Digest Sha256Stream::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1 || length != digest.size()) {
    crypto_failure("SHA-256");
  }
  return digest;
}

// libsodium's HMAC: OpenSSL 3's one-shot HMAC fetches its algorithm on every
// call, which costs more than signing a short request text.
Sha256Digest hmac_sha256(ByteView key, ByteView bytes) {
  ensure_sodium();
  // An empty view's data() may be null, which libsodium does not accept.
  static constexpr unsigned char none = 0;
  crypto_auth_hmacsha256_state state;
  Sha256Digest mac{};
  if (crypto_auth_hmacsha256_init(&state, key.empty() ? &none : key.data(), key.size()) != 0 ||
      crypto_auth_hmacsha256_update(&state, bytes.empty() ? &none : bytes.data(), bytes.size()) != 0 ||
      crypto_auth_hmacsha256_final(&state, mac.data()) != 0) {
    crypto_failure("HMAC-SHA-256");
  }
  sodium_memzero(&state, sizeof state);
  return mac;
}

Blake2b512Digest blake2b_512(ByteView bytes) {
  ensure_sodium();
  Blake2b512Digest digest{};
  crypto_generichash_blake2b(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
  return digest;
}

Ed25519Keypair ed25519_keypair_from_seed(const Ed25519Seed& seed) {
  ensure_sodium();
  Ed25519Keypair keypair{};
  crypto_sign_ed25519_seed_keypair(keypair.public_key.data(), keypair.secret_key.data(), seed.data());
  return keypair;
}

Ed25519Signature ed25519_sign(const Ed25519SecretKey& secret_key, ByteView message) {
  ensure_sodium();
  Ed25519Signature signature{};
  crypto_sign_ed25519_detached(signature.data(), nullptr, message.data(), message.size(), secret_key.data());
  return signature;
}

bool ed25519_verify(const Ed25519PublicKey& public_key, ByteView message, const Ed25519Signature& signature) {
  ensure_sodium();
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             public_key.data()) == 0;
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  if (count > 0) {  // an empty vector's data() may be null, which libsodium does not accept
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
  }
  return out;
}

}  // namespace plexa::common
