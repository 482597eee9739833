/*
 * Answers GET requests for the client's resources from the shared State, and changes that State
 * while announcing the change on the event stream. The same builders produce the REST body and the
 * event data, so a poller and a subscriber get the same document. The setters store first and
 * publish afterwards, because the documents are built from the State as it stands at that moment.
 */
#include "rest_routes.hpp"

#include "ws_session.hpp"

namespace league_double {

namespace {

constexpr std::string_view kGameflowPhase = "/lol-gameflow/v1/gameflow-phase";
constexpr std::string_view kChampSelectSession = "/lol-champ-select/v1/session";
constexpr std::string_view kRankedStats = "/lol-ranked/v1/current-ranked-stats";
constexpr std::string_view kRegionLocale = "/riotclient/region-locale";

// Cuts the query off before paths are compared: "/a?b=1" gives "/a". Without a '?', find returns
// npos and substr keeps the whole target.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

json gameflow_session(const State& state) {
  return json{{"phase", state.phase},
              {"gameClient", {{"running", state.phase == "InProgress"}, {"serverIp", ""}, {"serverPort", 0}}},
              {"gameData", {{"gameId", 0}, {"isCustomGame", false}, {"queue", {{"id", -1}, {"type", ""}}}}},
              {"map", json::object()}};
}

json ranked_stats(const State& state) {
  json by_queue = json::object();
  // Entries with the same queueType overwrite each other here, so the last one wins in the map
  // while the list keeps them all.
  for (const auto& entry : state.ranked_queues) by_queue[entry.value("queueType", "")] = entry;
  return json{{"queues", state.ranked_queues}, {"queueMap", by_queue}};
}

Response answer_rest(const State& state, const Request& request) {
  auto path = path_of(request.target());
  // Checked before the path, so a POST to an unknown path gets 405, not 404.
  if (request.method() != http::verb::get) {
    return error_response(request, http::status::method_not_allowed, "Method not allowed");
  }
  if (path == kGameflowSessionUri) return json_response(request, http::status::ok, gameflow_session(state).dump());
  if (path == kGameflowPhase) return json_response(request, http::status::ok, json(state.phase).dump());
  if (path == kRankedStats) return json_response(request, http::status::ok, ranked_stats(state).dump());
  if (path == kRegionLocale) {
    json region{{"locale", "en_GB"}, {"region", "EUW"}, {"webLanguage", "en"}, {"webRegion", "euw"}};
    return json_response(request, http::status::ok, region.dump());
  }
  if (path == kChampSelectSession) {
    // No session is an error answer, not an empty document, in step with the "Delete" event of
    // set_champ_select.
    if (!state.champ_select) return error_response(request, http::status::not_found, "No active delegate");
    return json_response(request, http::status::ok, state.champ_select->dump());
  }
  return error_response(request, http::status::not_found, "Invalid URI format");
}

void set_phase(State& state, std::string phase) {
  state.phase = std::move(phase);
  // The phase event carries a bare JSON string, such as "Lobby"; the session event after it
  // carries the whole document.
  publish_event(state, kGameflowPhase, "Update", json(state.phase));
  publish_event(state, kGameflowSessionUri, "Update", gameflow_session(state));
}

void set_ranked_queues(State& state, json queues) {
  state.ranked_queues = std::move(queues);
  publish_event(state, kRankedStats, "Update", ranked_stats(state));
}

void set_champ_select(State& state, std::optional<json> session) {
  state.champ_select = std::move(session);
  if (state.champ_select) {
    publish_event(state, kChampSelectSession, "Update", *state.champ_select);
  } else {
    publish_event(state, kChampSelectSession, "Delete", nullptr);
  }
}

}  // namespace league_double
