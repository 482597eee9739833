// The page proxy of the real program against the web double: the main page
// calls pl_http, pl_http_body, pl_http_cancel and device_identity through
// the remote inspector, as its own scripts do, and the double checks what
// arrives (request and device signatures with OpenSSL). Credentials go to
// the file store of the test's home.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "connect_proxy_process.hpp"
#include "loopback_port.hpp"
#include "webkit_remote_page.hpp"
#include "plexa_home.hpp"
#include "online/plhttp/cache.hpp"
#include "online/plhttp/rules.hpp"
#include "web_double_process.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::Json;

constexpr std::string_view api = "https://127.0.0.1";
constexpr std::string_view token = "e2e-session-token-7f3a";

class ProxyE2e : public test::PlexaHome {
 protected:
  void SetUp() override {
    PlexaHome::SetUp();
    if (test::test_trust_dir.empty()) GTEST_SKIP() << "needs the test build's trust material";
    ASSERT_TRUE(web.started());
  }

  fs::path local() const { return home() / "local"; }
  fs::path credentials() const { return local() / "plexa-app-credentials"; }
  fs::path cache() const { return local() / "plexa-app" / "plhttp-cache"; }

  // `desktop_proxy`: the program is told no endpoints, and the desktop's
  // proxy (https_proxy) tunnels its calls to the double instead.
  void start_program(const test::ConnectProxyProcess* desktop_proxy = nullptr, const std::string& binary = PLEXA_BIN) {
    auto environment = env();
    if (desktop_proxy) {
      environment["https_proxy"] = "http://e2e:pr0xy-pass@127.0.0.1:" + std::to_string(desktop_proxy->port());
      environment["no_proxy"] = "";
    } else {
      environment["PLEXA_TEST_CONNECT_TO"] = web.connect_to();
    }
    environment["WEBKIT_INSPECTOR_HTTP_SERVER"] = fmt::format("127.0.0.1:{}", inspector_port);
    fs::create_directories(home() / "program");
    program = std::make_unique<test::ChildProcess>(binary, std::vector<std::string>{}, environment,
                                                   home() / "program");
    ASSERT_TRUE(program->started());
    ASSERT_TRUE(test::eventually([&] { return log().find("[core] main page ready at ") != std::string::npos; }))
        << log() << program->standard_error();
    auto opened = page.open("native://localhost/index.html");
    ASSERT_TRUE(opened) << opened.error();
  }

  void TearDown() override {
    if (!program) return;
    auto quitter = launch({"--quit"}, "quitter");
    EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
    EXPECT_EQ(program->wait(), 0) << program->standard_error();
  }

  // Starts a command in the page; `collect` waits for its outcome.
  std::string begin(std::string_view command, const Json& args) {
    const std::string key = fmt::format("call{}", ++calls);
    auto started = page.evaluate(fmt::format(
        R"((() => {{ window.__e2e = window.__e2e || {{}};
             window.__PLEXA__.invoke({}, {}).then(
               (value) => {{ window.__e2e[{}] = JSON.stringify({{ ok: true, value }}); }},
               (error) => {{ window.__e2e[{}] = JSON.stringify({{ ok: false, error: String(error) }}); }});
             return "started"; }})())",
        Json(command).dump(), args.dump(), Json(key).dump(), Json(key).dump()));
    EXPECT_TRUE(started) << started.error();
    return key;
  }
  Json collect(const std::string& key) {
    Json outcome;
    test::eventually([&] {
      auto text = page.evaluate(fmt::format("String((window.__e2e || {{}})[{}] ?? \"\")", Json(key).dump()));
      if (!text || text->empty()) return false;
      outcome = Json::parse(*text, nullptr, false);
      return true;
    });
    return outcome;
  }
  Json invoke(std::string_view command, const Json& args) { return collect(begin(command, args)); }
  Json pl_http(std::string method, std::string path, Json headers = Json::object(), std::uint64_t id = 0,
               std::optional<std::string> body = std::nullopt) {
    Json req = {{"id", id}, {"method", method}, {"url", fmt::format("{}{}", api, path)}, {"headers", headers}};
    if (body) req["body"] = *body;
    return invoke("pl_http", {{"req", req}});
  }
  static std::string answer_header(const Json& outcome, std::string_view name) {
    for (const auto& pair : outcome["value"]["headers"]) {
      if (pair[0] == name) return pair[1];
    }
    return "<none>";
  }
  // The latest request the web double had for `path` (its query aside): the
  // program's own requests (the first-run screen's intro) can come between.
  Json last_request_for(std::string_view path) {
    const Json all = web.requests();
    for (auto each = all.rbegin(); each != all.rend(); ++each) {
      const std::string target = each->value("target", "");
      if (std::string_view(target).substr(0, target.find('?')) == path) return *each;
    }
    return Json::object();
  }
  // The text of the shown view's fact `label`.
  std::string fact(std::string_view label) {
    auto text = page.evaluate(fmt::format(
        R"(String([...document.querySelectorAll("#view dt")].find((dt) => dt.textContent === {})?.nextElementSibling?.textContent ?? ""))",
        Json(label).dump()));
    return text ? *text : "";
  }

  test::WebDoubleProcess web{home() / "web"};
  std::uint16_t inspector_port = test::program_listen_port();
  test::PageInspector page{inspector_port};
  std::unique_ptr<test::ChildProcess> program;
  int calls = 0;
};

TEST_F(ProxyE2e, ThePageReachesTheWebApiOnlyThroughTheSigningCachingProxy) {
  const std::string placeholder(plhttp_session_placeholder);
  ASSERT_TRUE(web.script({{"path", "/v1/hello"}, {"body", R"({"hi":1})"}}));
  ASSERT_TRUE(web.script({{"path", "/v1/big"}, {"etag", "\"big-1\""}, {"body_size", 300000}}));
  ASSERT_TRUE(web.script({{"path", "/v1/auth/device/poll"}, {"body", fmt::format(R"({{"token":"{}"}})", token)}}));
  ASSERT_TRUE(web.script({{"path", "/v1/mine"}, {"etag", "\"mine\""}, {"body_size", 270000}}));
  ASSERT_TRUE(web.script({{"path", "/v1/account/signout"}, {"body", "{}"}}));
  ASSERT_TRUE(web.script({{"path", "/v1/stuck"}, {"stall", "before"}}));
  ASSERT_TRUE(web.script({{"path", "/v1/later"}, {"body_size", 1000}}));
  ASSERT_TRUE(web.script({{"path", "/v1/status"}, {"body", "{}"}}));
  start_program();

  // A signed GET.
  auto hello = pl_http("GET", "/v1/hello?lang=en");
  ASSERT_TRUE(hello.value("ok", false)) << hello.dump();
  EXPECT_EQ(hello["value"]["status"], 200);
  EXPECT_EQ(hello["value"]["body"], R"({"hi":1})");
  EXPECT_EQ(last_request_for("/v1/hello")["signature"], "ok");

  // A large answer: cached, revalidated with the exact ETag, answered in full
  // or not at all when the page holds it.
  auto first = pl_http("GET", "/v1/big");
  ASSERT_TRUE(first.value("ok", false)) << first.dump();
  EXPECT_EQ(answer_header(first, "x-pl-etag"), "\"big-1\"");
  EXPECT_TRUE(fs::exists(cache() / plhttp_cache_name("/v1/big")));
  auto revalidated = pl_http("GET", "/v1/big");
  EXPECT_EQ(test::WebDoubleProcess::header(last_request_for("/v1/big"), "if-none-match"), "\"big-1\"");
  EXPECT_EQ(answer_header(revalidated, "x-pl-cache"), "revalidated");
  EXPECT_EQ(revalidated["value"]["body"].get<std::string>().size(), 300000u);
  auto page_has_it = pl_http("GET", "/v1/big", {{"x-pl-have", "\"big-1\""}});
  EXPECT_EQ(page_has_it["value"]["status"], 304);
  EXPECT_TRUE(page_has_it["value"]["body"].is_null());
  EXPECT_EQ(answer_header(page_has_it, "x-pl-cache"), "page-has-it");

  // The device poll: the token is stored, the page sees the placeholder.
  auto poll = pl_http("POST", "/v1/auth/device/poll", Json::object(), 0, "{}");
  ASSERT_TRUE(poll.value("ok", false)) << poll.dump();
  EXPECT_EQ(poll["value"]["body"], fmt::format(R"({{"token":"{}"}})", placeholder));
  EXPECT_EQ(test::read_file_text(credentials() / "account-session.plexa-app"), token);

  // Signed in: the double verifies the device signature of the request.
  auto identity = invoke("device_identity", Json::object());
  ASSERT_TRUE(identity.value("ok", false)) << identity.dump();
  ASSERT_TRUE(web.register_device(identity["value"]["publicKey"]));
  auto mine = pl_http("GET", "/v1/mine", {{"x-pl-account", placeholder}});
  ASSERT_TRUE(mine.value("ok", false)) << mine.dump();
  const auto signed_in = last_request_for("/v1/mine");
  EXPECT_EQ(test::WebDoubleProcess::header(signed_in, "x-pl-account"), std::string(token));
  EXPECT_EQ(signed_in["device_signature"], "ok");
  EXPECT_EQ(test::WebDoubleProcess::header(signed_in, "x-pl-device"), identity["value"]["deviceId"].get<std::string>());
  const fs::path account = cache() / fmt::format("account-{}", common::hex_encode(common::sha256(token)).substr(0, 32));
  EXPECT_TRUE(fs::exists(account / plhttp_cache_name("/v1/mine")));

  // Sign-out drops the token and the account's records.
  auto out = pl_http("POST", "/v1/account/signout", {{"x-pl-account", placeholder}}, 0, "{}");
  ASSERT_TRUE(out.value("ok", false)) << out.dump();
  EXPECT_FALSE(fs::exists(credentials() / "account-session.plexa-app"));
  EXPECT_FALSE(fs::exists(account));

  // A cancel while the request waits for its answer.
  const std::string stuck = begin("pl_http", {{"req", {{"id", 42}, {"method", "GET"}, {"url", "https://127.0.0.1/v1/stuck"}}}});
  ASSERT_TRUE(test::eventually([&] { return !last_request_for("/v1/stuck").empty(); }));
  EXPECT_EQ(invoke("pl_http_cancel", {{"id", 42}})["value"], nullptr);
  EXPECT_EQ(collect(stuck)["error"], "pl_http: cancelled");

  // A body fetched later.
  auto later = pl_http("GET", "/v1/later", Json::object(), 43);
  EXPECT_TRUE(later["value"]["body"].is_null());
  auto body = invoke("pl_http_body", {{"id", 43}});
  EXPECT_EQ(body["value"].get<std::string>().size(), 1000u);
  EXPECT_EQ(invoke("pl_http_body", {{"id", 43}})["error"], "pl_http_body: no such request");

  // The views: settings shows the device, diagnostics a proxied status call.
  ASSERT_TRUE(page.evaluate(R"(location.hash = "#/settings", "ok")"));
  EXPECT_TRUE(test::eventually([&] { return fact("Device id") == identity["value"]["deviceId"]; }));
  ASSERT_TRUE(page.evaluate(R"(location.hash = "#/", "ok")"));
  EXPECT_TRUE(test::eventually([&] { return fact("Status call").starts_with("HTTP 200 in "); })) << fact("Status call");

  // Nothing secret reached the log.
  const std::string all = log();
  EXPECT_EQ(all.find(token), std::string::npos);
  EXPECT_EQ(all.find(test::read_file_text(test::test_trust_dir / "request-signing.key")), std::string::npos);
  EXPECT_EQ(all.find("lang=en"), std::string::npos);
  EXPECT_NE(all.find("[pl] GET /v1/hello?lang= -> 200 ("), std::string::npos) << all;
  EXPECT_NE(all.find("[device] key ready, id "), std::string::npos) << all;
}

TEST_F(ProxyE2e, CallsGoThroughTheDesktopsProxy) {
  test::ConnectProxyProcess proxy(home() / "proxy", {{"127.0.0.1:443", web.port()}});
  ASSERT_TRUE(proxy.started());
  ASSERT_TRUE(web.script({{"path", "/v1/hello"}, {"body", R"({"hi":1})"}}));
  start_program(&proxy);
  const Json outcome = pl_http("GET", "/v1/hello");
  ASSERT_EQ(outcome.value("ok", false), true) << outcome.dump() << log();
  EXPECT_EQ(outcome["value"]["status"], 200);
  EXPECT_EQ(outcome["value"]["body"], R"({"hi":1})");
  // The program's other clients (updates, bundles) and its webviews take the
  // same proxy.
  const auto connects = proxy.connects();
  EXPECT_NE(std::ranges::find(connects, "127.0.0.1:443"), connects.end());
  const std::string all = log();
  EXPECT_NE(all.find("[app] web proxy for https://127.0.0.1:443: " + proxy.url() + "\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("pr0xy-pass"), std::string::npos);
}

// A build without the production keys (the program with the production
// anchors, whose request-signing key is not in the repository): Diagnostics
// says once, without alarm, which online service it lacks, and its buttons
// have the app's look.
TEST_F(ProxyE2e, ABuildWithoutProductionKeysSaysCalmlyWhatItLacks) {
#ifndef PLEXA_PRODUCTION_TRUST_BIN
  GTEST_SKIP() << "needs the production-anchor program";
#else
  start_program(nullptr, PLEXA_PRODUCTION_TRUST_BIN);
  ASSERT_TRUE(page.evaluate(R"((location.hash = "#/", "shown"))"));
  EXPECT_TRUE(test::eventually([&] { return fact("Status call") == "not in this build"; })) << fact("Status call");
  const auto evaluate = [&](const std::string& expression) { return page.evaluate(expression).value_or("<failed>"); };
  // Nothing on the view is an alarm about it.
  EXPECT_EQ(evaluate(R"(String([...document.querySelectorAll("#view .bad")].map((e) => e.textContent)
                .filter((text) => text.includes("key"))))"),
            "");
  EXPECT_EQ(evaluate(R"(String([...document.querySelectorAll("#view p")].filter(
                (p) => p.textContent.includes("production keys")).map((p) => p.textContent)))"),
            "This build was made without the production keys: it makes no calls to the product's web API.");
  // Every button of the view has a class of the app's style sheet.
  EXPECT_EQ(evaluate(R"(String([...document.querySelectorAll("#view button")].filter((b) => !b.className)
                .map((b) => b.textContent)))"),
            "");
#endif
}

}  // namespace
}  // namespace plexa
