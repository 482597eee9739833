// `PlHttpState`: the page proxy's part of `Core`, and what one proxy call
// needs around it (status log, task pool).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/https.hpp"
#include "platform/credentials.hpp"

namespace plexa {

// The application identifier: the service of both credential entries.
inline constexpr std::string_view devicekey_service = "plexa-app";

// One entry of the credential store, by its user name; each operation opens
// it anew. Reading tells "no entry" apart from a store that cannot answer (a
// locked keyring, a Secret Service this session lacks, a file that cannot
// be read).
class CredentialEntry {
 public:
  CredentialEntry(std::shared_ptr<platform::CredentialStore> store, std::string_view user)
      : store_(std::move(store)), user_(user) {}
  // The secret; none when there is no entry; else the store's error.
  std::expected<std::optional<std::string>, std::string> get() const;
  std::expected<void, std::string> set(std::string_view secret) const;
  // Which store serves and why ("the Secret Service (this session has
  // one)", ...).
  std::string describe() const;
  // The store in the player's words ("the keyring", "the credential
  // files").
  std::string name() const;

 protected:
  std::shared_ptr<platform::CredentialStore> store_;
  std::string user_;
};

// The `account-session` entry: the session token the device poll brought.
class SessionStore : public CredentialEntry {
 public:
  explicit SessionStore(std::shared_ptr<platform::CredentialStore> store = nullptr);
  // Every failure is ignored.
  void remove() const;
};

// The `device-key` entry: the seed text.
class DeviceKeyStore : public CredentialEntry {
 public:
  explicit DeviceKeyStore(std::shared_ptr<platform::CredentialStore> store = nullptr);
  // Notes that the store keeps the seed, so later starts use it again.
  std::expected<void, std::string> keep() const;
};

struct DeviceKey;

// Where an answer may go in the disk cache once its body is read.
struct CachePlan {
  std::filesystem::path file;
  std::string etag;
  std::string content_type;
};

// An answer whose body the page fetches later.
struct PendingBody {
  common::HttpsExchange exchange;
  std::string content_type;
  std::optional<CachePlan> plan;
};

struct HeldRefusal {
  common::BootTime when;
  long status = 0;
  std::string body;
};

// A send that pl_http_cancel may stop; `call` tells the entries of two calls
// under one id apart.
struct InFlight {
  std::uint64_t call = 0;
  common::HttpsCancel cancel;
};

// Fills `seed` from the system's random source; false when it cannot.
using RandomSource = std::function<bool(std::span<std::uint8_t> seed)>;

struct PlHttpState {
  std::shared_ptr<common::HttpsClient> client;
  // The web API's host (the only one the proxy talks to).
  std::string api_host;
  // The MAC under the request-signing key (64 lower-case hex characters used
  // as they stand); none when the build has none (every call is refused).
  // The key is never logged.
  std::optional<common::HmacSha256> sign_key;
  SessionStore sessions;
  DeviceKeyStore device_keys;

  std::mutex device_key_mutex;
  std::shared_ptr<const DeviceKey> device_key;

  std::mutex sign_clock_mutex;
  std::uint64_t sign_clock = 0;

  std::mutex cache_dir_mutex;
  std::optional<std::filesystem::path> cache_dir;

  // The disk cache's account folders (by name) that calls of this run have
  // used, which the clearing at start leaves whatever the credential store
  // told it, and those that clearing is removing now, which calls leave
  // alone meanwhile. Held for one lookup and insert or removal only.
  std::mutex cache_accounts_mutex;
  std::set<std::string> cache_accounts_used;
  std::set<std::string> cache_accounts_clearing;

  // Held for one insert or removal only, never across a wait.
  std::mutex bodies_mutex;
  std::map<std::uint64_t, PendingBody> bodies;

  std::mutex in_flight_mutex;
  std::map<std::uint64_t, InFlight> in_flight;
  std::atomic<std::uint64_t> next_call{0};

  std::mutex held_mutex;
  std::map<std::string, HeldRefusal> held;

  std::shared_ptr<common::Clock> clock = std::make_shared<common::SystemClock>();
  RandomSource random;
  // The computer's name as the system gives it (COMPUTERNAME, else the host
  // name), before it is cleaned.
  std::function<std::optional<std::string>()> raw_device_name;
};

// What a proxy call reaches besides its state.
struct PlHttpContext {
  std::shared_ptr<PlHttpState> state;
  // One status-log line under the given category ("pl" or "device").
  std::function<void(std::string_view category, std::string_view message)> log;
  // Runs work on the task pool.
  std::function<void(std::function<void()>)> spawn;
};

}  // namespace plexa
