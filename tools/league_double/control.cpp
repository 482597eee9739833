/*
 * Lets a test inspect and steer the double's shared State through HTTP requests under one path
 * prefix. handle_control finds the command by method and name, parses the body and runs the
 * command's function, which returns either a JSON answer or an error text that becomes a 400. The
 * functions check the members they use before they touch State, so a refused request leaves it as
 * it was. Work on connections and sessions is handed to helpers that take the same State.
 */
#include "control.hpp"

#include "rest_routes.hpp"
#include "ws_session.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <expected>
#include <functional>

namespace league_double {

namespace {

using Answer = std::expected<json, std::string>;

constexpr std::string_view kPrefix = "/__double/";
// Ten minutes.
constexpr std::int64_t kMaxDelayMs = 600'000;
constexpr std::int64_t kMaxBurst = 100'000'000;
// Padding of one burst event: enough for a flood of large sessions.
constexpr std::int64_t kMaxPad = 64 * 1024 * 1024;

// A missing, null or non-string member gives the same error; an empty string is accepted.
std::expected<std::string, std::string> text_member(const json& body, const char* key) {
  auto member = body.find(key);
  if (member == body.end() || !member->is_string()) return std::unexpected(fmt::format("\"{}\" must be a string", key));
  return member->get<std::string>();
}

// An optional integer member within [low, high].
std::expected<std::optional<std::int64_t>, std::string> number_member(const json& body, const char* key,
                                                                       std::int64_t low, std::int64_t high) {
  // The result has three forms: an error, success holding nullopt when the member is absent or
  // null, and success holding the number. Callers therefore test twice and read the number with a
  // double dereference.
  auto member = body.find(key);
  if (member == body.end() || member->is_null()) return std::nullopt;
  // 5.0 is refused too, since the parser stores it as a float.
  if (!member->is_number_integer()) return std::unexpected(fmt::format("\"{}\" must be an integer", key));
  // An unsigned value above the int64 range turns negative here and then fails the lower bound,
  // which is 0 or more for every caller.
  auto value = member->get<std::int64_t>();
  if (value < low || value > high) return std::unexpected(fmt::format("\"{}\" must lie in {}..{}", key, low, high));
  return value;
}

// An optional text member; absent gives `fallback`.
std::expected<std::string, std::string> optional_text(const json& body, const char* key, std::string fallback) {
  // Only an absent member gets the fallback. An explicit null reaches text_member and is refused,
  // unlike in number_member.
  if (!body.contains(key)) return fallback;
  return text_member(body, key);
}

// A null status means that the route was stored without one. The body and content type are left
// out of this summary.
json route_json(const CannedRoute& route) {
  return {{"method", route.method},
          {"path", route.path},
          {"status", route.status ? json(*route.status) : json(nullptr)},
          {"delay_ms", route.delay.count()},
          {"drop", route.drop}};
}

Answer report_state(State& state, const json&) {
  json sessions = json::array();
  // The list holds plain pointers that are followed here, so a session must leave it before it is
  // destroyed.
  for (const auto* session : state.sessions) {
    sessions.push_back({{"topics", session->topics()},
                        {"pending_frames", session->pending_frames()},
                        {"pongs", session->pongs()}});
  }
  json routes = json::array();
  for (const auto& route : state.routes) routes.push_back(route_json(route));
  return json{{"phase", state.phase},
              {"champ_select", state.champ_select ? *state.champ_select : json(nullptr)},
              {"ranked_queues", state.ranked_queues},
              {"stall", stall_name(state.stall)},
              {"routes", routes},
              {"sessions", sessions}};
}

// Reading the log does not clear it, so a later call reports the same requests again.
Answer report_requests(State& state, const json&) {
  json requests = json::array();
  for (const auto& request : state.requests) {
    requests.push_back({{"method", request.method},
                        {"target", request.target},
                        {"content_type", request.content_type},
                        {"body", request.body},
                        {"authorized", request.authorized}});
  }
  return json{{"requests", requests}};
}

Answer change_phase(State& state, const json& body) {
  auto phase = text_member(body, "phase");
  if (!phase) return std::unexpected(phase.error());
  set_phase(state, *phase);
  // Answers with the phase as State now holds it, not with the text received.
  return json{{"phase", state.phase}};
}

Answer change_champ_select(State& state, const json& body) {
  auto session = body.find("session");
  // Null is a value of its own here, so leaving the member out is an error rather than a way to
  // clear the session.
  if (session == body.end() || !(session->is_null() || session->is_object())) {
    return std::unexpected("\"session\" must be an object or null");
  }
  // Null becomes an empty optional, which report_state shows as null again.
  set_champ_select(state, session->is_null() ? std::nullopt : std::optional<json>(*session));
  return json{{"champ_select", *session}};
}

Answer change_ranked(State& state, const json& body) {
  auto queues = body.find("queues");
  // An empty list passes and leaves no queues.
  if (queues == body.end() || !queues->is_array() ||
      !std::all_of(queues->begin(), queues->end(), [](const json& entry) {
        // The contains test must come before the lookup: operator[] on a const object requires
        // that the key exists.
        return entry.is_object() && entry.contains("queueType") && entry["queueType"].is_string();
      })) {
    return std::unexpected("\"queues\" must be a list of objects with a \"queueType\" string");
  }
  set_ranked_queues(state, *queues);
  return json{{"queues", state.ranked_queues}};
}

// Fills a local route and stores it only after the last check, so a bad member neither adds a
// route nor removes the one it would replace.
Answer add_route(State& state, const json& body) {
  CannedRoute route;
  auto path = text_member(body, "path");
  if (!path || !path->starts_with('/')) return std::unexpected("\"path\" must be a string starting with '/'");
  route.path = *path;
  auto method = optional_text(body, "method", "");
  if (!method) return std::unexpected(method.error());
  auto status = number_member(body, "status", 100, 599);
  if (!status) return std::unexpected(status.error());
  auto delay = number_member(body, "delay_ms", 0, kMaxDelayMs);
  if (!delay) return std::unexpected(delay.error());
  // The fallback is the default that CannedRoute itself gives.
  auto content_type = optional_text(body, "content_type", route.content_type);
  if (!content_type) return std::unexpected(content_type.error());
  route.method = *method;
  route.content_type = *content_type;
  // The outer dereference opens the expected, the inner one the optional; without a status,
  // route.status keeps its initial value.
  if (*status) route.status = static_cast<unsigned>(**status);
  route.delay = std::chrono::milliseconds(delay->value_or(0));
  if (body.contains("body") && body.contains("json")) return std::unexpected("give \"body\" or \"json\", not both");
  if (body.contains("json")) {
    // The value is sent as JSON text: "json": "x" gives a body of three characters, quotes
    // included, while "body": "x" gives just x.
    route.body = body["json"].dump();
  } else if (body.contains("body")) {
    auto text = text_member(body, "body");
    if (!text) return std::unexpected(text.error());
    route.body = *text;
  }
  if (body.contains("drop")) {
    if (!body["drop"].is_boolean()) return std::unexpected("\"drop\" must be true or false");
    route.drop = body["drop"].get<bool>();
  }
  // HTTP allows no body with 1xx, 204 and 304. A status of 204 with "json": null is refused too,
  // because the dumped body is the text null.
  if (route.status && !route.body.empty() &&
      (*route.status < 200 || *route.status == 204 || *route.status == 304)) {
    return std::unexpected(fmt::format("status {} cannot carry a body", *route.status));
  }
  // Path and method together are the key, so adding the same pair again replaces the old route and
  // moves it to the end. An empty method is a key of its own: such a route and a GET route can
  // share a path.
  std::erase_if(state.routes, [&](const CannedRoute& old) { return old.path == route.path && old.method == route.method; });
  state.routes.push_back(route);
  return route_json(route);
}

Answer remove_route(State& state, const json& body) {
  auto path = text_member(body, "path");
  if (!path) return std::unexpected(path.error());
  auto method = optional_text(body, "method", "");
  if (!method) return std::unexpected(method.error());
  // Without a method this removes only the route stored without one, not every route on the path.
  // Finding none is no error; the count is then 0.
  auto removed = std::erase_if(
      state.routes, [&](const CannedRoute& route) { return route.path == *path && route.method == *method; });
  return json{{"removed", removed}};
}

Answer change_stall(State& state, const json& body) {
  auto name = text_member(body, "stage");
  if (!name) return std::unexpected(name.error());
  auto stall = stall_from_name(*name);
  if (!stall) return std::unexpected("\"stage\" must be one of tcp, tls, upgrade, none");
  state.stall = *stall;
  return json{{"stall", stall_name(state.stall)}};
}

Answer drop_connections(State& state, const json& body) {
  auto how = optional_text(body, "how", "reset");
  if (!how) return std::unexpected(how.error());
  // The two ways differ in reach: "reset" goes through state.connections, "close" through the
  // sessions. The answer's key, "dropped" or "closing", tells which one ran.
  if (*how == "reset") return json{{"dropped", state.connections.close_all()}};
  if (*how == "close") return json{{"closing", close_sessions(state)}};
  return std::unexpected("\"how\" must be reset or close");
}

Answer push_event(State& state, const json& body) {
  auto uri = text_member(body, "uri");
  if (!uri) return std::unexpected(uri.error());
  auto event_type = optional_text(body, "eventType", "Update");
  if (!event_type) return std::unexpected(event_type.error());
  // Absent data is published as null. value() needs an object, which handle_control has checked.
  publish_event(state, *uri, *event_type, body.value("data", json(nullptr)));
  return json{{"topic", topic_of(*uri)}};
}

Answer push_raw(State& state, const json& body) {
  // "ping" wins: any "text" or "binary" beside it is ignored.
  if (body.contains("ping")) {
    auto payload = text_member(body, "ping");
    if (!payload) return std::unexpected(payload.error());
    // A WebSocket control frame holds at most 125 bytes of payload; size() counts UTF-8 bytes, not
    // characters.
    if (payload->size() > beast::websocket::ping_data::static_capacity) return std::unexpected("\"ping\" is at most 125 bytes");
    send_ping(state, *payload);
    return json{{"sessions", state.sessions.size()}};
  }
  bool binary = body.contains("binary");
  // Equal flags mean that both members are there or neither is, and both cases are refused.
  if (binary == body.contains("text")) return std::unexpected("give \"text\" or \"binary\"");
  auto payload = text_member(body, binary ? "binary" : "text");
  if (!payload) return std::unexpected(payload.error());
  send_raw(state, *payload, binary);
  return json{{"sessions", state.sessions.size()}};
}

Answer push_burst(State& state, const json& body) {
  auto count = number_member(body, "count", 0, kMaxBurst);
  if (!count) return std::unexpected(count.error());
  // This tests whether a count was given, not its value: 0 is accepted.
  if (!*count) return std::unexpected("\"count\" must be given");
  auto pad = number_member(body, "pad", 0, kMaxPad);
  if (!pad) return std::unexpected(pad.error());
  // The lower bounds of 0 above rule out negative numbers, so the casts to size_t keep the values.
  auto sessions = send_burst(state, static_cast<std::size_t>(**count), static_cast<std::size_t>(pad->value_or(0)));
  return json{{"count", **count}, {"pad", pad->value_or(0)}, {"sessions", sessions}};
}

Answer reset_state(State& state, const json&) {
  state.reset();
  return json::object();
}

// Method and name together identify a command; "route" appears twice, to add with POST and to
// remove with DELETE.
struct Command {
  http::verb method;
  std::string_view name;
  std::function<Answer(State&, const json&)> run;
};

const std::vector<Command>& commands() {
  // Built on the first call and shared afterwards. A new command needs only its function and a row
  // here, with a pair of method and name not yet taken, since the search stops at the first match.
  static const std::vector<Command> table{
      {http::verb::get, "state", report_state},
      {http::verb::get, "requests", report_requests},
      {http::verb::post, "phase", change_phase},
      {http::verb::post, "champ-select", change_champ_select},
      {http::verb::post, "ranked", change_ranked},
      {http::verb::post, "route", add_route},
      {http::verb::delete_, "route", remove_route},
      {http::verb::post, "stall", change_stall},
      {http::verb::post, "drop", drop_connections},
      {http::verb::post, "event", push_event},
      {http::verb::post, "send", push_raw},
      {http::verb::post, "burst", push_burst},
      {http::verb::post, "reset", reset_state},
  };
  return table;
}

Response refusal(const Request& request, http::status status, std::string text) {
  return json_response(request, status, json{{"error", std::move(text)}}.dump());
}

}  // namespace

Response handle_control(State& state, const Request& request) {
  auto target = std::string_view(request.target());
  if (!target.starts_with(kPrefix)) return refusal(request, http::status::not_found, "not a control path");
  // The rest of the target must equal a command's name exactly, so "state/" or "state?x=1" finds
  // nothing.
  auto name = target.substr(kPrefix.size());
  const auto& table = commands();
  auto command = std::find_if(table.begin(), table.end(), [&](const Command& candidate) {
    return candidate.method == request.method() && candidate.name == name;
  });
  if (command == table.end()) {
    return refusal(request, http::status::not_found,
                   fmt::format("no control command {} {}", request.method_string(), target));
  }
  // An empty body counts as {}, so GET requests need none. With exceptions off, malformed text
  // parses to a discarded value that is not an object, so it gets the same 400 as an array or a
  // number.
  json body = request.body().empty() ? json::object() : json::parse(request.body(), nullptr, false);
  if (!body.is_object()) return refusal(request, http::status::bad_request, "the body must be a JSON object");
  auto answer = command->run(state, body);
  if (!answer) return refusal(request, http::status::bad_request, answer.error());
  // Only commands that succeeded are logged; refusals return earlier.
  log_line(fmt::format("control: {} {}", request.method_string(), name));
  return json_response(request, http::status::ok, answer->dump());
}

}  // namespace league_double
