// The tray icon as a StatusNotifierItem on the session bus: the
// freedesktop/KDE protocol that KDE Plasma, the XFCE, LXQt, MATE and Budgie
// panels and GNOME Shell's AppIndicator extension show, on X11 and Wayland
// alike. Its menu is exported beside it as a com.canonical.dbusmenu, which
// the host draws; a left click reaches the program as the item's Activate,
// so the icon keeps its clicks (libayatana-appindicator would turn every
// click into the menu).
//
// The item registers with the session's org.kde.StatusNotifierWatcher
// whenever one runs, under the name the protocol gives it, or under its
// connection's unique name when another connection owns that name (a
// program of another PID namespace with the same pid); it counts as hosted
// while that watcher says a host is registered. Everything runs on the GLib
// context of the thread that built it (the main thread): the bus's answers
// and the host's calls come there.
#pragma once

#include <gio/gio.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/tray.hpp"

namespace plexa::platform {

// Runs a handler of the program from a GLib callback (a GTK signal, a bus
// message): nothing it throws may unwind into C.
template <class Fn>
void run_tray_handler(Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    std::fputs("tray: a menu or icon handler failed\n", stderr);
  }
}

class StatusNotifierItem {
 public:
  struct Handlers {
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
    // A host that draws no menu of its own asked for it.
    std::function<void()> on_context_menu;
    // hosted() changed.
    std::function<void()> on_hosted;
  };

  // Starts connecting to the session bus; without one the item is never
  // hosted. `images`: the icon at each size the host may draw.
  StatusNotifierItem(std::string id, std::string title, std::vector<TrayMenuItem> menu,
                     const std::vector<TrayImage>& images, Handlers handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // A StatusNotifierItem host shows the item now.
  bool hosted() const { return registered_ && host_registered_; }

  // False when the menu has no such item.
  bool set_item_text(const std::string& item_id, const std::string& text);

  // The ARGB32 pixmap in network byte order that the protocol carries.
  static std::vector<std::uint8_t> argb_pixmap(const TrayImage& image);
  // A menu text as dbusmenu reads it, where "_" marks a mnemonic.
  static std::string menu_label(const std::string& text);

 private:
  static void on_bus(GObject* source, GAsyncResult* result, gpointer self);
  static void on_method(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar* interface,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection* connection, const gchar* sender, const gchar* path,
                               const gchar* interface, const gchar* property, GError** error, gpointer self);
  static void on_name_acquired(GDBusConnection* connection, const gchar* name, gpointer self);
  static void on_name_lost(GDBusConnection* connection, const gchar* name, gpointer self);
  static void on_watcher_appeared(GDBusConnection* connection, const gchar* name, const gchar* owner, gpointer self);
  static void on_watcher_vanished(GDBusConnection* connection, const gchar* name, gpointer self);
  static void on_watcher_signal(GDBusConnection* connection, const gchar* sender, const gchar* path,
                                const gchar* interface, const gchar* signal, GVariant* parameters, gpointer self);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer self);
  static void on_host_property(GObject* source, GAsyncResult* result, gpointer self);

  void connected(GDBusConnection* connection);
  void register_with_watcher();
  void ask_host_registered();
  void set_state(bool registered, bool host_registered);
  void item_method(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
  void menu_method(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
  GVariant* item_property(const std::string& property) const;
  GVariant* menu_property(const std::string& property) const;
  GVariant* menu_entry_properties(int entry) const;
  GVariant* menu_layout(int parent) const;
  // The menu's entry `entry` (1-based, as the host names it) was clicked.
  void clicked(int entry);

  std::string id_;
  std::string title_;
  std::vector<TrayMenuItem> menu_;
  struct Pixmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> argb;
  };
  std::vector<Pixmap> pixmaps_;
  Handlers handlers_;

  GCancellable* cancellable_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  // The name the item registers under, once it has one.
  std::string bus_name_;
  std::vector<guint> objects_;
  guint name_owner_ = 0;
  guint watcher_watch_ = 0;
  guint watcher_signals_ = 0;
  bool named_ = false;
  bool watcher_present_ = false;
  bool registered_ = false;
  bool host_registered_ = false;
  guint32 menu_revision_ = 1;
};

}  // namespace plexa::platform
