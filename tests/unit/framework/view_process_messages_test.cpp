// The messages between the program and a child webview's process: each goes
// and comes back as it was, an address past the bound crosses cut and says
// so, and anything not made by the writer is refused with why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/internal/view_process.hpp"

namespace plexa::fw {
namespace {

const std::string long_address = "https://x.test/?" + std::string(2 * view_address_max_bytes, 'a');

TEST(ViewProcessMessages, CommandsGoAndComeBackAsTheyWere) {
  const ViewStart start{.url = "https://site.test/app-ads/?lang=ja",
                        .socket_window = 0x400007,
                        .size = {300, 580},
                        .background_color = {13, 11, 11, 255},
                        .initialization_script = "(()=>{})();",
                        .data_dir = "/home/u/.local/share/plexa-app/ads-webview",
                        .proxy = {.mode = WebProxy::Mode::custom,
                                  .default_uri = "http://bob:se%2Fcret@127.0.0.1:9",
                                  .scheme_uris = {{"https", "http://127.0.0.1:10"}},
                                  .ignore_hosts = {"localhost", "10.0.0.0/8"},
                                  .refusal = {}},
                        .test_root_pem = std::nullopt,
                        .top_frame_documents = "^https://site\\.test/app-ads([/?#].*)?$",
                        .visible = false};
  const std::vector<ViewCommand> commands = {start, ViewNavigate{"https://site.test/app-ads/"}, ViewShow{true},
                                             ViewEval{7, "document.title", 800}, ViewProcessIdAsked{8}};
  for (const ViewCommand& command : commands) {
    const std::string message = view_message(command);
    auto back = parse_view_command(message);
    ASSERT_TRUE(back) << message << ": " << back.error();
    EXPECT_EQ(view_message(*back), message);
  }
  const auto back = parse_view_command(view_message(start));
  const auto& read = std::get<ViewStart>(*back);
  EXPECT_EQ(read.socket_window, 0x400007u);
  EXPECT_EQ(read.size.height, 580u);
  EXPECT_EQ(read.background_color.g, 11);
  EXPECT_EQ(read.proxy, start.proxy);
  EXPECT_FALSE(read.test_root_pem);
  EXPECT_FALSE(read.visible);
}

TEST(ViewProcessMessages, EventsGoAndComeBackAsTheyWereAndLongAddressesCrossCut) {
  struct Case {
    ViewEvent event;
    std::string url;  // the address that arrives, when the event has one
    bool cut = false;
  };
  const std::string short_address = "https://site.test/app-ads/";
  const Case cases[] = {
      {ViewLoad{{PageLoad::Phase::finished, short_address}}, short_address},
      {ViewAddress{long_address}, long_address.substr(0, view_address_max_bytes)},
      {ViewLoadFailed{short_address, "Could not connect"}, short_address},
      {ViewRefused{{short_address, true, false}}, short_address},
      {ViewRefused{{long_address, false, false}}, long_address.substr(0, view_address_max_bytes), true},
      {ViewNewWindow{{long_address, true, false}}, long_address.substr(0, view_address_max_bytes), true},
      {ViewEvalDone{3, std::string("visibility visible")}, ""},
      {ViewEvalDone{4, std::unexpected(std::string("the result is not text"))}, ""},
      {ViewProcessIdDone{5, 4242u}, ""},
      {ViewProcessIdDone{6, std::unexpected(std::string("no answer"))}, ""},
      {ViewEnding{"its page's process crashed"}, ""},
  };
  for (const Case& c : cases) {
    const std::string message = view_message(c.event);
    ASSERT_FALSE(message.empty());
    EXPECT_LE(message.size(), view_message_max_bytes);
    auto back = parse_view_event(message);
    ASSERT_TRUE(back) << message.substr(0, 200) << ": " << back.error().substr(0, 200);
    EXPECT_TRUE(view_message(*back) == message) << message.substr(0, 200);
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, ViewRefused> || std::is_same_v<T, ViewNewWindow>) {
            EXPECT_EQ(e.navigation.url, c.url);
            EXPECT_EQ(e.navigation.cut, c.cut);
          } else if constexpr (std::is_same_v<T, ViewAddress>) {
            EXPECT_EQ(e.url, c.url);
          }
        },
        *back);
  }
  const auto refused = parse_view_event(view_message(ViewRefused{{short_address, true, false}}));
  EXPECT_TRUE(std::get<ViewRefused>(*refused).navigation.user_gesture);
  EXPECT_EQ(std::get<ViewProcessIdDone>(*parse_view_event(view_message(ViewProcessIdDone{5, 4242u}))).pid, 4242u);
}

TEST(ViewProcessMessages, AnythingTheWriterDoesNotMakeIsRefused) {
  const std::string too_long_text = std::string(view_text_max_bytes + 1, 'e');
  const std::string too_long_address = std::string(view_address_max_bytes + 1, 'a');
  struct Case {
    std::string message;
    std::string why;
  };
  const Case events[] = {
      {"", "unexpected end of input"},
      {std::string(view_message_max_bytes + 1, ' '), "the message is too long"},
      {R"({"type":"load","phase":"started","url":"a","url":"b"})", "duplicate key `url`"},
      {R"({"type":"shout"})", "no message of type `shout`"},
      {R"(["load"])", "expected an object"},
      {R"({"type":"load","phase":"halfway","url":"a"})", "no such `phase`"},
      {R"({"type":"refused","url":"a"})", "missing field `gesture`"},
      {R"({"type":"refused","url":"a","gesture":1})", "invalid type for `gesture`: expected a boolean"},
      {R"({"type":"address","url":")" + too_long_address + R"("})", "`url` is longer than 32768 bytes"},
      {R"({"type":"failed","url":"a","error":")" + too_long_text + R"("})", "`error` is longer than 1024 bytes"},
      {R"({"type":"evaluated","id":1,"text":"a","error":"b"})", "either `text` or `error`"},
      {R"({"type":"evaluated","id":1})", "either `text` or `error`"},
      {R"({"type":"pid","id":1,"pid":4294967296})", "invalid value for `pid`: out of range"},
      {R"({"type":"pid","id":-1,"pid":4})", "invalid value for `id`: expected a non-negative integer"},
      {R"({"type":"ending","why":{"a":[1]}})", "nesting deeper than 2"},
  };
  for (const Case& c : events) {
    auto parsed = parse_view_event(c.message);
    ASSERT_FALSE(parsed) << c.message.substr(0, 80);
    EXPECT_NE(parsed.error().find(c.why), std::string::npos) << parsed.error() << " (expected " << c.why << ")";
  }
  // A start message whose fields are all well formed but for those given.
  const auto start = [](std::string background, std::string proxy) {
    return R"({"type":"start","url":"a","socket":1,"width":1,"height":1,"background":)" + background +
           R"(,"script":"","data":"","documents":"","visible":true,)" + proxy + "}";
  };
  const std::string direct_proxy = R"("proxy_mode":"desktop","proxy":"","proxy_schemes":[],"proxy_direct":[])";
  const Case commands[] = {
      {R"({"type":"navigate"})", "missing field `url`"},
      {start("[1,2,3]", direct_proxy), "`background` is not four numbers"},
      {start("[1,2,3,256]", direct_proxy), "`background` is not four numbers from 0 to 255"},
      {start("[1,2,3,4]", R"("proxy_mode":"desktop","proxy":"","proxy_schemes":[])"), "missing field `proxy_direct`"},
      {start("[1,2,3,4]", R"("proxy_mode":"system","proxy":"","proxy_schemes":[],"proxy_direct":[])"),
       "no proxy mode `system`"},
      {start("[1,2,3,4]", R"("proxy_mode":"custom","proxy":"","proxy_schemes":["https"],"proxy_direct":[])"),
       "`proxy_schemes` is not pairs of texts"},
      {start("[1,2,3,4]", R"("proxy_mode":"custom","proxy":"","proxy_schemes":[],"proxy_direct":[7])"),
       "`proxy_direct` holds something other than texts"},
      {R"({"type":"eval","id":1,"script":"x"})", "missing field `max`"},
  };
  for (const Case& c : commands) {
    auto parsed = parse_view_command(c.message);
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_NE(parsed.error().find(c.why), std::string::npos) << parsed.error() << " (expected " << c.why << ")";
  }
}

TEST(ViewProcessMessages, TextIsCutOnACharacterBoundary) {
  EXPECT_EQ(view_text_cut("abc", 3), "abc");
  EXPECT_EQ(view_text_cut("abc", 2), "ab");
  // "é" is two bytes: never half of it.
  EXPECT_EQ(view_text_cut("a\xC3\xA9", 2), "a");
  EXPECT_EQ(view_text_cut("\xF0\x9F\x98\x80x", 3), "");
}

}  // namespace
}  // namespace plexa::fw
