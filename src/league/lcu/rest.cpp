/*
 * Sends the pages' requests to the League client's local API and returns its answers. A request
 * first passes the path rules, then takes a copy of the current credentials, and only then goes
 * out over the local HTTPS client. Reads come back as parsed JSON and fail on any status outside
 * 200 to 299; general requests return the status and the body text whatever the status is. The two
 * commands at the end wrap these calls for the pages and pass error texts on unchanged.
 */
#include "league/lcu/rest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>

#include "manifest/commands/commands.hpp"
#include "common/encoding.hpp"
#include "common/https.hpp"
#include "common/utf8.hpp"
#include "core/core.hpp"

namespace plexa {
namespace {

// "%2e", "%2f" or "%5c" in any letter case.
bool has_encoded_dot_or_separator(std::string_view text) {
  // The bound leaves two characters after each '%' examined, so a cut-off "%2" at the end is no
  // match.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '%') continue;
    const std::string_view code = text.substr(i + 1, 2);
    if (common::ascii_iequals(code, "2e") || common::ascii_iequals(code, "2f") || common::ascii_iequals(code, "5c")) return true;
  }
  return false;
}

// Signs and empty segments fail, so neither "-1" nor the gap in "a//b" can stand for a number.
bool digits_segment(std::string_view segment) {
  return !segment.empty() && segment.size() <= 20 &&
         std::ranges::all_of(segment, [](char c) { return c >= '0' && c <= '9'; });
}

// Compares segment by segment: "/a/5/b" fits "/a/{n}/b", while "/a/x/b" does not. The leading '/'
// gives both sides an empty first segment.
bool matches_pattern(std::string_view path, std::string_view pattern) {
  auto path_segments = path | std::views::split('/');
  auto pattern_segments = pattern | std::views::split('/');
  auto p = path_segments.begin();
  auto q = pattern_segments.begin();
  for (; p != path_segments.end() && q != pattern_segments.end(); ++p, ++q) {
    const std::string_view have((*p).begin(), (*p).end());
    const std::string_view want((*q).begin(), (*q).end());
    if (want == "{n}" ? !digits_segment(have) : have != want) return false;
  }
  // Both must end together. A trailing '/' adds an empty segment, so "/a/5/" does not fit
  // "/a/{n}".
  return p == path_segments.end() && q == pattern_segments.end();
}

std::vector<std::pair<std::string, std::string>> auth_headers(const LcuCredentials& credentials) {
  return {{"Authorization", lcu_basic_auth(credentials)}, {"Accept", "application/json"}};
}

// Returns a copy so that the mutex is not held during the HTTP call, where it would block the
// connection loop and diagnostics. A request already under way keeps its copy even if the record's
// credentials change.
std::optional<LcuCredentials> current_credentials(const LcuState& state) {
  std::lock_guard lock(state.mutex);
  return state.inner.credentials;
}

constexpr std::string_view not_connected = "the League client is not connected";

}  // namespace

bool lcu_read_path_allowed(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // The prefix test below looks only at the start of the path, so a path with ".." could begin
  // with an allowed prefix and still resolve elsewhere. These sequences are refused in the query
  // too.
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos ||
      path.find('\\') != std::string_view::npos) {
    return false;
  }
  // Spaces, control characters and non-ASCII bytes are refused, so the path cannot break the
  // request line or add a header.
  if (!std::ranges::all_of(path, [](char c) { return c >= '!' && c <= '~'; })) return false;
  // A server may decode "%2e%2e" to ".." after the literal check above has let it through. Only
  // the part before '?' is tested, so a query value such as "?x=a%2Fb" is still accepted.
  if (has_encoded_dot_or_separator(path.substr(0, path.find('?')))) return false;
  return std::ranges::any_of(lcu_read_prefixes, [&](std::string_view prefix) { return path.starts_with(prefix); });
}

// The method is compared with its letter case: "get" does not take the read branch and must match
// a write rule like any other method. A GET is judged by the read prefixes alone.
bool lcu_request_allowed(std::string_view method, std::string_view path) {
  if (method == "GET") return lcu_read_path_allowed(path);
  if (path.find('?') != std::string_view::npos) return false;
  return std::ranges::any_of(lcu_write_rules, [&](const LcuWriteRule& rule) {
    return rule.method == method && matches_pattern(path, rule.pattern);
  });
}

std::string lcu_base_url(const LcuCredentials& credentials, std::string_view scheme) {
  return fmt::format("{}://{}:{}", scheme, credentials.use_ipv6 ? "[::1]" : "127.0.0.1", credentials.port);
}

// Base64 is an encoding, not encryption: the result reveals the password and must be kept out of
// logs just like it.
std::string lcu_basic_auth(const LcuCredentials& credentials) {
  return "Basic " + common::base64_encode("riot:" + credentials.password);
}

// Does not check the path itself; lcu_get does that before calling, and any other caller must do
// the same.
std::expected<common::Json, std::string> lcu_request_json(const LocalHttpClient& client,
                                                          const LcuCredentials& credentials, std::string_view path) {
  LocalHttpRequest request;
  request.url = lcu_base_url(credentials, "https") + std::string(path);
  request.headers = auth_headers(credentials);
  auto response = client.send(request);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(fmt::format("HTTP {}", response->status));
  }
  auto value = common::json_parse(response->body);
  if (!value) return std::unexpected("bad JSON: " + value.error());
  return std::move(*value);
}

// `get` does the actual fetch, so the checks here run the same with any fetcher. The path is
// checked first, so a forbidden path gives the same error whether or not the client is connected.
std::expected<common::Json, std::string> lcu_get(const LcuState& state, std::string_view path,
                                                 const LcuGetJson& get) {
  if (!lcu_read_path_allowed(path)) return std::unexpected(fmt::format("lcu_get: path not allowed: {}", path));
  auto credentials = current_credentials(state);
  if (!credentials) return std::unexpected(std::string(not_connected));
  return get(*credentials, path);
}

// The lambda refers to `state` and is used only during this call. `state.client` must be set by
// the time credentials are present.
std::expected<common::Json, std::string> lcu_get(const LcuState& state, std::string_view path) {
  return lcu_get(state, path, [&state](const LcuCredentials& credentials, std::string_view target) {
    return lcu_request_json(*state.client, credentials, target);
  });
}

// The rules and the body limit are checked before the credentials are read, so a refused request
// never reaches the client.
std::expected<LcuRequestAnswer, std::string> lcu_request(const LcuState& state, std::string_view method,
                                                         std::string_view path,
                                                         const std::optional<std::string>& body) {
  if (!lcu_request_allowed(method, path)) {
    return std::unexpected(fmt::format("lcu_request: {} {} is not allowed", method, path));
  }
  if (body && body->size() > lcu_request_body_limit) return std::unexpected(std::string("lcu_request: body too large"));
  auto credentials = current_credentials(state);
  if (!credentials) return std::unexpected(std::string(not_connected));

  LocalHttpRequest request;
  request.method = std::string(method);
  request.url = lcu_base_url(*credentials, "https") + std::string(path);
  request.headers = auth_headers(*credentials);
  // An absent body sends no Content-Type, whereas a present but empty one still does.
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  auto response = state.client->send(request);
  if (!response) return std::unexpected(std::move(response.error()));
  std::string_view content_type;
  for (const auto& [name, value] : response->headers) {
    // The view points into `response`, which lives until the answer is built. If the header occurs
    // more than once the last one counts; without it the type stays empty.
    if (common::ascii_iequals(name, "Content-Type")) content_type = value;
  }
  // A status such as 404 is an answer here, not an error; only a failed send gives an error.
  return LcuRequestAnswer{response->status, lcu_decode_body(response->body, content_type)};
}

std::string lcu_decode_body(std::string_view body, std::string_view content_type) {
  return common::https_body_text(body, content_type);
}

}  // namespace plexa

namespace plexa::commands {
namespace {

// The record the commands read; before `Core` is registered, an empty one
// (never connected).
const LcuState& lcu_state_of(const CommandCall& call) {
  // Being static, it can be returned by reference. It holds no credentials, so requests stop at
  // the "not connected" error before its null `client` would be used.
  static const LcuState unregistered;
  auto core = call.app.try_state<Core>();
  return core ? *core->lcu : unregistered;
}

}  // namespace

CommandResult cmd_lcu_get(const CommandCall& call, const LcuGetArgs& args) {
  auto answer = lcu_get(lcu_state_of(call), args.path);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(*answer);
}

CommandResult cmd_lcu_request(const CommandCall& call, const LcuRequestArgs& args) {
  auto answer = lcu_request(lcu_state_of(call), args.method, args.path, args.body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  common::OrderedJson reply = common::OrderedJson::object();
  reply["status"] = answer->status;
  // The body goes out as a JSON string, not parsed, so a page that expects JSON must parse it
  // itself.
  reply["body"] = common::OrderedJson(std::move(answer->body));
  return reply;
}

}  // namespace plexa::commands
