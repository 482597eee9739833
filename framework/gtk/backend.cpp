#include <gdk/gdkx.h>
#include <glib-unix.h>

#include "gtk_backend.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/gtk.hpp"
#include "framework/internal/end_signals.hpp"
#include "gtk_window.hpp"
#include "platform/desktop.hpp"

namespace plexa::fw {

bool gtk::open_x11_display() {
  // GLib registers a type the first time it is asked for, and two threads
  // asking at once for the same network types can deadlock in its type
  // system: GSettings' worker connecting to the session bus while this
  // thread makes WebKit's first objects hung the start. They are registered
  // here, on this thread, before GTK starts any other thread.
  for (const GType type : {G_TYPE_DBUS_CONNECTION, G_TYPE_SOCKET, G_TYPE_SOCKET_CLIENT, G_TYPE_SOCKET_CONNECTION,
                           G_TYPE_TCP_CONNECTION, G_TYPE_SOCKET_LISTENER, G_TYPE_SOCKET_SERVICE,
                           G_TYPE_SOCKET_ADDRESS, G_TYPE_INET_SOCKET_ADDRESS, G_TYPE_INET_ADDRESS,
                           G_TYPE_NETWORK_ADDRESS, G_TYPE_PROXY_ADDRESS, G_TYPE_CREDENTIALS, G_TYPE_TASK}) {
    g_type_ensure(type);
  }
  // Native handles, stacking and shortcuts are X11's.
  gdk_set_allowed_backends("x11");
  return gtk_init_check(nullptr, nullptr);
}

std::expected<std::unique_ptr<Backend>, std::string> make_gtk_backend() {
  // Worker threads talk to X on connections of their own: Xlib must be
  // made thread-safe before GTK's first call.
  platform::x11_prepare();
  if (!gtk::open_x11_display()) return std::unexpected(std::string("cannot open the X11 display"));
  platform::x11_install_error_handler(gdk_x11_display_get_xdisplay(gdk_display_get_default()));
  return std::make_unique<gtk::GtkBackend>();
}

}  // namespace plexa::fw

namespace plexa::fw::gtk {

// "web-extensions" beside the program, or one folder above it (the build
// tree keeps each program in a folder of its own area).
std::optional<std::string> web_extension_folder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  for (const auto& base : {program.parent_path(), program.parent_path().parent_path()}) {
    const std::filesystem::path folder = base / "web-extensions";
    if (std::filesystem::is_directory(folder, error)) return folder.string();
  }
  return std::nullopt;
}

void use_desktop_languages(WebKitWebContext* context) {
  std::vector<std::string> tags;
  for (const gchar* const* name = g_get_language_names(); *name; ++name) {
    std::string tag(*name);
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") continue;
    std::ranges::replace(tag, '_', '-');
    if (std::ranges::find(tags, tag) == tags.end()) tags.push_back(tag);
  }
  if (tags.empty()) return;
  std::vector<const gchar*> list;
  for (const std::string& tag : tags) list.push_back(tag.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
}

GtkBackend::GtkBackend() : main_thread_(std::this_thread::get_id()) {}

GtkBackend::~GtkBackend() {
  if (web_context_) g_object_unref(web_context_);
}

std::expected<void, std::string> GtkBackend::attach(BackendHost& host,
                                                    const std::vector<std::string>& custom_schemes) {
  host_ = &host;
  // The web views' data and cache stay under the app's own local data
  // folder, so removing it removes all the app keeps; without that folder
  // they keep them in memory for this run only.
  WebKitWebsiteDataManager* manager = nullptr;
  if (auto local = host.local_data_dir()) {
    const std::string data = (*local / "webview" / "data").string();
    const std::string cache = (*local / "webview" / "cache").string();
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                              cache.c_str(), nullptr);
  } else {
    manager = webkit_website_data_manager_new_ephemeral();
  }
  web_proxy_apply(manager, host.web_proxy());
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  use_desktop_languages(web_context_);
  // Before the first web process starts: every process loads the extension,
  // which gives these pages the command function and their events.
  if (auto folder = web_extension_folder()) {
    webkit_web_context_set_web_extensions_directory(web_context_, folder->c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(web_context_, g_variant_new_boolean(TRUE));
    page_extension_ = true;
  }
  register_schemes(*this, custom_schemes);
  watch_session_end(*this);
  return {};
}

bool GtkBackend::post_to_main(std::function<void()> fn) {
  // On the thread that runs the loop it runs at once, as it would inside
  // g_main_context_invoke: never behind what other threads posted.
  if (g_main_context_is_owner(g_main_context_default())) {
    count_post();
    guarded(fn);
    return true;
  }
  {
    std::lock_guard lock(posted_->mutex);
    count_post();
    posted_->waiting.push_back(std::move(fn));
    if (posted_->scheduled) return true;
    posted_->scheduled = true;
  }
  // Runs the dispatch on the loop's thread, or here when this thread can
  // take the context (no loop runs yet).
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& posted = **static_cast<std::shared_ptr<PostedFunctions>*>(data);
        std::vector<std::function<void()>> batch;
        {
          std::lock_guard lock(posted.mutex);
          batch.swap(posted.waiting);
          // What is posted from here on takes a dispatch of its own, after this one.
          posted.scheduled = false;
        }
        for (const auto& each : batch) guarded(each);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<PostedFunctions>(posted_),
      [](gpointer data) { delete static_cast<std::shared_ptr<PostedFunctions>*>(data); });
  return true;
}

void GtkBackend::run_loop(std::function<void()> on_started) {
  auto* task = new std::function<void()>(std::move(on_started));
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        guarded(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  gtk_main();
}

void GtkBackend::quit_loop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

void GtkBackend::watch_end_signals(std::function<void(std::string_view signal)> on_signal) {
  const int requests = end_request_descriptor();
  if (requests < 0) return;
  using Handler = std::function<void(std::string_view signal)>;
  g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, requests, G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        const auto heard = read_end_request();
        if (!heard) return G_SOURCE_CONTINUE;
        (*static_cast<Handler*>(data))(*heard);
        // There is only ever one request.
        return G_SOURCE_REMOVE;
      },
      new Handler(std::move(on_signal)), [](gpointer data) { delete static_cast<Handler*>(data); });
}

void GtkBackend::end_process(int code) {
  // Worker threads may still run: the process ends here without running
  // static destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(code);
}

std::expected<std::shared_ptr<WindowImpl>, std::string> GtkBackend::create_window(const WindowSettings& settings,
                                                                                  std::weak_ptr<AppCore> core) {
  return GtkWindowImpl::create(*this, settings, std::move(core));
}

std::expected<std::vector<Monitor>, std::string> GtkBackend::monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::unexpected(std::string("no display"));
  std::vector<Monitor> all;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* gdk_monitor = gdk_display_get_monitor(display, i);
    if (!gdk_monitor) continue;
    // GDK measures in its own (integer-scaled) units; the framework's
    // monitors are in physical pixels.
    const int scale = gdk_monitor_get_scale_factor(gdk_monitor);
    GdkRectangle area{}, work{};
    gdk_monitor_get_geometry(gdk_monitor, &area);
    gdk_monitor_get_workarea(gdk_monitor, &work);
    const char* model = gdk_monitor_get_model(gdk_monitor);
    all.push_back(Monitor{
        model ? model : "",
        {area.x * scale, area.y * scale},
        {static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale)},
        {work.x * scale, work.y * scale},
        {static_cast<std::uint32_t>(work.width * scale), static_cast<std::uint32_t>(work.height * scale)},
        static_cast<double>(scale)});
  }
  return all;
}

std::string webview_label(WebKitWebView* view) {
  const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "plexa-label"));
  return label ? label : "";
}

void set_webview_label(WebKitWebView* view, const std::string& label) {
  g_object_set_data_full(G_OBJECT(view), "plexa-label", g_strdup(label.c_str()), g_free);
}

}  // namespace plexa::fw::gtk
