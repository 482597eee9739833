#include "platform/credentials.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <system_error>

#include "common/files.hpp"

namespace plexa::platform {

namespace {

// Entries of plexa: a service and a user name, looked up by both.
const SecretSchema* entry_schema() {
  static const SecretSchema schema = {
      "org.plexa.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return fmt::format("Secret Service: {}", text);
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  std::expected<std::optional<std::string>, std::string> read(std::string_view target) override {
    GError* error = nullptr;
    const std::string name(target);
    gchar* secret = secret_password_lookup_sync(entry_schema(), nullptr, &error, "service", service_.c_str(),
                                                "target", name.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error));
    if (!secret) return std::nullopt;
    std::string value(secret);
    secret_password_free(secret);
    return value;
  }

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
    secret_password_clear_sync(entry_schema(), nullptr, &error, "service", service_.c_str(), "target", name.c_str(),
                               nullptr);
    if (error) return std::unexpected(take_error(error));
    return {};
  }

  std::string describe() const override { return "the Secret Service"; }

 private:
  std::string service_;
};

class FileStore final : public CredentialStore {
 public:
  explicit FileStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::expected<std::optional<std::string>, std::string> read(std::string_view target) override {
    const auto path = folder_ / std::string(target);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(file_error(ec.message()));
      return std::nullopt;
    }
    auto text = common::read_file_bounded(path, 64 * 1024);
    if (!text) return std::unexpected(file_error(text.error()));
    return std::move(*text);
  }

  std::expected<void, std::string> write(std::string_view target, std::string_view, std::string_view secret) override {
    if (auto made = common::create_private_dirs(folder_); !made) return std::unexpected(file_error(made.error()));
    if (auto written = common::atomic_write(folder_ / std::string(target), secret); !written) {
      return std::unexpected(file_error(written.error()));
    }
    return {};
  }

  std::expected<void, std::string> remove(std::string_view target) override {
    std::error_code ec;
    std::filesystem::remove(folder_ / std::string(target), ec);
    if (ec) return std::unexpected(file_error(ec.message()));
    return {};
  }

  std::string describe() const override { return fmt::format("the file store in {}", folder_.string()); }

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
  GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (owned) {
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    found = has_owner;
    g_variant_unref(owned);
  }
  if (!found) {
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                  nullptr);
    if (names) {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &iter);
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

}  // namespace

std::unique_ptr<CredentialStore> credential_store_secret_service(std::string service) {
  if (!session_has_secret_service()) return nullptr;
  return std::make_unique<SecretServiceStore>(std::move(service));
}

std::unique_ptr<CredentialStore> credential_store_files(std::filesystem::path folder) {
  return std::make_unique<FileStore>(std::move(folder));
}

std::unique_ptr<CredentialStore> credential_store_for_session(std::string service, std::filesystem::path folder) {
  if (auto store = credential_store_secret_service(std::move(service))) return store;
  return credential_store_files(std::move(folder));
}

}  // namespace plexa::platform
