// The game's live data API: while a match runs, the game serves three JSON
// documents over HTTPS on the loopback address. The pages read them through
// `live_get` and wait for the active player's level or ability ranks to
// change through `live_active_wait`. Every fetch goes through Core's
// `live_client` (pinned trust, loopback peers only, 3 s per request).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "league/lcu/tls.hpp"

namespace plexa {

// Where the game serves the documents; a document's address is this followed
// by its name.
inline constexpr std::string_view live_base_url = "https://127.0.0.1:2999/liveclientdata/";

// The live data API as the program reaches it: the second pinned local
// client and where the API is served.
struct LiveState {
  std::shared_ptr<LocalHttpClient> client;
  std::string base = std::string(live_base_url);
};

// Fetches one of "allgamedata", "activeplayer", "eventdata" (exact, case-
// sensitive) from `base_url` and parses it. Errors:
//   "live_get: unknown document <which>"    any other name, as given
//   "liveclient: <client's description>"    refused, TLS refusal, 3 s limit
//                                           (its one line, not its causes)
//   "liveclient: HTTP <status>"             any status but 200
//   "liveclient: non-JSON response"         a body that is not JSON
std::expected<common::Json, std::string> live_fetch(const LocalHttpClient& client, std::string_view which,
                                                    std::string_view base_url = live_base_url);

// The compact JSON text of [level, Q, W, E, R ability levels] of an
// "activeplayer" document, each copied as given, null where the document
// has no such member.
std::string live_active_key(const common::Json& doc);

// The pace of one wait: fetches begin `interval` apart (everyMs clamped to
// 50..1000 ms); the call gives up after `limit` (waitMs clamped to
// everyMs..5000 ms, so a page asking for a slower pace than we poll at still
// waits at least that long).
struct LiveWaitPace {
  std::chrono::milliseconds interval;
  std::chrono::milliseconds limit;
};
LiveWaitPace live_wait_pace(std::uint64_t every_ms, std::uint64_t wait_ms);

using LiveFetch = std::function<std::expected<common::Json, std::string>()>;
// Runs `next` once `delay` has passed (at once for 0), holding no thread in
// between; an error when it cannot.
using LiveWaitTimer =
    std::function<std::expected<void, std::string>(std::chrono::milliseconds delay, std::function<void()> next)>;
using LiveWaitDone = std::function<void(std::expected<common::Json, std::string>)>;

// The long poll of `live_active_wait` over `fetch_active` (one fetch of the
// "activeplayer" document), timed by `clock`, the pauses between fetches
// left to `timer`. Calls `done` once: with {"doc", "key", "reads", "fails"}
// as soon as a document's key differs from `since` (at once when `since` is
// absent), or with the latest document once the limit has passed; with the
// last fetch's error when fetches kept failing until the limit (or with the
// timer's error). The limit is checked only after a fetch. The first fetch
// runs before this returns, each later one where `timer` runs it.
void live_active_wait(LiveFetch fetch_active, std::shared_ptr<common::Clock> clock, LiveWaitTimer timer,
                      const std::optional<std::string>& since, std::uint64_t every_ms, std::uint64_t wait_ms,
                      LiveWaitDone done);

}  // namespace plexa
