/*
 * Fetches the game's local live documents and runs the long poll that waits for the active
 * player's level or ability ranks to change. Both commands look up Core and read through
 * live_fetch, which turns each kind of failure into an error text. The poll is a chain of rounds:
 * a round fetches, compares the document's key with the caller's, then answers or gives the timer
 * a closure that starts the next round. The closure keeps the wait alive, and rounds never
 * overlap, so the counters need no lock.
 */
#include "league/live.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "manifest/commands/commands.hpp"
#include "core/core.hpp"

namespace plexa {
namespace {

// The name is matched exactly and then appended to the base address, so nothing outside this list
// reaches a request.
constexpr std::array<std::string_view, 3> live_documents = {"allgamedata", "activeplayer", "eventdata"};

constexpr std::uint64_t poll_floor_ms = 50;
constexpr std::uint64_t poll_ceiling_ms = 1000;
constexpr std::uint64_t wait_ceiling_ms = 5000;

// `doc` → path[0] → path[1] ..., or null when a step is missing or passes
// through something that is not an object.
common::Json member_at(const common::Json& doc, std::initializer_list<std::string_view> path) {
  // Walks by pointer, so only the final value is copied. A member that holds null reads the same
  // as a missing one.
  const common::Json* at = &doc;
  for (std::string_view name : path) {
    if (!at->is_object()) return nullptr;
    auto found = at->find(name);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return *at;
}

}  // namespace

std::expected<common::Json, std::string> live_fetch(const LocalHttpClient& client, std::string_view which,
                                                    std::string_view base_url) {
  if (std::ranges::find(live_documents, which) == live_documents.end()) {
    return std::unexpected(fmt::format("live_get: unknown document {}", which));
  }
  LocalHttpRequest request;
  request.url = fmt::format("{}{}", base_url, which);
  auto response = client.send(request, LocalHttpFailureText::description);
  if (!response) return std::unexpected(fmt::format("liveclient: {}", response.error()));
  // Checked before parsing, so an error status is reported as such even when its body is not JSON.
  if (response->status != 200) return std::unexpected(fmt::format("liveclient: HTTP {}", response->status));
  auto doc = common::json_parse(response->body);
  if (!doc) return std::unexpected(std::string("liveclient: non-JSON response"));
  return std::move(*doc);
}

// Level 6 with ranks 3, 1, 1, 1 gives [6,3,1,1,1]. Missing members still fill their places with
// null, so positions stay fixed and keys compare as plain text.
std::string live_active_key(const common::Json& doc) {
  common::Json key = common::Json::array();
  key.push_back(member_at(doc, {"level"}));
  for (std::string_view ability : {"Q", "W", "E", "R"}) {
    key.push_back(member_at(doc, {"abilities", ability, "abilityLevel"}));
  }
  return common::json_write(key);
}

// Clamping happens on the unsigned values, before they become signed durations. For example, 3000
// and 1000 give an interval of 1000 ms and a limit of 3000 ms; 8000 and 100 give 1000 ms and 5000
// ms.
LiveWaitPace live_wait_pace(std::uint64_t every_ms, std::uint64_t wait_ms) {
  const std::uint64_t interval = std::clamp(every_ms, poll_floor_ms, poll_ceiling_ms);
  // The page's own interval is the floor of the limit, but never above the
  // ceiling: an interval above 5 s would put the floor over it, and the
  // promise that a wait ends within 5 s (plus one interval and one fetch)
  // holds whatever the page sends.
  const std::uint64_t limit = std::clamp(wait_ms, std::min(every_ms, wait_ceiling_ms), wait_ceiling_ms);
  return {std::chrono::milliseconds(interval), std::chrono::milliseconds(limit)};
}

namespace {

// One wait in progress: it lives on in the timer's closure between fetches.
class LiveActiveWait : public std::enable_shared_from_this<LiveActiveWait> {
 public:
  LiveActiveWait(LiveFetch fetch, std::shared_ptr<common::Clock> clock, LiveWaitTimer timer,
                 std::optional<std::string> since, LiveWaitPace pace, LiveWaitDone done)
      : fetch_(std::move(fetch)),
        clock_(std::move(clock)),
        timer_(std::move(timer)),
        since_(std::move(since)),
        pace_(pace),
        done_(std::move(done)),
        start_(clock_->boot_now()) {}

  void fetch_once() {
    const auto fetch_began = clock_->boot_now();
    auto doc = fetch_();
    // Taken after the fetch, so the fetch's own time counts towards the limit.
    const auto elapsed = clock_->boot_now() - start_;
    if (doc) {
      ++reads_;
      // The key must be built before the document is moved into the answer.
      std::string key = live_active_key(*doc);
      if (!since_ || *since_ != key || elapsed >= pace_.limit) {
        common::Json answer = common::Json::object();
        answer["doc"] = std::move(*doc);
        answer["key"] = std::move(key);
        answer["reads"] = reads_;
        answer["fails"] = fails_;
        return done_(std::move(answer));
      }
    } else {
      // Before the limit a failure is only counted. At the limit it ends the wait with its error,
      // even if earlier rounds read a document.
      ++fails_;
      if (elapsed >= pace_.limit) return done_(std::unexpected(std::move(doc.error())));
    }
    // The next fetch begins one interval after this one began.
    const auto since_fetch_began = clock_->boot_now() - fetch_began;
    // With an interval of 250 ms, a fetch of 80 ms leaves a pause of 170 ms, and one of 400 ms
    // leaves none.
    const auto pause = since_fetch_began < pace_.interval
                           ? std::chrono::duration_cast<std::chrono::milliseconds>(pace_.interval - since_fetch_began)
                           : std::chrono::milliseconds(0);
    // Once the timer accepts the closure, the next round may already run on another thread, so
    // this one must not touch the members afterwards.
    if (auto set = timer_(pause, [self = shared_from_this()] { self->fetch_once(); }); !set) {
      done_(std::unexpected(std::move(set.error())));
    }
  }

 private:
  LiveFetch fetch_;
  // Must stay declared before start_, whose initialiser reads it.
  std::shared_ptr<common::Clock> clock_;
  LiveWaitTimer timer_;
  std::optional<std::string> since_;
  LiveWaitPace pace_;
  LiveWaitDone done_;
  // The wait's limit counts time asleep.
  common::BootTime start_;
  std::uint32_t reads_ = 0;
  std::uint32_t fails_ = 0;
};

}  // namespace

void live_active_wait(LiveFetch fetch_active, std::shared_ptr<common::Clock> clock, LiveWaitTimer timer,
                      const std::optional<std::string>& since, std::uint64_t every_ms, std::uint64_t wait_ms,
                      LiveWaitDone done) {
  // shared_from_this needs the object to be owned by a shared_ptr. This temporary one covers the
  // first round only; `since` is copied because later rounds outlive the reference.
  std::make_shared<LiveActiveWait>(std::move(fetch_active), std::move(clock), std::move(timer), since,
                                   live_wait_pace(every_ms, wait_ms), std::move(done))
      ->fetch_once();
}

}  // namespace plexa

namespace plexa::commands {

namespace {

std::expected<std::shared_ptr<Core>, std::string> live_core(const CommandCall& call) {
  auto core = call.app.try_state<Core>();
  if (!core) return std::unexpected(std::string("the application state is not ready"));
  return core;
}

}  // namespace

CommandResult cmd_live_get(const CommandCall& call, const LiveGetArgs& args) {
  auto core = live_core(call);
  if (!core) return std::unexpected(std::move(core.error()));
  auto doc = live_fetch(*(*core)->live->client, args.which, (*core)->live->base);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return Answer(std::move(*doc));
}

// Each fetch runs as a pool task; between fetches the call waits on Core's
// timer and holds no thread, so any number of waits leave the pool to the
// other commands.
CommandResult cmd_live_active_wait(const CommandCall& call, const LiveActiveWaitArgs& args) {
  auto core = live_core(call);
  if (!core) return std::unexpected(std::move(core.error()));
  if (!call.responder) return std::unexpected(std::string("live_active_wait: no call to answer"));
  // Holds its own copies of the client pointer and the address, since rounds run after this
  // command has returned.
  auto fetch = [client = (*core)->live->client, base = (*core)->live->base] {
    return live_fetch(*client, "activeplayer", base);
  };
  auto timer = [app = call.app, deadlines = (*core)->deadlines](std::chrono::milliseconds pause,
                                                                std::function<void()> next)
      -> std::expected<void, std::string> {
    // The deadline's callback only queues the round, so a slow fetch does not hold up the timer.
    auto fetch_on_pool = [app, next = std::move(next)] { app.spawn_task(next); };
    // A zero pause still goes through the pool; running the round inline would nest one call in
    // the next while fetches stay slow.
    if (pause.count() <= 0) {
      fetch_on_pool();
      return {};
    }
    return deadlines->after(pause, std::move(fetch_on_pool));
  };
  live_active_wait(std::move(fetch), (*core)->clock, std::move(timer), args.since, args.every_ms, args.wait_ms,
                   [responder = *call.responder](std::expected<common::Json, std::string> answer) {
                     if (answer) {
                       responder.resolve(std::move(*answer));
                     } else {
                       responder.reject(std::move(answer.error()));
                     }
                   });
  // Returned even when the first round, which runs inside the call above, has already answered
  // through the responder.
  return Deferred{};
}

}  // namespace plexa::commands
