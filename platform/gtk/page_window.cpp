/*
 * Shows one page, held in memory, in an undecorated, fixed-size GTK window with a WebKit view.
 * make_page_window starts GTK and builds the window hidden; the caller then shows it and runs the
 * main loop. Texts from the page pass through two injected scripts to on_script_message and from
 * there to the host's handler, and deliver sends JSON the other way. Work from other threads has
 * to enter through post, since GTK may be used on the main thread only, and the queue behind it is
 * closed before the window goes away.
 */
#include "platform/page_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <mutex>
#include <optional>

namespace plexa::platform {
namespace {

// The page lives at this one address, served from memory; the view goes
// nowhere else.
constexpr const char* kPageScheme = "pl-page";
// The world of the host's bridge: the "ipc" message handler exists only
// there, and only the top document's bridge script runs in it, so no frame
// and no script of a page can reach the handler itself.
constexpr const char* kBridgeWorld = "pl-page-bridge";
// window.ipc for the page: each text goes to the bridge as a DOM event.
constexpr const char* kIpcScript =
    "Object.defineProperty(window, 'ipc', {value: Object.freeze({postMessage(text) {"
    " document.dispatchEvent(new CustomEvent('pl-ipc', {detail: String(text)})); }})});";
// The bridge hands each text on with the address of the document it came
// from.
constexpr const char* kBridgeScript =
    "document.addEventListener('pl-ipc', (event) => {"
    " if (typeof event.detail === 'string')"
    " window.webkit.messageHandlers.ipc.postMessage({page: location.href, text: event.detail}); });";
// The message is the argument `s`, parsed by the page.
constexpr const char* kDeliver = "if (window.__pl) window.__pl(JSON.parse(s));";

// Tasks posted from any thread, run in order by one idle call on the main
// loop; nothing runs once the loop has ended.
class TaskQueue {
 public:
  // After end() a task is dropped without notice. The first task on an idle queue schedules a
  // drain; later ones find scheduled_ set and are picked up by that same drain, so three quick
  // pushes cost one idle call.
  void push(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    tasks_.push_back(std::move(task));
    if (scheduled_) return;
    scheduled_ = true;
    // The idle source owns this heap-held share, so the queue outlives the window if the window is
    // destroyed before the source runs. The destroy notify frees it when the source is removed.
    auto* self = new std::shared_ptr<TaskQueue>(self_.lock());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<TaskQueue>*>(data))->drain();
          return G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::shared_ptr<TaskQueue>*>(data); });
  }
  // Pending tasks are discarded, not run. A task already taken by drain() still finishes, but
  // drain() then finds ended_ set and stops.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    tasks_.clear();
  }
  // A queue has to be made here: push() locks self_, and without it would give the idle call a
  // null pointer to drain. The reference is weak because a shared one would keep the queue alive
  // for good.
  static std::shared_ptr<TaskQueue> make() {
    auto queue = std::make_shared<TaskQueue>();
    queue->self_ = queue;
    return queue;
  }

 private:
  void drain() {
    for (;;) {
      std::function<void()> task;
      {
        // The emptiness test and the reset of scheduled_ share one lock. Otherwise a push between
        // the two would see a drain still scheduled, and its task would wait with nothing to run
        // it.
        std::lock_guard lock(mutex_);
        if (tasks_.empty() || ended_) {
          scheduled_ = false;
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // The lock is released by now, so a task may itself call push() or end() without deadlock.
      task();
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool ended_ = false;
  std::weak_ptr<TaskQueue> self_;
};

// A null world means the page's own script world. Injection at document start puts the scripts in
// place before the page's own scripts run.
void add_top_frame_script(WebKitUserContentManager* content, const char* source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

class GtkPageWindow final : public PageWindow {
 public:
  explicit GtkPageWindow(PageWindowSettings settings) : settings_(std::move(settings)) {}
  // The queue closes first so that no waiting task runs against a destroyed window. window_ is
  // still null if build() was not called.
  ~GtkPageWindow() override {
    queue_->end();
    if (window_) gtk_widget_destroy(window_);
  }

  void set_icons(GtkWindow* window) const {
    GList* icons = nullptr;
    for (const std::string_view png : settings_.icons) {
      // The stream reads the PNG bytes in place without a copy, which is enough because decoding
      // ends before the stream is released. An image that does not decode is left out of the list.
      GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
      if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr)) icons = g_list_append(icons, icon);
      g_object_unref(stream);
    }
    gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
  }

  // Returns false if the bridge handler or the view cannot be set up; the destructor then destroys
  // the half-built window.
  bool build() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, settings_.title.c_str());
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_default_size(window, settings_.width, settings_.height);
    // A window that cannot be resized takes the size its content requests, so this request is what
    // fixes its size.
    gtk_widget_set_size_request(window_, settings_.width, settings_.height);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    set_icons(window);

    const std::string data = settings_.data_dir.string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", data.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(context, kPageScheme, on_page_request, this, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The signal is connected before the handler is registered, so no message can arrive unheard
    // in between.
    g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_in_world(content, "ipc", kBridgeWorld)) {
      g_object_unref(content);
      g_object_unref(context);
      return false;
    }
    add_top_frame_script(content, kIpcScript, nullptr);
    add_top_frame_script(content, kBridgeScript, kBridgeWorld);
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    if (!view_) return false;
    const GdkRGBA background{settings_.red / 255.0, settings_.green / 255.0, settings_.blue / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &background);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    // Realizing creates the GdkWindow without showing it. centre() needs it to find the monitor,
    // and so the window is placed before it is first seen.
    gtk_widget_realize(window_);
    centre();
    // The policy handler has to be in place before the load, so that the first navigation is
    // checked too.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    webkit_web_view_load_uri(view_, kPageAddress);
    return true;
  }

  void run() override {
    gtk_main();
    // The loop can also end without quit(), so the queue is closed here as well.
    queue_->end();
  }
  void quit() override {
    // Closing the queue comes first because gtk_main_quit does not interrupt a drain in progress:
    // the remaining tasks would still run before the loop returned.
    queue_->end();
    gtk_main_quit();
  }
  void post(std::function<void()> task) override { queue_->push(std::move(task)); }
  void deliver(const std::string& json) override {
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    // The JSON travels as a named argument and is not pasted into the script, so quotes and line
    // breaks in it need no escaping. It must be valid UTF-8, as GVariant strings require.
    g_variant_dict_insert(&arguments, "s", "s", json.c_str());
    // The null world is the page's own, where window.__pl lives. No callback is given, so a
    // failure in the script is not reported back.
    webkit_web_view_call_async_javascript_function(view_, kDeliver, -1, g_variant_dict_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
  void show() override {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  void iconify() override { gtk_window_iconify(GTK_WINDOW(window_)); }
  // Without decorations there is no title bar to drag, so the window manager is asked to move the
  // window as if button 1 were held at the pointer's current root position. Without a pointer
  // device nothing happens.
  void begin_move() override {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
  }
  std::optional<std::filesystem::path> choose_folder(const std::filesystem::path& start,
                                                     const std::string& title) override {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(window_),
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (!start.empty()) gtk_file_chooser_set_current_folder(chooser, start.c_str());
    std::optional<std::filesystem::path> picked;
    // This runs a nested main loop until the dialog closes. If the call comes from a posted task,
    // drain() is still on the stack and scheduled_ is set, so tasks posted meanwhile wait until
    // the dialog is done. Cancelling or closing it leaves the result empty.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* file = gtk_file_chooser_get_filename(chooser)) {
        picked = std::filesystem::path(file);
        g_free(file);
      }
    }
    gtk_widget_destroy(dialog);
    return picked;
  }

 private:
  // The full rectangle of the window's monitor, not its work area.
  void centre() {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* own = gtk_widget_get_window(window_);
    GdkMonitor* monitor = own ? gdk_display_get_monitor_at_window(display, own) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    // The monitor's origin is added because monitors share one coordinate space: on a monitor at x
    // 1920 that is 2560 wide, a window 800 wide goes to 1920 + 880 = 2800.
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - settings_.width) / 2,
                    area.y + (area.height - settings_.height) / 2);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkPageWindow*>(data);
    if (self->settings_.on_close_request) self->settings_.on_close_request();
    // TRUE stops GTK's default, which would destroy the window and leave window_ and view_
    // dangling. Whether to close is up to the handler.
    return TRUE;
  }
  static void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkPageWindow*>(data);
    if (g_strcmp0(webkit_uri_scheme_request_get_uri(request), kPageAddress) != 0) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The bytes are a copy, so the stream WebKit reads does not depend on how long settings_
    // lives.
    GBytes* bytes = g_bytes_new(self->settings_.html.data(), self->settings_.html.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), "text/html");
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // FALSE leaves the decision to WebKit. Responses must leave here, because the cast below fits
    // only navigation and new-window decisions.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const PageNavigation kind =
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? PageNavigation::new_window : PageNavigation::in_view;
    if (page_navigation_allowed(kind, uri ? uri : "")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A text of the page, from the bridge: {page: the sending document's
  // address, text}. Anything else, or from any other document, is dropped.
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkPageWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_object(value)) return;
    const auto text_of = [&](const char* name) -> std::optional<std::string> {
      // The property comes back as a new reference, released below. A missing property arrives as
      // undefined, which is no string, so it yields nothing.
      JSCValue* field = jsc_value_object_get_property(value, name);
      std::optional<std::string> text;
      if (field && jsc_value_is_string(field)) {
        char* chars = jsc_value_to_string(field);
        text = chars ? chars : "";
        g_free(chars);
      }
      if (field) g_object_unref(field);
      return text;
    };
    const auto page = text_of("page");
    auto message = text_of("text");
    // The address must match exactly: location.href with a fragment such as #top appended is
    // dropped too.
    if (!page || *page != kPageAddress || !message) return;
    if (self->settings_.on_page_message) self->settings_.on_page_message(std::move(*message));
  }

  PageWindowSettings settings_;
  std::shared_ptr<TaskQueue> queue_ = TaskQueue::make();
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace

// A new window is refused even for the page's own address.
bool page_navigation_allowed(PageNavigation kind, std::string_view uri) {
  return kind == PageNavigation::in_view && uri == kPageAddress;
}

std::unique_ptr<PageWindow> make_page_window(PageWindowSettings settings) {
  // This must succeed before any other GTK call; it fails, for example, when no display can be
  // opened.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  auto window = std::make_unique<GtkPageWindow>(std::move(settings));
  if (!window->build()) return nullptr;
  return window;
}

}  // namespace plexa::platform
