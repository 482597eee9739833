// The tray icon as a GtkStatusIcon, shown by the X11 system tray (the
// freedesktop XEmbed tray protocol).
//
// Why GtkStatusIcon and not a StatusNotifierItem (libayatana-appindicator):
// - the program runs on X11 only (its windows, hooks and stacking are X11),
//   and the system tray protocol is X11's own: XFCE, MATE, Cinnamon and LXDE
//   panels host it directly, KDE Plasma through xembedsniproxy, GNOME Shell
//   through the AppIndicator extension's legacy tray icons;
// - it keeps the interaction the menu is designed for: a left click shows
//   the main window and the menu opens with the right button only. An
//   AppIndicator is a menu-only item (every click opens the menu; clicks are
//   never reported), so the left click could not show the window;
// - it is part of GTK 3, which the program links already: no further
//   library. It is deprecated in GTK 3 (gone in GTK 4) but stays for the
//   whole GTK 3 series, which is what the program is built on.
// Where no tray is running (a bare X server), the icon is built and simply
// not embedded, so it is not seen; it appears when a tray starts later.
#include "platform/status_icon_tray.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <map>

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace plexa::platform {
namespace {

// Runs a handler that came back through a GTK signal; nothing it throws may
// unwind into C.
template <class Fn>
void from_signal(Fn&& fn) noexcept {
  try {
    fn();
  } catch (...) {
    std::fputs("tray: a menu or icon handler failed\n", stderr);
  }
}

GdkPixbuf* pixbuf_of(const TrayImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

TrayIconEvent::Button button_of(guint button) {
  if (button == 3) return TrayIconEvent::Button::right;
  if (button == 2) return TrayIconEvent::Button::middle;
  return TrayIconEvent::Button::left;
}

class StatusIcon final : public TrayIcon {
 public:
  explicit StatusIcon(TrayIconSettings settings) : settings_(std::move(settings)) {}
  StatusIcon(const StatusIcon&) = delete;
  StatusIcon& operator=(const StatusIcon&) = delete;
  ~StatusIcon() override {
    if (icon_ != nullptr) g_object_unref(icon_);
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
  }

  std::expected<void, std::string> build() {
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    for (const TrayMenuItem& item : settings_.menu) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
      g_object_set_data_full(G_OBJECT(widget), "plexa-item-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      gtk_widget_show(widget);
      items_[item.id] = widget;
    }
    GdkPixbuf* pixbuf = settings_.image ? pixbuf_of(*settings_.image) : nullptr;
    icon_ = pixbuf != nullptr ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    if (icon_ == nullptr) return std::unexpected(std::string("the status icon could not be created"));
    gtk_status_icon_set_name(icon_, settings_.id.c_str());
    gtk_status_icon_set_title(icon_, settings_.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(icon_, settings_.tooltip.c_str());
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
    gtk_status_icon_set_visible(icon_, TRUE);
    return {};
  }

  std::expected<void, std::string> set_item_text(const std::string& item_id,
                                                 const std::string& text) override {
    auto item = items_.find(item_id);
    if (item == items_.end()) return std::unexpected("the tray menu has no item " + item_id);
    gtk_menu_item_set_label(GTK_MENU_ITEM(item->second), text.c_str());
    return {};
  }

 private:
  static void on_item_activate(GtkMenuItem* widget, gpointer self) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "plexa-item-id"));
    auto* icon = static_cast<StatusIcon*>(self);
    if (id != nullptr && icon->settings_.on_menu) from_signal([&] { icon->settings_.on_menu(id); });
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* icon = static_cast<StatusIcon*>(self);
    TrayIconEvent report;
    report.button = button_of(event->button);
    report.state = event->type == GDK_BUTTON_RELEASE ? TrayIconEvent::State::up : TrayIconEvent::State::down;
    report.kind = event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS
                      ? TrayIconEvent::Kind::double_click
                      : TrayIconEvent::Kind::click;
    if (icon->settings_.on_icon) from_signal([&] { icon->settings_.on_icon(report); });
    return FALSE;  // the right button goes on to "popup-menu"
  }

  static void on_popup_menu(GtkStatusIcon* status_icon, guint button, guint activate_time, gpointer self) {
    auto* icon = static_cast<StatusIcon*>(self);
    gtk_menu_popup(GTK_MENU(icon->menu_), nullptr, nullptr, gtk_status_icon_position_menu, status_icon,
                   button, activate_time);
  }

  TrayIconSettings settings_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
};

class StatusIconHost final : public TrayHost {
 public:
  std::expected<std::unique_ptr<TrayIcon>, std::string> build(TrayIconSettings settings) override {
    auto icon = std::make_unique<StatusIcon>(std::move(settings));
    if (auto built = icon->build(); !built) return std::unexpected(std::move(built.error()));
    return icon;
  }
};

}  // namespace

std::shared_ptr<TrayHost> make_status_icon_tray_host() { return std::make_shared<StatusIconHost>(); }

}  // namespace plexa::platform

G_GNUC_END_IGNORE_DEPRECATIONS
