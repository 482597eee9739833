// The League client's event socket: one WebSocket (TLS, pinned trust) to the
// client's event endpoint while it is connected, subscribed to the game-flow
// and champion-select sessions and the summoner's ranked standing; each event
// updates the record and reaches every window. Also the page command that
// replays the current state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "league/lcu/event_frame.hpp"
#include "league/lcu/runtime.hpp"

namespace plexa {

inline constexpr std::string_view lcu_gameflow_uri = "/lol-gameflow/v1/session";
inline constexpr std::string_view lcu_champselect_uri = "/lol-champ-select/v1/session";
inline constexpr std::string_view lcu_ranked_uri = "/lol-ranked/v1/current-ranked-stats";

// The largest message the event socket reads, well below the WebSocket
// library's own 16 MiB: a session is a few kilobytes, and a client that
// sends more ends the socket as a read error does.
inline constexpr std::size_t lcu_socket_message_max = 4 * 1024 * 1024;

// The subscribe messages sent after the handshake, in this order.
inline constexpr std::string_view lcu_subscribe_frames[] = {
    R"([5,"OnJsonApiEvent_lol-gameflow_v1_session"])",
    R"([5,"OnJsonApiEvent_lol-champ-select_v1_session"])",
    R"([5,"OnJsonApiEvent_lol-ranked_v1_current-ranked-stats"])",
};

// Applies one event: stores the session, publishes the game-flow phase, emits
// "lcu:gameflow" / "lcu:champselect", and on entering champion select fetches
// that session (through lcu_get's rules, over the link); a change of the
// ranked standing goes to the pages as "lcu:ranked" {"stats": ...}, so they
// show it at once. The event's text lives until it returns.
asio::awaitable<void> lcu_on_event(LcuEnv& env, const LcuEvent& event);

// Runs the event socket for the connected credentials until it ends, then
// clears the connection (credentials, champion-select session), emits
// "lcu:status" {"connected":false}, moves the state to closed and waits 1 s.
// The credentials are the coroutine's own copy: a caller that spawns it
// rather than awaiting it may pass a temporary.
asio::awaitable<void> lcu_event_socket(LcuEnv& env, std::optional<LcuConnState>& state,
                                       LcuCredentials credentials);

// Replays the current state to every window while holding the record's lock:
// "lcu:status", then the last "lcu:gameflow" and "lcu:champselect" when known,
// through the record's outbox, behind the events that wait there.
void lcu_resync(Core& core, const fw::App& app);

// The event stream of the real link: Boost.Beast WebSocket over OpenSSL with
// the pinned verifier, read on a thread of its own ("lcu-socket").
std::unique_ptr<LcuEventStream> lcu_tls_event_stream(const asio::any_io_executor& executor,
                                                     std::shared_ptr<const PinnedRootVerifier> verifier,
                                                     std::chrono::milliseconds stage_limit);

}  // namespace plexa
