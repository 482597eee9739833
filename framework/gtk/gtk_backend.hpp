// The GTK backend's internals.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "framework/backend.hpp"
#include "framework/internal/child_webview.hpp"

namespace plexa::fw::gtk {

// Functions posted to the main thread from other threads, in the order
// posted. One main-loop dispatch runs all that are waiting: a burst of posts
// costs one dispatch, not one each.
struct PostedFunctions {
  std::mutex mutex;
  std::vector<std::function<void()>> waiting;
  // A dispatch that will take `waiting` is on its way.
  bool scheduled = false;
};

class GtkBackend final : public Backend, public ChildWebviewFactory {
 public:
  // child_webview.cpp
  std::expected<std::shared_ptr<ChildWebviewImpl>, std::string> create_child_webview(
      const ChildWebviewSettings& settings, const std::shared_ptr<WindowImpl>& parent,
      std::weak_ptr<AppCore> core) override;

  GtkBackend();
  ~GtkBackend() override;

  std::expected<void, std::string> attach(BackendHost& host, const std::vector<std::string>& custom_schemes) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  bool post_to_main(std::function<void()> fn) override;
  void run_loop(std::function<void()> on_started) override;
  void quit_loop() override;
  void watch_end_signals(std::function<void(std::string_view signal)> on_signal) override;
  [[noreturn]] void end_process(int code) override;
  std::expected<std::shared_ptr<WindowImpl>, std::string> create_window(const WindowSettings& settings,
                                                                        std::weak_ptr<AppCore> core) override;
  std::expected<std::vector<Monitor>, std::string> monitors() override;

  BackendHost& host() { return *host_; }
  WebKitWebContext* web_context() { return web_context_; }
  // Whether the web processes of the app's windows load the extension.
  bool page_extension() const { return page_extension_; }

 private:
  std::thread::id main_thread_;
  // Shared with the dispatch on its way, which may outlive the backend.
  std::shared_ptr<PostedFunctions> posted_ = std::make_shared<PostedFunctions>();
  BackendHost* host_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool page_extension_ = false;
};

// The label a webview was created with ("" for a view the framework did not make).
std::string webview_label(WebKitWebView* view);
void set_webview_label(WebKitWebView* view, const std::string& label);

// The folder of the web-process extension, when the program has one.
std::optional<std::string> web_extension_folder();

// Opens the X11 display for GTK, on the thread that will run its loop, with
// GLib's network types registered there first; false when there is none.
bool open_x11_display();

// Gives the context's pages the desktop user's languages (LANGUAGE, then the
// locale's), which WebKit would otherwise take from the character-type
// locale alone: navigator.language and Accept-Language follow them.
void use_desktop_languages(WebKitWebContext* context);

// web_process.cpp: which web process renders a view, known without asking
// its page. Called once for each view, before anything else connects to it;
// `on_started` hears of each process that names itself for the view's page.
void watch_web_process(WebKitWebView* view, std::function<void(std::uint32_t pid)> on_started = {});
// The process below this program that renders the view's page, or why none
// is known.
std::expected<std::uint32_t, std::string> web_process_of(WebKitWebView* view);

// Tells the host when the desktop session ends.
void watch_session_end(GtkBackend& backend);

// A page's command message from the web-process extension (the quick path of
// ipc:); FALSE for any other message. Connected to each view's
// "user-message-received" with the backend as data.
gboolean on_page_message(WebKitWebView* view, WebKitUserMessage* message, gpointer backend);

// Whose page a view shows: the app's own, or one the app only hosts (the
// ad rail, any remote page).
enum class PageOwner { app, hosted };

// Refuses what the page of `view` may ask of the desktop beyond the view
// (page_requests.cpp): print, full screen, file and colour choosers,
// notifications, permissions and script dialogs for every page; a hosted
// page also gets no context menu, no select's list, no data list and no
// password dialog, and its before-unload question is answered "leave"; an
// app page gets only the edit menu. Connected before the view loads
// anything.
void refuse_desktop_requests(WebKitWebView* view, PageOwner owner);

// Registers native:, ipc: and the custom schemes on the context.
void register_schemes(GtkBackend& backend, const std::vector<std::string>& custom_schemes);

}  // namespace plexa::fw::gtk
