#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <span>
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

// SHA-256 fetched once: OpenSSL 3 looks an algorithm up in its provider
// tables on every call given EVP_sha256(), which costs more than hashing a
// short text.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) crypto_failure("SHA-256");
  return md;
}

}  // namespace

Sha256Digest sha256(ByteView bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_md(), nullptr) != 1 ||
      length != digest.size()) {
    crypto_failure("SHA-256");
  }
  return digest;
}

struct Sha256Stream::EvpContext {
  EVP_MD_CTX* md;
};

Sha256Stream::Sha256Stream() : context_(new EvpContext{EVP_MD_CTX_new()}) {
  if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, sha256_md(), nullptr) != 1) {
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

// Over the SHA-256 fetched once: OpenSSL 3's HMAC fetches its algorithms on
// every call and hashes both padded keys again each time, and libsodium's
// portable SHA-256 is several times slower than OpenSSL's.
struct HmacSha256::KeyedStates {
  EVP_MD_CTX* inner = nullptr;
  EVP_MD_CTX* outer = nullptr;

  KeyedStates() = default;
  KeyedStates(const KeyedStates&) = delete;
  KeyedStates& operator=(const KeyedStates&) = delete;
  ~KeyedStates() {
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
  }
};

namespace {

// A SHA-256 state that has taken `block`.
EVP_MD_CTX* sha256_after(std::span<const unsigned char> block) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex(context, sha256_md(), nullptr) != 1 ||
      EVP_DigestUpdate(context, block.data(), block.size()) != 1) {
    crypto_failure("HMAC-SHA-256");
  }
  return context;
}

// Goes on from `keyed` in `context` with `bytes` and finishes.
Sha256Digest sha256_from(EVP_MD_CTX* context, const EVP_MD_CTX* keyed, ByteView bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_MD_CTX_copy_ex(context, keyed) != 1 || EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context, digest.data(), &length) != 1 || length != digest.size()) {
    crypto_failure("HMAC-SHA-256");
  }
  return digest;
}

}  // namespace

HmacSha256::HmacSha256(ByteView key) : keyed_(std::make_unique<KeyedStates>()) {
  constexpr std::size_t block_size = 64;
  std::array<unsigned char, block_size> pad{};
  if (key.size() > block_size) {
    Sha256Digest hashed = sha256(key);
    std::memcpy(pad.data(), hashed.data(), hashed.size());
    OPENSSL_cleanse(hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(pad.data(), key.data(), key.size());
  }
  for (unsigned char& byte : pad) byte ^= 0x36U;
  keyed_->inner = sha256_after(pad);
  // 0x36 ^ 0x5C: from the inner pad to the outer one.
  for (unsigned char& byte : pad) byte ^= 0x36U ^ 0x5CU;
  keyed_->outer = sha256_after(pad);
  OPENSSL_cleanse(pad.data(), pad.size());
}

HmacSha256::HmacSha256(HmacSha256&& other) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&& other) noexcept = default;
HmacSha256::~HmacSha256() = default;

Sha256Digest HmacSha256::mac(ByteView bytes) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr) crypto_failure("HMAC-SHA-256");
  Sha256Digest inner_digest = sha256_from(context, keyed_->inner, bytes);
  const Sha256Digest mac = sha256_from(context, keyed_->outer, inner_digest);
  EVP_MD_CTX_free(context);
  OPENSSL_cleanse(inner_digest.data(), inner_digest.size());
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
