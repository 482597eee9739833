/*
 * Decides what a page's request may contain before it is sent, and builds the text that describes
 * it in the log. A request is first parsed and checked, which yields the pieces to send; the
 * page's headers are filtered separately into a lower-case list that later lookups and the pass
 * text read. The outcome line then joins that pass text with the status or error and the time
 * taken. These functions keep no state between calls and do no sending or logging themselves, so
 * results depend on their arguments alone.
 */
#include "online/plhttp/rules.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace plexa {

const std::string_view plhttp_session_placeholder = PLEXA_SESSION_PLACEHOLDER;
// Stops the build if the text taken from the front end is not exactly 23 characters long.
static_assert(std::string_view(PLEXA_SESSION_PLACEHOLDER).size() == 23);

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7F become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string plhttp_request_label(std::string_view method, std::string_view url) {
  auto parsed = web_url_parse(url);
  // The address itself stays out of the label, since without a parse its query values could not be
  // removed.
  if (!parsed) return fmt::format("{} (unparsable url)", method);
  return plhttp_request_label(method, *parsed);
}

// Cuts each pair at its first "=", so "a=1&flag" becomes "a=&flag=". A pair without "=" counts
// wholly as a key.
std::string plhttp_request_label(std::string_view method, const WebUrl& url) {
  if (!url.query) return fmt::format(FMT_COMPILE("{} {}"), method, url.path);
  std::string keys;
  std::string_view query = *url.query;
  for (bool first = true;; first = false) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!first) keys += '&';
    keys += pair.substr(0, pair.find('='));
    keys += '=';
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return fmt::format(FMT_COMPILE("{} {}?{}"), method, url.path, keys);
}

// The first broken rule supplies the error, so an http address on a foreign host reports "https
// only".
std::expected<PlChecked, std::string> plhttp_check(const commands::PlRequest& request, std::string_view api_host) {
  auto url = web_url_parse(request.url);
  if (!url) return std::unexpected(fmt::format("bad url: {}", url.error()));
  if (url->scheme != "https") return std::unexpected(std::string("pl_http: https only"));
  if (url->host != api_host || url->port) return std::unexpected(fmt::format("pl_http: host not allowed: {}", url->host));
  if (!url->username.empty() || !url->password.empty() || url->fragment) {
    return std::unexpected(std::string("pl_http: no credentials or fragments in the url"));
  }
  // The closing slash matters: "/v1" and "/v10/x" are both refused.
  if (!url->path.starts_with("/v1/")) return std::unexpected(fmt::format("pl_http: path not allowed: {}", url->path));
  if (request.method != "GET" && request.method != "POST") {
    return std::unexpected(fmt::format("pl_http: method not allowed: {}", request.method));
  }
  // A missing body counts as an empty one, so a GET may carry "" but nothing longer.
  std::string body = request.body.value_or("");
  if (request.method == "GET" && !body.empty()) return std::unexpected(std::string("pl_http: GET with a body"));
  if (body.size() > plhttp_post_body_limit) return std::unexpected(std::string("pl_http: body too large"));
  PlChecked checked;
  checked.target = url->path;
  // Path and query must be copied before the move below empties `url`. A present but empty query
  // still leaves its "?".
  if (url->query) checked.target.append("?").append(*url->query);
  checked.url = std::move(*url);
  checked.method = request.method;
  checked.body = std::move(body);
  return checked;
}

// Two spellings of one name, such as "Accept" and "accept", are both kept; lookups then find the
// capitalised one, which sorts first in the map.
PlHeaders plhttp_forward_headers(const std::map<std::string, std::string>& page_headers) {
  PlHeaders kept;
  for (const auto& [name, value] : page_headers) {
    std::string key = lower(name);
    if (std::ranges::find(plhttp_forwarded_headers, key) == plhttp_forwarded_headers.end()) continue;
    // A line break would end the header early and let the rest pass as another header. Only this
    // header is dropped; the call goes on.
    if (value.find_first_of("\r\n") != std::string::npos) continue;
    kept.emplace_back(std::move(key), value);
  }
  return kept;
}

std::optional<std::string> plhttp_page_etag(const std::map<std::string, std::string>& page_headers) {
  for (const auto& [name, value] : page_headers) {
    if (lower(name) != "x-pl-have") continue;
    std::string_view trimmed = value;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!trimmed.empty() && space(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && space(trimmed.back())) trimmed.remove_suffix(1);
    // A blank value ends the search, even if another spelling of the name follows.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

// Bytes above 0x7F fail whether char is signed or not; an empty value passes.
bool plhttp_pass_header(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Compares names exactly, so `name` must be lower case for forwarded headers. The view points into
// `headers` and lasts only as long as that entry.
std::optional<std::string_view> plhttp_header(const PlHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

// Shows only the version's value; pass and account are reported just as present or not.
// `token_stored` counts only when an account header was sent.
std::string plhttp_pass_text(const PlHeaders& forwarded, bool token_stored, std::string_view store) {
  const auto pass = plhttp_header(forwarded, "x-pl-pass");
  const auto account = plhttp_header(forwarded, "x-pl-account");
  const auto version = plhttp_header(forwarded, "x-pl-app-version");
  return fmt::format("pass {}, account {}, app-version {}", pass && !pass->empty() ? "sent" : "NOT sent",
                     account && !account->empty()
                         ? (token_stored ? fmt::format("sent (from {})", store) : "placeholder with NO stored session")
                         : "NOT sent",
                     version ? *version : "none");
}

// `error` is used only when `status` is empty. Any 2xx counts as served, while 402 and 429 get
// their own wording.
std::string plhttp_outcome_line(std::string_view method, std::string_view path, std::optional<long> status,
                                std::string_view error, std::chrono::milliseconds elapsed,
                                std::string_view pass_text, bool app_version_sent) {
  std::string status_text;
  std::string_view source;
  if (!status) {
    status_text = fmt::format("no answer ({})", error);
    source = "source=none: the server could not be reached";
  } else {
    status_text = std::to_string(*status);
    if (*status >= 200 && *status <= 299) {
      source = "source=server";
    } else if (*status == 402) {
      source = "source=none: refused, no match pass for this game";
    } else if (*status == 429) {
      source = "source=none: rate limited";
    } else {
      source = "source=none: the server did not answer this ask";
    }
  }
  std::string upper(method);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Without an app version the line ends with the probe note, and the source text chosen above is
  // left out.
  if (!app_version_sent) {
    return fmt::format("{} {} -> {} in {} ms; {}; route probe (Settings' data check, on no panel)", upper, path,
                       status_text, elapsed.count(), pass_text);
  }
  return fmt::format("{} {} -> {} in {} ms; {}; {}", upper, path, status_text, elapsed.count(), pass_text, source);
}

// Counts code points rather than bytes, so a character is never cut in half and the excerpt can
// exceed 300 bytes.
std::string plhttp_body_excerpt(std::string_view body) {
  std::string out;
  std::size_t characters = 0;
  for (std::int32_t at = 0; at < static_cast<std::int32_t>(body.size()) && characters < 300; ++characters) {
    const std::int32_t start = at;
    UChar32 c;
    U8_NEXT(body.data(), at, static_cast<std::int32_t>(body.size()), c);
    // U8_NEXT gives a negative value for malformed UTF-8, which the first test also turns into a
    // space: "a", newline, 0xFF, "b" becomes "a  b". U+2028 and U+2029 are line and paragraph
    // separators, replaced to keep the excerpt on one line.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      out += ' ';
    } else {
      out.append(body.data() + start, static_cast<std::size_t>(at - start));
    }
  }
  return out;
}

}  // namespace plexa
