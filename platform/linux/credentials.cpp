/*
 * Keeps secrets either in the Secret Service, through libsecret, or as files in one folder, and
 * decides which of the two a session uses. The store given out by credential_store_for_session
 * does nothing until its first call, then runs choose_store once and forwards that call and later
 * ones to the result. The choice goes by a marker file beside the folder, then by entries already
 * in the folder, then by what the session bus offers. It binds later starts only once keep() has
 * written the marker. When the noted store cannot be reached, reads, writes and removals fail with
 * an error, so the caller does not mistake it for a missing entry.
 */
#include "platform/credentials.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "common/files.hpp"

namespace plexa::platform {

namespace {

// The stores in the player's words.
constexpr std::string_view keyring = "the keyring";
constexpr std::string_view credential_files = "the credential files";
constexpr std::string_view keyring_or_files = "the keyring or the credential files";

// Entries of plexa: a service and a user name, looked up by both.
const SecretSchema* entry_schema() {
  static const SecretSchema schema = {
      "org.plexa.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of the error: the message is copied before the error is freed, and the caller
// must not use it afterwards. A null error becomes "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return fmt::format("Secret Service: {}", text);
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  // Searches without unlocking: an entry in a locked collection is an error,
  // never "no entry" (a dismissed unlock prompt would read as none).
  std::expected<std::optional<std::string>, std::string> read(std::string_view target) override {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) return std::unexpected(take_error(error));
    // A string_view need not end in a null byte, which the C calls require, hence the copy.
    const std::string name(target);
    GHashTable* attributes =
        secret_attributes_build(entry_schema(), "service", service_.c_str(), "target", name.c_str(), nullptr);
    // SECRET_SEARCH_ALL asks for every match instead of one, so a locked copy does not hide a
    // readable one. Secrets are loaded along with the search, so the loop below makes no request
    // of its own for them.
    GList* items = secret_service_search_sync(
        service, entry_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    if (error) return std::unexpected(take_error(error));
    // Starts as "no entry", which stands only if the search matched nothing. A locked or
    // unreadable match turns it into an error, but the loop goes on: with a locked item first and
    // a readable one second, the second secret replaces the error and ends the search.
    std::expected<std::optional<std::string>, std::string> found = std::nullopt;
    for (GList* at = items; at != nullptr; at = at->next) {
      auto* item = static_cast<SecretItem*>(at->data);
      if (secret_item_get_locked(item)) {
        found = std::unexpected(std::string("Secret Service: the keyring is locked"));
        continue;
      }
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) {
        found = std::unexpected(std::string("Secret Service: the entry's secret could not be read"));
        continue;
      }
      gsize length = 0;
      // The length is taken along so that a secret holding null bytes is not cut short.
      const gchar* bytes = secret_value_get(value, &length);
      found = std::string(bytes, length);
      secret_value_unref(value);
      break;
    }
    g_list_free_full(items, g_object_unref);
    return found;
  }

  // The target serves both as the item's label and as a lookup attribute. Storing again under the
  // same service and target updates the existing item. The user name is not used.
  std::expected<void, std::string> write(std::string_view target, std::string_view, std::string_view secret) override {
    GError* error = nullptr;
    const std::string name(target);
    const std::string value(secret);
    const gboolean stored = secret_password_store_sync(entry_schema(), SECRET_COLLECTION_DEFAULT, name.c_str(),
                                                       value.c_str(), nullptr, &error, "service", service_.c_str(),
                                                       "target", name.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error));
    if (!stored) return std::unexpected(std::string("Secret Service: the entry was not stored"));
    return {};
  }

  std::expected<void, std::string> remove(std::string_view target) override {
    GError* error = nullptr;
    const std::string name(target);
    // The result is left unread because it is false when nothing matched, too. Only a set error
    // counts as failure, so removing an entry that does not exist succeeds.
    secret_password_clear_sync(entry_schema(), nullptr, &error, "service", service_.c_str(), "target", name.c_str(),
                               nullptr);
    if (error) return std::unexpected(take_error(error));
    return {};
  }

  std::string describe() const override { return "the Secret Service"; }
  std::string name() const override { return std::string(keyring); }

 private:
  std::string service_;
};

class FileStore final : public CredentialStore {
 public:
  explicit FileStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::expected<std::optional<std::string>, std::string> read(std::string_view target) override {
    const auto path = folder_ / std::string(target);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and goes on to
    // the read below instead of passing for "no entry". Likewise, only a plain "no such file"
    // means none; a folder that may not be searched, for instance, is an error.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(file_error(ec.message()));
      return std::nullopt;
    }
    auto text = common::read_file_bounded(path, 64 * 1024);
    if (!text) return std::unexpected(file_error(text.error()));
    return std::move(*text);
  }

  std::expected<void, std::string> write(std::string_view target, std::string_view, std::string_view secret) override {
    // The folder is made at the first write, so until then reads simply find no entry.
    if (auto made = common::create_private_dirs(folder_); !made) return std::unexpected(file_error(made.error()));
    if (auto written = common::atomic_write(folder_ / std::string(target), secret); !written) {
      return std::unexpected(file_error(written.error()));
    }
    return {};
  }

  std::expected<void, std::string> remove(std::string_view target) override {
    std::error_code ec;
    // A missing file sets no error code, so removing an absent entry succeeds, as it does in the
    // Secret Service store.
    std::filesystem::remove(folder_ / std::string(target), ec);
    if (ec) return std::unexpected(file_error(ec.message()));
    return {};
  }

  std::string describe() const override { return fmt::format("the file store in {}", folder_.string()); }
  std::string name() const override { return std::string(credential_files); }

 private:
  std::string file_error(const std::string& text) const { return fmt::format("credential file store: {}", text); }
  std::filesystem::path folder_;
};

// True when the session bus has a Secret Service: its name is owned, or the
// bus can start it. A session without a bus address has none (no bus is
// started for it).
bool session_has_secret_service() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  bool found = false;
  // Each of the two bus calls may block for up to 5000 ms. No error is collected: a call that
  // fails or times out counts as "not found".
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (owned) {
    // g_variant_get writes a gboolean, which is an int, so a C++ bool must not be passed here.
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    found = has_owner;
    g_variant_unref(owned);
  }
  // A service that is not running yet still counts if the bus can start it on demand.
  if (!found) {
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                  nullptr);
    if (names) {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &iter);
      // "&s" borrows each string from the reply, so the names are not freed one by one and are
      // valid only until the reply is released.
      while (g_variant_iter_loop(iter, "&s", &name)) {
        if (std::string_view(name) == "org.freedesktop.secrets") found = true;
      }
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
  }
  g_object_unref(bus);
  return found;
}

// These words are what the marker file holds. Changing one would make markers already on disk name
// an unknown store, and choose_store would then refuse them.
constexpr std::string_view marker_secret_service = "secret-service";
constexpr std::string_view marker_files = "files";

// The store a start chose, and the marker that makes later starts choose it.
class ChosenStore final : public CredentialStore {
 public:
  ChosenStore(std::unique_ptr<CredentialStore> store, std::filesystem::path marker, std::string_view kind,
              std::string why)
      : store_(std::move(store)), marker_(std::move(marker)), kind_(kind), why_(std::move(why)) {}

  std::expected<std::optional<std::string>, std::string> read(std::string_view target) override {
    return store_->read(target);
  }
  std::expected<void, std::string> write(std::string_view target, std::string_view user,
                                         std::string_view secret) override {
    return store_->write(target, user, secret);
  }
  std::expected<void, std::string> remove(std::string_view target) override { return store_->remove(target); }
  // The reason is appended, giving for example "the Secret Service (this session has one)".
  std::string describe() const override { return fmt::format("{} ({})", store_->describe(), why_); }
  std::string name() const override { return store_->name(); }

  // Writes the marker unless it already holds exactly this text, so repeated calls do not rewrite
  // the file. A marker that is missing or cannot be read is simply written.
  std::expected<void, std::string> keep() override {
    const std::string text = fmt::format("{}\n", kind_);
    if (auto noted = common::read_file_bounded(marker_, 256); noted && *noted == text) return {};
    if (auto written = common::atomic_write(marker_, text); !written) {
      return std::unexpected(fmt::format("credential store marker {}: {}", marker_.string(), written.error()));
    }
    return {};
  }

 private:
  std::unique_ptr<CredentialStore> store_;
  std::filesystem::path marker_;
  // A view without a copy: it must refer to text that outlives the store, as the two marker
  // constants do.
  std::string_view kind_;
  std::string why_;
};

// A store that cannot serve this start: every call fails with `error`.
class UnavailableStore final : public CredentialStore {
 public:
  UnavailableStore(std::string name, std::string error, std::string_view said = keyring_or_files)
      : name_(std::move(name)), error_(std::move(error)), said_(said) {}
  std::expected<std::optional<std::string>, std::string> read(std::string_view) override {
    return std::unexpected(error_);
  }
  std::expected<void, std::string> write(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(error_);
  }
  std::expected<void, std::string> remove(std::string_view) override { return std::unexpected(error_); }
  std::string describe() const override { return fmt::format("{} ({})", name_, error_); }
  // Tells which store is meant without the error; by default it names both, for cases where it is
  // not known which one holds the entries.
  std::string name() const override { return std::string(said_); }

 private:
  std::string name_;
  std::string error_;
  std::string_view said_;
};

// The marker's store name; none without a marker.
std::expected<std::optional<std::string>, std::string> read_marker(const std::filesystem::path& marker) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(marker, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    return std::nullopt;
  }
  auto text = common::read_file_bounded(marker, 256);
  if (!text) return std::unexpected(text.error());
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return std::move(*text);
}

bool folder_holds_entries(const std::filesystem::path& folder) {
  std::error_code ec;
  // is_empty returns false when it fails, which would read as "holds entries"; the last test of
  // the error code rules that out, and so must stay last.
  return std::filesystem::is_directory(folder, ec) && !std::filesystem::is_empty(folder, ec) && !ec;
}

}  // namespace

// The marker lies beside the folder, not in it, where it would count as an entry: /data/creds gets
// /data/creds.store.
std::filesystem::path credential_store_marker(const std::filesystem::path& folder) {
  return folder.parent_path() / (folder.filename().string() + ".store");
}

// Returns null when the session has no Secret Service, so callers must test the result. It may
// block on the session bus.
std::unique_ptr<CredentialStore> credential_store_secret_service(std::string service) {
  if (!session_has_secret_service()) return nullptr;
  return std::make_unique<SecretServiceStore>(std::move(service));
}

std::unique_ptr<CredentialStore> credential_store_files(std::filesystem::path folder) {
  return std::make_unique<FileStore>(std::move(folder));
}

std::unique_ptr<CredentialStore> credential_store_unavailable(std::string name, std::string error) {
  return std::make_unique<UnavailableStore>(std::move(name), std::move(error));
}

namespace {

// The store of this start, by the marker, the folder and the session (see
// credential_store_for_session).
std::unique_ptr<CredentialStore> choose_store(std::string service, std::filesystem::path folder) {
  auto marker = credential_store_marker(folder);
  // Writes killed before their rename leave temporaries; one in the folder
  // would count as an entry below.
  common::remove_stale_temporaries(marker.parent_path(), marker.filename().string());
  common::remove_stale_temporaries_below(folder);
  auto noted = read_marker(marker);
  if (!noted) {
    return std::make_unique<UnavailableStore>(
        "no credential store", fmt::format("the store marker {} cannot be read: {}", marker.string(), noted.error()));
  }
  // Built before the marker path is moved into a store below.
  const std::string as_noted = fmt::format("noted in {}", marker.string());
  // A missing marker equals neither name, so it passes these comparisons and reaches the checks of
  // the folder and the session.
  if (*noted == marker_files) {
    return std::make_unique<ChosenStore>(credential_store_files(std::move(folder)), std::move(marker), marker_files,
                                         as_noted);
  }
  if (*noted == marker_secret_service) {
    if (auto store = credential_store_secret_service(std::move(service))) {
      return std::make_unique<ChosenStore>(std::move(store), std::move(marker), marker_secret_service, as_noted);
    }
    // There is no falling back to files here: an empty file store would report the device's
    // entries as missing although they exist in the keyring.
    return std::make_unique<UnavailableStore>(
        "the Secret Service",
        fmt::format("{}; this session has none, so the device's entries cannot be reached", as_noted), keyring);
  }
  // An empty marker file ends here too, since it is present but names nothing.
  if (*noted) {
    return std::make_unique<UnavailableStore>(
        "no credential store", fmt::format("the store marker {} names no known store", marker.string()));
  }
  // Entries on disk outweigh an available Secret Service. Otherwise a device whose marker was
  // never written would lose sight of them as soon as a session offered a keyring.
  if (folder_holds_entries(folder)) {
    return std::make_unique<ChosenStore>(credential_store_files(std::move(folder)), std::move(marker), marker_files,
                                         "it holds the device's entries already");
  }
  if (auto store = credential_store_secret_service(std::move(service))) {
    return std::make_unique<ChosenStore>(std::move(store), std::move(marker), marker_secret_service,
                                         "this session has one");
  }
  return std::make_unique<ChosenStore>(credential_store_files(std::move(folder)), std::move(marker), marker_files,
                                       "this session has no Secret Service");
}

// The store chosen at its first call: the choice may ask the session bus,
// and the Secret Service behind it may be slow to start or hang, so it is
// made by whichever thread first uses the store, never by the one that
// makes it (start-up's main thread).
class ChosenAtFirstUse final : public CredentialStore {
 public:
  ChosenAtFirstUse(std::string service, std::filesystem::path folder)
      : service_(std::move(service)), folder_(std::move(folder)) {}

  std::expected<std::optional<std::string>, std::string> read(std::string_view target) override {
    return chosen().read(target);
  }
  std::expected<void, std::string> write(std::string_view target, std::string_view user,
                                         std::string_view secret) override {
    return chosen().write(target, user, secret);
  }
  std::expected<void, std::string> remove(std::string_view target) override { return chosen().remove(target); }
  std::string describe() const override { return chosen().describe(); }
  std::string name() const override { return chosen().name(); }
  std::expected<void, std::string> keep() override { return chosen().keep(); }

 private:
  CredentialStore& chosen() const {
    // Threads that arrive during the choice wait for it and then share its result. The choice is
    // not repeated, so a Secret Service that appears later is not noticed by this object. Should
    // choose_store throw, the next call tries again.
    std::call_once(once_, [this] { store_ = choose_store(service_, folder_); });
    return *store_;
  }

  std::string service_;
  std::filesystem::path folder_;
  // Mutable because describe() and name() are const, yet may be the first call and so have to make
  // the choice.
  mutable std::once_flag once_;
  mutable std::unique_ptr<CredentialStore> store_;
};

}  // namespace

std::unique_ptr<CredentialStore> credential_store_for_session(std::string service, std::filesystem::path folder) {
  return std::make_unique<ChosenAtFirstUse>(std::move(service), std::move(folder));
}

}  // namespace plexa::platform
