/*
 * Recovers pages whose web process died or whose main page stopped beating, by reloading the page
 * or ending its renderer. Process events come in through the handler set by watchdog_attach, while
 * a separate thread runs watchdog_hang_round to measure the silence since the last beat and how
 * long the main thread leaves a ping unanswered. Both paths change WatchdogState under its mutex,
 * decide there, and act after releasing it, since watchdog_push_report takes the same mutex.
 * Reports wait in that state until the next beat carries them to the main page. Silence is not
 * judged before the first beat.
 */
#include "core/watchdog.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <variant>

#include "manifest/commands/commands.hpp"
#include "common/threads.hpp"
#include "platform/process_tree.hpp"
#include "core/status.hpp"
#include "core/window.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;

// Whole seconds from `from` to `to`; 0 when the clock reads earlier.
std::int64_t whole_seconds(MonoTime from, MonoTime to) {
  if (to < from) return 0;
  // The cast drops the fraction: 2999 ms counts as 2 s, so a limit is reached only after its full
  // seconds.
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// Measures ping ages only. Beats, crashes and silence are timed with boot_now, so readings of the
// two clocks must not be compared with each other.
std::uint64_t steady_ms(common::Clock& clock) {
  const auto since = clock.monotonic_now().time_since_epoch();
  // 0 marks "no ping outstanding": a reading of 0 is taken as 1.
  return std::max<std::uint64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Null when the label has no entry yet. The pointer leads into the vector, so it holds only until
// the next insertion, and the callers use it with the watchdog's mutex held.
template <class T>
T* entry_of(std::vector<std::pair<std::string, T>>& entries, const std::string& label) {
  auto it = std::ranges::find(entries, label, &std::pair<std::string, T>::first);
  return it == entries.end() ? nullptr : &it->second;
}

// The process may still be ours only while its parent chain leads to us; and
// it must be a web process, not whatever else we started.
class ProcRendererProcesses final : public RendererProcesses {
 public:
  bool is_ours(std::uint32_t pid) override {
    return platform::process_descends_from(pid, self()) &&
           platform::process_program_name(pid) == "WebKitWebProcess";
  }
  std::expected<void, std::string> end(std::uint32_t pid) override {
    // Asked again although callers have used is_ours: the process may have ended in between and
    // its id may now belong to another program.
    if (platform::process_program_name(pid) != "WebKitWebProcess") {
      return std::unexpected(std::string("not a web process of this program"));
    }
    return platform::process_kill_descendant(pid, self());
  }

 private:
  static std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }
};

void log(const fw::App& app, std::string_view message) { status_log_watchdog(app, message); }

void on_renderer_exit(const fw::App& app, Watchdog& watchdog, const std::string& label,
                      std::string_view reason, std::int32_t exit_code, MonoTime now,
                      const std::string& detail) {
  // Pushed before the locked block below, because the call locks the same mutex.
  watchdog_push_report(
      app, {fmt::format("{} renderer gone: {}", watchdog_page_name(label), reason), detail, "renderer"});
  log(app, fmt::format("{} page renderer exited ({}, exit code {})", label, reason, exit_code));
  // The noted process is gone. Clearing the id keeps a later silence step from trying it; that
  // step then asks the web view instead.
  if (label == "main") watchdog.main_renderer_pid.exchange(0);
  bool allowed = false;
  {
    std::lock_guard lock(watchdog.mutex);
    WatchdogState& state = watchdog.state;
    RateWindow* crashes = entry_of(state.page_crashes, label);
    // Each page gets its own window at its first crash, so one page crashing repeatedly does not
    // use up the reloads of another.
    if (!crashes)
      crashes =
          &state.page_crashes.emplace_back(label, RateWindow(watchdog_crash_window, watchdog_crash_limit))
               .second;
    allowed = crashes->allow(now);
    // Without an earlier beat the main page is not being watched, and this crash must not start
    // the watch.
    if (allowed && label == "main" && state.last_beat) {
      // Counted as a beat, so the reloaded page gets a full silence period to start in.
      state.last_beat = now;
      // The exit that on_silence brought about leads to the reload below, so the stage moves back
      // to `reloaded`. If the page stays silent, the next step ends the renderer again; the crash
      // limit bounds that cycle.
      if (state.stage == HangStage::renderer_ended) state.stage = HangStage::reloaded;
      // Set only at the first step of a recovery, so the time logged at the next beat spans all
      // its steps.
      if (!state.recovery_since) state.recovery_since = now;
    }
  }
  if (allowed) {
    watchdog_reload_page(app, label,
                         fmt::format("renderer process exited: {}, exit code {}", reason, exit_code));
  } else {
    // The last beat was left as it was, so for the main page on_silence can still take its own
    // steps later.
    log(app, fmt::format("{} page renderer crashed repeatedly, NOT reloading (needs an app restart)", label));
  }
}

void on_unresponsive(const fw::App& app, Watchdog& watchdog, const std::string& label, MonoTime now) {
  {
    std::lock_guard lock(watchdog.mutex);
    auto& seen = watchdog.state.unresponsive_seen;
    if (MonoTime* last = entry_of(seen, label)) {
      // A repeat within the quiet period leaves the stored time alone, so steady repeats cannot
      // silence the log for good: the first one after the period is logged again. A reading
      // earlier than the stored one counts as within it.
      if (now < *last || now - *last < watchdog_unresponsive_quiet) return;
      *last = now;
    } else {
      seen.emplace_back(label, now);
    }
  }
  log(app, fmt::format("WebView2 reports the {} page unresponsive{}", label,
                       label == "main" ? "; the heartbeat decides" : ""));
}

void on_child_process_exit(const fw::App& app, std::string_view name, std::string_view reason,
                           std::int32_t exit_code, const std::string& detail) {
  // Recorded and logged only; no page is reloaded for the loss of a helper process.
  watchdog_push_report(
      app, {fmt::format("child process gone: {} {}", name, reason), detail, name == "GPU" ? "gpu" : "crash"});
  log(app,
      fmt::format("{} process exited ({}, exit code {}); WebView2 starts another", name, reason, exit_code));
}

// The silence steps of a round, with `now` the round's reading.
void on_silence(const fw::App& app, Watchdog& watchdog, MonoTime now) {
  std::int64_t silent = 0;
  // The step is chosen under the lock and carried out after it, in the second switch.
  enum class Act { none, reload, give_up, end_renderer } act = Act::none;
  {
    std::lock_guard lock(watchdog.mutex);
    WatchdogState& state = watchdog.state;
    // A page that has never beaten may still be loading, so it is left alone.
    if (!state.last_beat) return;
    silent = whole_seconds(*state.last_beat, now);
    if (silent < watchdog_silence_s) return;
    // Each further silent period moves one step on: a reload, then ending the renderer, then
    // another reload if hang_limit still allows one, else giving up. A beat puts the stage back to
    // `watching` but does not clear hang_limit, so a page that keeps hanging and recovering also
    // reaches the end.
    switch (state.stage) {
      case HangStage::watching:
      case HangStage::renderer_ended:
        if (state.hang_limit.allow(now)) {
          state.stage = HangStage::reloaded;
          // Starts a new silence period for the reload to work in. `silent` was computed before,
          // so the report still gives the real figure.
          state.last_beat = now;
          if (!state.recovery_since) state.recovery_since = now;
          act = Act::reload;
        } else {
          // Only a beat leaves this stage. Until then later rounds do nothing, which also keeps
          // the message below to a single line.
          state.stage = HangStage::given_up;
          act = Act::give_up;
        }
        break;
      case HangStage::reloaded:
        state.stage = HangStage::renderer_ended;
        // Gives the ending, and the reload that follows the exit, a period of their own.
        state.last_beat = now;
        act = Act::end_renderer;
        break;
      case HangStage::given_up:
        break;
    }
  }
  switch (act) {
    case Act::none:
      break;
    case Act::reload: {
      const std::string reason = fmt::format("no heartbeat for {} s", silent);
      watchdog_push_report(app, {"main page unresponsive: reloaded", reason, "unresponsive"});
      // Menus and grabs are cancelled before the reload is asked for, since one of them may be
      // what holds the page.
      watchdog_unstick_main(app);
      watchdog_reload_page(app, "main", reason);
      break;
    }
    case Act::give_up:
      log(app,
          fmt::format("main page hung repeatedly (silent {} s), NOT reloading again (needs an app restart)",
                      silent));
      break;
    case Act::end_renderer: {
      log(app, fmt::format("main page still silent {} s after the reload: ending its renderer", silent));
      watchdog_unstick_main(app);
      watchdog_push_report(app, {"main page unresponsive: renderer ended",
                                 fmt::format("silent {} s after a reload", silent), "unresponsive"});
      // The stored id is used only while it still names one of our web
      // processes: an id the system gave to another process meanwhile is
      // never ended.
      const std::uint32_t pid = watchdog.main_renderer_pid.load();
      // An id of 0 means that no renderer is known.
      if (pid != 0 && watchdog.renderers->is_ours(pid)) {
        log(app, fmt::format("ending the main page's renderer by the process it last reported ({}), without "
                             "asking WebView2",
                             pid));
        watchdog_end_renderer(app, pid);
      } else {
        // The answer comes through a callback, which gets a process id only after the same is_ours
        // check.
        watchdog_find_main_renderer(app, [app](std::uint32_t found) { watchdog_end_renderer(app, found); });
      }
      break;
    }
  }
}

void ping_main_thread(const fw::App& app, Watchdog& watchdog) {
  const std::uint64_t now_ms = steady_ms(*watchdog.clock);
  // At most one ping is outstanding. While the main thread is stuck, later rounds only look at its
  // age and do not fill its queue.
  if (const std::uint64_t posted = watchdog.main_ping_posted_ms.load(); posted != 0) {
    // The values are unsigned, so a reading behind `posted` would wrap to a huge age without this
    // test.
    const std::uint64_t age = now_ms > posted ? now_ms - posted : 0;
    // The desktop cannot tell another thread what the main thread's GUI is
    // doing (gui_thread_modal_state): the line says only how long it waits.
    if (age > watchdog_stall_after_ms && !watchdog.main_stall_logged.exchange(true)) {
      // The exchange in the condition lets this through once per stall; watchdog_main_ping arms it
      // again.
      log(app, fmt::format("the main thread has run nothing for {} ms: every page call and event waits on it", age));
    }
    return;
  }
  // Stored before the task is posted, because the main thread may run it at once. Stored
  // afterwards, the time could overwrite the cleared value, and the ping would look outstanding
  // with no task left to answer it.
  watchdog.main_ping_posted_ms.store(now_ms);
  // The queued task holds the application weakly: the queue is the
  // application's own.
  auto posted = app.run_on_main([weak_app = std::weak_ptr<fw::AppCore>(app.core())] {
    if (auto core = weak_app.lock()) watchdog_main_ping(fw::App(core));
  });
  // Nothing was queued, so the mark is taken back and the next round can try again.
  if (!posted) watchdog.main_ping_posted_ms.store(0);
}

}  // namespace

// A sliding window that records only what it allows, so refused attempts do not prolong the
// refusal. With a window of 10 s and a limit of 2, calls at 0 s and 4 s pass and one at 5 s is
// refused; at 10 s the reading from 0 s has aged out and the call passes.
bool RateWindow::allow(MonoTime now) {
  while (!readings_.empty()) {
    // A stored reading later than `now` counts as age zero and is kept.
    const auto age = now > readings_.front() ? now - readings_.front() : MonoTime::duration::zero();
    if (age < window_) break;
    readings_.pop_front();
  }
  if (readings_.size() >= largest_) return false;
  readings_.push_back(now);
  return true;
}

std::shared_ptr<RendererProcesses> system_renderer_processes() {
  return std::make_shared<ProcRendererProcesses>();
}

Watchdog::Watchdog(std::shared_ptr<common::Clock> clock_, std::shared_ptr<RendererProcesses> renderers_)
    : clock(std::move(clock_)), renderers(std::move(renderers_)) {}

// Null when the application holds no Watchdog state; the callers test for that.
std::shared_ptr<Watchdog> watchdog_of(const fw::App& app) { return app.try_state<Watchdog>(); }

FailureKind watchdog_classify(std::uint32_t kind) {
  static constexpr std::array<std::string_view, 5> child_names = {"Utility", "Sandbox helper", "GPU",
                                                                  "Pepper Plugin", "Pepper Plugin Broker"};
  switch (kind) {
    case 0:
      return {FailureClass::browser, {}};
    case 1:
      return {FailureClass::renderer_exit, {}};
    case 2:
      return {FailureClass::unresponsive, {}};
    case 3:
      return {FailureClass::frame_renderer_exit, {}};
    default:
      // Kinds 4 to 8 index the table from its start: 6 gives child_names[2], "GPU", while 9 and
      // above give "Unknown".
      return {FailureClass::child_process, kind <= 8 ? child_names[kind - 4] : "Unknown"};
  }
}

std::string_view watchdog_reason_word(std::uint32_t reason) {
  static constexpr std::array<std::string_view, 7> words = {
      "abnormal-exit", "unresponsive", "killed", "crashed", "launch-failed", "oom", "profile-deleted"};
  // An index past the table is answered with a word too: 3 gives "crashed", 7 gives "unknown".
  return reason < words.size() ? words[reason] : "unknown";
}

// Translates a web process event into the numbers that watchdog_classify and watchdog_reason_word
// read. {1, 3, 0} becomes a renderer exit with the word "crashed", and {2, 1, 0} an unresponsive
// page.
std::optional<ProcessFailure> watchdog_failure_of(const fw::WebProcessEvent& event) {
  if (const auto* ended = std::get_if<fw::WebProcessTerminated>(&event)) {
    // WebKitGTK tells no exit code; it counts as 0, as any value not told.
    switch (ended->reason) {
      case fw::WebProcessTerminated::Reason::crashed:
        return ProcessFailure{1, 3, 0};
      case fw::WebProcessTerminated::Reason::exceeded_memory_limit:
        return ProcessFailure{1, 5, 0};
      case fw::WebProcessTerminated::Reason::terminated_by_api:
        return ProcessFailure{1, 2, 0};
    }
  }
  if (const auto* answering = std::get_if<fw::WebProcessResponsiveness>(&event);
      answering && !answering->responsive) {
    return ProcessFailure{2, 1, 0};
  }
  // Reached for events that are no failure, such as a page answering again;
  // watchdog_on_process_failed ignores the empty value.
  return std::nullopt;
}

std::string watchdog_page_name(std::string_view label) {
  constexpr std::string_view overlay = "overlay-";
  // "overlay-2" becomes "overlay:2"; other labels stay as they are.
  if (label.starts_with(overlay)) return fmt::format("overlay:{}", label.substr(overlay.size()));
  return std::string(label);
}

void watchdog_attach(const fw::App& app, const fw::Window& page) {
  const std::string label = page.label();
  std::weak_ptr<fw::AppCore> weak_app = app.core();
  // The handler is registered on the main thread. Failing to get there and failing to register are
  // logged separately, and in both cases the page goes on without its process events being
  // watched.
  auto reached = app.run_on_main([app, page, label, weak_app] {
    // The handler lives as long as the window, which the application owns:
    // it holds the application weakly.
    auto watched = page.on_web_process_event([weak_app, label](const fw::WebProcessEvent& event) {
      // Once the application is gone, a late event does nothing.
      if (auto core = weak_app.lock()) watchdog_on_web_process(fw::App(core), label, event);
    });
    if (!watched) {
      log(app, fmt::format("could not watch the {} page's WebView2 processes: {}", label, watched.error()));
    } else {
      log(app, fmt::format("watching the {} page's WebView2 processes", label));
    }
  });
  if (!reached)
    log(app, fmt::format("could not reach the {} page's WebView2 to watch it: {}", label, reached.error()));
}

void watchdog_on_web_process(const fw::App& app, const std::string& label, const fw::WebProcessEvent& event) {
  if (const auto* started = std::get_if<fw::WebProcessStarted>(&event)) {
    // Only the main page's process is remembered, since the heartbeat can end no other page's
    // renderer.
    if (label == "main") watchdog_note_renderer(app, started->pid);
    return;
  }
  watchdog_on_process_failed(app, label, watchdog_failure_of(event));
}

void watchdog_on_process_failed(const fw::App& app, const std::string& label,
                                const std::optional<ProcessFailure>& failure) {
  auto watchdog = watchdog_of(app);
  // Returns quietly for an event that was no failure, or when there is no watchdog state to count
  // it in.
  if (!failure || !watchdog) return;
  const MonoTime now = watchdog->clock->boot_now();
  const std::string_view reason = watchdog_reason_word(failure->reason);
  const std::string detail = fmt::format("exitCode {}", failure->exit_code);
  const FailureKind kind = watchdog_classify(failure->kind);
  switch (kind.cls) {
    case FailureClass::renderer_exit:
      on_renderer_exit(app, *watchdog, label, reason, failure->exit_code, now, detail);
      break;
    case FailureClass::unresponsive:
      on_unresponsive(app, *watchdog, label, now);
      break;
    case FailureClass::frame_renderer_exit:
      // Only logged: the page around the frame still has its renderer, so it is not reloaded.
      log(app, fmt::format("a frame inside the {} page lost its renderer ({}, exit code {})", label, reason,
                           failure->exit_code));
      break;
    case FailureClass::browser:
      // Taken from the main page alone, so that several watched pages do not repeat the same loss.
      // Child processes below follow the same rule.
      if (label != "main") break;
      log(app, fmt::format(
                   "the WebView2 browser process exited ({}, exit code {}): every Plexa window is gone and "
                   "cannot be reloaded; restart Plexa",
                   reason, failure->exit_code));
      break;
    case FailureClass::child_process:
      if (label == "main") on_child_process_exit(app, kind.name, reason, failure->exit_code, detail);
      break;
  }
}

void watchdog_push_report(const fw::App& app, WatchdogReport report) {
  auto watchdog = watchdog_of(app);
  if (!watchdog) return;
  // Callers must not hold this mutex already.
  std::lock_guard lock(watchdog->mutex);
  auto& reports = watchdog->state.reports;
  // A full queue drops its oldest report, so a page that stays silent for long finds the latest
  // ones at its next beat.
  if (reports.size() >= watchdog_reports_max) reports.pop_front();
  reports.push_back(std::move(report));
}

void watchdog_reload_page(const fw::App& app, const std::string& label, std::string_view reason) {
  auto page = app.get_window(label);
  // The window may have been closed since the failure was noticed.
  if (!page) {
    log(app, fmt::format("{} page is gone, nothing to reload (reason: {})", label, reason));
    return;
  }
  if (auto reloaded = page->reload(); reloaded) {
    log(app, fmt::format("{} page reloaded (reason: {})", label, reason));
  } else {
    log(app, fmt::format("{} page could not be reloaded (reason: {}): {}", label, reason, reloaded.error()));
  }
}

std::expected<common::OrderedJson, std::string> watchdog_beat(const fw::App& app) {
  auto watchdog = watchdog_of(app);
  if (!watchdog) return std::unexpected(std::string("the application state is not ready"));
  const MonoTime now = watchdog->clock->boot_now();
  bool first = false;
  std::optional<MonoTime> recovery_since;
  std::deque<WatchdogReport> reports;
  {
    std::lock_guard lock(watchdog->mutex);
    WatchdogState& state = watchdog->state;
    first = !state.last_beat;
    state.last_beat = now;
    // A beat ends any recovery, also one that had been given up.
    state.stage = HangStage::watching;
    // Taken and cleared under the same lock as the beat, so a recovery is logged once and a report
    // goes to one answer only. The logging and the JSON work follow after the lock is released.
    recovery_since = std::exchange(state.recovery_since, std::nullopt);
    reports = std::exchange(state.reports, {});
  }
  if (first) {
    log(app, fmt::format(
                 "watching the main page: it beats every few seconds, and a page silent for {} s is reloaded",
                 watchdog_silence_s));
  }
  if (recovery_since) {
    log(app, fmt::format("main page answering again, {} s after the recovery began",
                         whole_seconds(*recovery_since, now)));
  }
  // After the first beat or a recovery the page may be running in another process than the one
  // noted, so its id is looked up anew.
  if (first || recovery_since) {
    watchdog_find_main_renderer(app, [app](std::uint32_t pid) { watchdog_note_renderer(app, pid); });
  }
  // Created as an array, so a beat without reports is answered with [] and not null.
  common::OrderedJson answer = common::OrderedJson::array();
  for (auto& report : reports) {
    answer.push_back({{"kind", std::move(report.kind)},
                      {"title", std::move(report.title)},
                      {"detail", std::move(report.detail)}});
  }
  return answer;
}

void watchdog_note_renderer(const fw::App& app, std::uint32_t pid) {
  auto watchdog = watchdog_of(app);
  if (!watchdog) return;
  // Logs only a change: noting the same process again is silent.
  if (watchdog->main_renderer_pid.exchange(pid) != pid) log(app, fmt::format("main page renders in process {}", pid));
}

// Calls `then` only with an id that passes is_ours. In the other cases it is not called at all, so
// callers must not rely on it to finish a step.
void watchdog_find_main_renderer(const fw::App& app, std::function<void(std::uint32_t)> then) {
  auto main = app.get_window("main");
  auto watchdog = watchdog_of(app);
  if (!main || !watchdog) return;
  auto asked =
      main->web_process_id([app, watchdog, then = std::move(then)](std::expected<std::uint32_t, std::string> pid) {
        if (!pid) {
          log(app, fmt::format("could not look for the main page's renderer: {}", pid.error()));
        } else if (!watchdog->renderers->is_ours(*pid)) {
          log(app, "WebView2 names no renderer for the main page");
        } else {
          then(*pid);
        }
      });
  if (!asked) log(app, fmt::format("could not reach the main page's WebView2: {}", asked.error()));
}

void watchdog_end_renderer(const fw::App& app, std::uint32_t pid) {
  auto watchdog = watchdog_of(app);
  if (!watchdog) return;
  // Killed, the process has no exit code of our choosing; WebKitGTK reports
  // it as crashed.
  if (auto ended = watchdog->renderers->end(pid); ended) {
    // Nothing is reloaded here. The exit comes back as a process event, and on_renderer_exit
    // reloads the page if the crash limit allows.
    log(app, fmt::format("ended the main page's renderer (process {}); its exit reloads the page", pid));
  } else {
    log(app, fmt::format("could not end the main page's renderer (process {}): {}", pid, ended.error()));
  }
}

void watchdog_unstick_main(const fw::App& app) {
  // The desktop's counterpart of the cancel-mode message: posted to the main
  // window's thread, it closes the program's menus and ends its grabs.
  auto main = app.get_window("main");
  if (!main) return;
  // Only posted, and only to a window its guard has seen built (its handle is
  // kept where any thread reads it): this thread never waits for a main
  // thread it may find held.
  if (main_guard_handle.load() != 0 && main->cancel_mode()) {
    log(app, "posted WM_CANCELMODE to the main window (ends a menu or move/size mode, if one holds WebView2)");
  }
}

// Runs on the main thread as the queued ping, so reaching it proves that the thread is working
// through its queue again.
void watchdog_main_ping(const fw::App& app) {
  auto watchdog = watchdog_of(app);
  if (!watchdog) return;
  // Reads the posting time and frees the slot in one step; from here on the next round may post a
  // new ping.
  const std::uint64_t posted = watchdog->main_ping_posted_ms.exchange(0);
  watchdog->main_stall_logged.store(false);
  if (posted == 0) return;
  const std::uint64_t now_ms = steady_ms(*watchdog->clock);
  const std::uint64_t held = now_ms > posted ? now_ms - posted : 0;
  // Short waits are normal and go unlogged.
  if (held >= watchdog_hold_from_ms) {
    log(app, fmt::format("the main thread was held {} ms: every page call and event waited on it", held));
  }
}

bool watchdog_hang_round(const std::weak_ptr<fw::AppCore>& weak_app, Watchdog& watchdog, MonoTime& previous) {
  // Asleep, the thread holds no reference to the application.
  watchdog.clock->sleep_for(watchdog_tick);
  auto core = weak_app.lock();
  // The application has ended; false stops the thread's loop.
  if (!core) return false;
  const fw::App app(std::move(core));
  const MonoTime now = watchdog.clock->boot_now();
  const std::int64_t gap = whole_seconds(previous, now);
  // Updated before the early return below, or the next round would measure the same jump again.
  previous = now;
  ping_main_thread(app, watchdog);
  // After such a gap the page may have had no chance to beat, so its old beat says nothing about a
  // hang. The silence steps are skipped for this round, and the stage stays as it is.
  if (gap >= watchdog_silence_s) {
    bool watching = false;
    {
      std::lock_guard lock(watchdog.mutex);
      // An empty last beat stays empty, so a jump does not start the watch before the page has
      // beaten.
      if (watchdog.state.last_beat) {
        watchdog.state.last_beat = now;
        watching = true;
      }
    }
    if (watching) {
      log(app, fmt::format(
                   "the clock jumped {} s (the computer slept, or this thread stalled): the main page gets a "
                   "fresh {} s",
                   gap, watchdog_silence_s));
    }
    return true;
  }
  on_silence(app, watchdog, now);
  return true;
}

void watchdog_start_threads(const fw::App& app) {
  std::weak_ptr<fw::AppCore> weak_app = app.core();
  auto watchdog = watchdog_of(app);
  // The Watchdog state must be registered before this call, or no watcher starts.
  if (!watchdog) return;
  auto hang = common::spawn_named("watchdog", [weak_app, watchdog] {
    // The first reading is taken on the thread itself, so the time it took to start does not count
    // as a gap.
    MonoTime previous = watchdog->clock->boot_now();
    while (watchdog_hang_round(weak_app, *watchdog, previous)) {
    }
  });
  if (!hang) log(app, fmt::format("the hang watcher could not start: {}", hang.error()));
}

}  // namespace plexa

namespace plexa::commands {

CommandResult cmd_watchdog_beat(const CommandCall& call, const WatchdogBeatArgs&) {
  // A beat from another page would make a hung main page look alive and would take the reports
  // meant for it.
  if (call.caller.window_label != "main") return std::unexpected(std::string("only the main page beats"));
  auto reports = watchdog_beat(call.app);
  if (!reports) return std::unexpected(std::move(reports.error()));
  return Answer(std::in_place_type<common::OrderedJson>, std::move(*reports));
}

}  // namespace plexa::commands
