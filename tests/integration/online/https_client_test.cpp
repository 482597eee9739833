// The HTTPS client against the web double: trust, head before body,
// redirects, caps, time limits, cancel.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/https.hpp"
#include "file_text.hpp"
#include "temp_dir.hpp"
#include "web_double_process.hpp"

namespace plexa::test {
namespace {

using common::HttpsClient;
using common::HttpsClientSettings;
using common::HttpsRequest;
using common::RedirectPolicy;
using namespace std::chrono_literals;

// Runs an HTTPS client against a local scripted server and checks both what the caller gets back
// and what reached the server. A test first scripts answers by path, then takes a copy of
// settings(), changes the limits or policies it is about, builds a client from it and sends.
// Results come back as a value or an error text, and many checks compare that text word for word.
// The server's request log grows through the whole test, so tests that send in loops note its size
// first and look only at what was added. Each test gets its own server, so scripts and logs do not
// carry over.
class HttpsClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test sends to a double that did
  // not start.
  void SetUp() override { ASSERT_TRUE(web.started()); }

  // Returned by value: a test can change its copy, or keep several variants side by side, without
  // touching another's.
  HttpsClientSettings settings() {
    HttpsClientSettings s;
    s.user_agent = "Plexa-desktop";
    s.connect_timeout = 10s;
    s.total_timeout = 60s;
    s.trust.roots_pem = read_file_text(test_trust_dir / "web-root.pem");
    s.trust.connect_to = {web.connect_to("127.0.0.1"), web.connect_to("localhost")};
    return s;
  }
  // Takes the settings by value, so a caller can alter its own copy afterwards and build a second
  // client from it. If creation fails, value() throws and the test fails there.
  std::shared_ptr<HttpsClient> client(HttpsClientSettings s) { return HttpsClient::create(std::move(s)).value(); }

  // The path is joined directly to the host, so it must begin with '/'; it may carry a query. The
  // request has no headers of its own and no body.
  static HttpsRequest get(std::string path) { return HttpsRequest{"GET", "https://127.0.0.1" + path, {}, {}}; }

  TempDir dir;
  // Must stay declared after dir, whose path it is built from. Members are destroyed in reverse
  // order, so the double goes before its folder does.
  WebDoubleProcess web{dir.path() / "web"};
};

TEST_F(HttpsClientTest, HeadFirstThenTheBodyLater) {
  ASSERT_TRUE(web.script({{"path", "/v1/a"},
                          {"status", 201},
                          {"headers", common::Json::array({{"Content-Type", "text/plain; charset=iso-8859-1"}, {"X-Two", " b "}})},
                          {"body_size", 300000}}));
  auto c = client(settings());
  auto answer = c->start_and_wait(get("/v1/a?q=1"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->head.status, 201);
  // Scripted as Content-Type and found under the lower-case name.
  EXPECT_EQ(answer->head.header("content-type"), "text/plain; charset=iso-8859-1");
  // The double was given " b "; the blanks around a header value are not part of it.
  EXPECT_EQ(answer->head.header("x-two"), "b");
  EXPECT_EQ(answer->head.content_length, 300000u);
  // The status, headers and length above were all read before this first request for the body.
  auto body = answer->exchange.body_and_wait();
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->size(), 300000u);
  const auto requests = web.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The script names only the path, so the query does not affect which answer is chosen, but it
  // must still reach the server.
  EXPECT_EQ(requests[0]["target"], "/v1/a?q=1");
  EXPECT_EQ(WebDoubleProcess::header(requests[0], "user-agent"), "Plexa-desktop");
}

TEST_F(HttpsClientTest, NoDefaultHeadersSendsOnlyHostAndUserAgent) {
  auto s = settings();
  s.no_default_headers = true;
  // No script is set for this path. Any answer will do, because only the request's headers matter
  // here.
  ASSERT_TRUE(client(s)->fetch_and_wait(get("/feed.json")));
  const auto requests = web.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> names;
  for (const auto& pair : requests[0]["headers"]) names.push_back(pair[0]);
  // The whole list is compared, in order, so a single added header such as accept would fail the
  // test.
  EXPECT_EQ(names, (std::vector<std::string>{"host", "user-agent"}));
}

TEST_F(HttpsClientTest, TrustsOnlyItsRoots) {
  auto system_store = settings();
  system_store.trust.roots_pem.clear();
  auto refused = client(system_store)->fetch_and_wait(get("/v1/a"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();

  auto foreign = settings();
  foreign.trust.roots_pem = read_file_text(test_trust_dir / "league-root.pem");
  EXPECT_FALSE(client(foreign)->fetch_and_wait(get("/v1/a")));
  // Both attempts failed during the handshake, before a request could be sent, so the double
  // logged nothing.
  EXPECT_TRUE(web.requests().empty());
}

TEST_F(HttpsClientTest, HttpsOnlyAndHeaderChecksRefuseBeforeSending) {
  auto c = client(settings());
  EXPECT_EQ(c->fetch_and_wait({"GET", "http://127.0.0.1/v1/a", {}, {}}).error(), "https only");
  EXPECT_EQ(c->fetch_and_wait({"GET", "https://127.0.0.1/v1/a", {{"bad name", "v"}}, {}}).error(),
            "invalid header name: \"bad name\"");
  // Sent as it stands, this value would end its line and start a second header, x-b. The error
  // names the header but leaves out its value.
  EXPECT_EQ(c->fetch_and_wait({"GET", "https://127.0.0.1/v1/a", {{"x-a", "1\r\nx-b: 2"}}, {}}).error(),
            "invalid value of header x-a");
  EXPECT_TRUE(web.requests().empty());
}

TEST_F(HttpsClientTest, RedirectPolicies) {
  // With no status given the double redirects with 302, which the refuse case below reads back in
  // its error.
  ASSERT_TRUE(web.script({{"path", "/same"}, {"redirect", "/v1/target"}}));
  ASSERT_TRUE(web.script({{"path", "/v1/target"}, {"body", "arrived"}}));
  ASSERT_TRUE(web.script({{"path", "/other-host"}, {"redirect", "https://localhost/v1/target"}}));
  // Same host but another port: this counts as another origin. The refusal text names the host
  // without the port.
  ASSERT_TRUE(web.script({{"path", "/other-port"}, {"redirect", "https://127.0.0.1:8443/v1/target"}}));
  ASSERT_TRUE(web.script({{"path", "/plain"}, {"redirect", "http://127.0.0.1/v1/target"}}));
  ASSERT_TRUE(web.script({{"path", "/loop"}, {"status", 307}, {"redirect", "/loop"}}));

  // The redirect policy is left at its default, which the cases below show to be same-origin only.
  auto same_origin = settings();
  same_origin.max_redirects = 5;
  auto any = settings();
  any.redirects = RedirectPolicy::any_https;
  auto refuse = settings();
  refuse.redirects = RedirectPolicy::refuse;

  struct Case {
    HttpsClientSettings settings;
    std::string path;
    std::string outcome;  // the body, or the error text
  } cases[] = {
      {same_origin, "/same", "arrived"},
      {same_origin, "/other-host", "redirect to another host refused: localhost"},
      {same_origin, "/other-port", "redirect to another host refused: 127.0.0.1"},
      {same_origin, "/plain", "redirect to a non-https address refused: 127.0.0.1"},
      {same_origin, "/loop", "too many redirects (more than 5)"},
      {any, "/other-host", "arrived"},
      {refuse, "/same", "redirect refused: 302"},
  };
  for (const auto& c : cases) {
    auto response = client(c.settings)->fetch_and_wait(get(c.path));
    // Success and failure are folded into one string, so a case that should be refused but arrives
    // shows the body in the failure message.
    EXPECT_EQ(response ? response->body : response.error(), c.outcome) << c.path;
  }
  // The loop was asked the first time and five times more, never a seventh.
  int loops = 0;
  for (const auto& request : web.requests()) loops += request["target"] == "/loop";
  EXPECT_EQ(loops, 6);
}

// Every 3xx answer, with and without a Location, to the same origin and to
// another host, under each policy: only the five redirect statuses are hops,
// and a hop is taken only where the policy allows it. No other 3xx sends
// anything to its Location; it is the answer.
TEST_F(HttpsClientTest, EveryThreeHundredAnswerUnderEveryPolicy) {
  ASSERT_TRUE(web.script({{"path", "/v1/target"}, {"body", "arrived"}}));
  const std::map<std::string, std::string> locations{
      {"same", "https://127.0.0.1/v1/target"}, {"other", "https://localhost/v1/target"}, {"none", ""}};
  const std::vector<long> statuses{300, 301, 302, 303, 304, 305, 306, 307, 308, 399};
  for (const long status : statuses) {
    for (const auto& [where, location] : locations) {
      // Ten statuses times three locations give thirty paths, such as /v1/s301-other, so one round
      // of scripting serves all three policies.
      common::Json script{{"path", fmt::format("/v1/s{}-{}", status, where)}, {"status", status}, {"body", "moved"}};
      // For "none" the header is left out altogether, not sent empty.
      if (!location.empty()) script["headers"] = common::Json::array({{"location", location}});
      ASSERT_TRUE(web.script(script));
    }
  }
  auto refuse = settings();
  refuse.redirects = RedirectPolicy::refuse;
  auto any = settings();
  any.redirects = RedirectPolicy::any_https;
  const std::vector<std::pair<std::string, HttpsClientSettings>> policies{
      {"same_origin", settings()}, {"any_https", any}, {"refuse", refuse}};

  for (const auto& [policy, policy_settings] : policies) {
    auto c = client(policy_settings);
    for (const long status : statuses) {
      const bool hop = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      for (const auto& [where, location] : locations) {
        SCOPED_TRACE(fmt::format("{} {} {}", policy, status, where));
        const std::size_t before = web.requests().size();
        auto response = c->fetch_and_wait(get(fmt::format("/v1/s{}-{}", status, where)));
        const std::string outcome = response ? fmt::format("{} {}", response->head.status, response->body)
                                             : response.error();
        // Starts from the rule for an answer that is not a hop: its own status and body. A 304
        // never has a body in HTTP, so the scripted "moved" is not expected there.
        std::string expected = fmt::format("{} {}", status, status == 304 ? "" : "moved");
        // A redirect status without a Location has nowhere to go, so it stays an answer, for
        // example "301 moved", even under the refuse policy.
        if (hop && where != "none") {
          if (policy == "refuse") {
            expected = fmt::format("redirect refused: {}", status);
          } else if (policy == "same_origin" && where == "other") {
            expected = "redirect to another host refused: localhost";
          } else {
            expected = "200 arrived";
          }
        }
        EXPECT_EQ(outcome, expected);
        const auto log = web.requests();
        ASSERT_GE(log.size(), before + 1);
        // A followed hop adds two requests, the first and the one to the target; a refusal or a
        // plain answer adds one.
        EXPECT_EQ(log.size(), before + (expected == "200 arrived" ? 2 : 1));
        for (std::size_t i = before; i < log.size(); ++i) {
          const bool to_other = WebDoubleProcess::header(log[i], "host") == "localhost";
          EXPECT_EQ(to_other, i > before && where == "other") << log[i]["target"];
        }
      }
    }
  }
}

// A POST sent on by 301, 302 or 303 becomes a GET without its body; 307 and
// 308 send the same POST again. The request's own headers go along.
TEST_F(HttpsClientTest, AHopKeepsOrDropsTheMethodAndBody) {
  ASSERT_TRUE(web.script({{"path", "/v1/target"}, {"body", "arrived"}}));
  for (const long status : {301, 302, 303, 307, 308}) {
    ASSERT_TRUE(web.script({{"path", fmt::format("/v1/post{}", status)}, {"status", status}, {"redirect", "/v1/target"}}));
  }
  auto c = client(settings());
  for (const long status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    const std::size_t before = web.requests().size();
    auto response = c->fetch_and_wait(
        {"POST", fmt::format("https://127.0.0.1/v1/post{}", status), {{"x-one", "1"}}, std::string("a=1")});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->body, "arrived");
    const auto log = web.requests();
    // Fatal on purpose: the checks below index the second new entry, which must exist.
    ASSERT_EQ(log.size(), before + 2);
    const bool kept = status == 307 || status == 308;
    EXPECT_EQ(log[before + 1]["method"], kept ? "POST" : "GET");
    EXPECT_EQ(log[before + 1]["body"], kept ? "a=1" : "");
    EXPECT_EQ(WebDoubleProcess::header(log[before + 1], "x-one"), "1");
  }
}

TEST_F(HttpsClientTest, BodyFramingAndCaps) {
  ASSERT_TRUE(web.script({{"path", "/chunked"}, {"body_size", 100000}, {"length", "chunked"}}));
  ASSERT_TRUE(web.script({{"path", "/truncated"}, {"body_size", 1000}, {"length", "truncated"}}));
  ASSERT_TRUE(web.script({{"path", "/big"}, {"body_size", 1001}}));
  auto s = settings();
  // Exactly the size of the chunked body, so a body equal to the cap must pass.
  s.body_cap = 100000;
  auto c = client(s);
  auto chunked = c->fetch_and_wait(get("/chunked"));
  ASSERT_TRUE(chunked) << chunked.error();
  EXPECT_EQ(chunked->body.size(), 100000u);
  // A body that ends early must be reported as an error, never handed over as a short success.
  EXPECT_FALSE(c->fetch_and_wait(get("/truncated")));

  // The client c keeps the cap it was built with, so the smaller one needs new clients. /big is
  // one byte over it. A chunked body announces no length, so its size shows only as it is read.
  s.body_cap = 1000;
  EXPECT_EQ(client(s)->fetch_and_wait(get("/big")).error(), "body larger than 1000 bytes");
  EXPECT_EQ(client(s)->fetch_and_wait(get("/chunked")).error(), "body larger than 1000 bytes");
}

TEST_F(HttpsClientTest, ChunksArriveInOrder) {
  ASSERT_TRUE(web.script({{"path", "/blob"}, {"body_size", 500000}, {"length", "chunked"}}));
  auto c = client(settings());
  auto answer = c->start_and_wait(get("/blob"));
  ASSERT_TRUE(answer);
  std::string joined;
  std::promise<std::expected<void, std::string>> done;
  answer->exchange.read_chunks(
      [&](std::string_view piece) {
        joined += piece;
        return true;
      },
      [&](std::expected<void, std::string> result) { done.set_value(result); });
  // Waits for the end handler before joined is read. Both handlers hold references to locals of
  // this test, so it must not return earlier.
  ASSERT_TRUE(done.get_future().get());
  EXPECT_EQ(joined.size(), 500000u);
  EXPECT_EQ(joined.substr(0, 36), "abcdefghijklmnopqrstuvwxyz0123456789");
}

TEST_F(HttpsClientTest, CancelWhileWaitingForTheHeadOrTheBody) {
  auto c = client(settings());
  // Before the head: the head handler hears it.
  ASSERT_TRUE(web.script({{"path", "/never"}, {"stall", "before"}}));
  std::promise<std::string> outcome;
  auto cancel = c->start(get("/never"), [&](auto answer) {
    outcome.set_value(answer ? "answered" : answer.error());
  });
  // Once the double has logged the request, the send is over and only the head is outstanding, so
  // the cancel falls in that wait.
  ASSERT_TRUE(eventually([&] { return web.requests().size() == 1; }));
  cancel.cancel();
  // A promise can be set only once, so the handler must be called exactly one time; get() blocks
  // until it is.
  EXPECT_EQ(outcome.get_future().get(), "cancelled");

  // During the body: the body reader hears it.
  ASSERT_TRUE(web.script({{"path", "/slow-body"}, {"body_size", 100000}, {"stall", "body"}}));
  auto answer = c->start_and_wait(get("/slow-body"));
  ASSERT_TRUE(answer);
  std::promise<std::string> body;
  answer->exchange.read_chunks([](std::string_view) { return true; },
                               [&](auto result) { body.set_value(result ? "done" : result.error()); });
  answer->exchange.cancel();
  EXPECT_EQ(body.get_future().get(), "cancelled");
}

TEST_F(HttpsClientTest, TimeLimits) {
  ASSERT_TRUE(web.script({{"path", "/stall-head"}, {"stall", "head"}}));
  ASSERT_TRUE(web.script({{"path", "/stall-body"}, {"body_size", 100000}, {"stall", "body"}}));
  ASSERT_TRUE(web.script({{"path", "/kept"}, {"body_size", 1000}}));

  auto total = settings();
  total.total_timeout = 1500ms;
  EXPECT_EQ(client(total)->fetch_and_wait(get("/stall-head")).error(), "timed out after 1500 ms");
  // A body nobody asks for gives its connection up at the limit; a later
  // read hears why.
  auto c = client(total);
  auto kept = c->start_and_wait(get("/kept"));
  ASSERT_TRUE(kept);
  // Goes one second past the 1500 ms limit without touching the body.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(kept->exchange.body_and_wait().error(), "timed out after 1500 ms");

  auto per_read = settings();
  // The total limit stays at 60 s here, so the 300 ms limit on silence is the one that ends the
  // read, with a text of its own.
  per_read.read_timeout = 300ms;
  EXPECT_EQ(client(per_read)->fetch_and_wait(get("/stall-body")).error(), "timed out: no data for 300 ms");
}

TEST_F(HttpsClientTest, AnExchangeOutlivingItsClientHearsItClosed) {
  ASSERT_TRUE(web.script({{"path", "/blob"}, {"body_size", 500000}}));
  // The client is a temporary whose last owner goes at the end of this statement, so the exchange
  // is already without it when the body is asked for. The read must fail, not hang.
  auto answer = client(settings())->start_and_wait(get("/blob"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->exchange.body_and_wait().error(), "the client was closed");
}

TEST_F(HttpsClientTest, ManyExchangesAtOnceShareOneThread) {
  ASSERT_TRUE(web.script({{"path", "/v1/n"}, {"body", "n"}}));
  auto c = client(settings());
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 20; ++i) {
    // The async policy gives each fetch a thread of its own, so the calls overlap on one client.
    // The lambdas refer to c, which outlives them: results is destroyed first, and its futures
    // wait for their threads.
    results.push_back(std::async(std::launch::async, [&] {
      auto response = c->fetch_and_wait(get("/v1/n"));
      return response ? response->body : response.error();
    }));
  }
  for (auto& result : results) EXPECT_EQ(result.get(), "n");
}

// Exchanges one after another share one kept-alive connection, and none
// carries the method, body or headers of the one before.
TEST_F(HttpsClientTest, ExchangesInTurnShareTheConnectionAndNothingElse) {
  ASSERT_TRUE(web.script({{"path", "/v1/m"}, {"body", "m"}}));
  auto c = client(settings());
  // The POST with a header and a body comes first, so anything left over from it would show in the
  // plain GET that follows. HEAD is answered without a body, and the PUT after it must still read
  // its own answer.
  const std::vector<HttpsRequest> requests{
      {"POST", "https://127.0.0.1/v1/m", {{"x-one", "1"}}, "a=1"},
      {"GET", "https://127.0.0.1/v1/m", {}, {}},
      {"HEAD", "https://127.0.0.1/v1/m", {}, {}},
      {"PUT", "https://127.0.0.1/v1/m", {}, "b=2"},
      {"DELETE", "https://127.0.0.1/v1/m", {}, {}},
      {"GET", "https://127.0.0.1/v1/m", {}, {}},
  };
  for (const auto& request : requests) {
    auto response = c->fetch_and_wait(request);
    ASSERT_TRUE(response) << request.method << ": " << response.error();
    EXPECT_EQ(response->body, request.method == "HEAD" ? "" : "m") << request.method;
  }
  const auto log = web.requests();
  ASSERT_EQ(log.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].method);
    EXPECT_EQ(log[i]["method"], requests[i].method);
    EXPECT_EQ(log[i]["body"], requests[i].body.value_or(""));
    // Only the first request was given x-one.
    EXPECT_EQ(WebDoubleProcess::header(log[i], "x-one").has_value(), i == 0);
    EXPECT_EQ(log[i]["connection"], log[0]["connection"]);
  }
}

}  // namespace
}  // namespace plexa::test
