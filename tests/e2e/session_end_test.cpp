// The end of the desktop session as the desktop's session manager announces
// a logout: the program registers with it as a client on the session bus,
// answers its questions with "ready", and announces the end of the session
// once, however often it is told. The bus is a private dbus-daemon; the
// session manager is this test's own, on that bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plexa_home.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;

// The order of the two interfaces matters: run() takes interfaces[0] for the manager's own object
// and interfaces[1] for each client object. GDBus checks incoming calls against this description
// before on_call sees them. The signals are not declared here, as tell() emits them by name.
constexpr const char* manager_xml = R"(<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
  </interface>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse"><arg type="b" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";
// A session manager that takes up to four clients (other programs of the
// session register too) and records what each tells it, on a thread of its
// own.
class FakeSessionManager {
 public:
  explicit FakeSessionManager(const std::string& address) {
    // Started in the constructor's body, when every member is initialised, because run() uses
    // members declared after thread_. The address is captured by copy.
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    // The predicate covers a notify that comes before the wait. started_ means only that the
    // set-up is over, not that it worked; serving() tells that.
    ready_.wait_for(lock, 30s, [&] { return started_; });
  }
  ~FakeSessionManager() {
    // Quitting the loop lets run() go on to release what it created. The join then keeps this
    // object alive until the thread, whose callbacks use its members, is done.
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }

  bool serving() const { return bus_ != nullptr; }
  // The client path given to the program that registered as `app_id`.
  std::string client_of(const std::string& app_id) const {
    // An empty string means not registered yet, so a caller can poll with this. If an app id
    // registered twice, the first path is returned.
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < registered_.size(); ++i) {
      if (registered_[i] == app_id) return client_path(i);
    }
    return {};
  }
  // What the client at `path` said, in order.
  std::vector<std::string> said_by(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> said;
    for (const auto& [at, call] : calls_) {
      if (at == path) said.push_back(call);
    }
    return said;
  }
  // Sends the client at `path` a signal of ClientPrivate.
  void tell(const std::string& path, const char* signal) {
    // With no destination the signal is broadcast, and the object path alone singles out the
    // client. bus_ must not be null, so check serving() first.
    g_dbus_connection_emit_signal(bus_, nullptr, path.c_str(), "org.gnome.SessionManager.ClientPrivate", signal,
                                  g_variant_new("(u)", 0u), nullptr);
    // Blocks until the signal is written out, instead of leaving it queued in this process.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers the calls for an object in the context that was the thread's default when the
    // object was registered. This must therefore come before the registrations, so that on_call
    // runs in this thread's loop.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(manager_xml, nullptr);
    if (bus && node) {
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/gnome/SessionManager", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      // All the client objects exist from the start, so on_call only has to hand out the next path
      // when a program registers.
      for (std::size_t i = 0; i < max_clients; ++i) {
        g_dbus_connection_register_object(bus, client_path(i).c_str(), node->interfaces[1], &vtable, this, nullptr,
                                          nullptr);
      }
      // The name is requested after the objects are in place: a program that finds the manager by
      // name can call it at once.
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.gnome.SessionManager", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
          nullptr);
      if (owned) {
        g_variant_unref(owned);
        // Set only when the name request got a reply. It holds no reference of its own; the one
        // released at the end of run() covers it.
        bus_ = bus;
      }
    }
    {
      // The block releases the mutex before the loop runs, since on_call locks the same mutex on
      // this thread.
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    ready_.notify_all();
    g_main_loop_run(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Paths count from 1: index 0 gives "/org/gnome/SessionManager/Client1".
  static std::string client_path(std::size_t index) { return "/org/gnome/SessionManager/Client" + std::to_string(index + 1); }

  static void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeSessionManager*>(data);
    if (std::string(method) == "RegisterClient") {
      const gchar* app_id = nullptr;
      const gchar* startup_id = nullptr;
      g_variant_get(parameters, "(&s&s)", &app_id, &startup_id);
      std::lock_guard lock(self->mutex_);
      // A fifth registration gets a D-Bus error and leaves no trace in either list.
      if (self->registered_.size() == max_clients) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.gnome.SessionManager.Full", "no room");
        return;
      }
      // Both lists grow under one lock, so whoever finds the client through client_of() also finds
      // its registration in said_by().
      self->registered_.emplace_back(app_id);
      self->calls_.emplace_back(client_path(self->registered_.size() - 1),
                                std::string("registered with startup id '") + startup_id + "'");
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(o)", client_path(self->registered_.size() - 1).c_str()));
      return;
    }
    // Without type annotations, so a "ready" answer is recorded as "EndSessionResponse (true,
    // '')".
    gchar* printed = g_variant_print(parameters, FALSE);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.emplace_back(path, std::string(method) + " " + printed);
    }
    g_free(printed);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static constexpr std::size_t max_clients = 4;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  // Guards started_, registered_ and calls_; mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  std::vector<std::string> registered_;                    // app ids, in order
  std::vector<std::pair<std::string, std::string>> calls_;  // client path, what it said
};

class SessionEndE2e : public test::PlexaHome {};

TEST_F(SessionEndE2e, ALogoutFromTheSessionManagerIsAnnouncedOnce) {
  const auto socket = home() / "session-bus";
  test::ChildProcess bus("/usr/bin/dbus-daemon",
                         {"--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                          "--address=unix:path=" + socket.string()},
                         {}, home());
  ASSERT_TRUE(bus.started());
  // A started process may not be listening yet; the socket file shows that the daemon has come
  // that far.
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(socket); })) << bus.standard_error();
  const std::string address = "unix:path=" + socket.string();
  // Declared between the bus and the program, so it is serving before the program looks for it,
  // and is destroyed after the program but before the bus.
  FakeSessionManager manager(address);
  ASSERT_TRUE(manager.serving());

  auto environment = env();
  environment["DBUS_SESSION_BUS_ADDRESS"] = address;
  std::filesystem::create_directories(home() / "program");
  test::ChildProcess program(PLEXA_BIN, {}, environment, home() / "program");
  ASSERT_TRUE(program.started());
  std::string client;
  // The lambda stores the path as it polls, so client is filled in once the wait succeeds.
  ASSERT_TRUE(test::eventually([&] { return !(client = manager.client_of("plexa-app")).empty(); }))
      << program.standard_error();
  EXPECT_EQ(manager.said_by(client), std::vector<std::string>{"registered with startup id ''"});
  ASSERT_TRUE(test::eventually([&] { return log().find("[core] main page ready at ") != std::string::npos; }))
      << log();

  // Asked whether it may end: "ready", and nothing announced yet.
  manager.tell(client, "QueryEndSession");
  // The registration is the first entry, so one answer makes two.
  ASSERT_TRUE(test::eventually([&] { return manager.said_by(client).size() == 2; }));
  EXPECT_EQ(manager.said_by(client)[1], "EndSessionResponse (true, '')");
  const std::string ending = "[app] Windows is ending the session: the page writes its usage statistics down";
  EXPECT_EQ(test::count_occurrences(log(), ending), 0u);

  // Ending, told twice: announced once, answered each time.
  manager.tell(client, "EndSession");
  manager.tell(client, "EndSession");
  // Registration, one answer to the query and two to the endings make four, the last at index 3.
  // Waiting for all of them means the repeated signal was answered before the announcements are
  // counted.
  ASSERT_TRUE(test::eventually([&] { return manager.said_by(client).size() == 4; })) << log();
  EXPECT_EQ(manager.said_by(client)[3], "EndSessionResponse (true, '')");
  EXPECT_TRUE(test::eventually([&] { return test::count_occurrences(log(), ending) == 1; })) << log();
  EXPECT_EQ(test::count_occurrences(log(), ending), 1u);

  auto quitter = launch({"--quit"}, "quitter");
  EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
  EXPECT_EQ(program.wait(), 0) << program.standard_error();
}

}  // namespace
}  // namespace plexa
