// Test driver for the headless backend: builds an App without a display,
// runs its start as run() does, pumps the main-thread queue on the calling
// thread, and plays the pages' and the user's part.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "framework/app.hpp"
#include "framework/backend.hpp"

namespace plexa::fw::headless {

class HeadlessBackend;

// The answer a page got for one call.
struct Answer {
  enum class Kind { json, bytes, rejection };
  Kind kind = Kind::json;
  common::Json json;
  std::vector<std::uint8_t> bytes;
  std::string error;
  // The HTTP form the page received.
  SchemeResponse http;
};

// A page call in flight; answered at most once, from any thread.
class PendingCall {
 public:
  PendingCall();
  bool done() const;
  // The answer; std::nullopt while the call is open.
  std::optional<Answer> answer() const;
  // How many answers reached the page (more than one would be a fault).
  int answers() const;

 private:
  friend class Driver;
  struct State;
  std::shared_ptr<State> state_;
};

struct ReceivedEvent {
  std::int64_t listener_id = 0;
  std::string event;
  common::Json payload;
};

struct WindowState {
  WindowSettings settings;  // as created (hooks included)
  std::string url;
  std::string title;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool always_on_top = false;
  bool fullscreen = false;
  PhysicalPosition position;
  PhysicalSize size;
  std::vector<std::string> evals;
  std::vector<ReceivedEvent> events;
  int reloads = 0;
  // What web_process_id() answers; nothing: "the page has no web process".
  std::optional<std::uint32_t> web_process_id;
  std::vector<std::string> icons;  // PNG images, as last set
  std::vector<ResizeDirection> resize_drags;
  int cancel_modes = 0;
  // Panel operations.
  bool click_through = false;
  double zoom = 1.0;
  std::vector<double> zooms;  // every zoom set, in order
  std::optional<PhysicalRect> webview_bounds;
  std::optional<PhysicalRect> physical_bounds;
  int raises = 0;
};

class Driver {
 public:
  // The calling thread becomes the main thread.
  // `folders`: the user's roaming and local application-data folders for
  // this app (the platform's when absent), so tests need not change the
  // process environment while the app's threads read it.
  static std::expected<Driver, std::string> create(AppBuilder builder, Context context,
                                                   std::optional<UserFolders> folders = std::nullopt);
  Driver(Driver&&) noexcept;
  Driver& operator=(Driver&&) noexcept;
  ~Driver();

  const App& app() const { return app_; }

  // What run() does before its loop: the single-instance claim, then setup
  // and the ready event. False when the launch was handed to a running
  // instance or setup failed (see exit_code()).
  bool start(RunEventHandler on_run_event = {});
  // Runs main-thread work until pred holds or the timeout passes; pred(). The
  // default is a generous "it ended" for loaded machines, not a pace.
  bool run_until(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Runs the main-thread work queued now; false when there was none.
  bool pump();

  // A page of window `label` calls `command`: the request carries the Origin
  // header given (none when nullopt); the page's URL is the window's.
  std::shared_ptr<PendingCall> call(const std::string& label, const std::string& command,
                                    const common::Json& args = common::Json::object(),
                                    std::optional<std::string> origin = std::string(kAppOriginText));
  // call(), then pumps until answered (rejection "no answer" on timeout).
  Answer invoke(const std::string& label, const std::string& command,
                const common::Json& args = common::Json::object(),
                std::optional<std::string> origin = std::string(kAppOriginText));
  // As call() and invoke(), with the request body exactly as given: a page
  // that writes its arguments' JSON itself.
  std::shared_ptr<PendingCall> call_text(const std::string& label, const std::string& command,
                                         std::string body,
                                         std::optional<std::string> origin = std::string(kAppOriginText));
  Answer invoke_text(const std::string& label, const std::string& command, std::string body,
                     std::optional<std::string> origin = std::string(kAppOriginText));
  // The page registers a listener (target: null, a label or {"kind":"app"});
  // its id, or the rejection text.
  std::expected<std::int64_t, std::string> listen(const std::string& label, const std::string& event,
                                                  const common::Json& target = nullptr);
  // A page loads `uri` from one of the host's schemes (native: or custom).
  SchemeResponse fetch(const std::string& label, const std::string& uri);

  // The user's part.
  void user_close(const std::string& label);
  void user_minimize(const std::string& label);
  void user_focus(const std::string& label, bool focused);
  void user_navigate(const std::string& label, const std::string& url);
  // A key event in the window; true when a filter kept it for the page only.
  bool user_key(const std::string& label, const KeyEvent& event);
  // The desktop session ends: every window hears of it.
  void session_end();

  // The desktop as App::monitors() will report it; nothing makes every
  // monitor query fail. Initially there are no monitors.
  void set_monitors(std::optional<std::vector<Monitor>> monitors);

  // The page's web process: an event as the real backend reports it (the
  // window's web-process handlers run at once), and the id it answers.
  void web_process_event(const std::string& label, const WebProcessEvent& event);
  void set_web_process_id(const std::string& label, std::optional<std::uint32_t> pid);
  // Whether the page of window `label` says it has taken the events it is
  // handed (at first it does); one that does not is a page that hangs.
  void set_confirms_events(const std::string& label, bool confirms);

  std::optional<WindowState> window(const std::string& label) const;
  std::vector<ReceivedEvent> events(const std::string& label) const;
  // How many events the window received, without copying them.
  std::size_t event_count(const std::string& label) const;
  std::optional<int> exit_code() const;
  std::vector<RunEvent::Kind> run_events() const;

  static constexpr const char* kAppOriginText = "native://localhost";

 private:
  Driver(App app, HeadlessBackend* backend);
  App app_;
  HeadlessBackend* backend_;
  std::int64_t next_listener_id_ = 1;
  std::shared_ptr<std::vector<RunEvent::Kind>> run_events_;
};

}  // namespace plexa::fw::headless
