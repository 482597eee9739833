// Quitting in order: the main page is told `app:before-quit`, a quit thread
// waits a moment for its `quit_ready`, then the main window closes, which
// ends the program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace plexa {

inline constexpr std::chrono::milliseconds quit_ready_wait{2500};
// A second launch with it among its arguments quits the running program.
inline constexpr std::string_view quit_switch = "--quit";

// The quit channel: one unit message from `quit_ready` to the quit thread,
// which owns it; `quit_ready` holds it weakly and reaches it only while a
// quit thread has it.
class QuitChannel {
 public:
  // Delivers the message; false when the receiver has stopped waiting or
  // the sender is gone.
  bool send();
  // The sender is gone (the page's process ended): a wait ends at once, with
  // no message.
  void drop_sender();
  // Waits up to `limit` or until the sender is gone; true when the message
  // came. Afterwards the receiver is gone and later sends answer false.
  bool receive_within(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  bool sent_ = false;
  bool receiving_ = true;
  bool sender_gone_ = false;
};

extern std::atomic<bool> quit_started;
extern std::atomic<bool> quit_install_update;

// Tells the main page `app:before-quit`; false when it could not be sent.
bool lib_quit_tell_main_page(const fw::App& app);
// Starts the quit thread running `body`; false when no thread could start.
bool lib_quit_start_thread(std::move_only_function<void()> body);

// The two hand-offs of the ordered quit that the system can refuse: the
// program's own, or a test's stand-ins.
struct QuitHandOffs {
  std::function<bool(const fw::App& app)> tell_main_page = lib_quit_tell_main_page;
  std::function<bool(std::move_only_function<void()> body)> start_thread = lib_quit_start_thread;
};

void lib_quit(const fw::App& app, std::string_view reason);
// The same over the given hand-offs.
void lib_quit_with(const fw::App& app, std::string_view reason, const QuitHandOffs& hand_offs);
// The system asks the program to end with `signal` (SIGTERM, SIGINT, SIGHUP):
// it quits in order, as the tray's Quit does.
void lib_on_end_signal(const fw::App& app, std::string_view signal);
void lib_release_input_hooks(const fw::App& app, std::string_view reason);
void lib_close_main_or_exit(const fw::App& app);

// The quit thread's body: waits for the page, then has the main window closed.
void updater_quit_thread(const fw::App& app, std::shared_ptr<QuitChannel> channel,
                         std::chrono::milliseconds wait = quit_ready_wait);

}  // namespace plexa
