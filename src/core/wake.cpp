#include "core/wake.hpp"

#include "common/threads.hpp"
#include "core/window.hpp"

namespace plexa {

bool wake_detected(std::uint64_t before_ms, std::uint64_t after_ms) {
  return after_ms >= before_ms && after_ms - before_ms > wake_jump_ms;
}

bool wakewatch_cycle(const fw::App& app, common::Clock& clock) {
  // The wall clock, not a monotonic one: sleep freezes the wait but not the
  // wall clock, so the readings differ by the time the PC slept.
  const std::uint64_t before = clock.now_unix_ms();
  clock.sleep_for(wake_period);
  const std::uint64_t after = clock.now_unix_ms();
  if (!wake_detected(before, after)) return false;
  (void)window_emit_to_main(app, "update:wake");
  return true;
}

void wakewatch_thread(const fw::App& app, std::shared_ptr<common::Clock> clock) {
  for (;;) wakewatch_cycle(app, *clock);
}

std::expected<void, std::string> wakewatch_start(const fw::App& app, std::shared_ptr<common::Clock> clock) {
  auto thread = common::spawn_named("", [app, clock = std::move(clock)] { wakewatch_thread(app, clock); });
  if (!thread) return std::unexpected(std::move(thread.error()));
  thread->detach();
  return {};
}

}  // namespace plexa
