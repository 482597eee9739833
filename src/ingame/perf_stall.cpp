#include "ingame/perf_stall.hpp"

#include <fmt/format.h>

#include "common/threads.hpp"
#include "ingame/perf.hpp"
#include "core/status.hpp"
#include "core/window.hpp"

namespace plexa {

StallProbe::StallProbe(std::shared_ptr<common::Clock> clock_)
    : clock(std::move(clock_)),
      in_game([] { return false; }),
      tab_down([] { return false; }),
      modal_state([] { return gui_thread_modal_state(); }) {}

namespace {

// The looks are 25 ms apart, but until the last post is 100 ms old a look can
// only find the probe still within its budget, or no probe and too soon to
// post again: the thread sleeps through those looks to the first one that
// can act. Only a probe already over its budget (a held main thread) is
// looked at every 25 ms, for the moment it arrives.
std::chrono::milliseconds stall_probe_pause(StallProbe& probe) {
  std::chrono::milliseconds pause = stall_check_every;
  if (!probe.last_post) return pause;
  const auto since = probe.clock->monotonic_now() - *probe.last_post;
  {
    const std::lock_guard lock(probe.mutex);
    if (probe.state.posted_at && since > stall_budget) return pause;
  }
  while (since + pause < stall_post_every) pause += stall_check_every;
  return pause;
}

}  // namespace

bool stall_probe_round(const std::weak_ptr<fw::AppCore>& weak_app, const std::shared_ptr<StallProbe>& probe) {
  common::Clock& clock = *probe->clock;
  if (probe->in_game() && !probe->tab_down()) {
    clock.sleep_for(stall_idle_in_game);
    return !weak_app.expired();
  }
  // Asleep, the thread holds no reference to the application.
  clock.sleep_for(stall_probe_pause(*probe));
  auto core = weak_app.lock();
  if (!core) return false;
  const auto now = clock.monotonic_now();
  {
    std::unique_lock lock(probe->mutex);
    StallProbeState& state = probe->state;
    if (state.posted_at) {
      // The main thread's state is sampled once, at the first look after the
      // wait passed the budget.
      if (now - *state.posted_at > stall_budget && !state.modal_text) {
        lock.unlock();
        auto modal = probe->modal_state();
        lock.lock();
        if (state.posted_at && !state.modal_text) state.modal_text = std::move(modal);
      }
      return true;
    }
    if (probe->last_post && now - *probe->last_post < stall_post_every) return true;
    state.posted_at = now;
    state.modal_text.reset();
  }
  probe->last_post = now;
  // The queued task holds the application weakly: the queue is the
  // application's own.
  std::weak_ptr<fw::AppCore> task_app = weak_app;
  auto posted = fw::App(core).run_on_main([task_app, probe] {
    auto line = stall_probe_arrived(*probe);
    auto app = task_app.lock();
    if (line && app) status_log_to(fw::App(app), "perf", *line);
  });
  if (!posted) {
    const std::lock_guard lock(probe->mutex);
    probe->state.posted_at.reset();
  }
  return true;
}

std::optional<std::string> stall_probe_arrived(StallProbe& probe) {
  const auto now = probe.clock->monotonic_now();
  std::chrono::milliseconds waited{0};
  std::optional<std::string> modal;
  std::uint32_t more = 0;
  {
    const std::lock_guard lock(probe.mutex);
    StallProbeState& state = probe.state;
    if (state.posted_at && now > *state.posted_at) {
      waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.posted_at);
    }
    state.posted_at.reset();
    modal = std::exchange(state.modal_text, std::nullopt);
    if (waited <= stall_budget) return std::nullopt;
    if (state.lines >= stall_max_lines) return std::nullopt;
    if (state.last_line_at && now - *state.last_line_at < stall_line_every) {
      ++state.suppressed;
      return std::nullopt;
    }
    state.last_line_at = now;
    ++state.lines;
    more = std::exchange(state.suppressed, 0);
  }
  std::string line = fmt::format(
      "the host's main thread was held {} ms: input to the app's windows waits on it (budget {} ms)",
      waited.count(), stall_budget.count());
  if (modal) line += fmt::format("; while held it was {}", *modal);
  if (more > 0) line += fmt::format("; {} more hold(s) over {} ms since the last line", more, stall_budget.count());
  return line;
}

void perf_stall_probe(std::weak_ptr<fw::AppCore> app) {
  auto probe = std::make_shared<StallProbe>(std::make_shared<common::SystemClock>());
  probe->in_game = [] { return perf_in_game(); };
  probe->tab_down = [] {
    Perf& perf = perf_global();
    return perf.seams.tab_down();
  };
  while (stall_probe_round(app, probe)) {
  }
}

void perf_stall_start(const fw::App& app) {
  auto probe = common::spawn_named("main-stall-probe",
                                   [weak_app = std::weak_ptr<fw::AppCore>(app.core())] { perf_stall_probe(weak_app); });
  if (!probe) status_log_watchdog(app, fmt::format("the main-thread stall probe could not start: {}", probe.error()));
}

}  // namespace plexa
