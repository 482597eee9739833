// The performance monitor (thread "perf"): what the program's own process
// tree costs in processor time and memory, its budget of 2 % of one core
// with hysteresis, the summary line, light mode decided once at start, the
// game flag the page sets with `perf_game`, efficiency mode for the tree
// during a game, and the performance report.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "framework/app.hpp"
#include "platform/process_facts.hpp"
#include "platform/scheduling.hpp"

namespace plexa {

inline constexpr double perf_budget_pct = 2.0;
// An over-budget state ends only at or below this.
inline constexpr double perf_budget_clear_pct = 1.19;
inline constexpr std::uint64_t perf_min_window_ms = 54'000;
inline constexpr std::uint64_t perf_history_ms = 90'000;
inline constexpr std::uint64_t perf_relog_ms = 300'000;
inline constexpr std::uint64_t perf_two_minutes_ms = 120'000;
inline constexpr std::chrono::seconds perf_pass_every{15};
inline constexpr std::chrono::seconds perf_pass_every_in_game{30};

struct PerfState {
  bool in_game = false;
  std::optional<std::uint64_t> game_since;
  bool two_minutes_pending = false;
  std::optional<std::string> game_note;
  std::pair<std::uint64_t, std::uint64_t> events_at_game_start{0, 0};
  // Processes put into efficiency mode for the current game, each by its id
  // and start time (an id the system hands out again is another process).
  std::vector<platform::ProcessIdentity> eco_pids;
  std::uint64_t eco_ok = 0;
  std::uint64_t eco_fail = 0;
  std::vector<std::uint32_t> ad_pids;
  std::optional<std::uint32_t> app_renderer_pid;
  std::optional<std::string> light_reason;
  std::uint64_t processors = 0;
  std::uint64_t memory_mb = 0;
  std::optional<double> cpu_pct;
  std::uint64_t window_ms = 0;
  bool over_budget = false;
  std::uint64_t last_log_at = 0;
  std::deque<std::pair<std::uint64_t, double>> cpu_samples;
  std::deque<std::pair<std::uint64_t, std::map<std::uint32_t, double>>> process_snapshots;
  std::deque<std::pair<std::uint64_t, std::map<std::int32_t, double>>> thread_snapshots;
  std::map<std::uint32_t, double> last_cpu;
  double cumulative_cpu_ms = 0;
  bool baseline_set = false;
  std::map<std::uint32_t, std::string> kinds;
  std::map<std::uint32_t, std::uint64_t> private_bytes;
  std::map<std::int32_t, std::string> thread_names;
  double private_mb = 0;
  double working_set_mb = 0;
  std::uint64_t processes = 0;
};

// One of the program's top-level windows as the report describes it.
struct PerfWindow {
  std::string title;
  bool visible = false;
  bool minimised = false;
  bool topmost = false;
  bool layered = false;
  bool click_through = false;
};

// What the report and the latency probe read of the in-game windows and the
// ad rail. Each answers its "nothing there" default until the module that
// owns the fact sets it.
struct PerfSeams {
  // The program's top-level windows.
  std::function<std::vector<PerfWindow>()> our_windows = [] { return std::vector<PerfWindow>{}; };
  // Why the main window does not count as shown; nothing when it does.
  std::function<std::optional<std::string>()> not_shown_reason = [] { return std::optional<std::string>(); };
  // The open overlay panels in surface order, each with whether it shows.
  std::function<std::vector<std::pair<std::string, bool>>()> panels = [] {
    return std::vector<std::pair<std::string, bool>>{};
  };
  // Whether the player holds Tab.
  std::function<bool()> tab_down = [] { return false; };
  // League's game-window events seen and those of them that were League's
  // own frame.
  std::function<std::pair<std::uint64_t, std::uint64_t>()> game_events = [] {
    return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  };
  // The ad rail: nothing when there is none, else whether it is hidden.
  std::function<std::optional<bool>()> ad_rail_hidden = [] { return std::optional<bool>(); };
};

// The performance record with what it measures through. One process-wide
// instance serves the program (`perf_global`); tests build their own.
struct Perf {
  Perf(std::shared_ptr<platform::ProcessFacts> facts, std::shared_ptr<platform::ProcessScheduling> scheduling,
       std::shared_ptr<common::Clock> clock);

  std::shared_ptr<platform::ProcessFacts> facts;
  std::shared_ptr<platform::ProcessScheduling> scheduling;
  std::shared_ptr<common::Clock> clock;
  PerfSeams seams;

  // `perf_state_lock`: guards `state`, held only to read, merge and decide.
  std::mutex mutex;
  PerfState state;
  // Serialises every change of efficiency mode with the game flag it
  // follows: `perf_game` holds it from its flag change to its record of the
  // processes, the pass from its check of the flag to its record. Taken
  // before `mutex`, never after.
  std::mutex eco_mutex;
  // The thread that ran `perf_start` (0 before).
  std::int32_t main_thread_id = 0;
};

// The program's record, on /proc and the system clock; created on first use.
Perf& perf_global();

// Records the ad rail's renderer processes, and the app page's renderer when
// it is known, so the monitor's report can name them.
void perf_note_page_processes(Perf& perf, std::vector<std::uint32_t> ad_pids,
                              std::optional<std::uint32_t> app_page_pid);

// `in_game` of the program's record.
bool perf_in_game();

// Light mode for a PC: "memory" below 4 GiB (a reading of 0 is unknown, not
// little), else "threads" for 1 to 3 processors, else nothing.
std::optional<std::string> perf_light_reason(std::uint64_t memory_bytes, std::uint64_t processors);

// The log line of `perf_start`.
std::string perf_start_line(std::uint64_t processors, std::uint64_t memory_mb,
                            const std::optional<std::string>& light_reason);

// The seams as the in-game windows of `app` answer them; the ad rail stays
// "none" until there is one.
PerfSeams perf_seams_of(const fw::App& app);

// Connects the seams to `app` (the ad rail's reading, set by the caller that
// wires the ad rail, is kept), stores the calling thread as the main thread, decides light mode, logs it
// and starts the thread "perf" (a failure to start it is ignored).
void perf_start(const fw::App& app, Perf& perf = perf_global());

// This process and its descendants, breadth-first; a process that seems
// older than its parent holds a reused process id and is left out.
std::vector<platform::ProcessStat> perf_process_tree(std::uint32_t self,
                                                     const std::vector<platform::ProcessStat>& processes);

// What a process is, from its executable and command line ("" when its
// details cannot be read).
std::string perf_kind(bool is_self, const std::optional<platform::ProcessDetails>& details);

// The kind as shown: renderers by their role.
std::string perf_shown_kind(const PerfState& state, std::uint32_t pid, std::uint32_t watchdog_renderer);

// The summary line of the current state.
std::string perf_summary_line(const PerfState& state, std::uint32_t watchdog_renderer);

// One pass of the monitor: measure, merge, decide, log, report, emit, and
// extend efficiency mode during a game.
void perf_pass(const fw::App& app, Perf& perf);

// The thread "perf": a pass every 15 s, every 30 s during a game.
void perf_monitor_loop(const fw::App& app, Perf& perf);

// Writes one line under `perf` (nothing when `Core` is not registered).
void perf_log(const fw::App& app, std::string_view text);

// The `perf_status` object (and the payload of `perf:budget`).
common::OrderedJson perf_status_json(const PerfState& state);

// Sets or clears efficiency mode for each process: (set, refused).
std::pair<std::uint64_t, std::uint64_t> perf_set_efficiency_mode(
    Perf& perf, const std::vector<platform::ProcessIdentity>& processes, bool on);

// Declares a game on or off (the body of `perf_game` after the window
// guard).
void perf_game(const fw::App& app, Perf& perf, bool on, const std::optional<std::string>& page);

// The page's note on its timers: lines joined by single spaces, cut to 300
// characters.
std::string perf_game_note(std::string_view page);

// The performance report line with `title`.
std::string perf_report(Perf& perf, std::string_view title);

}  // namespace plexa
