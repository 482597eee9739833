// The watchdog of the pages' web processes and of the main page's heartbeat.
//
// Every page is rendered by a web process that can die or hang while the host
// runs on. The watchdog classifies each process failure a page's webview
// reports, logs it, queues a report for the main page and reloads a page
// whose renderer died (at most three times a minute per page). The main page
// beats every few seconds (`watchdog_beat`); the thread "watchdog" reloads it
// after 25 s of silence, ends its renderer after 25 s more, and watches how
// long the host's main thread takes to run a tiny posted task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"

namespace plexa {

// Ages and deadlines of the watchdog count time asleep (the boot clock): after
// a night's sleep the hang round sees the jump, and a page gets its fresh
// 25 s instead of a reload for a silence it did not make.
using MonoTime = common::BootTime;

inline constexpr std::chrono::seconds watchdog_crash_window{60};
inline constexpr std::size_t watchdog_crash_limit = 3;
inline constexpr std::chrono::seconds watchdog_hang_window{600};
inline constexpr std::size_t watchdog_hang_limit = 3;
inline constexpr std::size_t watchdog_reports_max = 20;
inline constexpr std::chrono::seconds watchdog_unresponsive_quiet{60};
inline constexpr std::chrono::seconds watchdog_tick{1};
inline constexpr std::int64_t watchdog_silence_s = 25;
// A ping outstanding for longer than this is a stall of the main thread.
inline constexpr std::uint64_t watchdog_stall_after_ms = 4999;
// A ping that ran this long after it was posted held the main thread.
inline constexpr std::uint64_t watchdog_hold_from_ms = 2000;

// At most `largest` events within a sliding `window`.
class RateWindow {
 public:
  RateWindow(std::chrono::seconds window, std::size_t largest) : window_(window), largest_(largest) {}
  // Forgets the readings at least `window` old (a reading later than `now`
  // counts as age 0), then takes `now` if fewer than `largest` remain.
  bool allow(MonoTime now);

 private:
  std::deque<MonoTime> readings_;
  std::chrono::seconds window_;
  std::size_t largest_;
};

enum class HangStage {
  watching,
  reloaded,        // the main page was reloaded for silence
  renderer_ended,  // its renderer process was ended
  given_up,        // no more reloads until the page beats again
};

struct WatchdogReport {
  std::string title;
  std::string detail;
  std::string kind;  // "renderer", "crash", "gpu" or "unresponsive"
};

struct WatchdogState {
  RateWindow hang_limit{watchdog_hang_window, watchdog_hang_limit};
  // The main page's last beat, or when the watchdog last restarted its
  // silence clock.
  std::optional<MonoTime> last_beat;
  std::optional<MonoTime> recovery_since;
  HangStage stage = HangStage::watching;
  // Renderer exits per page label; an entry stays once made.
  std::vector<std::pair<std::string, RateWindow>> page_crashes;
  // Waiting for the main page's next beat, oldest first.
  std::deque<WatchdogReport> reports;
  // When an unresponsive report of the page was last logged.
  std::vector<std::pair<std::string, MonoTime>> unresponsive_seen;
};

// The renderer processes as the watchdog may touch them: /proc in the
// program, a fake in tests.
class RendererProcesses {
 public:
  virtual ~RendererProcesses() = default;
  // True while `pid` is a web process running below this program.
  virtual bool is_ours(std::uint32_t pid) = 0;
  // Ends `pid`, but only while it is below this program; the system's error
  // text otherwise.
  virtual std::expected<void, std::string> end(std::uint32_t pid) = 0;
};

std::shared_ptr<RendererProcesses> system_renderer_processes();

// The program's watchdog record, registered with the application. Every
// member of `state` is guarded by `mutex`, which is held only to read and
// update it: never across a log line, a reload or a webview call.
struct Watchdog {
  Watchdog(std::shared_ptr<common::Clock> clock, std::shared_ptr<RendererProcesses> renderers);

  std::shared_ptr<common::Clock> clock;
  std::shared_ptr<RendererProcesses> renderers;
  std::mutex mutex;
  WatchdogState state;
  // The main page's renderer as last found; 0 when unknown. Read by the
  // performance monitor too.
  std::atomic<std::uint32_t> main_renderer_pid{0};
  // Steady-clock milliseconds at which the outstanding main-thread ping was
  // posted; 0 when none is outstanding. The steady clock stops while the
  // computer sleeps: a ping is late by what the main thread did not run,
  // never by a night's sleep.
  std::atomic<std::uint64_t> main_ping_posted_ms{0};
  // The current stall of the main thread has been logged.
  std::atomic<bool> main_stall_logged{false};
};

// The record setup registered (on the program's clock and /proc; tests
// register their own); nothing without one, and the watchdog's calls then
// do nothing.
std::shared_ptr<Watchdog> watchdog_of(const fw::App& app);

// A process failure in the form the classifier reads: the kind, reason and
// exit code values of the webview runtime's process-failed event. A value
// that cannot be read is 0.
struct ProcessFailure {
  std::uint32_t kind = 0;
  std::uint32_t reason = 0;
  std::int32_t exit_code = 0;
};

enum class FailureClass { browser, renderer_exit, unresponsive, frame_renderer_exit, child_process };

struct FailureKind {
  FailureClass cls = FailureClass::browser;
  // The child process's name ("GPU", "Utility", ...); empty for the others.
  std::string_view name;
};

FailureKind watchdog_classify(std::uint32_t kind);
// "abnormal-exit", "unresponsive", "killed", "crashed", "launch-failed",
// "oom", "profile-deleted", else "unknown".
std::string_view watchdog_reason_word(std::uint32_t reason);
// WebKitGTK's web-process events as failures: an ended process is a renderer
// exit (crashed, oom, killed); a process that stops answering is
// "unresponsive"; one that answers again is no failure.
std::optional<ProcessFailure> watchdog_failure_of(const fw::WebProcessEvent& event);
// The page's label, with "overlay-x" written "overlay:x".
std::string watchdog_page_name(std::string_view label);

// Watches the page's web process: every failure goes to
// watchdog_on_process_failed with the page's label, and the main page's
// renderer is noted as it starts. Main thread or any.
void watchdog_attach(const fw::App& app, const fw::Window& page);
// One event of the page's web process (main thread).
void watchdog_on_web_process(const fw::App& app, const std::string& label, const fw::WebProcessEvent& event);
// Classifies, logs, reports and reloads (main thread). No failure: nothing.
void watchdog_on_process_failed(const fw::App& app, const std::string& label,
                                const std::optional<ProcessFailure>& failure);
// Queues one report, dropping the oldest beyond 20. Any thread; never with
// the watchdog's mutex held.
void watchdog_push_report(const fw::App& app, WatchdogReport report);
// Reloads the page labelled `label` and logs the outcome. Any thread.
void watchdog_reload_page(const fw::App& app, const std::string& label, std::string_view reason);

// The beat: answers the queued reports as [{kind, title, detail}, ...],
// oldest first, the members in that order; "the application state is not
// ready" without a record. Main thread.
std::expected<common::OrderedJson, std::string> watchdog_beat(const fw::App& app);

// Asks the main page's webview which process renders it (known without
// asking the page, which may hang), then runs `then` with that process id on
// the main thread. Any thread.
void watchdog_find_main_renderer(const fw::App& app, std::function<void(std::uint32_t)> then);
// Keeps `pid` as the main page's renderer; the log says so once for each
// renderer (it is noted as it starts, and found again when the page beats).
void watchdog_note_renderer(const fw::App& app, std::uint32_t pid);
void watchdog_end_renderer(const fw::App& app, std::uint32_t pid);
// Logs what the main thread is doing while the page is silent, when known.
void watchdog_unstick_main(const fw::App& app);
// The task posted to the main thread: logs how long it waited to run.
void watchdog_main_ping(const fw::App& app);

// One round of the thread "watchdog": a 1 s sleep, then (while the
// application lives) the main-thread ping, the clock-jump check and the
// silence steps. `previous` is the monotonic reading that ended the last
// round; it is updated. False when the application is gone.
bool watchdog_hang_round(const std::weak_ptr<fw::AppCore>& app, Watchdog& watchdog, MonoTime& previous);

// Starts "watchdog", not joined; it ends only when the application is gone.
void watchdog_start_threads(const fw::App& app);

}  // namespace plexa
