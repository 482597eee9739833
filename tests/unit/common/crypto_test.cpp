/*
 * Checks digests, keyed MACs, signatures and random bytes, mostly against fixed vectors written as
 * hex. Results are turned to hex and compared as text, while the Ed25519 seeds and messages are
 * decoded first by the two helpers below. What a vector can't show has tests of its own: input fed
 * in pieces, moved objects, one key shared by threads, altered signatures. The tests share no
 * state, so they can run in any order.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/encoding.hpp"

namespace plexa::common {
namespace {

// Uses EXPECT and not ASSERT, which can't be used in a function that returns a value. A mistyped
// vector is therefore reported here and the test goes on with empty bytes instead of reading a
// missing value.
Bytes unhex(std::string_view text) {
  auto bytes = hex_decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes{});
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  // A wrong length is reported but never read or written past: "abcd" for N = 32 copies two bytes
  // and leaves thirty zeros, and longer text is cut at N.
  const Bytes bytes = unhex(text);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N) << text;
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_encode(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Bytes, not text: a NUL in the middle counts.
  EXPECT_NE(sha256(std::string_view("a\0b", 3)), sha256("a"));
  // The overload for bytes and the one for text must agree on the same three bytes.
  EXPECT_EQ(sha256(Bytes{'a', 'b', 'c'}), sha256("abc"));
}

TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
  const std::string text(100'000, 'x');
  const Sha256Digest whole = sha256(text);
  // Seven doesn't divide SHA-256's 64-byte block, so those pieces straddle block edges; 4096 is
  // exactly 64 blocks, and the last size gives everything in one update.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, text.size()}) {
    Sha256Stream stream;
    // substr stops at the end of the text, so the last piece may be short: with pieces of 7 it has
    // 5 bytes (100,000 = 14,285 * 7 + 5).
    for (std::size_t at = 0; at < text.size(); at += piece) stream.update(std::string_view(text).substr(at, piece));
    EXPECT_EQ(stream.finish(), whole) << piece;
  }
  // A stream moved before any update must still finish, with the digest of empty input.
  Sha256Stream empty;
  Sha256Stream moved = std::move(empty);
  EXPECT_EQ(hex_encode(moved.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 is a truncated MAC).
TEST(HmacSha256, Rfc4231Vectors) {
  // At 131 bytes this is longer than the 64-byte block, so HMAC hashes the key first and uses the
  // digest in its place.
  const std::string block_sized_key(131, '\xaa');
  const struct {
    std::string key;
    std::string data;
    std::string_view mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {block_sized_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {block_sized_key,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(HmacSha256(c.key).mac(c.data)), c.mac);
  }
}

// Keys shorter than, as long as and longer than SHA-256's 64-byte block, and
// messages across a block's edge, against libsodium's HMAC; one keyed MAC
// serves all the messages of its key, so nothing of a message stays behind.
TEST(HmacSha256, AgreesWithLibsodiumAroundTheBlockSize) {
  for (const std::size_t key_size : {0, 1, 32, 63, 64, 65, 128, 200}) {
    std::string key(key_size, '\0');
    // Stepping by 7 modulo 256 repeats only after 256 bytes, so no two bytes of a key are alike
    // here (the longest has 200) and a dropped or swapped one changes the MAC.
    for (std::size_t i = 0; i < key_size; ++i) key[i] = static_cast<char>(i * 7 + 1);
    const HmacSha256 keyed(key);
    // 55 bytes is the most that fits a last block with SHA-256's padding (55 + 1 + 8 = 64); 56
    // spills into another, and 119 = 64 + 55 is the same edge one block on. The closing 1 follows
    // the longest message, when leftovers would show.
    for (const std::size_t message_size : {0, 1, 55, 56, 64, 119, 1000, 1}) {
      const std::string message(message_size, 'm');
      std::array<unsigned char, crypto_auth_hmacsha256_BYTES> expected{};
      // libsodium's one-call form takes a key of fixed length, so the reference goes through init,
      // which accepts any length. The state is set up anew for each message, unlike the MAC under
      // test.
      crypto_auth_hmacsha256_state state;
      crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
      crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
      crypto_auth_hmacsha256_final(&state, expected.data());
      EXPECT_EQ(hex_encode(keyed.mac(message)), hex_encode(expected))
          << "key " << key_size << " bytes, message " << message_size << " bytes";
    }
  }
}

// The sizes above include this pair, but there libsodium is the reference; here the expected value
// is fixed.
TEST(HmacSha256, EmptyKeyAndMessage) {
  EXPECT_EQ(hex_encode(HmacSha256("").mac("")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// The proxy signs on the callers' threads and the client's at once, under
// one key; a moved MAC keeps its key.
TEST(HmacSha256, OneKeyOnSeveralThreadsAtOnce) {
  HmacSha256 first("Jefe");
  const HmacSha256 keyed = std::move(first);
  const std::string expected = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  std::vector<std::thread> threads;
  std::array<int, 4> wrong{};
  // Each thread counts in its own element, so the counts need no lock. The capture refers to the
  // array element itself, which outlives the loop's turn.
  for (int& count : wrong) {
    threads.emplace_back([&keyed, &expected, &count] {
      for (int i = 0; i < 200; ++i) {
        if (hex_encode(keyed.mac("what do ya want for nothing?")) != expected) ++count;
      }
    });
  }
  // Joining comes before the counts are read, which makes that read free of a race; destroying an
  // unjoined thread would also end the process.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, (std::array<int, 4>{}));
}

// All 128 hex digits are compared, so a digest of another length than 64 bytes fails as well.
TEST(Blake2b512, Rfc7693Vectors) {
  EXPECT_EQ(hex_encode(blake2b_512("")),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b"
            "903a685b1448b755d56f701afe9be2ce");
  EXPECT_EQ(hex_encode(blake2b_512("abc")),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
            "18d38aa8dbf1925ab92386edd4009923");
}

// RFC 8032, section 7.1, tests 1-3.
TEST(Ed25519, Rfc8032Vectors) {
  const struct {
    std::string_view seed;
    std::string_view public_key;
    std::string_view message;
    std::string_view signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0"
       "595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eae"
       "b4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c1"
       "5e9"
       "716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const auto keypair = ed25519_keypair_from_seed(unhex_array<32>(c.seed));
    EXPECT_EQ(hex_encode(keypair.public_key), c.public_key);
    // The messages are hex too: "72" is the single byte 0x72, not two characters.
    const Bytes message = unhex(c.message);
    const auto signature = ed25519_sign(keypair.secret_key, message);
    // Ed25519 signing uses no random input, so a seed and a message have one exact signature to
    // compare with.
    EXPECT_EQ(hex_encode(signature), c.signature);
    EXPECT_TRUE(ed25519_verify(keypair.public_key, message, signature));
  }
}

TEST(Ed25519, VerifyRefusesAnyAlteration) {
  // Fixed seeds give the same two key pairs on every run.
  const auto keypair = ed25519_keypair_from_seed(Ed25519Seed{1, 2, 3});
  const auto other = ed25519_keypair_from_seed(Ed25519Seed{4, 5, 6});
  const std::string message = "bundle manifest";
  const auto signature = ed25519_sign(keypair.secret_key, message);
  // The unaltered signature has to pass first, or the refusals below would prove nothing.
  ASSERT_TRUE(ed25519_verify(keypair.public_key, message, signature));

  EXPECT_FALSE(ed25519_verify(other.public_key, message, signature));
  EXPECT_FALSE(ed25519_verify(keypair.public_key, "bundle manifesT", signature));
  EXPECT_FALSE(ed25519_verify(keypair.public_key, message + '\0', signature));
  // A signature is two 32-byte halves, R and then S; these are the first and last byte of each,
  // with one bit flipped.
  for (const std::size_t index : {0UL, 31UL, 32UL, 63UL}) {
    auto tampered = signature;
    tampered[index] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(keypair.public_key, message, tampered)) << index;
  }
  EXPECT_FALSE(ed25519_verify(Ed25519PublicKey{}, message, Ed25519Signature{}));
}

TEST(RandomBytes, GivesTheRequestedLengthAndVaries) {
  EXPECT_TRUE(random_bytes(0).empty());
  EXPECT_EQ(random_bytes(33).size(), 33U);
  std::set<Bytes> seen;
  for (int i = 0; i < 8; ++i) {
    seen.insert(random_bytes(16));
  }
  // The set drops duplicates, so 8 means that no draw repeated; for 16 random bytes a chance
  // repeat is negligible.
  EXPECT_EQ(seen.size(), 8U);
}

}  // namespace
}  // namespace plexa::common
