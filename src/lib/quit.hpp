// Quitting in order: the main page is told `app:before-quit`, a quit thread
// waits a moment for its `quit_ready`, then the main window closes, which
// ends the program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace plexa {

inline constexpr std::chrono::milliseconds quit_ready_wait{2500};
// A second launch with it among its arguments quits the running program.
inline constexpr std::string_view quit_switch = "--quit";

// The quit channel: one unit message from `quit_ready` to the quit thread.
class QuitChannel {
 public:
  // Delivers the message; false when the receiver has stopped waiting.
  bool send();
  // Waits up to `limit`; true when the message came. Afterwards the
  // receiver is gone and later sends answer false.
  bool receive_within(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  bool sent_ = false;
  bool receiving_ = true;
};

extern std::atomic<bool> quit_started;
extern std::atomic<bool> quit_install_update;

void lib_quit(const fw::App& app, std::string_view reason);
void lib_release_input_hooks(const fw::App& app, std::string_view reason);
void lib_close_main_or_exit(const fw::App& app);

// The quit thread's body: waits for the page, then has the main window closed.
void updater_quit_thread(const fw::App& app, std::shared_ptr<QuitChannel> channel,
                         std::chrono::milliseconds wait = quit_ready_wait);

}  // namespace plexa
