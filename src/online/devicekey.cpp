/*
 * Keeps one Ed25519 device key in a credential store and uses it, with a keyed MAC, to sign
 * requests. The first caller that needs the key loads or creates it under a lock and caches it in
 * the shared state; the identity, the key thread and the command all go through that same load.
 * Signing takes an already loaded key as input and adds the device headers only when the request
 * also carries an account token. Seeds and their text forms are wiped once they have been used.
 */
#include "online/devicekey.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/random.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cstdlib>

#include "manifest/commands/commands.hpp"
#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "core/core.hpp"

namespace plexa {

namespace {

// Lower-level digests all pass through here, so body digests, token digests and device ids share
// one hex form.
std::string sha256_hex(common::ByteView bytes) { return common::hex_encode(common::sha256(bytes)); }

// The digest of a request body; most have none. Never destroyed: the client's
// thread signs re-sends and may outlive the statics.
std::string body_digest_hex(std::string_view body) {
  static const std::string& empty = *new std::string(sha256_hex({}));
  return body.empty() ? empty : sha256_hex(body);
}

// Clears a secret before its memory is given back.
template <class Buffer>
void wipe(Buffer& buffer) {
  if (!buffer.empty()) sodium_memzero(buffer.data(), buffer.size());
}

// Fills the whole span or fails. getrandom may return fewer bytes than asked, so the loop
// continues from what is filled, and a call interrupted by a signal is simply repeated.
bool system_random(std::span<std::uint8_t> seed) {
  std::size_t filled = 0;
  while (filled < seed.size()) {
    const ssize_t n = ::getrandom(seed.data() + filled, seed.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

// True for empty text as well. U8_NEXT gives a negative value for an ill-formed sequence, which
// counts as not blank here.
bool unicode_blank(std::string_view text) {
  for (std::int32_t at = 0; at < static_cast<std::int32_t>(text.size());) {
    UChar32 c;
    U8_NEXT(text.data(), at, static_cast<std::int32_t>(text.size()), c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

// Guards the version below, which is written once and then read for each signed request.
std::mutex shell_version_mutex;
std::optional<std::string> shell_version_value;

}  // namespace

// ---- credential entries ------------------------------------------------------

std::string devicekey_target(std::string_view user) { return fmt::format("{}.{}", user, devicekey_service); }

// An error means the store could not be asked; an empty optional means it holds no such entry.
// devicekey_load depends on that difference: it makes a new key for the second case but must not
// for the first, or a store that is briefly unavailable would cost the device its identity.
std::expected<std::optional<std::string>, std::string> CredentialEntry::get() const {
  if (!store_) return std::unexpected(std::string("no credential store"));
  return store_->read(devicekey_target(user_));
}

std::expected<void, std::string> CredentialEntry::set(std::string_view secret) const {
  if (!store_) return std::unexpected(std::string("no credential store"));
  return store_->write(devicekey_target(user_), user_, secret);
}

std::string CredentialEntry::describe() const { return store_ ? store_->describe() : "no credential store"; }

std::string CredentialEntry::name() const { return store_ ? store_->name() : "the credential store"; }

SessionStore::SessionStore(std::shared_ptr<platform::CredentialStore> store)
    : CredentialEntry(std::move(store), devicekey_session_user) {}

void SessionStore::remove() const {
  // Best effort: the result is dropped, and without a store nothing happens.
  if (store_) (void)store_->remove(devicekey_target(user_));
}

DeviceKeyStore::DeviceKeyStore(std::shared_ptr<platform::CredentialStore> store)
    : CredentialEntry(std::move(store), devicekey_device_key_user) {}

std::expected<void, std::string> DeviceKeyStore::keep() const {
  if (!store_) return std::unexpected(std::string("no credential store"));
  return store_->keep();
}

// ---- the device key ------------------------------------------------------------

std::optional<common::Ed25519Seed> devicekey_seed_from_text(std::string_view text) {
  // The text must be the prefix followed by base64url of exactly 32 bytes; anything else gives
  // nothing. The decoded bytes are wiped on both ways out, as they may be key material even at the
  // wrong length.
  if (!text.starts_with(devicekey_seed_prefix)) return std::nullopt;
  auto bytes = common::base64url_decode(text.substr(devicekey_seed_prefix.size()));
  if (!bytes || bytes->size() != 32) {
    if (bytes) wipe(*bytes);
    return std::nullopt;
  }
  common::Ed25519Seed seed;
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  wipe(*bytes);
  return seed;
}

std::string devicekey_seed_text(const common::Ed25519Seed& seed) {
  return std::string(devicekey_seed_prefix) + common::base64url_encode(seed);
}

std::expected<std::shared_ptr<const DeviceKey>, std::string> devicekey_load(PlHttpState& state) {
  // Held across the store calls too, so two threads that arrive first together cannot each create
  // a key and overwrite the other's.
  std::lock_guard lock(state.device_key_mutex);
  if (state.device_key) return state.device_key;
  auto stored = state.device_keys.get();
  if (!stored) {
    return std::unexpected(
        fmt::format("device key: {} did not answer ({})", state.device_keys.name(), stored.error()));
  }
  // Stays empty both when there is no entry and when its text does not parse; either way a new key
  // is made and replaces what was stored, which gives the device a new id.
  std::optional<common::Ed25519Seed> seed;
  if (*stored) {
    seed = devicekey_seed_from_text(**stored);
    wipe(**stored);
  }
  if (!seed) {
    common::Ed25519Seed fresh;
    const RandomSource& random = state.random ? state.random : RandomSource(system_random);
    if (!random(fresh)) return std::unexpected(std::string("device key: no system randomness"));
    std::string text = devicekey_seed_text(fresh);
    auto written = state.device_keys.set(text);
    if (!written) {
      wipe(text);
      wipe(fresh);
      return std::unexpected(
          fmt::format("device key: could not store it in {} ({})", state.device_keys.name(), written.error()));
    }
    // Reads the entry back before trusting it. A store that accepts the write but does not return
    // the same text would otherwise give a different device id after each start.
    auto back = state.device_keys.get();
    const bool kept = back && *back && **back == text;
    if (back && *back) wipe(**back);
    wipe(text);
    if (!kept) {
      wipe(fresh);
      return std::unexpected(fmt::format("device key: {} did not keep it", state.device_keys.name()));
    }
    seed = fresh;
    wipe(fresh);
  }
  // Runs for a key that was just read as well as for a new one. A failure returns without caching,
  // so the next call reads the stored key again and retries this step.
  if (auto kept = state.device_keys.keep(); !kept) {
    wipe(*seed);
    return std::unexpected(fmt::format("device key: could not note the store that keeps it ({})", kept.error()));
  }
  auto key = std::make_shared<DeviceKey>();
  key->keys = common::ed25519_keypair_from_seed(*seed);
  wipe(*seed);
  // Cached only after every step above succeeded, so a failed load is tried afresh by the next
  // caller.
  state.device_key = key;
  return state.device_key;
}

// The first 32 hex digits are the first 16 bytes of the public key's SHA-256, so the id stays the
// same as long as the seed does.
std::string devicekey_device_id(const DeviceKey& key) { return sha256_hex(key.keys.public_key).substr(0, 32); }

// ---- the device name -------------------------------------------------------------

std::string devicekey_clean_name(std::string_view raw) {
  std::vector<UChar32> kept;
  for (std::int32_t at = 0; at < static_cast<std::int32_t>(raw.size());) {
    UChar32 c;
    U8_NEXT(raw.data(), at, static_cast<std::int32_t>(raw.size()), c);
    // Must come before the filter: an ill-formed sequence is negative and would fall under the
    // control character test, vanishing instead of showing as a replacement character.
    if (c < 0) c = 0xFFFD;
    if (c == '<' || c == '>' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    kept.push_back(c);
  }
  std::size_t begin = 0, end = kept.size();
  while (begin < end && u_isUWhiteSpace(kept[begin])) ++begin;
  while (end > begin && u_isUWhiteSpace(kept[end - 1])) --end;
  // Counts code points, not bytes: 40 characters of four bytes each give 160 bytes. An all-blank
  // name has begin equal to end and comes out empty.
  end = std::min(end, begin + 40);
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    char bytes[4];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, kept[i]);
    out.append(bytes, static_cast<std::size_t>(length));
  }
  return out;
}

std::optional<std::string> devicekey_system_name() {
  // The environment variable wins over the host name, unless it is blank or not valid UTF-8.
  if (const char* name = std::getenv("COMPUTERNAME")) {
    const std::string_view text(name);
    if (common::utf8_valid(text) && !unicode_blank(text)) return std::string(text);
  }
  char host[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the string even if a
  // long name is cut without a terminator.
  if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  if (!common::utf8_valid(host)) return std::nullopt;
  return std::string(host);
}

std::string devicekey_device_name(const PlHttpState& state) {
  const auto raw = state.raw_device_name ? state.raw_device_name() : devicekey_system_name();
  return raw ? devicekey_clean_name(*raw) : std::string();
}

// Header values are kept to printable ASCII, so other characters are dropped byte by byte: "Zoë
// PC" becomes "Zo PC", and a name wholly in another script becomes empty.
std::string devicekey_header_name(std::string_view name) {
  std::string printable;
  for (char c : name) {
    if (c >= 0x20 && c <= 0x7E) printable += c;
  }
  std::string_view trimmed = printable;
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  return std::string(trimmed.substr(0, 40));
}

std::expected<DeviceIdentity, std::string> devicekey_identity(PlHttpState& state) {
  auto key = devicekey_load(state);
  if (!key) return std::unexpected(key.error());
  return DeviceIdentity{common::base64url_encode((*key)->keys.public_key), devicekey_device_id(**key),
                        devicekey_device_name(state)};
}

common::Json devicekey_identity_json(const DeviceIdentity& identity) {
  return {{"publicKey", identity.public_key}, {"deviceId", identity.device_id}, {"name", identity.name}};
}

// Loads or creates the key ahead of the first request. A failure is only logged, since a later
// call to devicekey_load tries again.
void devicekey_key_thread(const PlHttpContext& context) {
  context.log("device", fmt::format("credentials in {}", context.state->device_keys.describe()));
  auto identity = devicekey_identity(*context.state);
  context.log("device", identity ? fmt::format("key ready, id {}", identity->device_id)
                                 : fmt::format("no key yet: {}", identity.error()));
}

// ---- signing ----------------------------------------------------------------------

std::string devicekey_signing_text(std::uint64_t ts, std::string_view method, std::string_view target,
                                   std::string_view body) {
  // Four lines: for a GET of /a at 5 with no body they are 5, GET, /a and the digest of empty
  // input. The other side has to build the same bytes, so order and separators are fixed.
  return fmt::format(FMT_COMPILE("{}\n{}\n{}\n{}"), ts, method, target, body_digest_hex(body));
}

std::string devicekey_device_signing_text(std::uint64_t device_ts, std::string_view method, std::string_view target,
                                          std::string_view body, std::string_view token) {
  // Adds a leading version line and the digest of the account token, which ties the signature to
  // that account without putting the token itself in the text.
  return fmt::format("pl-device-v1\n{}\n{}\n{}\n{}\n{}", device_ts, method, target, body_digest_hex(body),
                     sha256_hex(token));
}

common::HttpsRequest devicekey_sign_request(PlHttpState& state, const SignInput& input) {
  const std::string signature = common::hex_encode(
      state.sign_key->mac(devicekey_signing_text(input.ts, input.method, input.target, input.body)));
  common::HttpsRequest request;
  request.method = input.method;
  request.url = input.url;
  request.headers.emplace_back("X-pl-TS", std::to_string(input.ts));
  request.headers.emplace_back("X-pl-Sig", signature);
  if (auto version = plhttp_shell_version()) request.headers.emplace_back("x-pl-shell-version", *version);

  std::uint64_t device_ts = 0;
  {
    std::lock_guard lock(state.sign_clock_mutex);
    // Makes device timestamps strictly increasing across threads, even within one tick or after
    // the clock steps back: with sign_clock at 100, an input.ts of 100 gives 101, and one of 250
    // gives 250.
    device_ts = std::max(input.ts, state.sign_clock + 1);
    state.sign_clock = device_ts;
  }
  auto headers = input.headers;
  const auto account = std::ranges::find_if(headers, [](const auto& h) { return h.first == "x-pl-account"; });
  std::optional<std::string> device_name;
  if (input.device_key && account != headers.end()) {
    // Built before any header is appended, because appending to the vector may invalidate the
    // account iterator. The signed timestamp is device_ts, the same value sent in x-pl-device-ts,
    // not input.ts.
    const std::string text =
        devicekey_device_signing_text(device_ts, input.method, input.target, input.body, account->second);
    const auto sig = common::ed25519_sign(input.device_key->keys.secret_key, text);
    headers.emplace_back("x-pl-device", devicekey_device_id(*input.device_key));
    headers.emplace_back("x-pl-device-ts", std::to_string(device_ts));
    headers.emplace_back("x-pl-device-sig", common::base64url_encode(sig));
    std::string name = devicekey_header_name(devicekey_device_name(state));
    // A name with nothing left after cleaning sends no header at all rather than an empty one.
    if (!name.empty()) device_name = std::move(name);
  }
  for (auto& header : headers) request.headers.push_back(std::move(header));
  if (device_name) request.headers.emplace_back("x-pl-device-name", *device_name);
  if (input.etag) request.headers.emplace_back("If-None-Match", *input.etag);
  if (input.method == "POST") request.body = input.body;
  return request;
}

void plhttp_set_shell_version(std::string_view version) {
  std::lock_guard lock(shell_version_mutex);
  // The first version set wins; later calls change nothing.
  if (!shell_version_value) shell_version_value = std::string(version);
}

std::optional<std::string> plhttp_shell_version() {
  std::lock_guard lock(shell_version_mutex);
  return shell_version_value;
}

}  // namespace plexa

namespace plexa::commands {

// Can create and store the key if nothing has loaded it yet, and returns only public parts: the
// public key, the id and the name.
CommandResult cmd_device_identity(const CommandCall& call, const DeviceIdentityArgs&) {
  auto core = core_state(call.app);
  if (!core) return std::unexpected(core.error());
  if (!(*core)->plhttp) return std::unexpected(std::string("device_identity: the proxy is not set up"));
  auto identity = devicekey_identity(*(*core)->plhttp);
  if (!identity) return std::unexpected(identity.error());
  return devicekey_identity_json(*identity);
}

}  // namespace plexa::commands
