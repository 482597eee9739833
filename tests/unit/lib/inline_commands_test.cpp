// The commands the dispatcher carries out itself: live status, external
// links (checked against Node's URL parser as an independent reader),
// window moves and maximising, the diagnostic report, the panel drag and the
// ad rail's guard.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "child_process.hpp"
#include "../core/ipc/two_windows.hpp"
#include "core/ipc.hpp"
#include "lib/inline_commands.hpp"
#include "plexa/trust_anchors.hpp"
#include "core/status.hpp"

namespace plexa {
namespace {

using common::Json;
using fw::headless::Answer;

using test::expect_null;
using test::expect_rejected;

class FakeOpener final : public fw::Opener {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    if (error) return std::unexpected(*error);
    return {};
  }
  std::vector<std::string> opened;
  std::optional<std::string> error;
};

class InlineCommands : public ::testing::Test {
 protected:
  void SetUp() override { app.app().services().opener = &opener; }

  fw::headless::Driver& driver() { return *app.driver; }
  std::vector<std::string> log() const { return app.log(); }

  FakeOpener opener;
  test::TwoWindowApp app;
};

// ---- open_external -----------------------------------------------------

struct LinkRow {
  std::string url;
  // Node opens it but this host refuses: a host outside ASCII, whose IDNA
  // mapping is left to the browser rather than guessed.
  bool stricter = false;
};

const std::vector<LinkRow> link_rows = {
    // Allowed hosts, over https, in the forms a browser reads the same way.
    {"https://plexa.gg"},
    {"https://www.plexa.gg/news?id=1#top"},
    {"https://forum.plexa.gg/t/42/"},
    {"https://discord.gg/plexa"},
    {"https://x.com/plexa"},
    {"HTTPS://PLEXA.GG/Path"},
    {"https://plexa.gg:443/"},
    {"https://plexa.gg:000443/"},
    {"https://plexa.gg:/"},
    {"https://@plexa.gg/"},
    {"https://:secret@plexa.gg/"},
    {"https:plexa.gg/a"},
    {"https:\\\\plexa.gg\\a\\..\\b"},
    {"https:////plexa.gg"},
    {"  https://plexa.gg/ \x01"},
    {"https://pl\nexa.gg/\t"},
    {"https://plexa%2Egg/"},
    {"https://ple%78a.gg"},
    {"https://plexa.gg/a b?c d#e f"},
    {"https://plexa.gg/%2e%2E/x/./%2e/y?q='\"<>`#`<>\""},
    {"https://plexa.gg/\xC3\xA9?\xC3\xA9#\xC3\xA9"},
    {"https://plexa.gg/a/../../.."},
    {"https://plexa.gg?x"},
    {"https://plexa.gg#x"},
    {"https://plexa.gg/{}|%zz"},
    // Refused.
    {"http://plexa.gg/"},
    {"https://plexa.gg:8443/"},
    {"https://plexa.gg:65536/"},
    {"https://plexa.gg:44 3/"},
    {"https://plexa.gg:-1/"},
    {"https://user@plexa.gg/"},
    {"https://user:pw@plexa.gg/"},
    {"https://a@b@plexa.gg"},
    {"https://evil.plexa.gg/"},
    {"https://forum.www.plexa.gg/"},
    {"https://www.x.com/"},
    {"https://plexa.gg.evil.com/"},
    {"https://evilplexa.gg/"},
    {"https://plexa.gg./"},
    {"https://plexa..gg/"},
    {"https://plexa.gg:443@evil.com/"},
    {"https://evil.com\\@plexa.gg/"},
    {"https://evil.com#@plexa.gg"},
    {"https://evil.com?@plexa.gg"},
    {"https://plexa.gg%00/"},
    {"https://plexa.gg%/"},
    {"https://plexa.gg%2F@evil.com/"},
    {"https://[::1]/"},
    {"https://127.0.0.1/"},
    {"https://0x7f.1/"},
    {"https://xn--plexa-9ua.gg/"},
    {"https://"},
    {"https://:443/"},
    {"https ://plexa.gg"},
    {"not a url"},
    {""},
    {"plexa.gg"},
    {"//plexa.gg/"},
    {"javascript:alert(1)//https://plexa.gg"},
    {"file:///etc/passwd"},
    {"ftp://plexa.gg/"},
    // Hosts outside ASCII that map to an allowed one.
    {"https://\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81.gg/", true},
    {"https://ple\xC2\xADxa.gg/", true},
    {"https://plexa\xE3\x80\x82gg/", true},
};

std::optional<std::filesystem::path> find_node() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Node's `new URL()` over every row: {ok, protocol, username, hostname, port, href}.
std::optional<Json> node_parse(const std::filesystem::path& node, const test::TempDir& dir) {
  Json urls = Json::array();
  for (const LinkRow& row : link_rows) urls.push_back(row.url);
  const auto input = dir.path() / "urls.json";
  std::ofstream(input) << common::json_write(urls);
  const std::string script = R"(
    const urls = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));
    console.log(JSON.stringify(urls.map((text) => {
      try {
        const u = new URL(text);
        return { ok: true, protocol: u.protocol, username: u.username, hostname: u.hostname, port: u.port, href: u.href };
      } catch (e) {
        return { ok: false };
      }
    })));)";
  test::ChildProcess child(node.string(), {"-e", script, input.string()}, {}, dir.path());
  if (!child.started() || child.wait(std::chrono::seconds(30)) != 0) {
    ADD_FAILURE() << "node failed: " << child.standard_error();
    return std::nullopt;
  }
  auto parsed = common::json_parse(child.standard_output());
  if (!parsed || !parsed->is_array() || parsed->size() != link_rows.size()) {
    ADD_FAILURE() << "node answered: " << child.standard_output();
    return std::nullopt;
  }
  return *parsed;
}

TEST(OpenExternalCheck, AgreesWithNodesUrlParser) {
  const auto node = find_node();
  if (!node) GTEST_SKIP() << "node is not installed";
  test::TempDir dir;
  const auto results = node_parse(*node, dir);
  ASSERT_TRUE(results.has_value());

  const ExternalLinkHosts hosts{"plexa.gg"};
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < link_rows.size(); ++i) {
    const LinkRow& row = link_rows[i];
    const Json& n = (*results)[i];
    SCOPED_TRACE(fmt::format("row {}: {} -> node {}", i, common::json_write(Json(row.url)), common::json_write(n)));
    const bool node_allows = n["ok"] == true && n["protocol"] == "https:" && n["username"] == "" && n["port"] == "" &&
                             hosts.allows(n["hostname"].get<std::string>());
    const auto ours = open_external_check(hosts, row.url);
    if (row.stricter) {
      EXPECT_TRUE(node_allows);
      EXPECT_FALSE(ours.has_value());
      continue;
    }
    ASSERT_EQ(ours.has_value(), node_allows) << (ours ? *ours : ours.error());
    if (ours) {
      ++accepted;
      // What is opened is what was checked, written as the browser writes it.
      EXPECT_EQ(*ours, n["href"].get<std::string>());
    } else {
      EXPECT_EQ(ours.error(), "only plexa.gg links open from the app");
    }
  }
  EXPECT_EQ(accepted, 25u);
}

TEST_F(InlineCommands, OpenExternalOpensTheCheckedLinkAndLogsRefusals) {
  // The site is the build's site host (a test build's own name), and no other.
  const std::string site(trust::site_host);
  std::string upper = site;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  expect_null(driver().invoke("main", "open_external", Json{{"url", "https:\\\\" + upper + "\\news\\..\\shop"}}));
  expect_null(driver().invoke("main", "open_external", Json{{"url", "https://forum." + site + "/t/1"}}));
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://" + site + "/shop", "https://forum." + site + "/t/1"}));

  const std::string refused = "only " + site + " links open from the app";
  const std::string sneaky = "https://evil.com\\@" + site + "/";
  expect_rejected(driver().invoke("main", "open_external", Json{{"url", sneaky}}), refused);
  EXPECT_TRUE(log().back().ends_with(" [security] refused to open " + sneaky)) << log().back();
  expect_rejected(driver().invoke("main", "open_external", Json{{"url", "no url at all"}}), refused);
  EXPECT_TRUE(log().back().ends_with(" [security] refused to open no url at all"));
  if (site != "plexa.gg") {
    expect_rejected(driver().invoke("main", "open_external", Json{{"url", "https://plexa.gg/"}}), refused);
  }
  EXPECT_EQ(opener.opened.size(), 2u);

  opener.error = "xdg-open: No such file or directory (os error 2)";
  expect_rejected(driver().invoke("main", "open_external", Json{{"url", "https://x.com/plexa"}}), *opener.error);
}

// ---- set_live_status -----------------------------------------------------

TEST_F(InlineCommands, SetLiveStatusChangesTheSnapshotOnceAndRefusesOtherWords) {
  ASSERT_TRUE(driver().listen("main", "vorta-diag:status").has_value());
  for (const char* word : {"Ingame", "playing", "", " off"}) {
    SCOPED_TRACE(word);
    expect_rejected(driver().invoke("main", "set_live_status", Json{{"status", word}}),
                    fmt::format("set_live_status: {}", word));
  }
  expect_null(driver().invoke("main", "set_live_status", Json{{"status", "ingame"}}));
  expect_null(driver().invoke("main", "set_live_status", Json{{"status", "ingame"}}));
  driver().pump();
  const auto events = driver().events("main");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["liveClient"], "ingame");
  EXPECT_EQ(events[0].payload["lastUpdate"], app.clock->now_unix_ms());
  EXPECT_EQ(status_snapshot(*app.core).live_client, "ingame");
}

// ---- windows ---------------------------------------------------------------

TEST_F(InlineCommands, TheMainWindowMovesAndMaximisesButAPanelNever) {
  const std::string guard =
      "an overlay panel never starts a system move or a maximise (it would take the foreground from League)";
  expect_rejected(driver().invoke("overlay-build", "window_start_drag"), guard);
  expect_rejected(driver().invoke("overlay-build", "window_toggle_maximize"), guard);
  EXPECT_FALSE(driver().window("overlay-build")->maximized);

  expect_null(driver().invoke("main", "window_start_drag"));
  expect_null(driver().invoke("main", "window_toggle_maximize"));
  driver().pump();
  EXPECT_TRUE(driver().window("main")->maximized);
  expect_null(driver().invoke("main", "window_toggle_maximize"));
  driver().pump();
  EXPECT_FALSE(driver().window("main")->maximized);
}

TEST_F(InlineCommands, OverlayDragAndTheAdRailCheckTheirCaller) {
  expect_rejected(driver().invoke("main", "overlay_drag"), "not an overlay window");
  // Without a desktop to ask there is no cursor to follow.
  expect_rejected(driver().invoke("overlay-build", "overlay_drag"), "no cursor position");
  for (const char* command : {"ads_hide", "ads_premium"}) {
    expect_rejected(driver().invoke("overlay-build", command), std::string(main_window_only_text));
  }
}

// ---- diag_report -----------------------------------------------------------

TEST_F(InlineCommands, DiagReportWritesTheEightKeysInOrderWithTwoSpaceIndentation) {
  status_log_line(app.core->status, "app", "hello");
  const Answer answer = driver().invoke("main", "diag_report");
  ASSERT_EQ(answer.kind, Answer::Kind::json) << answer.error;
  ASSERT_TRUE(answer.json.is_string());
  const std::string text = answer.json.get<std::string>();

  const std::string expected_head = fmt::format(
      "{{\n"
      "  \"app\": \"Plexa native test 0.99.0\",\n"
      "  \"at\": {},\n"
      "  \"dataFolder\": {},\n"
      "  \"leagueClient\": {{\n"
      "    \"attempts\": [],\n"
      "    \"candidates\": [],\n"
      "    \"client_command_line\": null,\n"
      "    \"install_dir\": null,\n"
      "    \"last_error\": null,\n"
      "    \"last_event\": null,\n"
      "    \"lockfile\": null,\n"
      "    \"lockfile_path\": null,\n"
      "    \"lockfile_pid_owner\": null,\n"
      "    \"port\": null,\n"
      "    \"process_probe\": \"\",\n"
      "    \"socket\": \"\",\n"
      "    \"state\": \"\",\n"
      "    \"using\": null\n"
      "  }},\n"
      "  \"log\": [\n"
      "    {}\n"
      "  ],\n",
      app.clock->now_unix_ms(), common::json_write(Json((app.dir.path() / "userData").string())),
      common::json_write(Json(log().back())));
  EXPECT_EQ(text.substr(0, expected_head.size()), expected_head) << text;

  const std::string expected_tail =
      "  \"os\": \"linux x86_64\",\n"
      "  \"status\": {\n"
      "    \"clientRunning\": false,\n"
      "    \"gameflowPhase\": \"None\",\n"
      "    \"lastUpdate\": 0,\n"
      "    \"lcu\": \"off\",\n"
      "    \"lcuError\": null,\n"
      "    \"liveClient\": \"off\",\n"
      "    \"liveClientError\": null,\n"
      "    \"lockfilePath\": null\n"
      "  },\n"
      "  \"webBundle\": {\n"
      "    \"running\": \"baked\",\n"
      "    \"state\": \"off\"\n"
      "  }\n"
      "}";
  ASSERT_GE(text.size(), expected_tail.size());
  EXPECT_EQ(text.substr(text.size() - expected_tail.size()), expected_tail) << text;
}

}  // namespace
}  // namespace plexa
