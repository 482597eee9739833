// The seam between the framework and a windowing backend (gtk, headless).
// Framework internals: the program never includes this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <source_location>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.hpp"
#include "framework/panel.hpp"
#include "framework/invoke.hpp"
#include "framework/scheme.hpp"
#include "framework/web_proxy.hpp"
#include "framework/window.hpp"

namespace plexa::fw {

class AppCore;

// One answer to a page's call, before it becomes an HTTP response.
struct IpcAnswer {
  enum class Kind { json, bytes, rejection };
  Kind kind = Kind::json;
  std::string body;  // JSON text, raw bytes or the rejection text
};

// The wire form of an answer: 200 + application/json, 200 +
// application/octet-stream, or 400 + text/plain.
SchemeResponse ipc_http_response(const IpcAnswer& answer);

// One call of `ipc://localhost/<command>` as the backend saw it. Everything
// that names the caller comes from the request, never from its body.
struct IpcRequest {
  std::string command;  // percent-decoded path without the leading '/'
  std::string body;
  std::optional<std::string> origin_header;
  std::string webview_label;
  std::string page_url;  // the calling webview's current URI
  // Receives the one answer, on whichever thread answered.
  std::function<void(IpcAnswer)> finish;
};

// Responders over a completion function: the first answer wins; a responder
// whose last copy is dropped answers the default (a rejection / a 500).
InvokeResponder make_invoke_responder(std::function<void(IpcAnswer)> finish);
SchemeResponder make_scheme_responder(std::function<void(SchemeResponse)> finish);

// The application's `native://localhost` page for one path: the asset with
// its mime type, the Content-Security-Policy header for HTML, or 404.
SchemeResponse serve_app_page(const Context& context, std::string_view path);

// The framework's own script, injected at document start into the top frame
// of every page: defines window.__PLEXA__.
std::string page_script(const Context& context);

// "index.html#/x" -> "native://localhost/index.html#/x"; absolute URLs stay.
std::string resolve_window_url(const std::string& url);
inline constexpr std::string_view kAppOrigin = "native://localhost";

// What the backend calls on the framework; every call on the main thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  virtual const Context& context() const = 0;
  // The user's local application-data folder joined with the context's
  // identifier (App::local_data_dir): where the web views keep their data and
  // cache.
  virtual std::expected<std::filesystem::path, std::string> local_data_dir() const = 0;
  // The proxy of the web views (AppBuilder::web_proxy).
  virtual const WebProxy& web_proxy() const = 0;
  virtual void handle_ipc(IpcRequest request) = 0;
  virtual void handle_scheme(const std::string& scheme, SchemeRequest request, SchemeResponder responder) = 0;
  // A webview committed a new page: the old page's listeners are gone.
  virtual void page_committed(const std::string& webview_label) = 0;
  // The window is gone; the backend has marked it destroyed.
  virtual void window_destroyed(const std::string& label) = 0;
  // The desktop session is ending: every window hears of it.
  virtual void session_ending() = 0;
};

// Runs fn; anything it throws is a panic of the running thread, reported
// through the panic hook (the status log once the program's state exists) at
// `site`, and the thread goes on: the guard for every call that comes back
// from C code or crosses a thread.
void guarded(const std::function<void()>& fn, std::source_location site = std::source_location::current()) noexcept;

// Handlers added from any thread and run on the main thread; each run works
// on a copy taken under the lock, and a throwing handler is reported and
// skipped.
template <class... Args>
class HandlerList {
 public:
  void add(std::function<void(Args...)> handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::make_shared<std::function<void(Args...)>>(std::move(handler)));
  }
  void run(const Args&... args) {
    const auto handlers = [&] {
      std::lock_guard lock(mutex_);
      return handlers_;
    }();
    for (const auto& handler : handlers) guarded([&] { (*handler)(args...); });
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<std::function<void(Args...)>>> handlers_;
};

// An emitted event for one of a page's listeners. Views into what the
// emitter handed over, valid while the delivery runs.
struct PageEvent {
  std::int64_t listener_id = 0;
  std::string_view event;
  std::string_view payload_json;
};

// A window as the backend implements it. The virtual operations run on the
// main thread only and only while the window is not destroyed; the public
// Window handle marshals to them.
class WindowImpl : public std::enable_shared_from_this<WindowImpl> {
 public:
  WindowImpl(std::string label, std::vector<std::string> browser_args, std::weak_ptr<AppCore> core);
  virtual ~WindowImpl() = default;
  WindowImpl(const WindowImpl&) = delete;
  WindowImpl& operator=(const WindowImpl&) = delete;

  const std::string& label() const { return label_; }
  const std::vector<std::string>& browser_args() const { return browser_args_; }
  std::shared_ptr<AppCore> core() const { return core_.lock(); }
  bool destroyed() const;
  void mark_destroyed();

  void add_event_handler(std::function<void(const WindowEvent&)> handler);
  // Runs every handler (main thread); a throwing handler is reported and skipped.
  void dispatch(const WindowEvent& event);
  void add_key_filter(std::function<bool(const KeyEvent&)> filter);
  // Asks every filter (main thread); true when one keeps the key from the
  // window's own handling.
  bool key_for_page_only(const KeyEvent& event);
  void add_web_process_handler(std::function<void(const WebProcessEvent&)> handler) {
    web_process_handlers_.add(std::move(handler));
  }
  // Runs every web-process handler (main thread).
  void dispatch_web_process(const WebProcessEvent& event) { web_process_handlers_.run(event); }
  void add_session_end_handler(std::function<void()> handler) { session_end_handlers_.add(std::move(handler)); }
  // The desktop session is ending (main thread).
  void dispatch_session_end() { session_end_handlers_.run(); }
  // Whether the window is visible and minimised, as the backend last noted
  // them (on the main thread); readable from any thread.
  WindowVisibility visibility_now() const { return {visible_now_.load(), minimized_now_.load()}; }
  // Sends CloseRequested to the handlers; true when one prevented the close.
  bool close_prevented();
  // close(): CloseRequested, then destroy unless prevented.
  void request_close();

  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void set_focus() = 0;
  virtual void destroy() = 0;
  virtual void set_position(LogicalPosition position) = 0;
  virtual void set_size(LogicalSize size) = 0;
  virtual void set_always_on_top(bool on) = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void start_dragging() = 0;
  virtual void start_resize_dragging(ResizeDirection direction) = 0;
  virtual void cancel_mode() = 0;
  virtual void set_icons(const std::vector<std::string>& png_images) = 0;
  virtual bool is_visible() = 0;
  virtual bool is_minimized() = 0;
  virtual bool is_maximized() = 0;
  virtual bool is_fullscreen() = 0;
  virtual bool is_focused() = 0;
  virtual PhysicalPosition outer_position() = 0;
  virtual PhysicalSize inner_size() = 0;
  virtual double scale_factor() = 0;
  virtual std::uint64_t native_handle() = 0;
  virtual std::string url() = 0;
  virtual void eval(const std::string& script) = 0;
  virtual void reload() = 0;
  virtual void navigate(const std::string& absolute_url) = 0;
  // Finds the process that renders the page; `done` runs once on the main
  // thread (possibly before this returns).
  virtual void web_process_id(WebProcessIdCallback done) = 0;
  // Hands events to the page's listeners in one go, in their order; each
  // payload is JSON text, passed as data. `taken`, when given, runs once on
  // the main thread when the page has been handed them (or could not be:
  // the page or its process gone), possibly before this returns.
  virtual void deliver_events(std::span<const PageEvent> events, std::function<void()> taken) = 0;

  // Panel operations (framework/panel.hpp).
  virtual void set_click_through(bool on) = 0;
  virtual void set_zoom(double zoom) = 0;
  virtual PhysicalRect webview_bounds() = 0;
  virtual void set_webview_bounds(PhysicalRect bounds) = 0;
  virtual void set_physical_bounds(PhysicalRect bounds) = 0;
  virtual void raise() = 0;

 protected:
  // The backend notes every change of the two (main thread).
  void note_visible(bool visible) { visible_now_.store(visible); }
  void note_minimized(bool minimized) { minimized_now_.store(minimized); }

 private:
  std::atomic<bool> visible_now_{false};
  std::atomic<bool> minimized_now_{false};
  std::string label_;
  std::vector<std::string> browser_args_;
  std::weak_ptr<AppCore> core_;
  mutable std::mutex mutex_;
  bool destroyed_ = false;
  std::vector<std::shared_ptr<std::function<void(const WindowEvent&)>>> handlers_;
  HandlerList<WebProcessEvent> web_process_handlers_;
  HandlerList<> session_end_handlers_;
  std::vector<std::shared_ptr<std::function<bool(const KeyEvent&)>>> key_filters_;
};

struct UserFolders {
  std::filesystem::path roaming;
  std::filesystem::path local;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Once, from AppBuilder::build on the main thread: register the app page,
  // ipc and custom schemes.
  virtual std::expected<void, std::string> attach(BackendHost& host,
                                                  const std::vector<std::string>& custom_schemes) = 0;
  virtual bool is_main_thread() const = 0;
  // Queues fn for the main thread (runs it at once when called there while
  // the loop runs); false when the loop is gone. Every call is counted.
  virtual bool post_to_main(std::function<void()> fn) = 0;
  // How many functions were posted to the main thread so far. A backend
  // counts a post under the lock that queues it: while the count stays, no
  // function was queued behind the last one.
  std::uint64_t posts() const { return posts_.load(); }
  // Runs the loop on the calling thread; on_started runs once inside it.
  // Returns when quit_loop is called.
  virtual void run_loop(std::function<void()> on_started) = 0;
  virtual void quit_loop() = 0;
  // Once the end signals are caught (AppBuilder::end_signals): the first
  // request runs `on_signal` with its signal's name on the main thread, from
  // the loop (end_request_descriptor, read_end_request).
  virtual void watch_end_signals(std::function<void(std::string_view signal)> on_signal) = 0;
  // Ends the process with the code (headless records it and returns).
  virtual void end_process(int code) = 0;
  virtual std::expected<std::shared_ptr<WindowImpl>, std::string> create_window(
      const WindowSettings& settings, std::weak_ptr<AppCore> core) = 0;
  // The desktop's monitors (main thread).
  virtual std::expected<std::vector<Monitor>, std::string> monitors() = 0;
  // The user's roaming and local application-data folders when the backend
  // decides them (a test's own folders); nothing: the platform's.
  virtual std::optional<UserFolders> user_folders() const { return std::nullopt; }

 protected:
  void count_post() { posts_.fetch_add(1); }

 private:
  std::atomic<std::uint64_t> posts_{0};
};



}  // namespace plexa::fw
