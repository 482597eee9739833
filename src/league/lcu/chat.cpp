/*
 * Checks a lobby line and posts it into the champion-select chat of the League client. A request
 * from the main page first passes a claim step, which compares it with the stored session and
 * checks the text under the state's lock, and takes the room for good. Only then is the HTTP
 * request built and sent, with the lock released. The text helpers below work on Unicode
 * characters and not bytes, so the limits and the link tests hold for the non-Latin leads too.
 * Refusals and failures come back as an outcome with a detail text, which is logged once.
 */
#include "league/lcu/chat.hpp"

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "manifest/commands/commands.hpp"
#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "league/lcu/rest.hpp"
#include "core/core.hpp"
#include "plexa/trust_anchors.hpp"
#include "core/status.hpp"

namespace plexa {
namespace {

constexpr std::string_view not_a_lobby_link = "the link is not a Plexa lobby link";

// Calls `visit` with each character of `text` (ill-formed bytes as U+FFFD)
// until it returns true; whether it did.
template <class Visit>
bool any_char(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, at, length, c);
    if (visit(c)) return true;
  }
  return false;
}

// `text` must not be empty: the macro reads the first byte without comparing the position with the
// length.
UChar32 first_char(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t at = 0;
  UChar32 c;
  U8_NEXT_OR_FFFD(bytes, at, static_cast<std::int32_t>(text.size()), c);
  return c;
}

// `text` must not be empty here either, since the macro steps back from the end before it reads.
UChar32 last_char(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto at = static_cast<std::int32_t>(text.size());
  UChar32 c;
  U8_PREV_OR_FFFD(bytes, 0, at, c);
  return c;
}

bool white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Unicode alphabetic or numeric (Nd, Nl, No), ASCII included.
bool letter_or_digit(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  // Adds the digits and number forms that are not alphabetic, such as U+00BD, the one-half sign.
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// C0, DEL and C1 controls.
bool control(UChar32 c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// CR and LF are already among the controls; the two code points added are Unicode's line and
// paragraph separators.
bool line_break_or_control(UChar32 c) { return control(c) || c == 0x2028 || c == 0x2029; }

// `text` without the Unicode white space around it.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty() && white_space(first_char(text))) {
    // Ill-formed bytes read as U+FFFD, which is not white space, so the trim stops at them. The
    // length is therefore only taken of a properly decoded character and matches the bytes it
    // occupies, for example 3 for U+3000.
    text.remove_prefix(static_cast<std::size_t>(U8_LENGTH(first_char(text))));
  }
  while (!text.empty() && white_space(last_char(text))) {
    text.remove_suffix(static_cast<std::size_t>(U8_LENGTH(last_char(text))));
  }
  return text;
}

// Full Unicode lower-casing (root locale).
std::string lower_case(std::string_view text) {
  std::string lowered;
  icu::StringByteSink<std::string> sink(&lowered);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower(nullptr, 0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                            sink, nullptr, status);
  return U_SUCCESS(status) ? lowered : std::string(text);
}

bool lobby_code(std::string_view code) {
  // One closing slash is dropped before the length is tested, so 64 characters and a slash still
  // pass. "ab//" fails on the slash that is left, and "/" alone fails as empty. A query or a
  // further path fails on its first character outside the set.
  if (code.ends_with('/')) code.remove_suffix(1);
  return !code.empty() && code.size() <= lobby_code_max_chars && std::ranges::all_of(code, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The lobby code of `link`, when it starts with one of the two prefixes.
std::optional<std::string_view> after_lobby_prefix(std::string_view link) {
  // The slash directly after the host keeps a longer host name that merely begins the same way
  // from matching. The comparison is case-sensitive, so a prefix in capitals is refused.
  static const std::string plain = fmt::format("https://{}/lobby/", trust::site_host);
  static const std::string www = fmt::format("https://www.{}/lobby/", trust::site_host);
  if (link.starts_with(plain)) return link.substr(plain.size());
  if (link.starts_with(www)) return link.substr(www.size());
  return std::nullopt;
}

std::expected<void, std::string> free_lead_check(std::string_view lead) {
  // Any difference in size after trimming means padding; a lead of nothing but white space trims
  // to empty and is caught the same way.
  if (lead.empty() || trim_white_space(lead).size() != lead.size()) {
    return std::unexpected(std::string("the lead before the line is empty or padded"));
  }
  if (common::utf8_count_scalars(lead) > lobby_free_lead_max_chars) {
    return std::unexpected(std::string("the lead before the line is too long"));
  }
  if (lobby_lead_looks_like_link(lead))
    return std::unexpected(std::string("the lead before the line looks like a link"));
  return {};
}

// The room of the stored champion-select session: its
// chatDetails.multiUserChatId without surrounding white space, when that is a
// string with something left.
std::optional<std::string> session_room(const std::optional<std::string>& session_text) {
  // A missing session, broken JSON or a field of the wrong type all give nothing, which claim_room
  // answers as no open room.
  if (!session_text) return std::nullopt;
  const auto session = common::json_parse(*session_text);
  if (!session || !session->is_object()) return std::nullopt;
  const auto details = session->find("chatDetails");
  if (details == session->end() || !details->is_object()) return std::nullopt;
  const auto room = details->find("multiUserChatId");
  if (room == details->end() || !room->is_string()) return std::nullopt;
  const std::string_view trimmed = trim_white_space(room->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // `trimmed` points into the parsed session, which ends with this function, so the room has to be
  // copied out.
  return std::string(trimmed);
}

bool room_id_shape(std::string_view room_id) {
  // Spaces and other printable characters pass, because lobby_messages_path escapes them later;
  // only control characters are refused.
  return !room_id.empty() && common::utf8_count_scalars(room_id) <= lobby_room_id_max_chars &&
         !any_char(room_id, control);
}

// The checks of a post, decided under the record's lock; a post that passes
// takes its room there. The credentials to send with (absent when the client
// is not connected), or the refusal.
std::expected<std::optional<LcuCredentials>, std::string> claim_room(LcuState& lcu, std::string_view room_id,
                                                                     std::string_view text) {
  // Held from the first check until the room is taken, so two posts for the same room at the same
  // time cannot both find it unused.
  std::lock_guard lock(lcu.mutex);
  LcuInner& inner = lcu.inner;
  const auto room = session_room(inner.champselect_session);
  if (!room) return std::unexpected(std::string("no champion select room is open in the client"));
  if (!room_id_shape(room_id)) return std::unexpected(std::string("the room id is not a room id"));
  // Compared exactly with the trimmed room of the session, so an id sent with padding around it is
  // refused.
  if (room_id != *room)
    return std::unexpected(std::string("that is not the champion select room the client named"));
  if (inner.posted_rooms.contains(std::string(room_id))) {
    return std::unexpected(std::string("this champion select already had its one line"));
  }
  // Tested before the room is taken, so a text that is refused does not use up the room's one
  // line.
  if (auto line = lobby_line_check(text); !line) return std::unexpected(std::move(line.error()));
  // Taken before anything is sent, and not given back here: a post that then finds no connection
  // or fails in transport still counts as the room's line.
  inner.posted_rooms.emplace(room_id);
  return inner.credentials;
}

LobbyPostOutcome post(LcuState& lcu, std::string_view room_id, const std::string& text,
                      const LobbySend& send) {
  // The lock is already released when this returns, so waiting for the client does not hold up
  // other users of the state. `claimed` has to outlive the request, because `credentials` refers
  // into it.
  auto claimed = claim_room(lcu, room_id, text);
  if (!claimed) return {false, fmt::format("refused: {}", claimed.error())};
  // Passing the checks and having credentials are separate: the outer value is the verdict, the
  // inner one is absent while the client is not connected.
  if (!*claimed) return {false, "the League client is not connected"};
  const LcuCredentials& credentials = **claimed;

  LocalHttpRequest request;
  request.method = "POST";
  request.url = lcu_base_url(credentials, "https") + lobby_messages_path(room_id);
  request.headers = {{"Authorization", lcu_basic_auth(credentials)},
                     {"Accept", "application/json"},
                     {"Content-Type", "application/json"}};
  request.body = common::Json{{"body", text}, {"type", "chat"}}.dump();
  auto status = send(request);
  if (!status) return {false, std::move(status.error())};
  // Only a 2xx status counts as posted; a redirect such as 302 is reported as refused, with its
  // number.
  if (*status >= 200 && *status <= 299) return {true, fmt::format("HTTP {}", *status)};
  return {false, fmt::format("the client refused the message (HTTP {})", *status)};
}

}  // namespace

std::expected<void, std::string> lobby_line_check(std::string_view text) {
  if (common::utf8_count_scalars(text) > lobby_line_max_chars) {
    return std::unexpected(std::string("the message is longer than a lobby line"));
  }
  if (any_char(text, line_break_or_control))
    return std::unexpected(std::string("the message is not one line"));
  // Splitting at the last space means the link part can hold no space. A text that ends in a space
  // leaves an empty link, which fails the prefix test.
  const std::size_t space = text.rfind(' ');
  if (space == std::string_view::npos) return std::unexpected(std::string("the message carries no link"));
  const std::string_view head = text.substr(0, space);
  const auto code = after_lobby_prefix(text.substr(space + 1));
  if (!code || !lobby_code(*code)) return std::unexpected(std::string(not_a_lobby_link));

  // In "Ahri — builds for this game: <link>" the head is not a lead itself but ends with one.
  // Cutting the lead leaves "Ahri — ", cutting the separator leaves "Ahri", and that goes to
  // free_lead_check.
  for (const std::string_view lead : lobby_leads) {
    if (head == lead) return {};
    if (!head.ends_with(lead)) continue;
    const std::string_view before = head.substr(0, head.size() - lead.size());
    if (before.ends_with(lobby_lead_separator)) {
      // The verdict on the free lead is final and no further lead is tried. Without the separator
      // before it, a matching ending is passed over and the search goes on.
      return free_lead_check(before.substr(0, before.size() - lobby_lead_separator.size()));
    }
  }
  return std::unexpected(std::string("the message is not the lobby line"));
}

bool lobby_lead_looks_like_link(std::string_view lead) {
  const std::string lowered = lower_case(lead);
  if (lowered.find("://") != std::string::npos || lowered.find("www") != std::string::npos) return true;
  // These characters have no case, so the original text will do.
  if (lead.find_first_of("@<>") != std::string_view::npos) return true;
  // Remembers whether the previous character was a dot: "a.b" looks like a link, while "Dr. X"
  // does not, because a space follows the dot. After two dots the flag is still set, so "a..b"
  // counts as well.
  bool after_dot = false;
  return any_char(lead, [&](UChar32 c) {
    if (after_dot && letter_or_digit(c)) return true;
    after_dot = c == '.';
    return false;
  });
}

std::string lobby_messages_path(std::string_view room_id) {
  // Everything but the unreserved characters (and "!*'()") is escaped.
  constexpr auto escaped = [](unsigned char b) {
    // The slash is not in the kept set, so an id cannot add a path segment of its own: "a/b c"
    // becomes "a%2Fb%20c".
    const bool kept = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      std::string_view("-_.!~*'()").find(static_cast<char>(b)) != std::string_view::npos;
    return !kept;
  };
  return "/lol-chat/v1/conversations/" + common::percent_encode(room_id, escaped) + "/messages";
}

common::Json lobby_post_answer(const LobbyPostOutcome& outcome) {
  return common::Json{{"ok", outcome.ok}, {"detail", outcome.detail}};
}

LobbyPostOutcome lobby_post(Core& core, std::string_view room_id, const std::string& text,
                            const LobbySend& send) {
  // `post` returns its refusals and failures as outcomes, so the one log call below covers them as
  // well as a success.
  LobbyPostOutcome outcome = post(*core.lcu, room_id, text, send);
  status_log_line(
      core.status, "lobby",
      fmt::format("champion select line: {}", outcome.ok ? fmt::format("posted ({})", outcome.detail)
                                                         : fmt::format("not posted: {}", outcome.detail)));
  return outcome;
}

LobbyPostOutcome lobby_post(Core& core, std::string_view room_id, const std::string& text) {
  return lobby_post(
      core, room_id, text,
      [client = core.lcu->client](const LocalHttpRequest& request) -> std::expected<long, std::string> {
        if (!client) return std::unexpected(std::string("no local client"));
        auto response = client->send(request);
        if (!response) return std::unexpected(std::move(response.error()));
        return response->status;
      });
}

}  // namespace plexa

namespace plexa::commands {

CommandResult cmd_lcu_chat_post(const CommandCall& call, const LcuChatPostArgs& args) {
  // A call from another window is an error of the command, whereas a refused line comes back as a
  // normal answer with `ok` false and the reason in `detail`.
  if (call.caller.window_label != "main")
    return std::unexpected(std::string("only the main window may post the lobby line"));
  auto core = core_state(call.app);
  if (!core) return std::unexpected(std::move(core.error()));
  return lobby_post_answer(lobby_post(**core, args.room_id, args.text));
}

}  // namespace plexa::commands
