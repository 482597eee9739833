// The application's shared state behind every App handle.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>

#include "framework/app.hpp"
#include "framework/backend.hpp"
#include "framework/internal/single_instance.hpp"
#include "listeners.hpp"

namespace plexa::fw {

// What the builder collected.
struct AppParts {
  std::map<std::type_index, std::shared_ptr<void>> state;
  SetupStep setup;
  InvokeHandler invoke_handler;
  std::map<std::string, AsyncSchemeHandler> schemes;
  std::optional<SecondLaunchHandler> on_second_launch;
  // Claimed before build (AppBuilder::claim_single_instance).
  std::unique_ptr<single_instance::Instance> claimed_instance;
  std::string single_instance_note;
  std::optional<std::vector<std::string>> autostart_args;
  bool opener = false;
  std::optional<ShortcutHandler> on_shortcut;
  platform::HotkeyGrabberMaker hotkey_grabber;
  std::optional<EndSignalHandler> on_end_signal;
  WebProxy web_proxy;
};

class AppCore final : public BackendHost, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore(Context context, std::unique_ptr<Backend> backend, AppParts parts);
  ~AppCore() override;

  // Second step of construction: services and the backend's schemes.
  std::expected<void, std::string> attach();

  App handle() { return App(shared_from_this()); }
  Backend& backend() { return *backend_; }
  Services& services() { return services_; }
  const std::vector<std::string>& process_args() const { return process_args_; }
  // Stops answering second launches and frees the single-instance socket, so
  // that a program started next owns it.
  void release_single_instance();
  const std::string& single_instance_note() const { return single_instance_note_; }

  bool manage(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> state(std::type_index type) const;

  // `payload_text` is JSON text, as the pages receive it. `taken`, when
  // given, runs once the pages of the windows it went to have been handed it
  // (App::emit_written).
  std::expected<void, std::string> emit(const std::string& event, std::string payload_text,
                                        const EmitScope& scope, std::function<void()> taken = {});

  std::expected<void, std::string> run_on_main(std::function<void()> fn,
                                              std::source_location where = std::source_location::current());
  void spawn_task(std::function<void()> fn, std::source_location where = std::source_location::current());

  // Windows by label (main thread for add).
  std::expected<Window, std::string> add_window(const WindowSettings& settings);
  std::shared_ptr<WindowImpl> find_window(const std::string& label) const;
  std::vector<std::shared_ptr<WindowImpl>> all_windows() const;

  // The run: the single-instance claim, then setup and ready inside the
  // loop. The claim gives the exit code of a launch that ends there: 0 when
  // it was handed to the running instance, 1 when the claim failed (no
  // second copy runs without the socket).
  std::optional<int> claim_single_instance();
  void start(RunEventHandler on_run_event);
  // Any thread: ends the run with the code.
  void exit(int code);
  std::optional<int> exit_code() const;

  // BackendHost
  const Context& context() const override { return context_; }
  std::expected<std::filesystem::path, std::string> local_data_dir() const override;
  const WebProxy& web_proxy() const override { return parts_.web_proxy; }
  void handle_ipc(IpcRequest request) override;
  void handle_scheme(const std::string& scheme, SchemeRequest request, SchemeResponder responder) override;
  void page_committed(const std::string& webview_label) override;
  void window_destroyed(const std::string& label) override;
  void session_ending() override;

 private:
  void deliver_run_event(RunEvent event);
  // exit(code): exit_requested, then the end of the run.
  void finish(int code);
  // The exit run event, then the loop and the process end.
  void end_run(int code);
  std::optional<std::string> handle_plugin_command(const std::string& command, const common::Json& args,
                                                   const std::string& webview_label);
  std::optional<std::string> handle_window_command(const std::string& command, const common::Json& args,
                                                   const std::string& webview_label);
  std::optional<std::string> handle_event_command(const std::string& command, const common::Json& args,
                                                  const std::string& webview_label);

  Context context_;
  std::unique_ptr<Backend> backend_;
  AppParts parts_;

  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> state_;

  ListenerRegistry listeners_;

  // Events emitted from other threads go to the main thread in batches: one
  // posted function delivers all that joined its batch, in order. An event
  // joins the open batch only while nothing else was posted behind it, so
  // it is never delivered before a function posted ahead of it.
  struct EventBatch {
    struct Entry {
      std::vector<Listener> targets;
      std::string event;
      std::string text;
      std::function<void()> taken;
    };
    std::vector<Entry> entries;
    // The backend's post count right after this batch was posted, when no
    // other post came in between; unset: no event may join it.
    std::optional<std::uint64_t> joinable_at;
  };
  // On the main thread: closes the batch and delivers its events.
  void deliver_batch(EventBatch& batch);
  std::mutex batch_mutex_;
  std::shared_ptr<EventBatch> open_batch_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WindowImpl>> windows_;

  RunEventHandler on_run_event_;
  std::atomic<bool> finished_{false};
  std::atomic<int> exit_code_{-1};

  std::unique_ptr<Autostart> autostart_;
  std::unique_ptr<Opener> opener_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  std::unique_ptr<single_instance::Instance> instance_;
  std::string single_instance_note_;
  Services services_;
  // The process's own command line as it was at start (program path first).
  std::vector<std::string> process_args_;
};

// The process's own command line (program path first), and a launch of it
// as the single-instance socket hands it over.
std::vector<std::string> own_command_line();
single_instance::LaunchMessage own_launch_message(std::vector<std::string> argv);

// Runs f on the main thread and waits for its answer.
template <class F>
auto on_main_wait(AppCore& core, F f) -> decltype(f()) {
  using Result = decltype(f());
  if (core.backend().is_main_thread()) return f();
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  const bool posted = core.backend().post_to_main([promise, f = std::move(f)]() mutable {
    try {
      promise->set_value(f());
    } catch (const std::exception& e) {
      promise->set_value(std::unexpected(std::string(e.what())));
    }
  });
  if (!posted) return std::unexpected(std::string("the event loop has ended"));
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the event loop has ended"));
  }
}

}  // namespace plexa::fw
