// The League events on their way to the pages ("lcu:status", "lcu:gameflow",
// "lcu:champselect", "lcu:ranked"). A client can send events faster than the
// pages take them (a flood of large sessions), and the pages only need the
// latest state of each kind. So one hand-over is on its way to the pages at
// a time, and the next goes once the pages have taken it; the events that
// come meanwhile wait in order, up to a bound, beyond which a newer event of
// a name replaces the one of that name still waiting. A flood costs the host
// a few sessions' worth of memory, not the flood, and the newest state of
// each kind still reaches the pages.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"

namespace plexa::fw {
class App;
}

namespace plexa {

// Payload bytes that may wait in order; beyond them only the newest event of
// each name waits. A hand-over carries at most about this beside the newest
// of each name, and every copy of it on its way (the message to the page,
// the page's process and script) is as large: kept small, a flood of large
// sessions costs each of them a session or two.
inline constexpr std::size_t lcu_outbox_bound = 1024 * 1024;
// A hand-over the pages have not confirmed by then counts as taken (a page
// that hangs is the watchdog's to mend, not a reason to stop for good).
inline constexpr std::chrono::seconds lcu_outbox_taken_limit{5};

class LcuOutbox : public std::enable_shared_from_this<LcuOutbox> {
 public:
  // Sends the event (its payload JSON text) to every window; never waits.
  // `clock` times the hand-over on its way.
  void send(const fw::App& app, const std::shared_ptr<common::Clock>& clock, std::string event,
            std::string payload);

 private:
  struct Waiting {
    std::string event;
    std::string payload;
  };
  // On the main thread: hands every waiting event to the pages.
  void hand_over(const fw::App& app, const std::shared_ptr<common::Clock>& clock);
  // On the main thread: the pages have taken hand-over number `handover`.
  void taken(const fw::App& app, const std::shared_ptr<common::Clock>& clock, std::uint64_t handover);
  // Posts hand_over to the main thread when it is due and not yet posted;
  // called with `mutex_` held, the lock released before posting.
  void schedule(const fw::App& app, const std::shared_ptr<common::Clock>& clock, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::deque<Waiting> waiting_;
  std::size_t waiting_bytes_ = 0;
  bool scheduled_ = false;
  // When the hand-over on its way left; none on its way when absent.
  std::optional<std::chrono::steady_clock::time_point> handed_at_;
  // The number of the last hand-over: a confirmation that comes after its
  // limit passed belongs to an earlier one than the one on its way.
  std::uint64_t handovers_ = 0;
};

}  // namespace plexa
