// The tray icon on the desktops players use: a StatusNotifierItem wherever
// the session runs a StatusNotifierItem host (KDE Plasma, most panels, GNOME
// Shell with its AppIndicator extension, Wayland sessions), and the X11
// system tray's XEmbed icon (a GtkStatusIcon) where only that is hosted. The
// XEmbed icon steps aside while the StatusNotifierItem is hosted, so a
// desktop that hosts both (KDE's xembedsniproxy) shows the icon once.
//
// Both show the same menu and keep the same clicks: a left click is the
// icon's event, the menu opens with the right button (the StatusNotifierItem
// host draws the exported menu itself). Where neither is hosted nothing shows
// the icon, and the program is told so.
#include "platform/desktop_tray.hpp"

#include <gtk/gtk.h>

#include <map>
#include <memory>

#include "status_notifier_item.hpp"

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace plexa::platform {
namespace {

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

class DesktopTrayIcon final : public TrayIcon {
 public:
  explicit DesktopTrayIcon(TrayIconSettings settings) : settings_(std::move(settings)) {}
  DesktopTrayIcon(const DesktopTrayIcon&) = delete;
  DesktopTrayIcon& operator=(const DesktopTrayIcon&) = delete;
  ~DesktopTrayIcon() override {
    notifier_.reset();
    if (status_icon_ != nullptr) {
      g_signal_handlers_disconnect_by_data(status_icon_, this);
      g_object_unref(status_icon_);
    }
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
    GdkPixbuf* pixbuf = settings_.images.empty() ? nullptr : pixbuf_of(settings_.images.front());
    status_icon_ = pixbuf != nullptr ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    if (status_icon_ == nullptr) return std::unexpected(std::string("the status icon could not be created"));
    // No gtk_status_icon_set_name: the icon's window is already shown here,
    // and naming it unrealizes and shows it again while a tray is embedding
    // it (the tray sees two icons dock, and GTK thaws the new window's
    // updates for the old window's resize: a Gdk-CRITICAL at every start).
    // The tray knows the icon by the window's class, the program's own name.
    gtk_status_icon_set_title(status_icon_, settings_.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(status_icon_, settings_.tooltip.c_str());
    g_signal_connect(status_icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(status_icon_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
    g_signal_connect(status_icon_, "notify::embedded", G_CALLBACK(on_embedded), this);
    gtk_status_icon_set_visible(status_icon_, TRUE);

    // The host knows the item by the program's name ("plexa"), which stays
    // the same from one run to the next.
    const char* program = g_get_prgname();
    notifier_ = std::make_unique<StatusNotifierItem>(
        program != nullptr ? program : settings_.id, settings_.tooltip, settings_.menu, settings_.images,
        StatusNotifierItem::Handlers{settings_.on_menu, settings_.on_icon, [this] { popup_menu(0, 0); },
                                     [this] { sync(); }});
    return {};
  }

  std::expected<void, std::string> set_item_text(const std::string& item_id,
                                                 const std::string& text) override {
    auto item = items_.find(item_id);
    if (item == items_.end()) return std::unexpected("the tray menu has no item " + item_id);
    gtk_menu_item_set_label(GTK_MENU_ITEM(item->second), text.c_str());
    notifier_->set_item_text(item_id, text);
    return {};
  }

  TrayShownBy shown_by() const override { return shown_by_; }

 private:
  // Puts the XEmbed icon aside while the StatusNotifierItem is hosted, and
  // tells the program when what shows the icon changed.
  void sync() {
    const bool hosted = notifier_ && notifier_->hosted();
    if (static_cast<bool>(gtk_status_icon_get_visible(status_icon_)) == hosted) {
      gtk_status_icon_set_visible(status_icon_, hosted ? FALSE : TRUE);
    }
    const TrayShownBy now = hosted                                      ? TrayShownBy::status_notifier_host
                            : gtk_status_icon_is_embedded(status_icon_) ? TrayShownBy::system_tray
                                                                        : TrayShownBy::none;
    if (now == shown_by_) return;
    shown_by_ = now;
    if (settings_.on_shown) run_tray_handler([&] { settings_.on_shown(now); });
  }

  void popup_menu(guint button, guint32 activate_time) {
    gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, nullptr, nullptr, button, activate_time);
  }

  static void on_item_activate(GtkMenuItem* widget, gpointer self) {
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "plexa-item-id"));
    auto* icon = static_cast<DesktopTrayIcon*>(self);
    if (id != nullptr && icon->settings_.on_menu) run_tray_handler([&] { icon->settings_.on_menu(id); });
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* icon = static_cast<DesktopTrayIcon*>(self);
    TrayIconEvent report;
    report.button = button_of(event->button);
    report.state = event->type == GDK_BUTTON_RELEASE ? TrayIconEvent::State::up : TrayIconEvent::State::down;
    report.kind = event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS
                      ? TrayIconEvent::Kind::double_click
                      : TrayIconEvent::Kind::click;
    if (icon->settings_.on_icon) run_tray_handler([&] { icon->settings_.on_icon(report); });
    return FALSE;  // the right button goes on to "popup-menu"
  }

  static void on_popup_menu(GtkStatusIcon* status_icon, guint button, guint activate_time, gpointer self) {
    auto* icon = static_cast<DesktopTrayIcon*>(self);
    gtk_menu_popup(GTK_MENU(icon->menu_), nullptr, nullptr, gtk_status_icon_position_menu, status_icon, button,
                   activate_time);
  }

  static void on_embedded(GObject*, GParamSpec*, gpointer self) { static_cast<DesktopTrayIcon*>(self)->sync(); }

  TrayIconSettings settings_;
  GtkStatusIcon* status_icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<std::string, GtkWidget*> items_;
  std::unique_ptr<StatusNotifierItem> notifier_;
  TrayShownBy shown_by_ = TrayShownBy::none;
};

class DesktopTrayHost final : public TrayHost {
 public:
  std::expected<std::unique_ptr<TrayIcon>, std::string> build(TrayIconSettings settings) override {
    auto icon = std::make_unique<DesktopTrayIcon>(std::move(settings));
    if (auto built = icon->build(); !built) return std::unexpected(std::move(built.error()));
    return icon;
  }
};

}  // namespace

std::shared_ptr<TrayHost> make_desktop_tray_host() { return std::make_shared<DesktopTrayHost>(); }

}  // namespace plexa::platform

G_GNUC_END_IGNORE_DEPRECATIONS
