/*
 * Offers a tray icon and its menu on the session bus, as one StatusNotifierItem object and one
 * dbusmenu object. The constructor only asks for the bus; when it arrives, connected() exports
 * both objects, claims a name and watches for the watcher. Once the name is settled and the
 * watcher is present, the item registers and asks whether a host is there, and set_state reports
 * changes to the owner. Calls from the host are answered first and then passed to the handlers.
 * Callbacks arrive through the main context of the constructing thread and share the members
 * without a lock.
 */
#include "status_notifier_item.hpp"

#include <unistd.h>

#include <string_view>

namespace plexa::platform {
namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
// Registration sends a bus name and no path, so the item has to sit at the path that hosts look
// for by convention.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
// Hosts learn this path from the item's Menu property, so the exported object and that property
// must keep using the same constant.
constexpr const char* menu_path = "/MenuBar";

// GDBus checks incoming calls against this description and rejects unknown methods and wrong
// argument types itself. The handlers below rely on that when they unpack parameters unchecked, so
// a signature changed here must be changed there too.
constexpr const char* introspection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// The destructor cancels pending calls, but their callbacks still run afterwards, with a self that
// is already freed. A callback must therefore make this test before it touches self.
bool cancelled(const GError* error) { return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

// The result is a floating reference, which the g_variant_new call that receives it takes over.
// The element type has to be given because an empty array has no child to infer it from.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Moves alpha from the end of each pixel to its front, the byte order IconPixmap uses: 10 20 30
// 255 becomes 255 10 20 30. A buffer whose size does not fit width x height x 4 gives an empty
// result, which the constructor takes as a sign to skip the image.
std::vector<std::uint8_t> StatusNotifierItem::argb_pixmap(const TrayImage& image) {
  std::vector<std::uint8_t> argb;
  if (image.rgba.size() != std::size_t{image.width} * image.height * 4) return argb;
  argb.reserve(image.rgba.size());
  for (std::size_t at = 0; at < image.rgba.size(); at += 4) {
    argb.insert(argb.end(), {image.rgba[at + 3], image.rgba[at], image.rgba[at + 1], image.rgba[at + 2]});
  }
  return argb;
}

// In a dbusmenu label a single underscore marks the access key, so a literal one is doubled: "a_b"
// is sent as "a__b".
std::string StatusNotifierItem::menu_label(const std::string& text) {
  std::string label;
  for (const char c : text) {
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

// The order of the menu is the numbering used on the bus: item 0 becomes entry 1, since entry 0 is
// the root. Nothing is exported yet on return, because the bus arrives later through the main
// loop.
StatusNotifierItem::StatusNotifierItem(std::string id, std::string title, std::vector<TrayMenuItem> menu,
                                       const std::vector<TrayImage>& images, Handlers handlers)
    : id_(std::move(id)), title_(std::move(title)), menu_(std::move(menu)), handlers_(std::move(handlers)) {
  for (const TrayImage& image : images) {
    std::vector<std::uint8_t> argb = argb_pixmap(image);
    if (argb.empty()) continue;
    pixmaps_.push_back(
        {static_cast<std::int32_t>(image.width), static_cast<std::int32_t>(image.height), std::move(argb)});
  }
  cancellable_ = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_, on_bus, this);
}

StatusNotifierItem::~StatusNotifierItem() {
  // Cancelling comes first, so that replies still on their way reach their callbacks as cancelled
  // and leave the freed item alone. The connection is released last because the subscriptions and
  // objects are removed through it. An id of 0 means that step was never reached.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (watcher_signals_ != 0) g_dbus_connection_signal_unsubscribe(connection_, watcher_signals_);
  if (watcher_watch_ != 0) g_bus_unwatch_name(watcher_watch_);
  if (name_owner_ != 0) g_bus_unown_name(name_owner_);
  for (const guint object : objects_) g_dbus_connection_unregister_object(connection_, object);
  if (connection_ != nullptr) g_object_unref(connection_);
}

void StatusNotifierItem::on_bus(GObject*, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_finish(result, &error);
  // A cancel by the destructor ends here as well, so self must not be used in this branch.
  if (connection == nullptr) {
    // No session bus: no host can show the item.
    g_error_free(error);
    return;
  }
  static_cast<StatusNotifierItem*>(self)->connected(connection);
}

// Takes over the reference to the connection. The objects are exported before the name is claimed
// and the item registered, because a host may read the properties as soon as it hears of the item.
void StatusNotifierItem::connected(GDBusConnection* connection) {
  connection_ = connection;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
  // One table serves both objects, and the callbacks tell them apart by interface. There is no
  // setter, as the described properties are read-only.
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  for (const auto& [path, interface] : {std::pair{item_path, item_interface}, std::pair{menu_path, menu_interface}}) {
    const guint object = g_dbus_connection_register_object(
        connection_, path, g_dbus_node_info_lookup_interface(node, interface), &vtable, this, nullptr, nullptr);
    if (object != 0) objects_.push_back(object);
  }
  g_dbus_node_info_unref(node);
  // An item without its menu, or a menu without its item, is not announced: no name is claimed and
  // no watcher is sought. An object that did register stays in objects_ for the destructor to
  // remove.
  if (objects_.size() != 2) return;
  // The name the protocol asks an item to own, unique to this process
  // within its PID namespace only.
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  // Without queueing, a name already taken leads straight to on_name_lost, which falls back to the
  // unique name, instead of waiting for the owner to let go.
  name_owner_ = g_bus_own_name_on_connection(connection_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             on_name_acquired, on_name_lost, this, nullptr);
  watcher_signals_ = g_dbus_connection_signal_subscribe(connection_, watcher_name, watcher_name, nullptr, watcher_path,
                                                        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, this,
                                                        nullptr);
  // The appeared callback also runs for a watcher that is there already, and again after a
  // restart, so a new watcher gets a new registration.
  watcher_watch_ = g_bus_watch_name_on_connection(connection_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  on_watcher_appeared, on_watcher_vanished, this, nullptr);
}

// The name and the watcher may turn up in either order. Both callbacks therefore set their flag
// and try to register, and the attempt that finds both flags set goes through.
void StatusNotifierItem::on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->named_ = true;
  item->register_with_watcher();
}

// Another connection owns the name: the watcher takes the connection's
// unique name instead, under which the host finds the item at its path.
// (Without a connection, the bus is gone and nothing can be registered.)
void StatusNotifierItem::on_name_lost(GDBusConnection* connection, const gchar*, gpointer self) {
  if (connection == nullptr) return;
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->bus_name_ = g_dbus_connection_get_unique_name(connection);
  item->named_ = true;
  item->register_with_watcher();
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->watcher_present_ = true;
  item->register_with_watcher();
}

void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  item->watcher_present_ = false;
  // A registration ends with the watcher that held it, so registered_ is cleared even though the
  // item is still exported.
  item->set_state(false, false);
}

// A host came or went: ask the watcher again whether one is there.
void StatusNotifierItem::on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                           const gchar* signal, GVariant*, gpointer self) {
  const std::string_view name(signal);
  auto* item = static_cast<StatusNotifierItem*>(self);
  // Before registration the signal can be ignored, because on_registered asks the same question
  // itself.
  if (item->registered_ && (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered")) {
    item->ask_host_registered();
  }
}

// Sends nothing until both the name and the watcher are there. It may run more than once, for
// example after the watcher restarts.
void StatusNotifierItem::register_with_watcher() {
  if (!named_ || !watcher_present_) return;
  g_dbus_connection_call(connection_, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                         on_registered, this);
}

void StatusNotifierItem::on_registered(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // A cancelled call means the item may be gone, so this return must stay ahead of the cast and
  // any use of item.
  if (cancelled(error)) {
    g_error_free(error);
    return;
  }
  auto* item = static_cast<StatusNotifierItem*>(self);
  if (reply == nullptr) {
    g_error_free(error);
    item->set_state(false, false);
    return;
  }
  g_variant_unref(reply);
  // Set directly and not through set_state, since it is not yet known whether a host is there;
  // on_host_property passes on both facts together.
  item->registered_ = true;
  item->ask_host_registered();
}

// Reads the watcher's property afresh instead of counting host signals, so the answer stays right
// when several hosts come and go. GDBus turns a reply that is not of type (v) into an error.
void StatusNotifierItem::ask_host_registered() {
  g_dbus_connection_call(connection_, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, on_host_property, this);
}

void StatusNotifierItem::on_host_property(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (cancelled(error)) {
    g_error_free(error);
    return;
  }
  auto* item = static_cast<StatusNotifierItem*>(self);
  // A failed query counts as no host.
  bool host = false;
  if (reply != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The reply type guarantees only some variant, so the type inside is checked before it is read
    // as a boolean.
    host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  } else {
    g_error_free(error);
  }
  // The current registered_ is passed on because the watcher may have vanished while the call was
  // under way.
  item->set_state(item->registered_, host);
}

// Takes the old answer of hosted() before changing the fields and runs the handler only if the
// answer differs, so repeated equal reports stay silent. The handler comes last and sees the new
// state.
void StatusNotifierItem::set_state(bool registered, bool host_registered) {
  const bool was = hosted();
  registered_ = registered;
  host_registered_ = host_registered;
  if (hosted() != was && handlers_.on_hosted) run_tray_handler(handlers_.on_hosted);
}

// Changes the first item with this id and returns false if there is none. The text is stored even
// before the bus is there, and a host that asks for the layout later gets it from menu_.
bool StatusNotifierItem::set_item_text(const std::string& item_id, const std::string& text) {
  for (std::size_t at = 0; at < menu_.size(); ++at) {
    if (menu_[at].id != item_id) continue;
    menu_[at].text = text;
    // Without exported objects there is nobody to tell.
    if (connection_ != nullptr && !objects_.empty()) {
      GVariantBuilder label;
      g_variant_builder_init(&label, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&label, "{sv}", "label", g_variant_new_string(menu_label(text).c_str()));
      GVariantBuilder updated;
      g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
      // Bus entries count from 1, so the item at index 2 is announced as entry 3.
      g_variant_builder_add(&updated, "(ia{sv})", static_cast<gint32>(at + 1), &label);
      // Only a property changes, not the structure of the menu, so no new layout is announced and
      // menu_revision_ stays as it is. The null in the second place stands for an empty list of
      // removed properties.
      g_dbus_connection_emit_signal(connection_, nullptr, menu_path, menu_interface, "ItemsPropertiesUpdated",
                                    g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr), nullptr);
    }
    return true;
  }
  return false;
}

void StatusNotifierItem::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                   const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                   gpointer self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  // Only two interfaces are registered with this callback, so whatever is not the item's belongs
  // to the menu.
  if (std::string_view(interface) == item_interface) {
    item->item_method(method, parameters, invocation);
  } else {
    item->menu_method(method, parameters, invocation);
  }
}

GVariant* StatusNotifierItem::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                          const gchar* property, GError**, gpointer self) {
  const auto* item = static_cast<const StatusNotifierItem*>(self);
  return std::string_view(interface) == item_interface ? item->item_property(property)
                                                       : item->menu_property(property);
}

void StatusNotifierItem::item_method(const std::string& method, GVariant*, GDBusMethodInvocation* invocation) {
  // The reply goes out before a handler runs, so the host does not wait for whatever the handler
  // does, such as opening a window. It also gives up the invocation, which must not be used
  // afterwards.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // A left click is the item's activation; a middle click its secondary one.
  TrayIconEvent event;
  if (method == "Activate") {
    event.button = TrayIconEvent::Button::left;
  } else if (method == "SecondaryActivate") {
    event.button = TrayIconEvent::Button::middle;
  } else {
    // Scroll ends up here too: it is answered and otherwise ignored.
    if (method == "ContextMenu" && handlers_.on_context_menu) run_tray_handler(handlers_.on_context_menu);
    return;
  }
  if (handlers_.on_icon) run_tray_handler([&] { handlers_.on_icon(event); });
}

GVariant* StatusNotifierItem::item_property(const std::string& property) const {
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string(id_.c_str());
  if (property == "Title") return g_variant_new_string(title_.c_str());
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconName" || property == "IconThemePath") return g_variant_new_string("");
  // FALSE tells the host that the item has an activation of its own, so a left click can arrive as
  // Activate instead of opening the menu.
  if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (property == "Menu") return g_variant_new_object_path(menu_path);
  if (property == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), title_.c_str(), "");
  if (property != "IconPixmap") return nullptr;
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  for (const Pixmap& pixmap : pixmaps_) {
    // The bytes are copied into the variant, so the reply does not depend on pixmaps_. The images
    // are offered side by side, and the host picks the size that suits it.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
    g_variant_builder_add(&pixmaps, "(ii@ay)", pixmap.width, pixmap.height, bytes);
  }
  return g_variant_builder_end(&pixmaps);
}

GVariant* StatusNotifierItem::menu_property(const std::string& property) const {
  if (property == "Version") return g_variant_new_uint32(3);
  if (property == "TextDirection") return g_variant_new_string("ltr");
  if (property == "Status") return g_variant_new_string("normal");
  if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// The root (0) holds the items as a submenu; entry n is the nth item.
GVariant* StatusNotifierItem::menu_entry_properties(int entry) const {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  if (entry == 0) {
    g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else {
    // Entry 1 is menu_[0], as the root takes number 0.
    const TrayMenuItem& item = menu_[static_cast<std::size_t>(entry - 1)];
    g_variant_builder_add(&properties, "{sv}", "label", g_variant_new_string(menu_label(item.text).c_str()));
    g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
    g_variant_builder_add(&properties, "{sv}", "visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&properties);
}

// Calls itself once per item for the root and stops there, since items have no children. A menu of
// two items gives entry 0 holding entries 1 and 2, each with an empty child list.
GVariant* StatusNotifierItem::menu_layout(int parent) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (parent == 0) {
    for (int entry = 1; entry <= static_cast<int>(menu_.size()); ++entry) {
      g_variant_builder_add(&children, "v", menu_layout(entry));
    }
  }
  return g_variant_new("(i@a{sv}@av)", parent, menu_entry_properties(parent), g_variant_builder_end(&children));
}

void StatusNotifierItem::menu_method(const std::string& method, GVariant* parameters,
                                     GDBusMethodInvocation* invocation) {
  // The root counts as known: with three items, 0 to 3 pass and 4 does not.
  const auto known = [&](gint32 entry) { return entry >= 0 && entry <= static_cast<gint32>(menu_.size()); };
  if (method == "GetLayout") {
    gint32 parent = 0;
    g_variant_get_child(parameters, 0, "i", &parent);
    if (!known(parent)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such entry");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", menu_revision_, menu_layout(parent)));
  } else if (method == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get_child(parameters, 0, "ai", &ids);
    GVariantBuilder found;
    g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 entry = 0;
    while (g_variant_iter_next(ids, "i", &entry)) {
      // An unknown id is left out of the answer, so one outdated id does not fail the whole
      // request.
      if (known(entry)) g_variant_builder_add(&found, "(i@a{sv})", entry, menu_entry_properties(entry));
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &found));
  } else if (method == "GetProperty") {
    gint32 entry = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&s)", &entry, &name);
    // The floating reference is sunk so that the dictionary can be searched and released here. The
    // value found has a reference of its own and outlives it.
    GVariant* properties = known(entry) ? g_variant_ref_sink(menu_entry_properties(entry)) : nullptr;
    GVariant* value = properties ? g_variant_lookup_value(properties, name, nullptr) : nullptr;
    if (properties) g_variant_unref(properties);
    // An unknown entry and an unknown property name end in the same error.
    if (value == nullptr) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (method == "Event") {
    gint32 entry = 0;
    const gchar* event = nullptr;
    g_variant_get_child(parameters, 0, "i", &entry);
    g_variant_get_child(parameters, 1, "&s", &event);
    // The event name points into the parameters, which may be freed along with the invocation once
    // the reply is sent, so it is compared before that.
    const bool click = std::string_view(event) == "clicked";
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (click) clicked(entry);
  } else if (method == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get_child(parameters, 0, "a(isvu)", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // Clicks are collected first and run after the reply, for the same reason as in item_method.
    // With three items, clicks on 2 and 9 return 9 as an error and then run entry 2.
    std::vector<gint32> clicks;
    gint32 entry = 0;
    const gchar* event = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &entry, &event, nullptr, nullptr)) {
      if (!known(entry)) {
        g_variant_builder_add(&errors, "i", entry);
      } else if (std::string_view(event) == "clicked") {
        clicks.push_back(entry);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    for (const gint32 clicked_entry : clicks) clicked(clicked_entry);
  } else if (method == "AboutToShow") {
    // The host need not fetch the layout again before opening the menu, since set_item_text
    // signals a new text when it changes.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else {  // AboutToShowGroup
    // Both lists are empty: no entry needs an update and none is reported as unknown.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  }
}

// The range is checked here because Event passes on the number it received unchecked. The root,
// unknown entries and disabled items do nothing, whatever the host sends.
void StatusNotifierItem::clicked(int entry) {
  if (entry < 1 || entry > static_cast<int>(menu_.size()) || !handlers_.on_menu) return;
  const TrayMenuItem& item = menu_[static_cast<std::size_t>(entry - 1)];
  if (!item.enabled) return;
  // The handler gets a copy of the id, so its argument does not point into menu_ while it runs.
  const std::string id = item.id;
  run_tray_handler([&] { handlers_.on_menu(id); });
}

}  // namespace plexa::platform
