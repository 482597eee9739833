// The end of the desktop session, heard two ways:
// - logind's PrepareForShutdown(true) on the system bus (shutdown, reboot);
// - the desktop's session manager (org.gnome.SessionManager on the session
//   bus), with which the program registers as a client: its EndSession is a
//   logout as well. The program answers QueryEndSession and EndSession with
//   "ready", so it never holds the session up.
// Each notice goes to the windows that asked to hear it; the program, which
// owns the announcement, makes it once however often it hears. Where neither
// bus is reachable (a bare X server, CI) nothing is heard.
#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "gtk_backend.hpp"

namespace plexa::fw::gtk {
namespace {

constexpr const char* manager_name = "org.gnome.SessionManager";
constexpr const char* manager_path = "/org/gnome/SessionManager";
constexpr const char* client_interface = "org.gnome.SessionManager.ClientPrivate";

void tell_windows(GtkBackend& backend) {
  guarded([&backend] { backend.host().session_ending(); });
}

void on_prepare_for_shutdown(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data) {
  gboolean starting = FALSE;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  g_variant_get(parameters, "(b)", &starting);
  if (starting) tell_windows(*static_cast<GtkBackend*>(data));
}

void on_system_bus(GObject*, GAsyncResult* result, gpointer data) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return;
  // The subscription and the connection live as long as the process.
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                     "PrepareForShutdown", "/org/freedesktop/login1", nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_shutdown, data, nullptr);
}

// The session manager's signals to this client.
void on_client_signal(GDBusConnection* bus, const gchar*, const gchar* client_path, const gchar*,
                      const gchar* signal, GVariant*, gpointer data) {
  const std::string name(signal);
  if (name == "EndSession") tell_windows(*static_cast<GtkBackend*>(data));
  if (name == "QueryEndSession" || name == "EndSession") {
    g_dbus_connection_call(bus, manager_name, client_path, client_interface, "EndSessionResponse",
                           g_variant_new("(bs)", TRUE, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
  }
}

struct Registration {
  GtkBackend* backend;
  GDBusConnection* bus;
};

// The session bus being reached, with the id to register under.
struct SessionWatch {
  GtkBackend* backend;
  std::string startup_id;
};

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* registration = static_cast<Registration*>(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply) {
    const gchar* client_path = nullptr;
    g_variant_get(reply, "(&o)", &client_path);
    g_dbus_connection_signal_subscribe(registration->bus, manager_name, client_interface, nullptr, client_path,
                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_client_signal, registration->backend,
                                       nullptr);
    g_variant_unref(reply);
  }
  delete registration;
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<SessionWatch> watch(static_cast<SessionWatch*>(data));
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return;
  GtkBackend* backend = watch->backend;
  const std::string app_id = backend->host().context().identifier;
  g_dbus_connection_call(bus, manager_name, manager_path, manager_name, "RegisterClient",
                         g_variant_new("(ss)", app_id.c_str(), watch->startup_id.c_str()),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_registered,
                         new Registration{backend, bus});
}

// The id the session manager gave this process if it started it, taken
// once: it is this process's alone, so no program started later (the
// browser, an installer, plexa started again) inherits it.
std::string take_startup_id() {
  const char* given = std::getenv("DESKTOP_AUTOSTART_ID");
  std::string startup_id = given ? given : "";
  ::unsetenv("DESKTOP_AUTOSTART_ID");
  return startup_id;
}

}  // namespace

void watch_session_end(GtkBackend& backend) {
  g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, on_system_bus, &backend);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, new SessionWatch{&backend, take_startup_id()});
}

}  // namespace plexa::fw::gtk
