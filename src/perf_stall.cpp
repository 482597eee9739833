/*
 * Measures how long the main thread leaves a posted task waiting. A probe thread repeats rounds
 * that sleep and then post a small task with its post time; the task works out its own delay and
 * logs a long one. The `outstanding` flag, shared by both threads, keeps a blocked main thread
 * from collecting tasks.
 */
#include "perf_stall.hpp"

#include <fmt/format.h>

#include "perf.hpp"
#include "status.hpp"

namespace plexa {

bool perf_stall_round(const std::weak_ptr<fw::AppCore>& weak_app, const std::shared_ptr<StallProbe>& probe) {
  common::Clock& clock = *probe->clock;
  // Asleep, the thread holds no reference to the application.
  const bool light = perf_light_mode();
  clock.sleep_for(light ? perf_stall_light_sleep : perf_stall_check_every);
  auto core = weak_app.lock();
  if (!core) return false;
  if (light || probe->outstanding.load()) return true;
  const auto now = clock.monotonic_now();
  if (probe->last_post && now - *probe->last_post < perf_stall_post_every) return true;
  probe->last_post = now;
  // Set before posting, because the task may run and clear the flag before `run_on_main` returns.
  probe->outstanding.store(true);
  // The queued task holds the application weakly: the queue is the
  // application's own.
  auto posted = fw::App(core).run_on_main([weak_app, probe, now] {
    const auto waited = probe->clock->monotonic_now() - now;
    probe->outstanding.store(false);
    const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited);
    auto app = weak_app.lock();
    if (app && waited_ms >= perf_stall_hold_from) {
      status_log_to(fw::App(app), "perf",
                    fmt::format("the main thread took {} ms to run a posted task", waited_ms.count()));
    }
  });
  // After a failed post no task will clear the flag, and later rounds would never post again.
  if (!posted) probe->outstanding.store(false);
  return true;
}

void perf_stall_probe(std::weak_ptr<fw::AppCore> app) {
  auto probe = std::make_shared<StallProbe>(std::make_shared<common::SystemClock>());
  while (perf_stall_round(app, probe)) {
  }
}

std::optional<std::string> gui_thread_modal_state() { return std::nullopt; }

}  // namespace plexa
