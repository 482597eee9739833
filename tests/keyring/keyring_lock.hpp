// Locks and unlocks the login collection of the test's keyring daemon
// (tests/support/with-keyring) the way a desktop does: a lock over the
// Secret Service, an unlock with the keyring's password, so no prompt is
// needed to open it again.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>

namespace plexa::test {

inline constexpr const char* keyring_login_collection = "/org/freedesktop/secrets/collection/login";

// Calls a method of the daemon; false (and the error on stderr) when it fails.
inline bool keyring_call(const char* path, const char* interface, const char* method, GVariant* args,
                         GVariant** reply = nullptr) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GVariant* answer = bus ? g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, interface, method, args,
                                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error)
                         : nullptr;
  if (bus) g_object_unref(bus);
  if (error) {
    g_printerr("keyring %s: %s\n", method, error->message);
    g_error_free(error);
    return false;
  }
  if (reply) {
    *reply = answer;
  } else {
    g_variant_unref(answer);
  }
  return true;
}

inline bool keyring_lock_login() {
  const char* paths[] = {keyring_login_collection};
  return keyring_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                      g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
}

// The daemon's own unlock with the password, over a plain-text session of
// this connection.
inline bool keyring_unlock_login(std::string_view password) {
  GVariant* opened = nullptr;
  if (!keyring_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                    g_variant_new("(sv)", "plain", g_variant_new_string("")), &opened)) {
    return false;
  }
  GVariant* output = nullptr;
  const char* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  const std::string session_path = session;
  g_variant_unref(output);
  g_variant_unref(opened);
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session_path.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
  const bool unlocked =
      keyring_call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                   "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", keyring_login_collection, secret));
  (void)keyring_call(session_path.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr);
  return unlocked;
}

}  // namespace plexa::test
