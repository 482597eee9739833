// The user's credential store: one secret per target name, for the signed-in
// user only. On Linux the Secret Service (through libsecret) or a folder of
// private files, whichever first kept the device's entries; a store that
// exists but fails, or is locked, answers an error, never "no entry".
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plexa::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of `target`; none when there is no entry.
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view target) = 0;
  // Creates or replaces the entry; `user` is the entry's user name.
  virtual std::expected<void, std::string> write(std::string_view target, std::string_view user,
                                                 std::string_view secret) = 0;
  // Removes the entry; no entry is not an error.
  virtual std::expected<void, std::string> remove(std::string_view target) = 0;
  // Which store this is, for the status log ("the Secret Service", "the file
  // store in <folder>").
  virtual std::string describe() const = 0;
  // The store in the player's words, for messages: "the keyring" (the
  // Secret Service) or "the credential files"; "the keyring or the
  // credential files" where it cannot be told which one keeps the device's
  // entries.
  virtual std::string name() const = 0;
  // Notes that this store keeps the device's entries, so that later starts
  // choose it again (credential_store_for_session); a store that no start
  // chose has nothing to note.
  virtual std::expected<void, std::string> keep() { return {}; }
};

// The Secret Service of the session bus (DBUS_SESSION_BUS_ADDRESS), when the
// session has one (its name is owned or can be activated); entries carry the
// label `target` and the attributes service and target. None without a
// session bus or service.
std::unique_ptr<CredentialStore> credential_store_secret_service(std::string service);

// One file per entry (named by its target, mode 0600, written atomically) in
// `folder` (created 0700 on the first write).
std::unique_ptr<CredentialStore> credential_store_files(std::filesystem::path folder);

// A store that cannot be reached: every call fails with `error`; describe()
// names `name` and the error; it is "the keyring or the credential files"
// to the player (which of them keeps the device's entries cannot be told).
std::unique_ptr<CredentialStore> credential_store_unavailable(std::string name, std::string error);

// The marker beside the file store that names the store keeping the device's
// entries: "<folder>.store", holding "secret-service" or "files".
std::filesystem::path credential_store_marker(const std::filesystem::path& folder);

// The store of this start, so that one device keeps one identity:
// - the store the marker names (the Secret Service even in a session without
//   one: every call then fails rather than starting a second identity);
// - without a marker, the files in `folder` when they hold entries already;
// - else the Secret Service when the session has one, else the files.
// A marker that cannot be read or names no store gives a store whose every
// call fails. describe() says which store and why; keep() writes the marker.
// The choice (and the removal of stale temporary files it starts with) is
// made at the store's first call, on the calling thread: it may wait on the
// session bus, which no caller should do on a thread that must not block.
std::unique_ptr<CredentialStore> credential_store_for_session(std::string service, std::filesystem::path folder);

}  // namespace plexa::platform
