// The control surface of the double, served on its control port under
// /__double/ (same Basic authentication as the API). Every command takes and
// answers a JSON object; a refused command answers 400 {"error": text}.
//
//   GET    /__double/state        phase, champion select, ranked queues, stall, routes,
//                                 open event sockets
//   GET    /__double/requests     the last 200 API requests (method, target, content_type,
//                                 body, authorized); the Authorization header is never kept
//   POST   /__double/phase        {"phase":"ChampSelect"}: game-flow phase and session
//                                 events go out
//   POST   /__double/champ-select {"session":{...}} or {"session":null} (a "Delete" event)
//   POST   /__double/ranked       {"queues":[{"queueType":"RANKED_SOLO_5x5","tier":"GOLD",
//                                 "division":"II","leaguePoints":57},...]}: the signed-in
//                                 summoner's ranked entries (current-ranked-stats), an
//                                 "Update" event goes out
//   POST   /__double/route        {"path":"/x", "method":"GET", "status":404, "body":"text" or
//                                 "json":value, "content_type":"...", "delay_ms":3000,
//                                 "drop":true}; method absent: any; status absent: the
//                                 default answer after the delay
//   DELETE /__double/route        {"path":"/x", "method":"GET"}: removes that route
//   POST   /__double/stall        {"stage":"tcp"|"tls"|"upgrade"|"none"} for new API connections
//   POST   /__double/drop         {"how":"reset"} cuts every API connection and event socket;
//                                 {"how":"close"} closes the event sockets with a Close message
//   POST   /__double/event        {"uri":"/lol-...", "eventType":"Update", "data":...}
//   POST   /__double/send         {"text":"..."} or {"binary":"..."}: raw message to every socket
//   POST   /__double/burst        {"count":N, "pad":B}: N game-flow session events, as fast as
//                                 the sockets take them, data {"phase":..., "seq":0..N-1}; with
//                                 "pad" (0..64 MiB), each data also carries "pad", a string of
//                                 B bytes (a flood of large sessions)
//   POST   /__double/reset        start-up state (phase None, no champion select, the default
//                                 ranked queues, no routes, no stall, no recorded requests);
//                                 sends no event
#pragma once

#include "state.hpp"

namespace league_double {

Response handle_control(State& state, const Request& request);

}  // namespace league_double
