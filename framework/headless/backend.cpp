/*
 * Stands in for a desktop by keeping main-thread work in a queue that is emptied only by pump(),
 * on the thread that calls it. run_loop() pumps until quit_loop() sets its flag, while a driver
 * can call pump() itself without any loop. attach() has to come before create_window(), which
 * dereferences the host. One mutex guards the queue, the quit flag, the exit code and the monitor
 * list.
 */
#include <chrono>

#include "headless_backend.hpp"

namespace plexa::fw::headless {

HeadlessBackend::HeadlessBackend(std::optional<UserFolders> folders)
    : main_thread_(std::this_thread::get_id()), folders_(std::move(folders)) {}

std::expected<void, std::string> HeadlessBackend::attach(BackendHost& host,
                                                         const std::vector<std::string>& custom_schemes) {
  host_ = &host;
  custom_schemes_ = custom_schemes;
  return {};
}

bool HeadlessBackend::post_to_main(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  count_post();
  queue_.push_back(std::move(fn));
  return true;
}

bool HeadlessBackend::pump() {
  std::deque<std::function<void()>> now;
  {
    // The batch is taken under the lock but run outside it, so a function can post more work
    // without deadlock; that work waits for the next pump.
    std::lock_guard lock(mutex_);
    now.swap(queue_);
  }
  for (auto& fn : now) guarded(fn);
  return !now.empty();
}

void HeadlessBackend::run_loop(std::function<void()> on_started) {
  guarded(on_started);
  while (true) {
    {
      std::lock_guard lock(mutex_);
      // Tested between batches: functions queued behind the one that quits still run.
      if (quit_) return;
    }
    if (!pump()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void HeadlessBackend::quit_loop() {
  std::lock_guard lock(mutex_);
  quit_ = true;
}

void HeadlessBackend::end_process(int code) {
  std::lock_guard lock(mutex_);
  // The first code wins: 3 followed by 0 leaves 3.
  if (!ended_with_) ended_with_ = code;
}

std::optional<int> HeadlessBackend::ended_with() const {
  std::lock_guard lock(mutex_);
  return ended_with_;
}

std::expected<std::shared_ptr<WindowImpl>, std::string> HeadlessBackend::create_window(
    const WindowSettings& settings, std::weak_ptr<AppCore> core) {
  auto window = std::make_shared<HeadlessWindow>(settings, std::move(core), *host_);
  window->load(resolve_window_url(settings.url));
  return window;
}

std::expected<std::vector<Monitor>, std::string> HeadlessBackend::monitors() {
  std::lock_guard lock(mutex_);
  if (!monitors_) return std::unexpected(std::string("the desktop cannot be asked for its monitors"));
  return *monitors_;
}

void HeadlessBackend::set_monitors(std::optional<std::vector<Monitor>> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

}  // namespace plexa::fw::headless
