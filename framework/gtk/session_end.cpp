// The end of the desktop session, as the system's login manager announces
// it: logind's PrepareForShutdown(true) on the system bus. Where no system
// bus is reachable (a bare X server, CI) nothing is ever announced.
#include <gio/gio.h>

#include "gtk_backend.hpp"

namespace plexa::fw::gtk {
namespace {

void on_prepare_for_shutdown(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data) {
  gboolean starting = FALSE;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  g_variant_get(parameters, "(b)", &starting);
  if (!starting) return;
  auto* backend = static_cast<GtkBackend*>(data);
  guarded([backend] { backend->host().session_ending(); });
}

void on_system_bus(GObject*, GAsyncResult* result, gpointer data) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return;
  // The subscription and the connection live as long as the process.
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                     "PrepareForShutdown", "/org/freedesktop/login1", nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_shutdown, data, nullptr);
}

}  // namespace

void watch_session_end(GtkBackend& backend) { g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, on_system_bus, &backend); }

}  // namespace plexa::fw::gtk
