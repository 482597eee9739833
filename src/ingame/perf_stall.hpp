// The main-thread latency probe (thread "main-stall-probe"): a small task
// posted to the main thread measures how long it waited there. Waits over
// 100 ms are logged under `perf`, at most one line a second (the holds in
// between are counted into the next line) and 300 lines a process. During a
// game the main thread is probed only while the player holds Tab.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "framework/app.hpp"

namespace plexa {

inline constexpr std::chrono::milliseconds stall_budget{100};
inline constexpr std::chrono::milliseconds stall_check_every{25};
inline constexpr std::chrono::milliseconds stall_post_every{100};
inline constexpr std::chrono::milliseconds stall_idle_in_game{250};
inline constexpr std::chrono::milliseconds stall_line_every{1000};
inline constexpr std::uint32_t stall_max_lines = 300;

struct StallProbeState {
  using Time = std::chrono::steady_clock::time_point;
  // When the outstanding probe was posted; none outstanding when absent.
  std::optional<Time> posted_at;
  // What the main thread was doing while the outstanding probe was late.
  std::optional<std::string> modal_text;
  std::optional<Time> last_line_at;
  std::uint32_t suppressed = 0;
  std::uint32_t lines = 0;
};

struct StallProbe {
  explicit StallProbe(std::shared_ptr<common::Clock> clock_);

  std::shared_ptr<common::Clock> clock;
  // Whether a game runs, and whether the player holds Tab.
  std::function<bool()> in_game;
  std::function<bool()> tab_down;
  std::function<std::optional<std::string>()> modal_state;

  std::mutex mutex;
  StallProbeState state;
  // Read and written by the probe's thread only.
  std::optional<StallProbeState::Time> last_post;
};

// One round of the probe thread. False when the application is gone.
bool stall_probe_round(const std::weak_ptr<fw::AppCore>& app, const std::shared_ptr<StallProbe>& probe);

// The probe task, on the main thread: the line to write for this wait, if
// any (the caller writes it).
std::optional<std::string> stall_probe_arrived(StallProbe& probe);

// The body of "main-stall-probe": rounds on the system clock, the game flag
// and the Tab state, until the application is gone.
void perf_stall_probe(std::weak_ptr<fw::AppCore> app);

// Starts "main-stall-probe", not joined; a thread that cannot start is
// written to the watchdog's log.
void perf_stall_start(const fw::App& app);


}  // namespace plexa
