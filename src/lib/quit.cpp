/*
 * Runs the program's shutdown once, giving the main page a short time to answer. lib_quit_with
 * releases the input hooks, puts a channel in a shared slot, tells the page and starts a thread
 * that waits on the channel; cmd_quit_ready takes the channel from the slot and sends on it. The
 * thread then installs an update if one was asked for and has the main window closed on the main
 * thread. When a hand-off is refused, the window is closed directly or the app exits.
 */
#include "lib/quit.hpp"

#include <fmt/format.h>

#include <optional>
#include <thread>
#include <variant>

#include "manifest/commands/commands.hpp"
#include "common/threads.hpp"
#include "core/core.hpp"
#include "ingame/overlay/holdtab.hpp"
#include "platform/keyboard.hpp"
#include "ingame/shown.hpp"
#include "core/status.hpp"
#include "core/window.hpp"
#include "lib/main_window.hpp"
#include "online/updater.hpp"

namespace plexa {

std::atomic<bool> quit_started{false};
// Stored by cmd_quit_ready before it sends and read by updater_quit_thread after its wait, so an
// answer that ends the wait has already set it.
std::atomic<bool> quit_install_update{false};

namespace {

constexpr auto hook_release_limit = std::chrono::milliseconds(500);
constexpr auto hook_release_step = std::chrono::milliseconds(5);

// The sending end of the running quit's channel, taken once by `quit_ready`.
// The quit thread alone owns the channel: when no thread took it, or the
// thread is done with it, the sending end leads nowhere.
std::mutex quit_ready_slot_mutex;
std::weak_ptr<QuitChannel> quit_ready_slot;

}  // namespace

bool QuitChannel::send() {
  std::lock_guard lock(mutex_);
  if (!receiving_ || sender_gone_) return false;
  sent_ = true;
  arrived_.notify_all();
  return true;
}

void QuitChannel::drop_sender() {
  std::lock_guard lock(mutex_);
  sender_gone_ = true;
  arrived_.notify_all();
}

bool QuitChannel::receive_within(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate also catches a send or drop that came before the wait began. A message delivered
  // before the sender went away still counts, because sent_ alone is returned.
  arrived_.wait_for(lock, limit, [this] { return sent_ || sender_gone_; });
  // Cleared under the lock that guards sent_, so a send either counts here or answers false.
  receiving_ = false;
  return sent_;
}

void lib_release_input_hooks(const fw::App& app, std::string_view reason) {
  auto core = app.try_state<Core>();
  if (!core) return;
  // A real wait for a real thread: the steady clock, not the core's.
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Read before the listener is switched off: the id is 0 once the hook thread has ended, and the
  // log decision below needs the earlier state.
  const bool hook_ran = hold_tab_hook_thread_id.load() != 0;
  overlay_set_hold_tab_listener(app, false);
  const auto wait_start = Clock::now();
  bool finished = hold_tab_hook_thread_id.load() == 0;
  // Polls every 5 ms for up to 500 ms, about 100 rounds, so a stuck hook thread delays the quit
  // but doesn't block it.
  while (!finished) {
    if (Clock::now() - wait_start >= hook_release_limit) break;
    std::this_thread::sleep_for(hook_release_step);
    finished = hold_tab_hook_thread_id.load() == 0;
  }
  const bool tracker_ended = overlay_end_panel_tracker(hook_release_limit);
  // lib_quit_with passes exactly this text, so an ordered quit is logged even when no hook ran,
  // while a process exit without a hook stays silent.
  if (hook_ran || reason == "main window closing") {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    status_log_line(core->status, "perf",
                    fmt::format("global input hooks released ({}) in {}ms{}{}", reason, took.count(),
                                finished ? "" : "; the hook thread had not finished after 500 ms",
                                tracker_ended ? "" : "; the panel tracker had not finished after 500 ms"));
  }
}

void lib_close_main_or_exit(const fw::App& app) {
  if (auto main = app.get_window("main")) {
    (void)main->close();
    return;
  }
  app.exit(0);
}

void updater_quit_thread(const fw::App& app, std::shared_ptr<QuitChannel> channel,
                         std::chrono::milliseconds wait) {
  auto start = std::chrono::steady_clock::now();
  bool saved = channel->receive_within(wait);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  status_log_app(app, fmt::format("quit: the page's usage statistics {} after {} ms",
                                  saved ? "were saved" : "did not answer; quitting anyway", waited.count()));
  if (quit_install_update) updater_install_at_quit(app);
  // When the main thread can't be given the work, exiting from here keeps the program from staying
  // open.
  if (!app.run_on_main([app] { lib_close_main_or_exit(app); })) app.exit(0);
}

bool lib_quit_tell_main_page(const fw::App& app) { return window_emit_to_main(app, "app:before-quit"); }

bool lib_quit_start_thread(std::move_only_function<void()> body) {
  return common::spawn_named("", std::move(body)).has_value();
}

void lib_quit(const fw::App& app, std::string_view reason) { lib_quit_with(app, reason, {}); }

void lib_on_end_signal(const fw::App& app, std::string_view signal) {
  lib_quit(app, fmt::format("received {}", signal));
}

void lib_quit_with(const fw::App& app, std::string_view reason, const QuitHandOffs& hand_offs) {
  // The exchange lets one caller through; a second quit request or signal returns without
  // repeating the steps.
  if (quit_started.exchange(true)) return;
  status_log_app(app, fmt::format("quit ({})", reason));
  lib_release_input_hooks(app, "main window closing");
  auto main = app.get_window("main");
  if (!main) {
    app.exit(0);
    return;
  }
  auto channel = std::make_shared<QuitChannel>();
  {
    std::lock_guard lock(quit_ready_slot_mutex);
    // Filled before the page is told, or a quick quit_ready would find the slot empty.
    quit_ready_slot = channel;
  }
  // A page whose process ended (Ctrl+C reaches the web views' processes
  // too) cannot answer: the wait ends with it. A handler that cannot be
  // added leaves the wait its full length.
  (void)main->on_web_process_event([weak = std::weak_ptr(channel)](const fw::WebProcessEvent& event) {
    if (!std::holds_alternative<fw::WebProcessTerminated>(event)) return;
    if (auto waiting = weak.lock()) waiting->drop_sender();
  });
  if (!hand_offs.tell_main_page(app)) {
    // With its owner gone the channel expires, so a late quit_ready answers false.
    channel.reset();
    lib_close_main_or_exit(app);
    return;
  }
  // A thread that cannot start drops the channel with its body.
  if (!hand_offs.start_thread([app, channel = std::move(channel)] { updater_quit_thread(app, channel); })) {
    lib_close_main_or_exit(app);
  }
}

}  // namespace plexa

namespace plexa::commands {

CommandResult cmd_quit_ready(const CommandCall&, const QuitReadyArgs& args) {
  quit_install_update = args.update.value_or(false);
  std::weak_ptr<QuitChannel> sender;
  {
    std::lock_guard lock(quit_ready_slot_mutex);
    // The swap empties the slot, so a second quit_ready in the same quit gets false.
    sender.swap(quit_ready_slot);
  }
  const auto channel = sender.lock();
  return common::Json(channel ? channel->send() : false);
}

CommandResult cmd_window_to_tray(const CommandCall& call, const WindowToTrayArgs&) {
  auto main = call.app.get_window("main");
  if (!main) return std::unexpected(std::string("window_to_tray: no main window"));
  const auto to_tray = lib_main_window_put_away(call.app, *main);
  if (!to_tray) return std::unexpected(to_tray.error());
  if (*to_tray) status_log_app(call.app, "main window hidden to the tray");
  shown_check_now(call.app);
  return common::Json(nullptr);
}

CommandResult cmd_window_snap_layouts(const CommandCall& call, const WindowSnapLayoutsArgs&) {
  // The keys go to whichever window has the focus, so the calling window is focused first; a
  // failure to do so is ignored.
  if (auto window = call.app.get_window(call.caller.window_label)) (void)window->set_focus();
  constexpr platform::KeyInput chord[] = {{platform::Key::super_left, false},
                                          {platform::Key::z, false},
                                          {platform::Key::z, true},
                                          {platform::Key::super_left, true}};
  // Fewer than all four key events accepted counts as a failure.
  if (platform::keyboard_send(chord) < std::size(chord)) {
    return std::unexpected(std::string("the shell did not take the snap-layouts keys"));
  }
  return common::Json(nullptr);
}

}  // namespace plexa::commands
