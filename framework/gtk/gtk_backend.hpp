// The GTK backend's internals.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <thread>

#include "framework/backend.hpp"

namespace plexa::fw::gtk {

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  std::expected<void, std::string> attach(BackendHost& host, const std::vector<std::string>& custom_schemes) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  bool post_to_main(std::function<void()> fn) override;
  void run_loop(std::function<void()> on_started) override;
  void quit_loop() override;
  [[noreturn]] void end_process(int code) override;
  std::expected<std::shared_ptr<WindowImpl>, std::string> create_window(const WindowSettings& settings,
                                                                        std::weak_ptr<AppCore> core) override;
  std::expected<std::vector<Monitor>, std::string> monitors() override;

  BackendHost& host() { return *host_; }
  WebKitWebContext* web_context() { return web_context_; }

 private:
  std::thread::id main_thread_;
  BackendHost* host_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
};

// The label a webview was created with ("" for a view the framework did not make).
std::string webview_label(WebKitWebView* view);
void set_webview_label(WebKitWebView* view, const std::string& label);

// Tells the host when the desktop session ends.
void watch_session_end(GtkBackend& backend);

// A page's command message from the web-process extension (the quick path of
// ipc:); FALSE for any other message. Connected to each view's
// "user-message-received" with the backend as data.
gboolean on_page_message(WebKitWebView* view, WebKitUserMessage* message, gpointer backend);

// Registers native:, ipc: and the custom schemes on the context.
void register_schemes(GtkBackend& backend, const std::vector<std::string>& custom_schemes);

}  // namespace plexa::fw::gtk
