// The program's web clients take the proxy the desktop gives each address
// (here through the environment's https_proxy and no_proxy), unless a test
// build is told where the doubles listen.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "connect_proxy_process.hpp"
#include "env_guard.hpp"
#include "file_text.hpp"
#include "core/web_client.hpp"
#include "temp_dir.hpp"
#include "web_double_process.hpp"

namespace plexa::test {
namespace {

using namespace std::chrono_literals;

class WebProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(web_.started());
    ASSERT_TRUE(proxy_.started());
    ASSERT_TRUE(web_.script({{"path", "/v1/hello"}, {"status", 200}, {"body", "hello"}}));
    for (const char* name : {"PLEXA_TEST_CONNECT_TO", "https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                             "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env_.set(name, std::nullopt);
    }
  }

  // GET `url` with a fresh client of this build.
  std::expected<common::HttpsResponse, std::string> fetch(const std::string& url) {
    common::HttpsClientSettings settings;
    settings.connect_timeout = 30s;
    settings.total_timeout = 60s;
    auto client = web_client(settings);
    if (!client) return std::unexpected(client.error());
    return (*client)->fetch_and_wait(common::HttpsRequest{"GET", url, {}, {}});
  }

  // A client of the double whose proxy lookup is `proxy_for`.
  std::shared_ptr<common::HttpsClient> client_looking_up(
      std::function<std::expected<std::string, std::string>(const std::string&)> proxy_for) {
    common::HttpsClientSettings settings;
    settings.total_timeout = 60s;
    settings.trust.roots_pem = read_file_text(test_trust_dir / "web-root.pem");
    settings.trust.connect_to = {web_.connect_to("127.0.0.1")};
    settings.trust.proxy_for = std::move(proxy_for);
    return common::HttpsClient::create(std::move(settings)).value();
  }

  TempDir dir_;
  WebDoubleProcess web_{dir_.path() / "web"};
  ConnectProxyProcess proxy_{dir_.path() / "proxy", {{"127.0.0.1:443", web_.port()}}};
  EnvGuard env_;
};

// The call reaches the double through the tunnel, and one status line names
// the proxy, without the password the desktop's setting carries.
TEST_F(WebProxy, TheDesktopProxyCarriesTheCall) {
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  web_proxy_report_to([&](std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  env_.set("https_proxy", "http://plexa:s3cret@127.0.0.1:" + std::to_string(proxy_.port()));
  auto answer = fetch("https://127.0.0.1/v1/hello");
  auto again = fetch("https://127.0.0.1/v1/hello");
  web_proxy_report_to(nullptr);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->head.status, 200);
  EXPECT_EQ(answer->body, "hello");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(proxy_.connects(), (std::vector<std::string>{"127.0.0.1:443", "127.0.0.1:443"}));
  EXPECT_EQ(lines, std::vector<std::string>{"web proxy for https://127.0.0.1:443: " + proxy_.url()});
}

// The proxy stays out of it where the desktop says so, and wherever a test
// names the doubles' endpoints.
TEST_F(WebProxy, DirectWhereTheDesktopOrTheTestSaysSo) {
  env_.set("https_proxy", proxy_.url());
  env_.set("no_proxy", "127.0.0.1");
  auto excluded = fetch("https://127.0.0.1:" + std::to_string(web_.port()) + "/v1/hello");
  ASSERT_TRUE(excluded) << excluded.error();
  EXPECT_EQ(excluded->body, "hello");

  env_.set("no_proxy", std::nullopt);
  env_.set("PLEXA_TEST_CONNECT_TO", web_.connect_to("127.0.0.1"));
  auto routed = fetch("https://127.0.0.1/v1/hello");
  ASSERT_TRUE(routed) << routed.error();
  EXPECT_EQ(routed->body, "hello");
  EXPECT_TRUE(proxy_.connects().empty());
}

// Requests to one origin wait for one lookup, made off the client's thread,
// and take its answer; later ones take the kept answer.
TEST_F(WebProxy, OneLookupPerOrigin) {
  std::atomic<int> lookups = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto client = client_looking_up([&](const std::string& origin) -> std::expected<std::string, std::string> {
    EXPECT_EQ(origin, "https://127.0.0.1:443");
    ++lookups;
    released.wait();
    return std::string();
  });
  std::vector<std::future<std::expected<common::HttpsResponse, std::string>>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      return client->fetch_and_wait(common::HttpsRequest{"GET", "https://127.0.0.1/v1/hello", {}, {}});
    }));
  }
  release.set_value();
  for (auto& answer : waiting) {
    auto got = answer.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->body, "hello");
  }
  auto later = client->fetch_and_wait(common::HttpsRequest{"GET", "https://127.0.0.1/v1/hello", {}, {}});
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(lookups, 1);
}

// A failed lookup fails its requests and is asked again next time; a request
// waiting for a lookup can be cancelled, and ends with its client.
TEST_F(WebProxy, RequestsWaitingForALookup) {
  std::atomic<int> lookups = 0;
  auto failing = client_looking_up([&](const std::string&) -> std::expected<std::string, std::string> {
    ++lookups;
    return std::unexpected(std::string("no settings"));
  });
  for (int i = 0; i < 2; ++i) {
    auto answer = failing->fetch_and_wait(common::HttpsRequest{"GET", "https://127.0.0.1/v1/hello", {}, {}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "proxy lookup failed: no settings");
  }
  EXPECT_EQ(lookups, 2);

  // The lookup runs on past the client's end: it holds what it uses.
  auto asked = std::make_shared<std::promise<void>>();
  std::promise<void> release;
  auto blocked = client_looking_up([asked, released = release.get_future().share(),
                                    once = std::make_shared<std::once_flag>()](const std::string&)
                                       -> std::expected<std::string, std::string> {
    std::call_once(*once, [&] { asked->set_value(); });
    released.wait();
    return std::string();
  });
  std::promise<std::string> cancelled;
  std::promise<std::string> closed;
  auto canceller = blocked->start(common::HttpsRequest{"GET", "https://127.0.0.1/v1/hello", {}, {}},
                                  [&](auto answer) { cancelled.set_value(answer ? "answered" : answer.error()); });
  blocked->start(common::HttpsRequest{"GET", "https://127.0.0.1/v1/hello", {}, {}},
                 [&](auto answer) { closed.set_value(answer ? "answered" : answer.error()); });
  asked->get_future().wait();
  canceller.cancel();
  EXPECT_EQ(cancelled.get_future().get(), "cancelled");
  blocked.reset();
  EXPECT_EQ(closed.get_future().get(), "the client was closed");
  release.set_value();
  EXPECT_EQ(proxy_.connects(), std::vector<std::string>{});
}

}  // namespace
}  // namespace plexa::test
