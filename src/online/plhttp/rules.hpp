// The page proxy's fixed rules: which requests may go out, which headers
// travel, and the texts its status-log lines are made of.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manifest/commands/args.hpp"
#include "core/web_url.hpp"

namespace plexa {

// The session placeholder (23 characters), shared with the front end: the
// build reads it from frontend/assets/session.js.
extern const std::string_view plhttp_session_placeholder;

inline constexpr std::array<std::string_view, 6> plhttp_forwarded_headers = {
    "accept", "content-type", "x-pl-pass", "x-pl-account", "x-pl-app-version", "x-pl-game"};
inline constexpr std::array<std::string_view, 3> plhttp_answer_headers = {"content-type", "retry-after", "x-pl-poll"};
inline constexpr std::size_t plhttp_post_body_limit = 0x100000;

using PlHeaders = std::vector<std::pair<std::string, std::string>>;

// A request that passed the rules.
struct PlChecked {
  WebUrl url;
  std::string method;
  // The path, or path "?" query.
  std::string target;
  std::string body;
};

// "{method} {path}", with the query's keys as "k=" joined by "&" after "?"
// (never its values); "{method} (unparsable url)".
std::string plhttp_request_label(std::string_view method, std::string_view url);
// The same of an address already read.
std::string plhttp_request_label(std::string_view method, const WebUrl& url);

// The URL, method and body rules, in order; the error texts are the page's.
std::expected<PlChecked, std::string> plhttp_check(const commands::PlRequest& request, std::string_view api_host);

// The page headers that travel: lower-case names of the forwarded table,
// values without CR or LF, in name order.
PlHeaders plhttp_forward_headers(const std::map<std::string, std::string>& page_headers);

// The ETag the page holds (x-pl-have in any case, trimmed; none when empty).
std::optional<std::string> plhttp_page_etag(const std::map<std::string, std::string>& page_headers);

// Visible ASCII (0x20..0x7E) and tab only.
bool plhttp_pass_header(std::string_view value);

// The first value of `name` in `headers`.
std::optional<std::string_view> plhttp_header(const PlHeaders& headers, std::string_view name);

// "pass {}, account {}, app-version {}"; a stored token is said to come
// from `store` (the credential store in the player's words).
std::string plhttp_pass_text(const PlHeaders& forwarded, bool token_stored, std::string_view store);

// The outcome line of a recommendation call: `status` is the answer's
// status, or none with the error text.
std::string plhttp_outcome_line(std::string_view method, std::string_view path, std::optional<long> status,
                                std::string_view error, std::chrono::milliseconds elapsed,
                                std::string_view pass_text, bool app_version_sent);

// The logged excerpt of a refusal's body: its first 300 characters, control
// characters turned into spaces.
std::string plhttp_body_excerpt(std::string_view body);

}  // namespace plexa
