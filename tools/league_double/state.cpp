/*
 * Keeps what the double has been told to answer and what it has been asked, and builds the replies
 * it sends. Route lookup reads a scripted list, the request log is bounded, and a reset empties
 * both while leaving the password and the live sockets in place. Error replies go through the JSON
 * reply builder, so both carry the same headers.
 */
#include "state.hpp"

#include <openssl/evp.h>

#include <fmt/core.h>

#include <array>
#include <cstdio>

namespace league_double {

namespace {

constexpr std::array<std::pair<Stall, std::string_view>, 4> kStallNames{{
    {Stall::none, "none"},
    {Stall::tcp, "tcp"},
    {Stall::tls, "tls"},
    {Stall::upgrade, "upgrade"},
}};

}  // namespace

void log_line(std::string_view text) {
  fmt::print(stderr, "league double: {}\n", text);
  std::fflush(stderr);
}

void LogFailure::operator()(const std::exception_ptr& failure) const {
  // A null pointer means the coroutine finished normally; rethrowing it would be undefined
  // behaviour.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    log_line(fmt::format("{} ended: {}", what, error.what()));
  } catch (...) {
    log_line(fmt::format("{} ended by an unknown exception", what));
  }
}

std::optional<Stall> stall_from_name(std::string_view name) {
  for (const auto& [stall, text] : kStallNames) {
    if (text == name) return stall;
  }
  return std::nullopt;
}

std::string_view stall_name(Stall stall) {
  for (const auto& [value, text] : kStallNames) {
    if (value == stall) return text;
  }
  return "none";
}

const CannedRoute* State::find_route(std::string_view method, std::string_view path) const {
  // An exact method match returns at once, wherever it stands; the first route with an empty
  // method is only remembered as the fallback. The result points into routes, so clearing them
  // leaves it dangling.
  const CannedRoute* any_method = nullptr;
  for (const auto& route : routes) {
    if (route.path != path) continue;
    if (route.method == method) return &route;
    if (route.method.empty() && !any_method) any_method = &route;
  }
  return any_method;
}

void State::record(RecordedRequest request) {
  requests.push_back(std::move(request));
  while (requests.size() > kRecordedRequests) requests.pop_front();
}

json default_ranked_queues() {
  return json::array({
      {{"queueType", "RANKED_SOLO_5x5"}, {"tier", "GOLD"}, {"division", "II"}, {"leaguePoints", 57}, {"wins", 31},
       {"losses", 27}},
      {{"queueType", "RANKED_FLEX_SR"}, {"tier", "NONE"}, {"division", "NA"}, {"leaguePoints", 0}, {"wins", 0},
       {"losses", 0}},
  });
}

void State::reset() {
  phase = "None";
  champ_select.reset();
  ranked_queues = default_ranked_queues();
  routes.clear();
  stall = Stall::none;
  requests.clear();
}

std::string basic_auth_value(std::string_view password) {
  std::string plain = "riot:";
  plain += password;
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating NUL, hence the extra 1. With password "abc", plain is 8 bytes, the buffer 13 and
  // the returned length 12, so the resize drops the NUL.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                               reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return "Basic " + encoded;
}

Response json_response(const Request& request, http::status status, std::string body) {
  Response response{status, request.version()};
  response.set(http::field::content_type, "application/json");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  // Sets Content-Length from the body, so it must follow the body assignment.
  response.prepare_payload();
  return response;
}

Response error_response(const Request& request, http::status status, std::string_view message) {
  json body{{"errorCode", "RPC_ERROR"},
            {"httpStatus", static_cast<unsigned>(status)},
            {"implementationDetails", json::object()},
            {"message", message}};
  return json_response(request, status, body.dump());
}

}  // namespace league_double
