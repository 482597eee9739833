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

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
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

// A private session bus with a panel's StatusNotifierItem watcher on it
// (from the start, or started later), and this test's own connection to it,
// through which it plays the host and any other program of the session.
class PanelBus {
 public:
  // The bus alone: the watcher starts with start_watcher.
  explicit PanelBus(const std::filesystem::path& dir) : dir_(dir) {
    const auto socket = dir / "session-bus";
    address = "unix:path=" + socket.string();
    std::filesystem::create_directories(dir / "bus");
    std::ofstream(dir / "bus" / "session.conf") << fmt::format(fmt::runtime(bus_config), address);
    bus_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--config-file=" + (dir / "bus" / "session.conf").string(), "--nofork"},
        std::map<std::string, std::string>{}, dir / "bus");
    // The socket's file is there once the bus has bound it, which can be a
    // moment before it listens: a refused connection is tried again.
    test::eventually([&] {
      if (!std::filesystem::exists(socket)) return false;
      connection_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      return connection_ != nullptr;
    });
  }
  ~PanelBus() {
    if (connection_ != nullptr) g_object_unref(connection_);
  }
  PanelBus(const PanelBus&) = delete;
  PanelBus& operator=(const PanelBus&) = delete;

  bool connected() const { return connection_ != nullptr; }

  // A panel's watcher starts; true once it answers.
  bool start_watcher(bool host) {
    if (connection_ == nullptr) return false;
    std::filesystem::create_directories(dir_ / "watcher");
    watcher_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{"-m", "dbusmock", "--template",
                                 std::string(PLEXA_SOURCE_DIR) + "/tests/support/dbus/status_notifier_watcher.py",
                                 "--parameters", host ? R"({"host": true})" : R"({"host": false})"},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address}}, dir_ / "watcher");
    return test::eventually([&] { return items().has_value(); });
  }

  // This test's connection owns `name` (as another program of the session
  // would); false when the bus gave it to no one or someone else.
  bool take_name(const std::string& name) {
    constexpr guint32 do_not_queue = 4;
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", name.c_str(), do_not_queue));
    if (reply == nullptr) return false;
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    constexpr guint32 primary_owner = 1;
    return outcome == primary_owner;
  }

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
  std::filesystem::path dir_;
  std::unique_ptr<test::ChildProcess> bus_;
  std::unique_ptr<test::ChildProcess> watcher_;
  GDBusConnection* connection_ = nullptr;
};

// A line of the status log that says what shows the icon: its stamp (to the
// second) and what it says shows it ("host", "system tray" or "none").
struct TrayLine {
  std::string stamp;
  std::string shown_by;
};

std::vector<TrayLine> tray_lines(const std::string& log) {
  const std::pair<std::string_view, std::string_view> sayings[] = {
      {"[app] the tray icon is shown by a StatusNotifierItem host", "host"},
      {"[app] the tray icon is shown by the X11 system tray", "system tray"},
      {"[app] no tray shows the icon", "none"},
  };
  std::vector<TrayLine> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    for (const auto& [saying, shown_by] : sayings) {
      if (line.find(saying) != std::string::npos) lines.push_back({line.substr(0, line.find(' ')), std::string(shown_by)});
    }
  }
  return lines;
}

// What the log says shows the icon now; nothing before its first word on it.
std::string last_said(const std::string& log) {
  const auto lines = tray_lines(log);
  return lines.empty() ? "<nothing>" : lines.back().shown_by;
}

// One line at start, then one for each change: never the same twice in a
// row, never two in one second (one of them would be wrong).
void expect_one_line_per_change(const std::string& log) {
  const auto lines = tray_lines(log);
  for (std::size_t at = 1; at < lines.size(); ++at) {
    EXPECT_NE(lines[at].shown_by, lines[at - 1].shown_by) << "the same twice in a row\n" << log;
    EXPECT_NE(lines[at].stamp, lines[at - 1].stamp) << "two in one second\n" << log;
  }
}

// One image of the item's IconPixmap: its edges and ARGB32 pixels in
// network byte order.
struct Pixmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> argb;

  // The share of pixels that are mostly opaque, and their mean red, green
  // and blue.
  double coverage() const { return static_cast<double>(opaque().size()) / (argb.size() / 4); }
  std::array<double, 3> mean_colour() const {
    std::array<double, 3> sum{};
    const auto pixels = opaque();
    for (const std::size_t at : pixels) {
      for (std::size_t channel = 0; channel < 3; ++channel) sum[channel] += argb[at + 1 + channel];
    }
    for (double& channel : sum) channel /= std::max<std::size_t>(pixels.size(), 1);
    return sum;
  }

 private:
  std::vector<std::size_t> opaque() const {
    std::vector<std::size_t> found;
    for (std::size_t at = 0; at + 3 < argb.size(); at += 4) {
      if (argb[at] >= 128) found.push_back(at);
    }
    return found;
  }
};

std::vector<Pixmap> pixmaps_of(GVariant* value) {
  std::vector<Pixmap> pixmaps;
  for (gsize i = 0; i < g_variant_n_children(value); ++i) {
    Pixmap pixmap;
    GVariant* bytes = nullptr;
    g_variant_get(g_variant_get_child_value(value, i), "(ii@ay)", &pixmap.width, &pixmap.height, &bytes);
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    pixmap.argb.assign(data, data + size);
    pixmaps.push_back(std::move(pixmap));
  }
  return pixmaps;
}

class TrayE2e : public test::MainPageE2e {
 protected:
  // Each test starts the program itself, once the desktop it needs runs.
  void SetUp() override {}

  // With a panel's session bus (whose host runs or not), or none.
  void start_with(std::optional<bool> panel_host) {
    if (panel_host) {
      panel.emplace(home());
      ASSERT_TRUE(panel->start_watcher(*panel_host));
      program_env["DBUS_SESSION_BUS_ADDRESS"] = panel->address;
    }
    MainPageE2e::SetUp();
  }

  // With a panel's session bus whose watcher has not started yet.
  void start_before_the_watcher() {
    panel.emplace(home());
    ASSERT_TRUE(panel->connected());
    program_env["DBUS_SESSION_BUS_ADDRESS"] = panel->address;
    MainPageE2e::SetUp();
  }

  // The first item registered with the watcher, once one is; empty when
  // none ever is.
  std::string registered_item() {
    std::string item;
    test::eventually([&] {
      const auto items = panel->items();
      if (items && !items->empty()) item = items->front();
      return !item.empty();
    });
    return item;
  }

  std::string close_tooltip() { return evaluate("document.querySelector('.window-control.close').title"); }

  // The title bar's "Quit Plexa": "hidden", or its text and tooltip.
  std::string quit_control() {
    return evaluate(
        "(({ hidden, textContent, title }) => hidden ? 'hidden' : `${textContent} | ${title}`)"
        "(document.querySelector('.window-control.quit'))");
  }

  // Ctrl+Q on the keyboard, once the main window's page has the focus.
  void press_ctrl_q() {
    x11.activate(*main);
    ASSERT_TRUE(test::eventually([&] { return evaluate("String(document.hasFocus())") == "true"; }))
        << "the main window never took the focus";
    x11.key(XK_Control_L, true);
    x11.key(XK_q, true);
    x11.key(XK_q, false);
    x11.key(XK_Control_L, false);
  }

  // The program quit in order, for `reason`: the page was told and the main
  // window closed, which ended it with 0.
  void expect_quit_in_order(const std::string& reason) {
    EXPECT_EQ(program->wait(), 0) << program->standard_error();
    const std::string text = log();
    EXPECT_EQ(test::count_occurrences(text, "[app] quit (" + reason + ")"), 1u) << text;
    EXPECT_EQ(test::count_occurrences(text, "[app] quit ("), 1u) << text;
    EXPECT_EQ(test::count_occurrences(text, "[app] quit: the page's usage statistics "), 1u) << text;
    EXPECT_EQ(test::count_occurrences(text, "[app] main window closed: panels closed, quitting"), 1u) << text;
  }

  // Whether the first-run screen says `sentence`.
  bool welcome_says(const std::string& sentence) {
    return evaluate(fmt::format("String(document.querySelector('.welcome p').textContent.replace(/\\s+/g, ' ')"
                                ".includes({}))",
                                common::Json(sentence).dump())) == "true";
  }
  std::string welcome() { return evaluate("document.querySelector('.welcome p').textContent"); }

  static constexpr const char* closes_to_tray = "Close to the tray";
  static constexpr const char* minimises = "Minimise (no tray here to close to; Ctrl+Q quits)";
  static constexpr const char* welcome_tray = "The app keeps running in the tray when you close this window.";
  static constexpr const char* welcome_no_tray =
      "No tray shows the app's icon on this desktop, so closing this "
      "window minimises it; Ctrl+Q or Quit Plexa at the top right "
      "quits the app.";
  static constexpr const char* quit_shown = "Quit Plexa | Quit Plexa (Ctrl+Q)";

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

  const std::string item = registered_item();
  ASSERT_FALSE(item.empty()) << log();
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
  // The icon at each size a panel draws it, each the program's icon scaled
  // (as much of it drawn, in the same colours), none blank.
  GVariant* value = panel->property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(value, nullptr);
  const std::vector<Pixmap> pixmaps = pixmaps_of(value);
  std::vector<std::int32_t> edges;
  for (const Pixmap& pixmap : pixmaps) {
    EXPECT_EQ(pixmap.width, pixmap.height);
    EXPECT_EQ(pixmap.argb.size(), std::size_t(pixmap.width) * pixmap.height * 4) << pixmap.width;
    edges.push_back(pixmap.width);
  }
  EXPECT_EQ(edges, (std::vector<std::int32_t>{16, 22, 24, 32, 48, 64}));
  ASSERT_FALSE(pixmaps.empty());
  const Pixmap& largest = pixmaps.back();
  EXPECT_GT(largest.coverage(), 0.5) << "blank";
  for (const Pixmap& pixmap : pixmaps) {
    EXPECT_NEAR(pixmap.coverage(), largest.coverage(), 0.15) << pixmap.width;
    for (std::size_t channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(pixmap.mean_colour()[channel], largest.mean_colour()[channel], 24) << pixmap.width;
    }
  }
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

  // The panel's host ends and comes back: the page follows what closing does,
  // and offers Quit while no tray does.
  EXPECT_EQ(quit_control(), "hidden");
  ASSERT_TRUE(panel->set_host(false));
  EXPECT_TRUE(test::eventually([&] { return close_tooltip() == minimises; })) << close_tooltip();
  EXPECT_TRUE(test::eventually([&] { return welcome_says(welcome_no_tray); })) << welcome();
  EXPECT_TRUE(test::eventually([&] { return quit_control() == quit_shown; })) << quit_control();
  ASSERT_TRUE(panel->set_host(true));
  EXPECT_TRUE(test::eventually([&] { return close_tooltip() == closes_to_tray; })) << close_tooltip();
  EXPECT_TRUE(test::eventually([&] { return welcome_says(welcome_tray); })) << welcome();
  EXPECT_TRUE(test::eventually([&] { return quit_control() == "hidden"; })) << quit_control();

  // Beside a tray, Ctrl+Q is the page's key as ever: the page has it, and
  // nothing quits.
  evaluate(
      "(window.ctrlQSeen = 0, addEventListener('keydown', (e) => { if (e.ctrlKey && e.key === 'q') "
      "window.ctrlQSeen++; }), 'listening')");
  press_ctrl_q();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(test::eventually([&] { return evaluate("String(window.ctrlQSeen)") == "1"; }))
      << "the page never had the key";
  EXPECT_FALSE(program->wait(0ms).has_value()) << "Ctrl+Q ended the program";
  EXPECT_EQ(test::count_occurrences(log(), "[app] quit ("), 0u) << log();

  // "Quit Plexa" quits in order.
  ASSERT_TRUE(click_menu_entry(item, 3));
  EXPECT_EQ(program->wait(), 0) << program->standard_error();
  EXPECT_EQ(test::count_occurrences(log(), "[app] quit (tray menu)"), 1u) << log();
}

// The name the protocol gives an item (org.kde.StatusNotifierItem-<pid>-1)
// is already owned on the session bus (a program of another PID namespace
// with the same pid): the item registers under its connection's unique
// name, and the host reads it there.
TEST_F(TrayE2e, AnItemWhoseNameIsTakenRegistersUnderItsConnectionsUniqueName) {
  std::string taken;
  before_program_runs = [&](pid_t pid) {
    taken = fmt::format("org.kde.StatusNotifierItem-{}-1", pid);
    ASSERT_TRUE(panel->take_name(taken));
  };
  start_with(true);
  if (HasFatalFailure()) return;

  const std::string item = registered_item();
  ASSERT_FALSE(item.empty()) << "the item never registered\n" << log();
  EXPECT_EQ(panel->items()->size(), 1u);
  EXPECT_TRUE(item.starts_with(":")) << item;
  EXPECT_NE(item, taken);
  GVariant* title = panel->property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Title");
  ASSERT_NE(title, nullptr);
  EXPECT_STREQ(g_variant_get_string(title, nullptr), "Plexa");
  EXPECT_EQ(menu_labels(item), (std::vector<std::string>{"Open Plexa", "Check for updates", "Quit Plexa"}));
  EXPECT_TRUE(test::eventually([&] { return last_said(log()) == "host"; })) << log();
  EXPECT_TRUE(test::eventually([&] { return close_tooltip() == "Close to the tray"; })) << close_tooltip();
}

// Nothing shows the icon at start: the log says so, and what closing does;
// a panel's watcher with a host comes a moment later: one line says the
// host shows the icon now.
TEST_F(TrayE2e, TheLogSaysAtStartThatNothingShowsTheIconThenThatAHostCame) {
  start_before_the_watcher();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(test::eventually([&] { return !tray_lines(log()).empty(); }))
      << "the log never said what shows the icon\n" << log();
  EXPECT_EQ(test::count_occurrences(log(), "[app] no tray shows the icon: closing the main window minimises it"), 1u)
      << log();

  ASSERT_TRUE(panel->start_watcher(true));
  EXPECT_TRUE(test::eventually([&] { return last_said(log()) == "host"; })) << log();
  EXPECT_EQ(tray_lines(log()).size(), 2u) << log();
  expect_one_line_per_change(log());
}

// The X11 system tray and a host both run at start: the XEmbed icon docks
// and steps aside for the item at once, and the log says once that the
// host shows the icon, not first the one and then the other.
TEST_F(TrayE2e, WithTheSystemTrayAndAHostAtStartTheLogSaysOnceWhatShowsTheIcon) {
  test::SystemTray system_tray;
  start_with(true);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(test::eventually([&] { return last_said(log()) == "host"; })) << log();
  EXPECT_TRUE(test::eventually([&] { return !system_tray.shows_icon(); })) << "the XEmbed icon stayed beside the item";
  EXPECT_TRUE(test::eventually([&] { return close_tooltip() == "Close to the tray"; })) << close_tooltip();
  expect_one_line_per_change(log());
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
  expect_one_line_per_change(log());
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

  // Ctrl+Q, the desktop's key for Quit, quits in order.
  press_ctrl_q();
  if (HasFatalFailure()) return;
  expect_quit_in_order("Ctrl+Q in the main window");
}

// With no tray to offer Quit, the title bar does: "Quit Plexa" beside the
// window's buttons quits in order.
TEST_F(TrayE2e, WithNoTrayTheTitleBarsQuitPlexaQuitsInOrder) {
  start_with(std::nullopt);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(test::eventually([&] { return quit_control() == quit_shown; })) << quit_control();
  test::take_screenshot("5-no-tray-quit-control", 3s);
  click(".window-control.quit");
  expect_quit_in_order("Quit Plexa in the main window");
}

}  // namespace
}  // namespace plexa
