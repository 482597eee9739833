#include "platform/page_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <mutex>

namespace plexa::platform {
namespace {

// window.ipc for the page: each text goes to the "ipc" message handler.
constexpr const char* kIpcScript =
    "Object.defineProperty(window, 'ipc', {value: Object.freeze({postMessage(text) {"
    " window.webkit.messageHandlers.ipc.postMessage(String(text)); }})});";
// The message is the argument `s`, parsed by the page.
constexpr const char* kDeliver = "if (window.__pl) window.__pl(JSON.parse(s));";

// Tasks posted from any thread, run in order by one idle call on the main
// loop; nothing runs once the loop has ended.
class TaskQueue {
 public:
  void push(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    tasks_.push_back(std::move(task));
    if (scheduled_) return;
    scheduled_ = true;
    auto* self = new std::shared_ptr<TaskQueue>(self_.lock());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<TaskQueue>*>(data))->drain();
          return G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::shared_ptr<TaskQueue>*>(data); });
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    tasks_.clear();
  }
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
        std::lock_guard lock(mutex_);
        if (tasks_.empty() || ended_) {
          scheduled_ = false;
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool ended_ = false;
  std::weak_ptr<TaskQueue> self_;
};

class GtkPageWindow final : public PageWindow {
 public:
  explicit GtkPageWindow(PageWindowSettings settings) : settings_(std::move(settings)) {}
  ~GtkPageWindow() override {
    queue_->end();
    if (window_) gtk_widget_destroy(window_);
  }

  void set_icons(GtkWindow* window) const {
    GList* icons = nullptr;
    for (const std::string_view png : settings_.icons) {
      GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
      if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr)) icons = g_list_append(icons, icon);
      g_object_unref(stream);
    }
    gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
  }

  bool build() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, settings_.title.c_str());
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_default_size(window, settings_.width, settings_.height);
    gtk_widget_set_size_request(window_, settings_.width, settings_.height);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    set_icons(window);

    const std::string data = settings_.data_dir.string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", data.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler(content, "ipc")) {
      g_object_unref(content);
      g_object_unref(context);
      return false;
    }
    WebKitUserScript* script = webkit_user_script_new(kIpcScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    if (!view_) return false;
    const GdkRGBA background{settings_.red / 255.0, settings_.green / 255.0, settings_.blue / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &background);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    gtk_widget_realize(window_);
    centre();
    webkit_web_view_load_html(view_, settings_.html.c_str(), "about:blank");
    return true;
  }

  void run() override {
    gtk_main();
    queue_->end();
  }
  void quit() override {
    queue_->end();
    gtk_main_quit();
  }
  void post(std::function<void()> task) override { queue_->push(std::move(task)); }
  void deliver(const std::string& json) override {
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "s", "s", json.c_str());
    webkit_web_view_call_async_javascript_function(view_, kDeliver, -1, g_variant_dict_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
  void show() override {
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
  void iconify() override { gtk_window_iconify(GTK_WINDOW(window_)); }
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
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - settings_.width) / 2,
                    area.y + (area.height - settings_.height) / 2);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkPageWindow*>(data);
    if (self->settings_.on_close_request) self->settings_.on_close_request();
    return TRUE;
  }
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkPageWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    if (self->settings_.on_page_message) self->settings_.on_page_message(std::move(message));
  }

  PageWindowSettings settings_;
  std::shared_ptr<TaskQueue> queue_ = TaskQueue::make();
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace

std::unique_ptr<PageWindow> make_page_window(PageWindowSettings settings) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  auto window = std::make_unique<GtkPageWindow>(std::move(settings));
  if (!window->build()) return nullptr;
  return window;
}

}  // namespace plexa::platform
