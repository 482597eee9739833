// The device key in its credential entry, the device name, and the two
// request proofs checked with the openssl command-line tool.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_output.hpp"

#include <fstream>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "online/devicekey.hpp"
#include "platform/fake_credentials.hpp"
#include "temp_dir.hpp"

namespace plexa {
namespace {

constexpr const char* kSeedEntry = "device-key.plexa-app";

struct DeviceKeyTest : ::testing::Test {
  DeviceKeyTest() {
    state.device_keys = DeviceKeyStore(store);
    state.sessions = SessionStore(store);
    state.raw_device_name = [] { return std::optional<std::string>("desk"); };
  }
  std::shared_ptr<platform::FakeCredentialStore> store = std::make_shared<platform::FakeCredentialStore>();
  PlHttpState state;
};

TEST_F(DeviceKeyTest, AFirstLoadMakesStoresAndKeepsTheKey) {
  auto key = devicekey_load(state);
  ASSERT_TRUE(key) << key.error();
  const std::string text = store->entries.at(kSeedEntry);
  EXPECT_TRUE(text.starts_with("ed25519-seed-v1:"));
  EXPECT_EQ(text.size(), 59u);
  const int reads = store->reads;
  const int writes = store->writes;
  auto again = devicekey_load(state);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), key->get());
  EXPECT_EQ(store->reads, reads);
  EXPECT_EQ(store->writes, writes);

  auto identity = devicekey_identity(state);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->public_key.size(), 43u);
  EXPECT_EQ(identity->device_id, common::hex_encode(common::sha256((*key)->keys.public_key)).substr(0, 32));
  EXPECT_EQ(identity->name, "desk");
  EXPECT_EQ(devicekey_identity_json(*identity).dump(),
            common::Json({{"publicKey", identity->public_key}, {"deviceId", identity->device_id}, {"name", "desk"}})
                .dump());
}

TEST_F(DeviceKeyTest, AStoredSeedIsUsedAndAnUnusableOneReplaced) {
  common::Ed25519Seed seed{};
  seed.fill(7);
  const std::string good = devicekey_seed_text(seed);
  const std::string standard = "ed25519-seed-v1:" + common::base64_encode(seed);  // '+' '/' and '='
  struct Case {
    std::string stored;
    bool kept;
  } cases[] = {
      {good, true},
      {good + "=", false},
      {standard, false},
      {"ed25519-seed-v2:" + good.substr(16), false},
      {"ed25519-seed-v1:" + common::base64url_encode(common::Bytes(31, 1)), false},
      {"", false},
  };
  for (const auto& c : cases) {
    PlHttpState fresh;
    fresh.device_keys = DeviceKeyStore(store);
    store->entries[kSeedEntry] = c.stored;
    auto key = devicekey_load(fresh);
    ASSERT_TRUE(key) << c.stored;
    EXPECT_EQ((*key)->keys.public_key == common::ed25519_keypair_from_seed(seed).public_key, c.kept) << c.stored;
    EXPECT_EQ(store->entries[kSeedEntry] == c.stored, c.kept) << c.stored;
  }
}

TEST_F(DeviceKeyTest, AFailingStoreIsAnErrorAndTheIdentityIsKept) {
  store->entries[kSeedEntry] = "ed25519-seed-v1:" + common::base64url_encode(common::Bytes(32, 3));
  store->read_error = "the keyring is locked";
  // The store is named as the player knows it (here the keyring).
  EXPECT_EQ(devicekey_load(state).error(), "device key: the keyring did not answer (the keyring is locked)");
  EXPECT_EQ(store->writes, 0);  // never replaced

  store->read_error.reset();
  store->entries.clear();
  store->write_error = "no space";
  EXPECT_EQ(devicekey_load(state).error(), "device key: could not store it in the keyring (no space)");
  store->write_error.reset();
  store->forget_writes = true;
  EXPECT_EQ(devicekey_load(state).error(), "device key: the keyring did not keep it");
  store->forget_writes = false;
  state.random = [](std::span<std::uint8_t>) { return false; };
  EXPECT_EQ(devicekey_load(state).error(), "device key: no system randomness");
  EXPECT_FALSE(state.device_key);
  // The next call starts again and succeeds.
  state.random = nullptr;
  EXPECT_TRUE(devicekey_load(state));
}

// The store is noted as the seed's keeper whether the seed was found or
// made; when it cannot be noted nothing is kept, so no start goes on with a
// store the next one may not choose.
TEST_F(DeviceKeyTest, TheStoreThatKeepsTheSeedIsNoted) {
  store->keep_error = "read-only folder";
  EXPECT_EQ(devicekey_load(state).error(), "device key: could not note the store that keeps it (read-only folder)");
  EXPECT_FALSE(state.device_key);
  const std::string made = store->entries.at(kSeedEntry);
  store->keep_error.reset();
  ASSERT_TRUE(devicekey_load(state));
  EXPECT_EQ(store->entries.at(kSeedEntry), made);  // the seed made before is the one kept
  EXPECT_EQ(store->keeps, 1);
}

// An entry keeps its own copy of the user name it was made for: the text
// the caller passed may change or go.
TEST(CredentialEntry, KeepsItsUserNameWhateverBecomesOfTheCallersText) {
  auto store = std::make_shared<platform::FakeCredentialStore>();
  std::string user(40, 'u');
  const std::string target = user + ".plexa-app";
  const CredentialEntry entry(store, user);
  user.assign(user.size(), 'x');
  ASSERT_TRUE(entry.set("secret"));
  EXPECT_EQ(store->entries.count(target), 1u);
  const auto read = entry.get();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, std::optional<std::string>("secret"));
}

TEST(DeviceName, Rules) {
  struct Case {
    std::string raw;
    std::string name;
    std::string header;
  } cases[] = {
      {"<DESK>", "DESK", "DESK"},
      {"  Büro-PC \t", "Büro-PC", "Bro-PC"},
      {"a\x01" "b\x7f" "c\xC2\x85" "d", "abcd", "abcd"},
      {std::string(50, 'n'), std::string(40, 'n'), std::string(40, 'n')},
      {"\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", ""},
      {"\xE2\x80\x83name\xE2\x80\x83", "name", "name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(devicekey_clean_name(c.raw), c.name) << c.raw;
    EXPECT_EQ(devicekey_header_name(devicekey_clean_name(c.raw)), c.header) << c.raw;
  }
  EXPECT_EQ(devicekey_header_name(std::string(60, 'x')), std::string(40, 'x'));
}

// ---- the proofs, checked by openssl --------------------------------------------


std::string header_of(const common::HttpsRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return "<none>";
}

TEST_F(DeviceKeyTest, SignaturesCheckedWithOpenssl) {
  test::TempDir dir;
  const std::string sign_key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  state.sign_key.emplace(sign_key);
  auto key = devicekey_load(state);
  ASSERT_TRUE(key);
  SignInput input{"POST", "https://127.0.0.1/v1/x?b=2&a=1", "/v1/x?b=2&a=1", R"({"k":"v"})",
                  {{"x-pl-account", "the-token"}}, *key, 1'700'000'000'123, "\"etag\""};
  const auto request = devicekey_sign_request(state, input);

  // X-pl-Sig: HMAC-SHA256 under the 64 key characters as they stand.
  const auto text = dir.path() / "text";
  std::ofstream(text, std::ios::binary) << devicekey_signing_text(input.ts, "POST", input.target, input.body);
  EXPECT_EQ(test::command_output(fmt::format("openssl dgst -sha256 -hmac {} -r {} | cut -d' ' -f1", sign_key, text.string())),
            header_of(request, "X-pl-Sig"));
  EXPECT_EQ(header_of(request, "X-pl-TS"), "1700000000123");
  EXPECT_EQ(test::command_output(fmt::format("printf '%s' '{}' | openssl dgst -sha256 -r | cut -d' ' -f1", input.body)),
            devicekey_signing_text(0, "", "", input.body).substr(4));

  // x-pl-device-sig: Ed25519 over the six lines, verified against the
  // device's public key.
  const auto message = dir.path() / "message";
  std::ofstream(message, std::ios::binary) << devicekey_device_signing_text(
      std::stoull(header_of(request, "x-pl-device-ts")), "POST", input.target, input.body, "the-token");
  const auto sig = common::base64url_decode(header_of(request, "x-pl-device-sig"));
  ASSERT_TRUE(sig);
  std::ofstream(dir.path() / "sig", std::ios::binary).write(reinterpret_cast<const char*>(sig->data()),
                                                             static_cast<std::streamsize>(sig->size()));
  common::Bytes spki = *common::hex_decode("302a300506032b6570032100");
  spki.insert(spki.end(), (*key)->keys.public_key.begin(), (*key)->keys.public_key.end());
  std::ofstream(dir.path() / "pub.der", std::ios::binary).write(reinterpret_cast<const char*>(spki.data()),
                                                                 static_cast<std::streamsize>(spki.size()));
  EXPECT_EQ(test::command_output(fmt::format("cd {} && openssl pkeyutl -verify -pubin -keyform DER -inkey pub.der -rawin -in message "
                            "-sigfile sig",
                            dir.path().string())),
            "Signature Verified Successfully");

  // The order of the headers, the device name and If-None-Match last. The
  // shell's version is the process's own, set once by setup, which tests of
  // this program may have run first: the header is there once it is known.
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  std::vector<std::string> expected{"X-pl-TS", "X-pl-Sig"};
  if (plhttp_shell_version()) expected.push_back("x-pl-shell-version");
  expected.insert(expected.end(), {"x-pl-account", "x-pl-device", "x-pl-device-ts", "x-pl-device-sig",
                                   "x-pl-device-name", "If-None-Match"});
  EXPECT_EQ(names, expected);
  EXPECT_EQ(request.body, input.body);
}

TEST_F(DeviceKeyTest, DeviceTimeStampsStrictlyIncrease) {
  state.sign_key.emplace(std::string(64, 'a'));
  auto key = devicekey_load(state);
  ASSERT_TRUE(key);
  SignInput signed_in{"GET", "https://h/v1/x", "/v1/x", "", {{"x-pl-account", "t"}}, *key, 1000, std::nullopt};
  SignInput anonymous{"GET", "https://h/v1/x", "/v1/x", "", {}, *key, 1000, std::nullopt};
  const auto first = devicekey_sign_request(state, signed_in);
  const auto plain = devicekey_sign_request(state, anonymous);
  const auto second = devicekey_sign_request(state, signed_in);
  EXPECT_EQ(header_of(first, "x-pl-device-ts"), "1000");
  EXPECT_EQ(header_of(second, "x-pl-device-ts"), "1002");
  EXPECT_EQ(header_of(second, "X-pl-TS"), "1000");
  // Without the session: the request proof only, the clock still advanced.
  EXPECT_EQ(header_of(plain, "x-pl-device"), "<none>");
  EXPECT_EQ(header_of(plain, "x-pl-device-name"), "<none>");
  EXPECT_NE(header_of(plain, "X-pl-Sig"), "<none>");
  EXPECT_FALSE(plain.body);
  // A GET signs the digest of no bytes.
  EXPECT_TRUE(devicekey_signing_text(1, "GET", "/v1/x", "")
                  .ends_with("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

}  // namespace
}  // namespace plexa
