// The pages' League REST calls (`lcu_get`, `lcu_request`) with their
// allow-lists, and the request helpers every League call of the host uses.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "league/lcu/mod.hpp"
#include "league/lcu/tls.hpp"

namespace plexa {

// What the pages may read, as path prefixes (byte-wise; a prefix need not end
// at a '/').
inline constexpr std::array<std::string_view, 15> lcu_read_prefixes = {
    "/lol-gameflow/",
    "/lol-champ-select/",
    "/lol-summoner/",
    "/lol-lobby/",
    "/lol-settings/v1/local/lol-game-settings",
    "/lol-game-settings/",
    "/lol-perks/",
    "/lol-ranked/",
    "/lol-match-history/",
    "/lol-champion-mastery/",
    "/lol-platform-config/v1/namespaces/LoginDataPacket/platformId",
    "/riotclient/region-locale",
    "/lol-item-sets/",
    "/lol-end-of-game/v1/eog-stats-block",
    "/lol-patch/v1/game-version",
};

struct LcuWriteRule {
  std::string_view method;
  // Segments compared exactly, except "{n}": 1 to 20 ASCII digits.
  std::string_view pattern;
};

// The only writes the pages may send.
inline constexpr std::array<LcuWriteRule, 7> lcu_write_rules = {{
    {"POST", "/lol-perks/v1/pages"},
    {"PUT", "/lol-perks/v1/pages/{n}"},
    {"DELETE", "/lol-perks/v1/pages/{n}"},
    {"PUT", "/lol-perks/v1/currentpage"},
    {"PATCH", "/lol-champ-select/v1/session/my-selection"},
    {"PATCH", "/lol-champ-select/v1/session/actions/{n}"},
    {"PUT", "/lol-item-sets/v1/item-sets/{n}/sets"},
}};

// Bodies of lcu_request, in UTF-8 bytes; exactly this size is accepted.
inline constexpr std::size_t lcu_request_body_limit = 262144;

// The read rule: starts with '/', printable ASCII without spaces, no "..",
// "//" or '\', and no percent-encoded '.', '/' or '\' before the query (the
// client decodes those, which would turn them into the dot segments and
// separators refused above); then one of lcu_read_prefixes.
bool lcu_read_path_allowed(std::string_view path);

// The permission of lcu_request: GET by the read rule; POST, PUT, PATCH and
// DELETE by lcu_write_rules (no query allowed); nothing else.
bool lcu_request_allowed(std::string_view method, std::string_view path);

// "<scheme>://127.0.0.1:<port>", or "<scheme>://[::1]:<port>" for IPv6.
std::string lcu_base_url(const LcuCredentials& credentials, std::string_view scheme);

// "Basic " and the Base64 of "riot:<password>".
std::string lcu_basic_auth(const LcuCredentials& credentials);

// GET of one path as JSON. Errors: the client's text of a failed request
// (with its causes), "HTTP <status>" outside 2xx, "bad JSON: <reason>".
std::expected<common::Json, std::string> lcu_request_json(const LocalHttpClient& client,
                                                          const LcuCredentials& credentials, std::string_view path);

// The JSON GET used by lcu_get: lcu_request_json with the given credentials.
using LcuGetJson = std::function<std::expected<common::Json, std::string>(const LcuCredentials&, std::string_view)>;

// lcu_get: the read rule ("lcu_get: path not allowed: <path>"), the current
// credentials ("the League client is not connected"), then `get`.
std::expected<common::Json, std::string> lcu_get(const LcuState& state, std::string_view path,
                                                 const LcuGetJson& get);
// The same through the record's client.
std::expected<common::Json, std::string> lcu_get(const LcuState& state, std::string_view path);

struct LcuRequestAnswer {
  long status = 0;
  // Decoded as the response's charset says (UTF-8 when none), bad bytes
  // replaced by U+FFFD.
  std::string body;
};

// lcu_request. Errors: "lcu_request: <method> <path> is not allowed",
// "lcu_request: body too large", "the League client is not connected", the
// client's text of a failed request.
std::expected<LcuRequestAnswer, std::string> lcu_request(const LcuState& state, std::string_view method,
                                                         std::string_view path,
                                                         const std::optional<std::string>& body);

// The body as UTF-8 text, decoded with the charset parameter of
// `content_type` (UTF-8 when none is named or the name is unknown).
std::string lcu_decode_body(std::string_view body, std::string_view content_type);

}  // namespace plexa
