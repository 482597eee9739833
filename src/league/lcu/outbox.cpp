#include "league/lcu/outbox.hpp"

#include <algorithm>

#include "core/core.hpp"
#include "framework/app.hpp"

namespace plexa {

void LcuOutbox::send(const fw::App& app, const std::shared_ptr<common::Clock>& clock, std::string event,
                     std::string payload) {
  std::unique_lock lock(mutex_);
  if (handed_at_ && clock->monotonic_now() - *handed_at_ >= lcu_outbox_taken_limit) handed_at_.reset();
  waiting_bytes_ += payload.size();
  if (waiting_bytes_ > lcu_outbox_bound) {
    // Over the bound: the pages get the newest of this name only.
    std::erase_if(waiting_, [&](const Waiting& older) {
      if (older.event != event) return false;
      waiting_bytes_ -= older.payload.size();
      return true;
    });
  }
  waiting_.push_back({std::move(event), std::move(payload)});
  schedule(app, clock, lock);
}

void LcuOutbox::schedule(const fw::App& app, const std::shared_ptr<common::Clock>& clock,
                         std::unique_lock<std::mutex>& lock) {
  if (scheduled_ || handed_at_ || waiting_.empty()) return;
  scheduled_ = true;
  lock.unlock();
  // The posted task and the taken notice hold the application weakly: the
  // application keeps both until they run, and a page that never takes its
  // events must not keep the application alive.
  const std::weak_ptr<LcuOutbox> weak = weak_from_this();
  const std::weak_ptr<fw::AppCore> weak_app = app.core();
  const auto posted = app.run_on_main([weak, weak_app, clock] {
    const auto outbox = weak.lock();
    const auto core = weak_app.lock();
    if (outbox && core) outbox->hand_over(fw::App(core), clock);
  });
  if (!posted) {
    // The event loop has ended: nobody takes events any more.
    lock.lock();
    waiting_.clear();
    waiting_bytes_ = 0;
  }
}

void LcuOutbox::hand_over(const fw::App& app, const std::shared_ptr<common::Clock>& clock) {
  std::deque<Waiting> handed;
  std::uint64_t handover = 0;
  {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    if (handed_at_ || waiting_.empty()) return;
    handed.swap(waiting_);
    waiting_bytes_ = 0;
    handed_at_ = clock->monotonic_now();
    handover = ++handovers_;
  }
  const std::weak_ptr<LcuOutbox> weak = weak_from_this();
  const std::weak_ptr<fw::AppCore> weak_app = app.core();
  const auto over = [weak, weak_app, clock, handover] {
    const auto outbox = weak.lock();
    const auto core = weak_app.lock();
    if (outbox && core) outbox->taken(fw::App(core), clock, handover);
  };
  // Once the limit has passed the hand-over counts as taken and what waits
  // goes, also when no event comes to notice it. The core's timers keep
  // this until it runs, so it holds the application weakly too. Should no
  // timer be set, the next event still finds the limit passed.
  if (const auto core = app.try_state<Core>()) {
    core->deadlines->after(lcu_outbox_taken_limit, [weak_app, over] {
      if (const auto alive = weak_app.lock()) fw::App(alive).run_on_main(over);
    });
  }
  // Taken once every event of the hand-over has been.
  auto left = std::make_shared<std::size_t>(handed.size());
  const auto one_taken = [left, over] {
    if (--*left == 0) over();
  };
  for (Waiting& each : handed) {
    if (!app.emit_written(each.event, std::move(each.payload), one_taken)) one_taken();
  }
}

void LcuOutbox::taken(const fw::App& app, const std::shared_ptr<common::Clock>& clock, std::uint64_t handover) {
  std::unique_lock lock(mutex_);
  if (handover != handovers_) return;
  handed_at_.reset();
  schedule(app, clock, lock);
}

}  // namespace plexa
