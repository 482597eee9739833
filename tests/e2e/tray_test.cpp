// The tray icon of the real program on the desktops a player has: where the
// session runs a StatusNotifierItem host (a panel's watcher on a private
// session bus, python-dbusmock's double), the icon is an item there with the
// tray's menu and clicks, played as the host plays them; where only the X11
// system tray runs (the tests' own XEmbed tray), the XEmbed icon serves
// and steps aside while a StatusNotifierItem host comes; where nothing shows
// the icon, the close button minimises the window and its tooltip says so.
// The first-run screen says what closing the window does on each.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main_page_e2e.hpp"
#include "screenshot.hpp"
#include "system_tray.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;

constexpr const char* watcher = "org.kde.StatusNotifierWatcher";

// A session bus at `address` that starts no service of its own accord (no
// keyring, no accessibility bus): only what the test puts on it answers.
constexpr const char* bus_config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>)";

// A private session bus with a panel's StatusNotifierItem watcher on it,
// and this test's own connection to it, through which it plays the host.
class PanelBus {
 public:
  PanelBus(const std::filesystem::path& dir, bool host) {
    const auto socket = dir / "session-bus";
    address = "unix:path=" + socket.string();
    std::filesystem::create_directories(dir / "bus");
    std::ofstream(dir / "bus" / "session.conf") << fmt::format(fmt::runtime(bus_config), address);
    bus_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--config-file=" + (dir / "bus" / "session.conf").string(), "--nofork"},
        std::map<std::string, std::string>{}, dir / "bus");
    if (!test::eventually([&] { return std::filesystem::exists(socket); })) return;
    std::filesystem::create_directories(dir / "watcher");
    watcher_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{"-m", "dbusmock", "--template",
                                 std::string(PLEXA_SOURCE_DIR) + "/tests/support/dbus/status_notifier_watcher.py",
                                 "--parameters", host ? R"({"host": true})" : R"({"host": false})"},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address}}, dir / "watcher");
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ == nullptr) return;
    test::eventually([&] { return items().has_value(); });
  }
  ~PanelBus() {
    if (connection_ != nullptr) g_object_unref(connection_);
  }
  PanelBus(const PanelBus&) = delete;
  PanelBus& operator=(const PanelBus&) = delete;

  bool serving() { return connection_ != nullptr && items().has_value(); }

  // The items registered with the watcher; nothing while it does not answer.
  std::optional<std::vector<std::string>> items() {
    GVariant* value = property(watcher, "/StatusNotifierWatcher", watcher, "RegisteredStatusNotifierItems");
    if (value == nullptr) return std::nullopt;
    std::vector<std::string> names;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const gchar* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name)) names.emplace_back(name);
    g_variant_unref(value);
    return names;
  }

  // A property of an object on the bus; nothing when it cannot be read.
  GVariant* property(const std::string& dest, const std::string& path, const std::string& interface,
                     const std::string& name) {
    GVariant* reply = call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface.c_str(), name.c_str()));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  // A method call; its reply, or nothing when it failed.
  GVariant* call(const std::string& dest, const std::string& path, const std::string& interface,
                 const std::string& method, GVariant* parameters) {
    return g_dbus_connection_call_sync(connection_, dest.c_str(), path.c_str(), interface.c_str(), method.c_str(),
                                       parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
  }
  bool call_ok(const std::string& dest, const std::string& path, const std::string& interface,
               const std::string& method, GVariant* parameters) {
    GVariant* reply = call(dest, path, interface, method, parameters);
    if (reply != nullptr) g_variant_unref(reply);
    return reply != nullptr;
  }

  // A host of the desktop starts (true) or ends.
  bool set_host(bool host) {
    return call_ok(watcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Mock", "SetHost",
                   g_variant_new("(b)", host));
  }

  std::string address;

 private:
  std::unique_ptr<test::ChildProcess> bus_;
  std::unique_ptr<test::ChildProcess> watcher_;
  GDBusConnection* connection_ = nullptr;
};

class TrayE2e : public test::MainPageE2e {
 protected:
  // Each test starts the program itself, once the desktop it needs runs.
  void SetUp() override {}

  // With a panel's session bus (whose host runs or not), or none.
  void start_with(std::optional<bool> panel_host) {
    if (panel_host) {
      panel.emplace(home(), *panel_host);
      ASSERT_TRUE(panel->serving());
      program_env["DBUS_SESSION_BUS_ADDRESS"] = panel->address;
    }
    MainPageE2e::SetUp();
  }

  std::string close_tooltip() { return evaluate("document.querySelector('.window-control.close').title"); }

  // Whether the first-run screen says `sentence`.
  bool welcome_says(const std::string& sentence) {
    return evaluate(fmt::format("String(document.querySelector('.welcome p').textContent.replace(/\\s+/g, ' ')"
                                ".includes({}))",
                                common::Json(sentence).dump())) == "true";
  }
  std::string welcome() { return evaluate("document.querySelector('.welcome p').textContent"); }

  static constexpr const char* closes_to_tray = "Close to the tray";
  static constexpr const char* minimises = "Minimise (no tray here to close to)";
  static constexpr const char* welcome_tray = "The app keeps running in the tray when you close this window.";
  static constexpr const char* welcome_no_tray = "No tray shows the app's icon on this desktop, so closing this "
                                                 "window minimises it.";

  // The tray menu's labels as the StatusNotifierItem host reads them.
  std::vector<std::string> menu_labels(const std::string& item) {
    std::vector<std::string> labels;
    GVariant* reply = panel->call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (reply == nullptr) return labels;
    GVariant* children = g_variant_get_child_value(g_variant_get_child_value(reply, 1), 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
      const gchar* label = nullptr;
      g_variant_lookup(g_variant_get_child_value(child, 1), "label", "&s", &label);
      labels.emplace_back(label != nullptr ? label : "<none>");
    }
    return labels;
  }

  bool click_menu_entry(const std::string& item, int entry) {
    return panel->call_ok(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", entry, "clicked", g_variant_new_int32(0), 0u));
  }

  // Outlives the program: a session bus that ends under a program ends it.
  std::optional<PanelBus> panel;
};

TEST_F(TrayE2e, AStatusNotifierHostShowsTheIconWithTheTraysMenuAndClicks) {
  start_with(true);
  if (HasFatalFailure()) return;

  std::string item;
  ASSERT_TRUE(test::eventually([&] {
    const auto items = panel->items();
    if (items && !items->empty()) item = items->front();
    return !item.empty();
  })) << log();
  EXPECT_TRUE(test::eventually([&] {
    return test::count_occurrences(log(), "[app] the tray icon is shown by a StatusNotifierItem host") == 1;
  })) << log();

  // What the host reads of the item: its title, its image, its menu.
  GVariant* title = panel->property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Title");
  ASSERT_NE(title, nullptr);
  EXPECT_STREQ(g_variant_get_string(title, nullptr), "Plexa");
  GVariant* menu = panel->property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_STREQ(g_variant_get_string(menu, nullptr), "/MenuBar");
  GVariant* is_menu = panel->property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ItemIsMenu");
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu)) << "a click would open the menu instead of the window";
  GVariant* pixmaps = panel->property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get(g_variant_get_child_value(pixmaps, 0), "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 16);
  EXPECT_EQ(height, 16);
  EXPECT_EQ(g_variant_n_children(bytes), 16u * 16u * 4u);
  EXPECT_EQ(menu_labels(item), (std::vector<std::string>{"Open Plexa", "Check for updates", "Quit Plexa"}));

  // Closed to the tray; a left click on the icon (the item's activation)
  // brings the window back, and so does the menu's "Open Plexa".
  EXPECT_TRUE(test::eventually([&] { return close_tooltip() == closes_to_tray; })) << close_tooltip();
  EXPECT_TRUE(test::eventually([&] { return welcome_says(welcome_tray); })) << welcome();
  click(".window-control.close");
  ASSERT_TRUE(test::eventually([&] { return !x11.shown(*main); })) << "still shown";
  EXPECT_FALSE(x11.minimised(*main)) << "minimised, not hidden to the tray";
  ASSERT_TRUE(panel->call_ok(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                            g_variant_new("(ii)", 0, 0)));
  EXPECT_TRUE(test::eventually([&] { return x11.shown(*main); })) << "not back from the tray";
  click(".window-control.close");
  ASSERT_TRUE(test::eventually([&] { return !x11.shown(*main); })) << "still shown";
  ASSERT_TRUE(click_menu_entry(item, 1));
  EXPECT_TRUE(test::eventually([&] { return x11.shown(*main); })) << "\"Open Plexa\" did not open it";

  // The panel's host ends and comes back: the page follows what closing does.
  ASSERT_TRUE(panel->set_host(false));
  EXPECT_TRUE(test::eventually([&] { return close_tooltip() == minimises; })) << close_tooltip();
  EXPECT_TRUE(test::eventually([&] { return welcome_says(welcome_no_tray); })) << welcome();
  ASSERT_TRUE(panel->set_host(true));
  EXPECT_TRUE(test::eventually([&] { return close_tooltip() == closes_to_tray; })) << close_tooltip();
  EXPECT_TRUE(test::eventually([&] { return welcome_says(welcome_tray); })) << welcome();

  // "Quit Plexa" quits in order.
  ASSERT_TRUE(click_menu_entry(item, 3));
  EXPECT_EQ(program->wait(), 0) << program->standard_error();
  EXPECT_EQ(test::count_occurrences(log(), "[app] quit (tray menu)"), 1u) << log();
}

TEST_F(TrayE2e, WhereOnlyTheSystemTrayRunsItsIconServesAndStepsAsideForAStatusNotifierHost) {
  test::SystemTray system_tray;
  start_with(false);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(system_tray.dock(test::kWaitLimit)) << log();
  EXPECT_TRUE(test::eventually([&] { return system_tray.shows_icon(); }));
  EXPECT_TRUE(test::eventually([&] {
    return test::count_occurrences(log(), "[app] the tray icon is shown by the X11 system tray") == 1;
  })) << log();
  EXPECT_TRUE(test::eventually([&] { return close_tooltip() == closes_to_tray; })) << close_tooltip();
  click(".window-control.close");
  ASSERT_TRUE(test::eventually([&] { return !x11.shown(*main); })) << "still shown";
  EXPECT_FALSE(x11.minimised(*main)) << "minimised, not hidden to the tray";
  system_tray.click_icon();
  EXPECT_TRUE(test::eventually([&] { return x11.shown(*main); })) << "a left click on the icon did not open it";

  // A panel with a StatusNotifierItem host starts: the item takes over, the
  // XEmbed icon steps aside; the host ends: the XEmbed icon is back.
  ASSERT_TRUE(panel->set_host(true));
  EXPECT_TRUE(test::eventually([&] { return !system_tray.shows_icon(); }))
      << "the XEmbed icon stayed beside the item\n" << log();
  EXPECT_TRUE(test::eventually([&] {
    return test::count_occurrences(log(), "[app] the tray icon is shown by a StatusNotifierItem host") == 1;
  })) << log();
  ASSERT_TRUE(panel->set_host(false));
  EXPECT_TRUE(test::eventually([&] { return system_tray.shows_icon(); })) << "the XEmbed icon did not come back\n"
                                                                          << log();
  EXPECT_TRUE(test::eventually([&] {
    return test::count_occurrences(log(), "[app] the tray icon is shown by the X11 system tray") == 2;
  })) << log();
  // The icon docked, stepped aside and came back without a complaint of GTK's.
  const std::string errors = program->standard_error();
  EXPECT_EQ(errors.find("Gdk-CRITICAL"), std::string::npos) << errors;
}

TEST_F(TrayE2e, WithNoTrayTheCloseButtonMinimisesTheWindowAndSaysSo) {
  start_with(std::nullopt);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(test::eventually([&] { return close_tooltip() == minimises; })) << close_tooltip();
  EXPECT_TRUE(test::eventually([&] { return welcome_says(welcome_no_tray); })) << welcome();
  const auto button = centre_of(".window-control.close");
  x11.pointer_to(button.first, button.second);
  test::take_screenshot("4-no-tray-close-button", 3s);
  x11.click_at(button.first, button.second);
  EXPECT_TRUE(test::eventually([&] { return x11.minimised(*main); })) << "not minimised";
  EXPECT_TRUE(test::eventually([&] {
    return test::count_occurrences(log(), "[app] main window minimised: no tray shows the icon to bring it back") == 1;
  })) << log();
  EXPECT_FALSE(program->wait(0ms).has_value()) << "the program ended";
  // Back as a task bar brings it.
  x11.activate(*main);
  EXPECT_TRUE(test::eventually([&] { return x11.shown(*main); })) << "not restored";
}

}  // namespace
}  // namespace plexa
