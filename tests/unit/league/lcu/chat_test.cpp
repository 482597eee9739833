// The lobby line: the exact form of the line (leads, link, lengths), the
// link look of a free lead, and the post into the champion-select room: the
// order of the refusals, one line per room, the request sent, the log.
#include "league/lcu/chat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "common/utf8.hpp"
#include "lcu_harness.hpp"
#include "plexa/trust_anchors.hpp"

namespace plexa {
namespace {

using common::Json;

std::string link(std::string_view code, std::string_view host_prefix = "") {
  return fmt::format("https://{}{}/lobby/{}", host_prefix, trust::site_host, code);
}

// Puts exactly one space between the head and the link. The head has to bring its own colon, and a
// head that ends in a space yields two spaces, which one case below relies on.
std::string line(std::string_view head, std::string_view code = "AbC-12_x") {
  return fmt::format("{} {}", head, link(code));
}

// The piece is repeated as bytes, so a two-byte letter repeated 120 times is 240 bytes but 120
// characters. The length tests depend on that difference.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The fixed lead used throughout, 21 characters long with its colon. Text put before it with the
// separator is called the free lead below.
constexpr std::string_view lead = "builds for this game:";
// The free lead's separator: space, U+2014 EM DASH, space.
constexpr std::string_view em = " \xE2\x80\x94 ";

const std::string ok;  // no refusal
const std::string too_long = "the message is longer than a lobby line";
const std::string not_one_line = "the message is not one line";
const std::string no_link = "the message carries no link";
const std::string not_lobby_link = "the link is not a Plexa lobby link";
const std::string not_the_line = "the message is not the lobby line";
const std::string padded = "the lead before the line is empty or padded";
const std::string lead_too_long = "the lead before the line is too long";
const std::string looks_like_link = "the lead before the line looks like a link";

// A passing check is turned into an empty string, so a single comparison covers both outcomes. A
// text refused for the wrong reason fails as well, which is how the tests pin down the order of
// the rules.
void expect_check(const std::string& text, const std::string& refusal) {
  const auto checked = lobby_line_check(text);
  EXPECT_EQ(checked ? std::string() : checked.error(), refusal) << text;
}

// Each lead is tried alone and again with a free lead before it, as the two forms take different
// ways through the check.
TEST(LobbyLine, EveryLeadWithTheLinkIsALine) {
  for (const std::string_view each : lobby_leads) {
    expect_check(line(each), ok);
    expect_check(fmt::format("Ahri{}{} {}", em, each, link("x")), ok);
  }
  // The table's character counts, and each lead ends with its colon.
  const std::size_t counts[] = {21, 25, 24, 18, 21, 8, 9, 6, 15, 12};
  // The loop runs over the leads and uses the same index for the counts, so the two tables need
  // the same length and order. A new lead needs its count added at the same place.
  for (std::size_t i = 0; i < lobby_leads.size(); ++i) {
    EXPECT_EQ(common::utf8_count_scalars(lobby_leads[i]), counts[i]) << lobby_leads[i];
    EXPECT_TRUE(lobby_leads[i].ends_with(':')) << lobby_leads[i];
  }
}

// The separator must match exactly, with both spaces and the em dash. In the last case the lead
// occurs twice and the line still passes: the fixed lead is matched at the end, and "Ahri", the
// separator and the first lead together count as the free lead. A free lead that is empty, or has
// white space at either end, is refused as padded, and that includes Unicode spaces such as
// U+3000.
TEST(LobbyLine, LeadText) {
  const struct {
    std::string text, refusal;
  } cases[] = {
      {line("Ahri" + std::string(em) + std::string(lead)), ok},
      {line("Nunu & Willump" + std::string(em) + "bu maç için buildler:"), ok},
      {line("Ahri - builds for this game:"), not_the_line},             // hyphen-minus, not the em dash
      {line("Ahri \xE2\x80\x93 builds for this game:"), not_the_line},  // en dash
      {line("Ahri" + std::string(em) + "extra " + std::string(lead)),
       not_the_line},                                  // a word after the separator
      {line("builds for this game"), not_the_line},    // the colon missing
      {line("Builds for this game:"), not_the_line},   // letter case counts
      {line("builds for this game: "), not_the_line},  // two spaces before the link
      {line("xbuilds for this game:"), not_the_line},
      {line("билды на эту игру"), not_the_line},
      {line(std::string(em.substr(1)) + std::string(lead)),
       not_the_line},                                       // "— lead": no space before the dash
      {line(std::string(em) + std::string(lead)), padded},  // empty free lead
      {line(" Ahri" + std::string(em) + std::string(lead)), padded},
      {line("Ahri " + std::string(em) + std::string(lead)), padded},
      {line("\xE3\x80\x80"
            "Ahri" +
            std::string(em) + std::string(lead)),
       padded},                                                          // U+3000 is white space
      {line("\xC2\xA0" + std::string(em) + std::string(lead)), padded},  // only U+00A0
      {line("Ahri" + std::string(em) + std::string(lead) + std::string(em) + std::string(lead)), ok},
  };
  for (const auto& c : cases) expect_check(c.text, c.refusal);
}

TEST(LobbyLine, LinkLook) {
  const struct {
    std::string text, refusal;
  } cases[] = {
      {line(lead, "AbC-12_x"), ok},
      {fmt::format("{} {}", lead, link("AbC-12_x", "www.")), ok},
      {line(lead, "AbC-12_x/"), ok},
      {line(lead, "AbC-12_x//"), not_lobby_link},
      {line(lead, ""), not_lobby_link},
      {line(lead, "/"), not_lobby_link},
      {line(lead, "a.b"), not_lobby_link},
      {line(lead, "abc?x=1"), not_lobby_link},
      {line(lead, "abc#top"), not_lobby_link},
      {line(lead, "ab%41"), not_lobby_link},
      {line(lead, "caf\xC3\xA9"), not_lobby_link},
      {line(lead, "x/y"), not_lobby_link},
      {fmt::format("{} http://{}/lobby/x", lead, trust::site_host), not_lobby_link},
      {fmt::format("{} https://{}/lobby/x", lead, "WWW." + std::string(trust::site_host)), not_lobby_link},
      {fmt::format("{} https://{}.evil.example/lobby/x", lead, trust::site_host), not_lobby_link},
      {fmt::format("{} https://evil.example/{}/lobby/x", lead, trust::site_host), not_lobby_link},
      {fmt::format("{} https://forum.{}/lobby/x", lead, trust::site_host), not_lobby_link},
      {fmt::format("{} https://{}/Lobby/x", lead, trust::site_host), not_lobby_link},
      {fmt::format("{} https://{}:443/lobby/x", lead, trust::site_host), not_lobby_link},
      {line(lead) + " ", not_lobby_link},  // the link runs from the last space
      {"lobby:" + link("x"), no_link},
      {std::string(lead) + link("x"), not_lobby_link},       // the link runs from "this" on
      {std::string(lead) + "\t" + link("x"), not_one_line},  // a tab is not the space
      {link("x"), no_link},
      {"", no_link},
  };
  for (const auto& c : cases) expect_check(c.text, c.refusal);
}

// With a site host of n characters the tail has 3 + 21 + 1 + 8 + n + 7 + 64 = 104 + n characters,
// so 116 - n remain for the free lead. That is always below the free lead's own limit of 120, so
// these lines run into the limit of 220 first. The cases for 120 and 121 use the short default
// code to stay under 220 and reach the other rule.
TEST(LobbyLine, Lengths) {
  const std::string max_code = repeat("a", 64);
  // The prefix (its length follows the build's site host) and 64 characters
  // of code: a 220-character line leaves the rest for the free lead.
  const std::string tail = fmt::format("{}{} {}", em, lead, link(max_code));
  // Guards the unsigned subtraction on the next line, which would wrap round to a huge number if
  // the tail were longer than the whole line.
  ASSERT_LT(common::utf8_count_scalars(tail), 220u);
  const std::size_t room = 220 - common::utf8_count_scalars(tail);
  const struct {
    std::string text, refusal;
  } cases[] = {
      {line(lead, max_code), ok},
      {line(lead, repeat("a", 65)), not_lobby_link},
      {line(lead, max_code + "/"), ok},
      // Characters, not bytes: two-byte letters filling the room make 220
      // characters.
      {repeat("\xC3\xA9", room) + tail, ok},
      {repeat("\xC3\xA9", room + 1) + tail, too_long},
      // The length rule comes first, whatever else is wrong.
      {repeat("\n", 221), too_long},
      {repeat("x", 221), too_long},
      // The free lead: 120 characters pass, 121 do not.
      {line(repeat("\xC3\xA9", 120) + std::string(em) + std::string(lead)), ok},
      {line(repeat("\xC3\xA9", 121) + std::string(em) + std::string(lead)), lead_too_long},
      {line(repeat("\xE2\x80\x94", 120) + std::string(em) + std::string(lead)), ok},
  };
  for (const auto& c : cases) expect_check(c.text, c.refusal);
}

// Refused are the control characters up to U+001F, U+007F to U+009F, and the line and paragraph
// separators U+2028 and U+2029. U+00A0, the next character after the second range, passes inside a
// lead.
TEST(LobbyLine, OneLine) {
  // The NUL is built with a length, because a string made from the literal "\0" would be empty and
  // test nothing.
  for (const std::string& bad :
       std::vector<std::string>{"\n", "\r", std::string(1, '\0'), "\t", "\x1F", "\x7F", "\xC2\x80",
                                "\xC2\x85", "\xC2\x9F", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    // Several of these are white space too and would make the lead padded. Expecting this refusal
    // shows that the one-line rule is applied before the lead is looked at.
    expect_check(line("Ahri" + bad + std::string(em) + std::string(lead)), not_one_line);
    // Here the character becomes part of the link, so the one-line rule has to come before the
    // link rule as well.
    expect_check(line(lead) + bad, not_one_line);
  }
  // Just outside the ranges.
  expect_check(line("Ahri\xC2\xA0x" + std::string(em) + std::string(lead)), ok);
}

// A dot counts when a letter or number of any script follows it directly: "Patch 14.1" is caught
// because of the 1 after the dot, while "Dr. Mundo" passes because of the space. "www" counts
// anywhere and in any ASCII case, and so do "://", "@", "<" and ">".
TEST(LobbyLine, FreeLeadThatLooksLikeALink) {
  const struct {
    std::string lead;
    bool link;
  } cases[] = {
      {"Ahri", false},
      {"Ahri.", false},      // a dot at the end
      {"Ahri. Mid", false},  // a dot before a space
      {"v14 . 1", false},
      {"Dr. Mundo", false},
      {"Patch 14.1", true},  // a version number
      {"x.Y", true},
      {"x.\xC3\xA9", true},      // Unicode letter
      {"x.\xD9\xA1", true},      // ARABIC-INDIC DIGIT ONE
      {"x.\xE2\x85\xA0", true},  // ROMAN NUMERAL ONE (Nl)
      {"x.\xC2\xBD", true},      // VULGAR FRACTION ONE HALF (No)
      {"x._y", false},
      {"x..", false},
      {"www", true},
      {"WwW", true},
      {"awwwb", true},                                  // inside a word
      {"\xEF\xBC\xB7\xEF\xBC\xB7\xEF\xBC\xB7", false},  // full-width W stays full-width
      {"a://b", true},
      {"HTTPS://x", true},
      {"a:/b", false},
      {"me@home", true},
      {"<b>", true},
      {"a > b", true},
      {"Kai'Sa", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lobby_lead_looks_like_link(c.lead), c.link) << c.lead;
    // The same lead also goes through the whole check, to show that the line check applies this
    // rule. c.lead is the free lead here, and the plain name is the fixed one.
    expect_check(line(c.lead + std::string(em) + std::string(lead)), c.link ? looks_like_link : ok);
  }
}

// The room id becomes a single path segment, so "/", "?" and "#" must be escaped or they would end
// the segment or the path. A "%" is escaped too, which keeps an id that already looks encoded from
// being read as something else. A two-byte letter gives two escapes, as in %C3%A9.
TEST(LobbyLine, RoomIdIsPercentEncodedByteByByte) {
  EXPECT_EQ(lobby_messages_path("c1~room@champ-select.eu1.pvp.net"),
            "/lol-chat/v1/conversations/c1~room%40champ-select.eu1.pvp.net/messages");
  EXPECT_EQ(lobby_messages_path("Az09-_.!~*'()"), "/lol-chat/v1/conversations/Az09-_.!~*'()/messages");
  EXPECT_EQ(lobby_messages_path("a b/c?d#e%f\xC3\xA9"),
            "/lol-chat/v1/conversations/a%20b%2Fc%3Fd%23e%25f%C3%A9/messages");
}

// A post on `Core` with a recording sender.
class LobbyPost : public ::testing::Test {
 protected:
  // The client's id is stored with blanks and a tab around it while the tests post with the bare
  // id. The posts succeed only if the client's value is trimmed before the comparison.
  void SetUp() override { set_room("  room@champ-select.eu1.pvp.net\t"); }

  // Puts the client into champion select with this room. The session is kept as JSON text, and the
  // parameter is Json so that values other than strings fit. The credentials are written again
  // too, so a test that changes them has to do so after this call.
  void set_room(Json room) {
    std::lock_guard lock(h.core->lcu->mutex);
    h.core->lcu->inner.champselect_session =
        common::json_write(Json{{"chatDetails", {{"multiUserChatId", std::move(room)}}}});
    h.core->lcu->inner.credentials = LcuCredentials{"s3cret", 42, 50123, true, false};
  }

  // The sender records the request and returns the answer member as it stands at that moment, so a
  // test sets the answer before it posts. An empty record afterwards proves that the post ended
  // before the send.
  LobbyPostOutcome post(std::string_view room_id, const std::string& text = line(lead)) {
    return lobby_post(*h.core, room_id, text, [this](const LocalHttpRequest& request) {
      sent.push_back(request);
      return answer;
    });
  }

  // Keeps the log lines with the lobby tag, in order. The tag with its two spaces is 9 characters
  // long, so cutting at 9 past its start drops the tag and whatever was logged before it.
  std::vector<std::string> lobby_lines() const {
    std::vector<std::string> lines;
    for (const std::string& logged : status_log_copy(h.core->status)) {
      const auto at = logged.find(" [lobby] ");
      if (at != std::string::npos) lines.push_back(logged.substr(at + 9));
    }
    return lines;
  }

  test::LcuHarness h;
  std::vector<LocalHttpRequest> sent;
  // Either an HTTP status or the text of a failed transfer. Both are results of the send, and
  // neither is thrown.
  std::expected<long, std::string> answer = 200;
  const std::string room = "room@champ-select.eu1.pvp.net";
};

TEST_F(LobbyPost, PostsOnceIntoTheRoomTheClientNamed) {
  const std::string text = line("Ahri" + std::string(em) + std::string(lead));
  const auto first = post(room, text);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.detail, "HTTP 200");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url,
            "https://127.0.0.1:50123/lol-chat/v1/conversations/room%40champ-select.eu1.pvp.net/messages");
  // Compared as a vector, so the order of the headers matters as well as their content.
  EXPECT_EQ(sent[0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Basic cmlvdDpzM2NyZXQ="},
                                                              {"Accept", "application/json"},
                                                              {"Content-Type", "application/json"}}));
  EXPECT_EQ(sent[0].body, Json({{"body", text}, {"type", "chat"}}).dump());
  // Compared as text, which fixes the order of the keys too: "detail" stands before "ok".
  EXPECT_EQ(lobby_post_answer(first).dump(), R"({"detail":"HTTP 200","ok":true})");

  const auto second = post(room, text);
  EXPECT_EQ(lobby_post_answer(second),
            (Json{{"ok", false}, {"detail", "refused: this champion select already had its one line"}}));
  // The count is still 1, so the second post was refused without reaching the sender.
  EXPECT_EQ(sent.size(), 1u);

  // A new champion select has its own room and its own line; the old room's
  // line stays used up.
  set_room("room2@champ-select.eu1.pvp.net");
  EXPECT_TRUE(post("room2@champ-select.eu1.pvp.net").ok);
  EXPECT_EQ(sent.size(), 2u);
  // Going back to the first room must not free it. This would pass wrongly if just the latest room
  // were remembered, so the used rooms are kept as a set.
  set_room(room);
  EXPECT_FALSE(post(room).ok);
  EXPECT_EQ(h.inner().posted_rooms, (std::set<std::string>{room, "room2@champ-select.eu1.pvp.net"}));

  // A post leaves one log line whether it was sent or refused, in the order of the calls.
  EXPECT_EQ(lobby_lines(),
            (std::vector<std::string>{
                "champion select line: posted (HTTP 200)",
                "champion select line: not posted: refused: this champion select already had its one line",
                "champion select line: posted (HTTP 200)",
                "champion select line: not posted: refused: this champion select already had its one line",
            }));
}

// The order is: no open room, malformed id, another room, room already used, and last the message
// itself. Many cases break a later rule too, so they fail if two checks change places. "other@x"
// with a bad text, for instance, must be reported as the wrong room.
TEST_F(LobbyPost, RefusalsComeInOrderAndSendNothing) {
  const std::string no_room = "no champion select room is open in the client";
  const std::string bad_id = "the room id is not a room id";
  const std::string other_room = "that is not the champion select room the client named";
  const std::string used = "this champion select already had its one line";
  {
    std::lock_guard lock(h.core->lcu->mutex);
    // Marks a room as used without posting, so the record of sent requests stays empty for the
    // whole test.
    h.core->lcu->inner.posted_rooms.insert("used@x");
  }
  const struct {
    // Without a value no session is stored at all. A session of the wrong shape counts as no room,
    // and so does an id that is a number, null or just white space. The number 7 is not turned
    // into the id "7".
    std::optional<Json> session;
    // The text "no link" contains a space, so its last word is taken as the link. It is therefore
    // refused as not being a lobby link, not for having none.
    std::string room_id, text, refusal;
  } cases[] = {
      {std::nullopt, room, line(lead), no_room},
      {std::nullopt, "", "no link", no_room},
      {Json::object(), room, line(lead), no_room},
      {Json{{"chatDetails", "room"}}, room, line(lead), no_room},
      {Json{{"chatDetails", {{"multiUserChatId", 7}}}}, "7", line(lead), no_room},
      {Json{{"chatDetails", {{"multiUserChatId", nullptr}}}}, room, line(lead), no_room},
      {Json{{"chatDetails", {{"multiUserChatId", " \t\xE3\x80\x80"}}}}, "", line(lead), no_room},
      {Json{{"chatDetails", {{"multiUserChatId", room}}}}, "", line(lead), bad_id},
      {Json{{"chatDetails", {{"multiUserChatId", room}}}}, repeat("r", 257), line(lead), bad_id},
      {Json{{"chatDetails", {{"multiUserChatId", room}}}}, room + "\n", line(lead), bad_id},
      {Json{{"chatDetails", {{"multiUserChatId", room}}}}, room + "\xC2\x85", "no link", bad_id},
      {Json{{"chatDetails", {{"multiUserChatId", room}}}}, " " + room, line(lead), other_room},
      {Json{{"chatDetails", {{"multiUserChatId", room}}}}, "other@x", "no link", other_room},
      {Json{{"chatDetails", {{"multiUserChatId", "used@x"}}}}, "used@x", "no link", used},
      {Json{{"chatDetails", {{"multiUserChatId", room}}}}, room, "no link",
       "the link is not a Plexa lobby link"},
      {Json{{"chatDetails", {{"multiUserChatId", room}}}}, room,
       line("Patch 14.1" + std::string(em) + std::string(lead)),
       "the lead before the line looks like a link"},
  };
  for (const auto& c : cases) {
    {
      // The inner block releases the lock before the post runs on the same state.
      std::lock_guard lock(h.core->lcu->mutex);
      // Clears the session of the previous case, which would otherwise still be there for a case
      // that has none.
      h.core->lcu->inner.champselect_session.reset();
      if (c.session) h.core->lcu->inner.champselect_session = common::json_write(*c.session);
    }
    const auto outcome = post(c.room_id, c.text);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.detail, "refused: " + c.refusal) << c.room_id << " / " << c.text;
  }
  EXPECT_TRUE(sent.empty());
  // Still just the room added at the start: a refusal must not use up a room, so a corrected
  // message can be posted later.
  EXPECT_EQ(h.inner().posted_rooms, std::set<std::string>{"used@x"});
  EXPECT_EQ(lobby_lines().size(), std::size(cases));

  // A room id of 256 characters is a room id.
  const std::string longest = repeat("\xC3\xA9", 256);
  set_room(longest);
  EXPECT_TRUE(post(longest).ok);
}

// Statuses from 200 to 299 count as posted, and 199 and 300 mark both edges. The room is used up
// either way, since after a failed send it can't be known whether the line arrived.
TEST_F(LobbyPost, AFailedSendStillUsesUpTheLine) {
  const struct {
    std::expected<long, std::string> answer;
    std::string detail;
  } cases[] = {
      {500, "the client refused the message (HTTP 500)"},
      {404, "the client refused the message (HTTP 404)"},
      {199, "the client refused the message (HTTP 199)"},
      {300, "the client refused the message (HTTP 300)"},
      {std::unexpected(std::string("error sending request: Couldn't connect to server: Connection refused")),
       "error sending request: Couldn't connect to server: Connection refused"},
      {204, "HTTP 204"},
      {299, "HTTP 299"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new room for each case, because the one before is used up by then.
    const std::string each = fmt::format("room{}@x", ++n);
    set_room(each);
    answer = c.answer;
    const auto outcome = post(each);
    // Just the details of successful posts begin with "HTTP ". Those of refused ones have the
    // status in brackets at the end.
    EXPECT_EQ(outcome.ok, c.detail.starts_with("HTTP ")) << c.detail;
    EXPECT_EQ(outcome.detail, c.detail);
    EXPECT_EQ(post(each).detail, "refused: this champion select already had its one line");
  }
  EXPECT_EQ(sent.size(), std::size(cases));
  const auto lines = lobby_lines();
  ASSERT_EQ(lines.size(), 2 * std::size(cases));
  EXPECT_EQ(lines[0], "champion select line: not posted: the client refused the message (HTTP 500)");
  EXPECT_EQ(lines[10], "champion select line: posted (HTTP 204)");
}

// The room is marked as used before the credentials are looked at, so a later try in this champion
// select is refused even if the client has connected by then. The detail has no "refused: " in
// front, unlike those of the checks before it.
TEST_F(LobbyPost, NotConnectedUsesUpTheLineAndSendsNothing) {
  {
    std::lock_guard lock(h.core->lcu->mutex);
    h.core->lcu->inner.credentials.reset();
  }
  EXPECT_EQ(lobby_post_answer(post(room)),
            (Json{{"ok", false}, {"detail", "the League client is not connected"}}));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(h.inner().posted_rooms, std::set<std::string>{room});
  EXPECT_EQ(lobby_lines(),
            std::vector<std::string>{"champion select line: not posted: the League client is not connected"});
}

TEST_F(LobbyPost, OverIpv6) {
  {
    std::lock_guard lock(h.core->lcu->mutex);
    // Works on the credentials that SetUp stored; without them there would be nothing to
    // dereference.
    h.core->lcu->inner.credentials->use_ipv6 = true;
  }
  EXPECT_TRUE(post(room).ok);
  ASSERT_EQ(sent.size(), 1u);
  // An IPv6 address needs brackets in a URL, or its colons could not be told from the one before
  // the port.
  EXPECT_TRUE(sent[0].url.starts_with("https://[::1]:50123/lol-chat/")) << sent[0].url;
}

// Calls lobby_post directly, because the fixture's own sender adds to a plain vector, which
// several threads must not do at once. The counters are atomic for the same reason.
TEST_F(LobbyPost, ConcurrentPostsIntoOneRoomSendOnce) {
  std::atomic<int> sends = 0;
  std::atomic<int> posted = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const auto outcome = lobby_post(*h.core, room, line(lead),
                                      [&](const LocalHttpRequest&) -> std::expected<long, std::string> {
                                        ++sends;
                                        // Holds the first send open so that the other threads
                                        // arrive while it is still running. The test passes only
                                        // if the room is claimed before the send. Claiming it
                                        // after the answer would let several through.
                                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                        return 200;
                                      });
      if (outcome.ok) ++posted;
    });
  }
  // All threads are joined before the counters are read, and also because their lambdas refer to
  // locals of this function.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sends.load(), 1);
  EXPECT_EQ(posted.load(), 1);
}

TEST_F(LobbyPost, OnlyTheMainWindowMayPost) {
  fw::WindowSettings panel;
  panel.label = "overlay-1";
  ASSERT_TRUE(fw::create_window(h.driver->app(), panel));
  const auto refused =
      h.driver->invoke("overlay-1", "lcu_chat_post", {{"roomId", room}, {"text", line(lead)}});
  // A call from another window is rejected as a whole. It isn't answered with "ok": false, and it
  // leaves neither a used room nor a log line.
  EXPECT_EQ(refused.kind, fw::headless::Answer::Kind::rejection);
  EXPECT_EQ(refused.error, "only the main window may post the lobby line");
  EXPECT_TRUE(h.inner().posted_rooms.empty());
  EXPECT_TRUE(lobby_lines().empty());

  // From the main window every outcome is an answer. (The record has no
  // client here, so the post stops at a refusal.)
  const auto answered =
      h.driver->invoke("main", "lcu_chat_post", {{"roomId", " " + room}, {"text", line(lead)}});
  // A refused post is still a normal answer for the main window, so the page reads the detail and
  // needn't handle an error. The added space makes the id differ, since the caller's id is not
  // trimmed as the client's is.
  ASSERT_EQ(answered.kind, fw::headless::Answer::Kind::json) << answered.error;
  EXPECT_EQ(answered.json.dump(),
            R"({"detail":"refused: that is not the champion select room the client named","ok":false})");
  EXPECT_EQ(lobby_lines().size(), 1u);
}

}  // namespace
}  // namespace plexa
