// The application: builder, handle, state registry, events and run loop.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <source_location>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/json.hpp"
#include "framework/context.hpp"
#include "framework/event_target.hpp"
#include "framework/invoke.hpp"
#include "framework/scheme.hpp"
#include "framework/services.hpp"
#include "framework/web_proxy.hpp"
#include "framework/window.hpp"
#include "platform/hotkeys.hpp"

namespace plexa::fw {

class AppCore;
class Backend;

struct RunEvent {
  enum class Kind { ready, exit_requested, exit };
  Kind kind = Kind::ready;
  // exit_requested: the code given to App::exit, or nothing when the last
  // window closed. exit: the code the process ends with.
  std::optional<int> exit_code;
  // exit_requested without a code (the last window closed): a handler may
  // keep the application running.
  std::shared_ptr<bool> exit_prevented = std::make_shared<bool>(false);
  void prevent_exit() const { *exit_prevented = true; }
};

// A cheap, copyable handle to the running application; safe on any thread.
class App {
 public:
  explicit App(std::shared_ptr<AppCore> core);

  const Context& context() const;

  // State registry: one instance per type. `manage` answers false (and keeps
  // the first) when the type is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  // Events to the pages. Payloads travel as JSON data, never as script text.
  std::expected<void, std::string> emit(const std::string& event, const common::Json& payload) const;
  std::expected<void, std::string> emit_to(const std::string& label, const std::string& event,
                                           const common::Json& payload) const;
  // Reaches the listeners for any target and those whose target `pred`
  // admits.
  std::expected<void, std::string> emit_filter(const std::string& event, const common::Json& payload,
                                               const std::function<bool(const EventTarget& target)>& pred) const;
  // The same with a payload already written by common::json_write, for a
  // caller that keeps the value it wrote.
  std::expected<void, std::string> emit_written(const std::string& event, std::string payload_json) const;
  // The same; then `taken` runs on the main thread once the page of every
  // window the event went to has been handed it (or the window or its page
  // has gone), at once when no window listens; never when the error is
  // returned. Lets an emitter send its next event only once the pages have
  // taken the last, so that what waits for them stays bounded.
  std::expected<void, std::string> emit_written(const std::string& event, std::string payload_json,
                                                std::function<void()> taken) const;
  // The same with a payload whose keys keep their declared order.
  std::expected<void, std::string> emit(const std::string& event, const common::OrderedJson& payload) const;
  std::expected<void, std::string> emit_to(const std::string& label, const std::string& event,
                                           const common::OrderedJson& payload) const;

  std::optional<Window> get_window(const std::string& label) const;
  std::vector<Window> windows() const;

  // Runs fn on the main thread (at once when called there). An exception
  // that escapes fn is a panic reported at the caller's site.
  std::expected<void, std::string> run_on_main(
      std::function<void()> fn, std::source_location where = std::source_location::current()) const;
  // Runs fn on the shared task pool; an escaping exception as above.
  void spawn_task(std::function<void()> fn, std::source_location where = std::source_location::current()) const;

  // The desktop's monitors, and the primary one: the monitor that holds the
  // desktop point (0, 0), nothing when none does. An error when the
  // desktop cannot be asked.
  std::expected<std::vector<Monitor>, std::string> monitors() const;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() const;

  // Ends the run loop; the exit run event is delivered, then the process ends.
  void exit(int code) const;

  // The user's roaming and local application-data folders joined with the
  // context's identifier. The local one is made (0700) when missing; one that
  // cannot be made or written is an error, as is one that cannot be found.
  std::expected<std::filesystem::path, std::string> roaming_data_dir() const;
  std::expected<std::filesystem::path, std::string> local_data_dir() const;

  Services& services() const;
  // The proxy the web views go through (AppBuilder::web_proxy).
  const WebProxy& web_proxy() const;

  // The process's command line as the framework captured it at start, the
  // program path first.
  const std::vector<std::string>& process_args() const;
  // Frees the single-instance socket (the updater's clean-up before the
  // installer starts the program again).
  void release_single_instance() const;
  // Where the session names no runtime folder: the line that says where the
  // single-instance socket is, for the log. Empty otherwise.
  const std::string& single_instance_note() const;
  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

using SetupStep = std::function<std::expected<void, std::string>(const App&)>;
using InvokeHandler = std::function<void(const App&, Invoke)>;
using AsyncSchemeHandler = std::function<void(const App&, SchemeRequest, SchemeResponder)>;
using RunEventHandler = std::function<void(const App&, const RunEvent&)>;
// The system asks the program to end; `signal` is the signal's name ("SIGTERM").
using EndSignalHandler = std::function<void(const App&, std::string_view signal)>;

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  AppBuilder& setup(SetupStep step);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& register_async_uri_scheme(std::string scheme, AsyncSchemeHandler handler);
  AppBuilder& single_instance(SecondLaunchHandler on_second_launch);
  // The single-instance claim made ahead of build(), before any backend (and
  // so any display) exists: true when this launch goes on to run, false when
  // it handed `handed_over` (the arguments the running instance is to see,
  // the program first) to the running instance. After single_instance(); the
  // claimed socket is served once the app runs.
  std::expected<bool, std::string> claim_single_instance(const std::string& identifier,
                                                         std::vector<std::string> handed_over);
  AppBuilder& autostart(std::vector<std::string> launch_args);
  AppBuilder& opener();
  // Shortcuts grabbed on the display (or by `grabber` where a test gives one).
  AppBuilder& global_shortcut(ShortcutHandler on_press, platform::HotkeyGrabberMaker grabber = {});
  // SIGTERM, SIGINT and SIGHUP, often sent to a whole process group or
  // session: from this call on they are caught. Once the loop runs, the
  // first request reaches `on_signal` on the main thread, through the loop;
  // signals that come with it (within kEndSignalsTogether) are the same
  // request, and a later one ends the process at once. One the process was
  // started to ignore stays ignored. Nothing is held back: every program
  // started by the process or a library in it takes them by its own rules.
  // Without this call each of them ends the process at once.
  AppBuilder& end_signals(EndSignalHandler on_signal);
  // The proxy every web view of the app goes through, child webviews too
  // unless their settings name one; by default the desktop's, which the web
  // views ask themselves.
  AppBuilder& web_proxy(WebProxy proxy);

  // Builds the application on the given backend. Nothing runs yet.
  std::expected<App, std::string> build(Context context, std::unique_ptr<Backend> backend);

 private:
  AppBuilder& manage_erased(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// A launch that only speaks to the running instance of `identifier` and
// never becomes it: true when one took `handed_over` (the arguments it is to
// see, the program first), false when none runs. Needs no display, and
// makes nothing (no folder, link, lock or socket) where none runs.
std::expected<bool, std::string> hand_over_to_running_instance(const std::string& identifier,
                                                               std::vector<std::string> handed_over);

// Runs the event loop on the calling (main) thread: setup runs once when the
// loop starts; a setup error ends the process with "Failed to setup app: "
// and the error on standard error and exit code 1. Never returns.
[[noreturn]] void run(const App& app, RunEventHandler on_run_event);

}  // namespace plexa::fw
