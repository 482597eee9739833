// The device identity (an Ed25519 key made from a seed kept in the user's
// credential store), the two credential entries, and the signing of the page
// proxy's requests (request signature and device signature).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/https.hpp"
#include "common/json.hpp"
#include "online/plhttp/state.hpp"

namespace plexa {

inline constexpr std::string_view devicekey_seed_prefix = "ed25519-seed-v1:";
inline constexpr std::string_view devicekey_device_key_user = "device-key";
inline constexpr std::string_view devicekey_session_user = "account-session";

// "{user}.plexa-app": the entry's target name.
std::string devicekey_target(std::string_view user);

struct DeviceKey {
  common::Ed25519Keypair keys;
};

struct DeviceIdentity {
  std::string public_key;  // URL-safe Base64 without padding, 43 characters
  std::string device_id;   // 32 lower-case hex digits
  std::string name;
};

// The seed of a stored text: "ed25519-seed-v1:" and the 32 bytes in
// URL-safe Base64 without padding; none for anything else.
std::optional<common::Ed25519Seed> devicekey_seed_from_text(std::string_view text);
std::string devicekey_seed_text(const common::Ed25519Seed& seed);

// The kept key, or the stored one, or a new one stored first. Errors, with
// the store in the player's words ("the keyring", "the credential files"):
// "device key: <store> did not answer (...)", "device key: no system
// randomness", "device key: could not store it in <store> (...)",
// "device key: <store> did not keep it", "device key: could not
// note the store that keeps it (...)". Once the seed is in place, the store
// is noted as the one that keeps it (CredentialStore::keep).
std::expected<std::shared_ptr<const DeviceKey>, std::string> devicekey_load(PlHttpState& state);

// SHA-256 of the public key, lower-case hex, first 32 digits.
std::string devicekey_device_id(const DeviceKey& key);

// The device name from the system's raw name: "<", ">" and C0/C1 controls
// dropped, white space trimmed, at most 40 characters.
std::string devicekey_clean_name(std::string_view raw);
// COMPUTERNAME when it is valid UTF-8 and not blank, else the host name.
std::optional<std::string> devicekey_system_name();
std::string devicekey_device_name(const PlHttpState& state);
// The name as the x-pl-device-name header carries it: printable ASCII only,
// trimmed, at most 40 characters.
std::string devicekey_header_name(std::string_view name);

std::expected<DeviceIdentity, std::string> devicekey_identity(PlHttpState& state);
common::Json devicekey_identity_json(const DeviceIdentity& identity);

// The body of the thread "device-key": makes or loads the key once and says
// so under "device", with the store that serves.
void devicekey_key_thread(const PlHttpContext& context);

// Everything devicekey_sign_request needs of one call.
struct SignInput {
  std::string method;  // "GET" or "POST"
  std::string url;     // the serialised address
  std::string target;  // path, or path "?" query
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // after the session substitution
  std::shared_ptr<const DeviceKey> device_key;
  std::uint64_t ts = 0;
  std::optional<std::string> etag;
};

// The signing text of X-pl-Sig: "ts\nMETHOD\ntarget\nsha256hex(body)".
std::string devicekey_signing_text(std::uint64_t ts, std::string_view method, std::string_view target,
                                   std::string_view body);
// The device signing text: "pl-device-v1", device ts, method, target, body
// digest and token digest, one a line.
std::string devicekey_device_signing_text(std::uint64_t device_ts, std::string_view method, std::string_view target,
                                          std::string_view body, std::string_view token);

// The whole outgoing request (sends nothing), signed under the state's key
// (which it must hold). Advances `sign_clock`.
common::HttpsRequest devicekey_sign_request(PlHttpState& state, const SignInput& input);

// Sets the process-wide shell version once; later calls change nothing.
void plhttp_set_shell_version(std::string_view version);
std::optional<std::string> plhttp_shell_version();

}  // namespace plexa
