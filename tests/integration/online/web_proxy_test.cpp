// The program's web clients take the proxy the desktop gives each address
// (here through the environment's https_proxy and no_proxy), unless a test
// build is told where the doubles listen.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "common/encoding.hpp"
#include "connect_proxy_process.hpp"
#include "core/web_client.hpp"
#include "env_guard.hpp"
#include "file_text.hpp"
#include "loopback_port.hpp"
#include "proxy_resolver_double.hpp"
#include "standard_error_capture.hpp"
#include "temp_dir.hpp"
#include "web_double_process.hpp"

namespace plexa::test {
namespace {

using namespace std::chrono_literals;

// The "web proxy for" lines told while this lives.
class ReportedLines {
 public:
  ReportedLines() {
    web_proxy_report_to([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~ReportedLines() { web_proxy_report_to(nullptr); }
  ReportedLines(const ReportedLines&) = delete;
  ReportedLines& operator=(const ReportedLines&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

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

  // A client of the double whose proxy lookup is `proxy_for`; connected
  // directly, it reaches the double as well.
  std::shared_ptr<common::HttpsClient> client_looking_up(
      std::function<std::expected<common::HttpsProxy, std::string>(const std::string&)> proxy_for,
      std::chrono::milliseconds total_timeout = 60s) {
    common::HttpsClientSettings settings;
    settings.total_timeout = total_timeout;
    settings.trust.roots_pem = read_file_text(test_trust_dir / "web-root.pem");
    settings.trust.connect_to = {web_.connect_to("127.0.0.1")};
    settings.trust.proxy_for = std::move(proxy_for);
    return common::HttpsClient::create(std::move(settings)).value();
  }

  // A client of the double whose lookups ask `resolver` as they ask the
  // desktop's.
  std::shared_ptr<common::HttpsClient> client_resolving_by(const ProxyResolverDouble& resolver,
                                                           std::chrono::milliseconds total_timeout = 60s) {
    return client_looking_up([held = resolver.resolver()](const std::string& origin) {
      return web_proxy_lookup(origin, held.get());
    }, total_timeout);
  }

  std::expected<common::HttpsResponse, std::string> hello(common::HttpsClient& client) {
    return client.fetch_and_wait(common::HttpsRequest{"GET", "https://127.0.0.1/v1/hello", {}, {}});
  }

  TempDir dir_;
  WebDoubleProcess web_{dir_.path() / "web"};
  // A client given CONNECT_TO asks the tunnel for the double's own port.
  ConnectProxyProcess proxy_{dir_.path() / "proxy",
                             {{"127.0.0.1:443", web_.port()}, {"127.0.0.1:" + std::to_string(web_.port()), web_.port()}}};
  EnvGuard env_;
};

// The call reaches the double through the tunnel, and one status line names
// the proxy, without the password the desktop's setting carries.
TEST_F(WebProxy, TheDesktopProxyCarriesTheCall) {
  ReportedLines reported;
  env_.set("https_proxy", "http://plexa:s3cret@127.0.0.1:" + std::to_string(proxy_.port()));
  auto answer = fetch("https://127.0.0.1/v1/hello");
  auto again = fetch("https://127.0.0.1/v1/hello");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->head.status, 200);
  EXPECT_EQ(answer->body, "hello");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(proxy_.connects(), (std::vector<std::string>{"127.0.0.1:443", "127.0.0.1:443"}));
  EXPECT_EQ(reported.lines(), std::vector<std::string>{"web proxy for https://127.0.0.1:443: " + proxy_.url()});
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
  auto client = client_looking_up([&](const std::string& origin) -> std::expected<common::HttpsProxy, std::string> {
    EXPECT_EQ(origin, "https://127.0.0.1:443");
    ++lookups;
    released.wait();
    return common::HttpsProxy{};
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
  auto failing = client_looking_up([&](const std::string&) -> std::expected<common::HttpsProxy, std::string> {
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
                                       -> std::expected<common::HttpsProxy, std::string> {
    std::call_once(*once, [&] { asked->set_value(); });
    released.wait();
    return common::HttpsProxy{};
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

// A password that libcurl could not read in an address (a space, and a '/'
// written as %2F) reaches the proxy as it was set, in the proxy's own
// header; no error and no status line ever carries it or the user name.
TEST_F(WebProxy, APasswordReachesTheProxyAndNoErrorOrLine) {
  ReportedLines reported;
  ProxyResolverDouble resolver;
  for (const char* written : {"pa ss%2Fw", "pa%20ss%2fw"}) {
    resolver.answer({fmt::format("http://plexa:{}@127.0.0.1:{}", written, proxy_.port())});
    auto answer = hello(*client_resolving_by(resolver));
    ASSERT_TRUE(answer) << written << ": " << answer.error();
    EXPECT_EQ(answer->body, "hello");
  }
  EXPECT_EQ(proxy_.authorizations(), std::vector<std::string>(2, "Basic " + common::base64_encode("plexa:pa ss/w")));

  // A proxy that cannot be reached, one whose address does not parse, and
  // one whose '/' unescaped makes the readings of its address disagree.
  RefusingLoopbackPort closed;
  const std::vector<std::pair<std::string, std::string>> failing{
      {"http://plexa:pa ss@127.0.0.1:" + std::to_string(closed.port()), ""},
      {"http://plexa:pa ss/w@127.0.0.1:" + std::to_string(proxy_.port()),
       "proxy lookup failed: the desktop's proxy cannot be used: its address does not parse (not shown: it holds a "
       "user name or password)"},
      {"http://plexa:pa ss@127.0.0.1:99999",
       "proxy lookup failed: the desktop's proxy cannot be used: its address does not parse (not shown: it holds a "
       "user name or password)"},
      {"http://plexa:pa ss/w@127.0.0.1:99999",
       "proxy lookup failed: the desktop's proxy cannot be used: its address does not parse (not shown: it holds a "
       "user name or password)"},
  };
  for (const auto& [proxy, error] : failing) {
    resolver.answer({proxy});
    auto refused = hello(*client_resolving_by(resolver));
    ASSERT_FALSE(refused) << proxy;
    if (!error.empty()) {
      EXPECT_EQ(refused.error(), error);
    }
    EXPECT_EQ(refused.error().find("plexa"), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().find("pa ss"), std::string::npos) << refused.error();
  }
  EXPECT_EQ(reported.lines(), (std::vector<std::string>{"web proxy for https://127.0.0.1:443: " + proxy_.url(),
                                             "web proxy for https://127.0.0.1:443: http://127.0.0.1:" +
                                                 std::to_string(closed.port())}));
}

// A resolver that answers nothing could not read the setting (glib-networking
// answers so for a '#' in the password, a port above 65535 or an '@' in the
// user name): the call fails, naming no secret, and goes nowhere rather than
// around the proxy.
TEST_F(WebProxy, AnEmptyAnswerIsAFailedLookupNotDirect) {
  const std::string failed =
      "proxy lookup failed: the desktop's proxy settings could not be read (the resolver named neither a proxy nor "
      "a direct connection)";
  ProxyResolverDouble resolver;
  resolver.answer({});
  auto answer = hello(*client_resolving_by(resolver));
  ASSERT_FALSE(answer) << "went around the proxy: " << answer->body;
  EXPECT_EQ(answer.error(), failed);
}

// The environment's setting as plexa reads it, the same for its clients and
// its web views: where an unescaped '/', '?' or '#' ends an address's
// authority before an '@', a reader taking the user name and password up to
// the last '@' finds another host than RFC 3986 does. Such a setting is
// refused whole: each call fails naming none of it, no connection is made to
// either host (the proxy double stands where the old reading went), and
// nothing in the process, GLib's warnings included, writes any of it.
TEST_F(WebProxy, ASettingWhoseReadingsDisagreeGoesNowhereAndIsNeverWritten) {
  const std::string port = std::to_string(proxy_.port());
  struct Form {
    std::string setting;
    std::vector<std::string> user_part;
  };
  const std::vector<Form> forms{
      {"http://bob:se/cret@127.0.0.1:" + port, {"bob", "se/cret"}},
      {"http://bo?b:p#w@127.0.0.1:" + port, {"bo?b", "p#w"}},
      {"http://proxy.lan:3128/#x@127.0.0.1:" + port, {"proxy.lan", "3128/#x"}},
      {"http://plexa:pa#ss@127.0.0.1:" + port, {"plexa:pa", "pa#ss"}},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.setting);
    ReportedLines reported;
    env_.set("http_proxy", form.setting);
    StandardErrorCapture errors(dir_.path() / "stderr.txt");
    auto answer = fetch("https://127.0.0.1/v1/hello");
    const std::string warned = errors.text();
    ASSERT_FALSE(answer) << "went through: " << answer->body;
    EXPECT_EQ(answer.error(),
              "proxy lookup failed: the desktop's proxy cannot be used: its address does not parse (not shown: it "
              "holds a user name or password)");
    EXPECT_EQ(reported.lines(), std::vector<std::string>{});
    for (const std::string& part : form.user_part) EXPECT_EQ(warned.find(part), std::string::npos) << warned;
    EXPECT_EQ(web_proxy_setting().mode, fw::WebProxy::Mode::refused);
  }
  EXPECT_TRUE(web_.requests().empty());
  EXPECT_EQ(proxy_.connects(), std::vector<std::string>{});
}

// A lookup that hangs (a PAC or WPAD script that never answers) is asked
// once for the life of the client: requests that time out waiting for it
// leave it in flight for the next ones, which take its answer once it comes.
TEST_F(WebProxy, OneLookupInFlightHoweverLongTheResolverHangs) {
  ProxyResolverDouble resolver;
  resolver.answer({proxy_.url()});
  resolver.hold();
  auto client = client_resolving_by(resolver, 1s);
  for (int i = 0; i < 3; ++i) {
    auto answer = hello(*client);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "timed out after 1000 ms");
  }
  // Cancelled ones leave it in flight too.
  for (int i = 0; i < 3; ++i) {
    std::promise<std::string> ended;
    auto cancel = client->start(common::HttpsRequest{"GET", "https://127.0.0.1/v1/hello", {}, {}},
                                [&](auto answer) { ended.set_value(answer ? "answered" : answer.error()); });
    cancel.cancel();
    EXPECT_EQ(ended.get_future().get(), "cancelled");
  }
  EXPECT_EQ(resolver.lookups(), 1);
  EXPECT_EQ(resolver.waiting(), 1);

  resolver.release();
  ASSERT_TRUE(eventually([&] { return resolver.waiting() == 0; }));
  // Each try gets a second, however busy the machine: it ends once one gets
  // through the proxy.
  EXPECT_TRUE(eventually([&] { return hello(*client).has_value(); }));
  EXPECT_EQ(resolver.lookups(), 1);
  EXPECT_FALSE(proxy_.connects().empty());
}

}  // namespace
}  // namespace plexa::test
