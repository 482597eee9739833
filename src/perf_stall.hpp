// The main-thread latency probe (thread "main-stall-probe") and what can be
// told of the main thread's GUI state from another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "framework/app.hpp"

namespace plexa {

inline constexpr std::chrono::milliseconds perf_stall_check_every{25};
inline constexpr std::chrono::milliseconds perf_stall_post_every{100};
inline constexpr std::chrono::milliseconds perf_stall_light_sleep{250};
// A posted task that waited this long held the main thread.
inline constexpr std::chrono::milliseconds perf_stall_hold_from{500};

struct StallProbe {
  explicit StallProbe(std::shared_ptr<common::Clock> clock_) : clock(std::move(clock_)) {}
  std::shared_ptr<common::Clock> clock;
  // A task is posted and has not run yet (at most one at a time).
  std::atomic<bool> outstanding{false};
  // Read and written by the probe's thread only.
  std::optional<std::chrono::steady_clock::time_point> last_post;
};

// One round: a 25 ms wait (250 ms while light mode is on), then a new task
// for the main thread when none is outstanding and the last went out at
// least 100 ms ago. The task logs, category `perf`, a wait of 500 ms or more.
// False when the application is gone.
bool perf_stall_round(const std::weak_ptr<fw::AppCore>& app, const std::shared_ptr<StallProbe>& probe);

// The body of "main-stall-probe": rounds on the system clock until the
// application is gone.
void perf_stall_probe(std::weak_ptr<fw::AppCore> app);

// What the main thread's GUI is doing, when another thread can tell.
// GTK on X11 has no query of another thread's menu, move/size or capture
// state (menus and window moves run no modal loop in our thread, and grabs
// can only be read on the main thread itself), so this is always nothing.
std::optional<std::string> gui_thread_modal_state();

}  // namespace plexa
