// The lobby line: during champion select the main page may post one line
// into the champion-select chat room of the League client, a short lead and
// a link to the lobby page on the product's site. The host posts nothing but
// that exact form, at most once per champion select (recognised by its chat
// room), and only into the room the client itself named.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "league/lcu/mod.hpp"
#include "league/lcu/tls.hpp"

namespace plexa {

struct Core;

// The leads a lobby line may carry, tried in this order; each ends with a
// colon.
inline constexpr std::array<std::string_view, 10> lobby_leads = {
    "builds for this game:",    "builds para esta partida:",
    "builds pra essa partida:", "билды на эту игру:",
    "bu maç için buildler:",    "이번 판 빌드:",
    "この試合のビルド:",        "這場的出裝:",
    "build trận này:",          "บิลด์เกมนี้:",
};

// Between a free lead (a champion's name, say) and one of lobby_leads: a
// space, U+2014 EM DASH and a space.
inline constexpr std::string_view lobby_lead_separator = " \u2014 ";

// Lengths in characters (Unicode scalar values).
inline constexpr std::size_t lobby_line_max_chars = 220;
inline constexpr std::size_t lobby_free_lead_max_chars = 120;
inline constexpr std::size_t lobby_code_max_chars = 64;
inline constexpr std::size_t lobby_room_id_max_chars = 256;

// Nothing when `text` is a lobby line:
//   <lobby lead> " " <link>
//   <free lead> " — " <lobby lead> " " <link>
// where the link, everything after the last space, is
// "https://[www.]<site host>/lobby/<code>[/]" and the code is 1 to 64 ASCII
// letters, digits, '-' or '_'. Otherwise the refusal, by the first rule that
// fails: longer than 220 characters; not one line (C0, DEL, C1, U+2028,
// U+2029); no space; not a lobby link; no lead matched; free lead empty or
// padded with white space, longer than 120 characters, or looking like a
// link. Reads no state.
std::expected<void, std::string> lobby_line_check(std::string_view text);

// Whether a free lead could pass for a link: "://" or "www" in its lower-cased
// form (full Unicode lower-casing), an '@', '<' or '>', or a '.' directly
// followed by a Unicode letter or digit.
bool lobby_lead_looks_like_link(std::string_view lead);

// The client's address for the messages of a chat room:
// "/lol-chat/v1/conversations/<id>/messages", the id percent-encoded byte by
// byte (ASCII letters, digits and -_.!~*'() kept, everything else %XX).
std::string lobby_messages_path(std::string_view room_id);

// What a post came to: the answer {"detail", "ok"} of lcu_chat_post.
struct LobbyPostOutcome {
  bool ok = false;
  std::string detail;
};

common::Json lobby_post_answer(const LobbyPostOutcome& outcome);

// Sends one request to the client: its status, or the client's failure text
// (with its causes) when it failed in transport.
using LobbySend = std::function<std::expected<long, std::string>(const LocalHttpRequest&)>;

// A post of the main page into the room `room_id`. Under the record's lock:
// the room of the stored champion-select session, the page's id, whether the
// room already had its line, the text; a post that passes every check takes
// the room into `posted_rooms` there and then, and copies the credentials.
// After the lock: the POST of {"body": text, "type": "chat"} through `send`.
// Every outcome is logged once under "lobby" and answered, never thrown or
// rejected.
LobbyPostOutcome lobby_post(Core& core, std::string_view room_id, const std::string& text,
                            const LobbySend& send);
// The same through the record's pinned client.
LobbyPostOutcome lobby_post(Core& core, std::string_view room_id, const std::string& text);

}  // namespace plexa
