// The page proxy end to end against the web double: rules, forwarding,
// signatures the double checks, session placeholder, disk cache, held
// refusals, kept-back bodies and cancel, and what reaches the status log.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gmock/gmock.h>

#include <fstream>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "online/plhttp/cache.hpp"
#include "proxy_fixture.hpp"

namespace plexa::test {
namespace {

using namespace std::chrono_literals;
using commands::PlRequest;
using Headers = std::map<std::string, std::string>;

TEST_F(ProxyTest, UrlMethodAndBodyRules) {
  ASSERT_TRUE(web.script({{"path", "/v1/x"}, {"body", "{}"}}));
  struct Case {
    std::string method;
    std::string url;
    std::optional<std::string> body;
    std::string error;  // empty: sent and answered 200
  } cases[] = {
      {"GET", "https://127.0.0.1/v1/x", std::nullopt, ""},
      {"GET", "https://127.0.0.1:443/v1/x", std::nullopt, ""},
      {"GET", "HTTPS://127.0.0.1/v1/x", "", ""},
      {"POST", "https://127.0.0.1/v1/x", std::string(0x100000, 'a'), ""},
      {"GET", "not a url", std::nullopt, "bad url: not an absolute URL"},
      {"GET", "http://127.0.0.1/v1/x", std::nullopt, "pl_http: https only"},
      {"GET", "https://127.0.0.1:8443/v1/x", std::nullopt, "pl_http: host not allowed: 127.0.0.1"},
      {"GET", "https://localhost/v1/x", std::nullopt, "pl_http: host not allowed: localhost"},
      {"GET", "https://u@127.0.0.1/v1/x", std::nullopt, "pl_http: no credentials or fragments in the url"},
      {"GET", "https://:p@127.0.0.1/v1/x", std::nullopt, "pl_http: no credentials or fragments in the url"},
      {"GET", "https://127.0.0.1/v1/x#", std::nullopt, "pl_http: no credentials or fragments in the url"},
      {"GET", "https://127.0.0.1/v2/x", std::nullopt, "pl_http: path not allowed: /v2/x"},
      {"GET", "https://127.0.0.1/v1/../v2", std::nullopt, "pl_http: path not allowed: /v2"},
      {"get", "https://127.0.0.1/v1/x", std::nullopt, "pl_http: method not allowed: get"},
      {"PUT", "https://127.0.0.1/v1/x", std::nullopt, "pl_http: method not allowed: PUT"},
      {"GET", "https://127.0.0.1/v1/x", " ", "pl_http: GET with a body"},
      {"POST", "https://127.0.0.1/v1/x", std::string(0x100001, 'a'), "pl_http: body too large"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    auto answer = call(PlRequest{0, c.method, c.url, {}, c.body});
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.url << ": " << answer.error();
      EXPECT_EQ((*answer)["status"], 200) << c.url;
      ++sent;
    } else {
      ASSERT_FALSE(answer) << c.url;
      EXPECT_EQ(answer.error(), c.error);
    }
  }
  const auto requests = web.requests();
  ASSERT_EQ(requests.size(), sent);
  for (const auto& request : requests) EXPECT_EQ(request["signature"], "ok") << request["target"];
  // A refused call still writes its request line.
  EXPECT_THAT(lines(), ::testing::Contains("[pl] GET /v2/x -> failed after 0 ms: pl_http: path not allowed: /v2/x"));
}

TEST_F(ProxyTest, HeadersThatTravelAndTheSessionPlaceholder) {
  ASSERT_TRUE(web.script({{"path", "/v1/me"}, {"body", "{}"}}));
  sign_in("token-of-the-account");
  const std::string placeholder(plhttp_session_placeholder);
  ASSERT_TRUE(get("/v1/me?a=1&b=2", {{"Accept", "application/json"},
                                     {"Authorization", "Bearer x"},
                                     {"Cookie", "c=1"},
                                     {"X-PL-Account", placeholder},
                                     {"x-pl-pass", "pass-value"},
                                     {"x-pl-game", "a\nb"},
                                     {"x-other", "1"},
                                     {"X-Pl-Have", "\"e\""}}));
  auto requests = web.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent["target"], "/v1/me?a=1&b=2");
  EXPECT_EQ(WebDoubleProcess::header(sent, "accept"), "application/json");
  EXPECT_EQ(WebDoubleProcess::header(sent, "x-pl-account"), "token-of-the-account");
  EXPECT_EQ(WebDoubleProcess::header(sent, "x-pl-pass"), "pass-value");
  EXPECT_EQ(WebDoubleProcess::header(sent, "x-pl-device-name"), "Test PC");
  for (const char* name : {"authorization", "cookie", "x-pl-game", "x-other", "x-pl-have", "if-none-match"}) {
    EXPECT_FALSE(WebDoubleProcess::header(sent, name)) << name;
  }
  EXPECT_EQ(sent["signature"], "ok");
  EXPECT_EQ(sent["device_signature"], "ok");

  // No stored session: the placeholder is dropped and nothing is signed by
  // the device; a value other than the placeholder never travels.
  store->entries.clear();
  ASSERT_TRUE(get("/v1/me", {{"x-pl-account", placeholder}}));
  sign_in("token-of-the-account");
  ASSERT_TRUE(get("/v1/me", {{"x-pl-account", "a-token-of-the-page"}}));
  requests = web.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (int i : {1, 2}) {
    EXPECT_FALSE(WebDoubleProcess::header(requests[i], "x-pl-account"));
    EXPECT_EQ(requests[i]["device_signature"], "missing");
    EXPECT_FALSE(WebDoubleProcess::header(requests[i], "x-pl-device-name"));
  }
  // A value the client refuses is the builder's error.
  auto refused = get("/v1/me", {{"x-pl-pass", "a\x01"}});
  EXPECT_EQ(refused.error(), "pl_http: invalid value of header x-pl-pass");
}

TEST_F(ProxyTest, DevicePollKeepsTheTokenFromThePage) {
  const std::string placeholder(plhttp_session_placeholder);
  ASSERT_TRUE(web.script({{"path", "/v1/auth/device/poll"}, {"times", 1}, {"body", R"({"z":1, "token":"tok-1"})"}}));
  auto answer = call(PlRequest{0, "POST", "https://127.0.0.1/v1/auth/device/poll", {}, "{}"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["body"], R"({"z":1,"token":")" + placeholder + R"("})");
  EXPECT_EQ(store->entries["account-session.plexa-app"], "tok-1");

  // An empty token stores nothing; the body is still written out compact.
  ASSERT_TRUE(web.script({{"path", "/v1/auth/device/poll"}, {"times", 1}, {"body", R"({ "token" : "" })"}}));
  answer = call(PlRequest{0, "POST", "https://127.0.0.1/v1/auth/device/poll", {}, "{}"});
  EXPECT_EQ((*answer)["body"], R"({"token":""})");
  EXPECT_EQ(store->entries["account-session.plexa-app"], "tok-1");

  // A store that fails refuses the call; the old token stays.
  ASSERT_TRUE(web.script({{"path", "/v1/auth/device/poll"}, {"times", 1}, {"body", R"({"token":"tok-2"})"}}));
  store->write_error = "the keyring is locked";
  answer = call(PlRequest{0, "POST", "https://127.0.0.1/v1/auth/device/poll", {}, "{}"});
  EXPECT_EQ(answer.error(), "pl_http: could not store the session in the keyring: the keyring is locked");
  EXPECT_EQ(store->entries["account-session.plexa-app"], "tok-1");
  for (const auto& line : lines()) EXPECT_EQ(line.find("tok-"), std::string::npos) << line;
}

TEST_F(ProxyTest, DiskCacheRevalidatesLargeAnswers) {
  ASSERT_TRUE(web.script({{"path", "/v1/small"}, {"etag", "\"s1\""}, {"body_size", 262143}}));
  ASSERT_TRUE(web.script({{"path", "/v1/big"}, {"etag", "\"b1\""}, {"body_size", 262144},
                          {"headers", common::Json::array({{"content-type", "text/plain; charset=utf-8"}})}}));
  auto small = get("/v1/small");
  ASSERT_TRUE(small);
  EXPECT_EQ(header(small, "x-pl-etag"), "\"s1\"");
  EXPECT_FALSE(std::filesystem::exists(cache_dir() / plhttp_cache_name("/v1/small")));

  auto big = get("/v1/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(header(big, "x-pl-etag"), "\"b1\"");
  const auto file = cache_dir() / plhttp_cache_name("/v1/big");
  ASSERT_TRUE(std::filesystem::exists(file));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cache_dir().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Revalidated: the exact If-None-Match; the double's 304 becomes the full
  // answer, or nothing when the page holds it already.
  auto again = get("/v1/big");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["status"], 200);
  EXPECT_EQ((*again)["body"].get<std::string>().size(), 262144u);
  EXPECT_EQ(header(again, "x-pl-cache"), "revalidated");
  EXPECT_EQ(header(again, "content-type"), "text/plain; charset=utf-8");
  auto held = get("/v1/big", {{"x-pl-have", " \"b1\" "}});
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["status"], 304);
  EXPECT_TRUE((*held)["body"].is_null());
  EXPECT_EQ(header(held, "x-pl-cache"), "page-has-it");
  EXPECT_EQ(header(held, "x-pl-etag"), "\"b1\"");
  const auto requests = web.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_FALSE(WebDoubleProcess::header(requests[1], "if-none-match"));
  EXPECT_EQ(WebDoubleProcess::header(requests[2], "if-none-match"), "\"b1\"");
  EXPECT_EQ(WebDoubleProcess::header(requests[3], "if-none-match"), "\"b1\"");
  EXPECT_THAT(lines(), ::testing::Contains("[pl] GET /v1/big -> 200 (262144 bytes, from the disk cache (304), 0 ms to headers)"));
  // The same path with a query has a record of its own.
  EXPECT_NE(plhttp_cache_name("/v1/big"), plhttp_cache_name("/v1/big?a=1"));
}

// A record's file is the folder joined as paths join, with or without a
// trailing '/', under the account's folder when the request carries a token.
TEST(PlhttpCache, FileNamesJoinTheFolderAsPathsDo) {
  PlHttpState state;
  EXPECT_FALSE(plhttp_cache_file_name(state, "/v1/x", std::nullopt));
  const std::string account = fmt::format("account-{}", common::hex_encode(common::sha256("tok")).substr(0, 32));
  for (const std::string folder : {"/data/cache", "/data/cache/", "cache", "/", ""}) {
    plhttp_set_cache_folder(state, folder);
    const std::filesystem::path base(folder);
    EXPECT_EQ(plhttp_cache_file_name(state, "/v1/x?a=1", std::nullopt)->native(),
              (base / plhttp_cache_name("/v1/x?a=1")).native());
    EXPECT_EQ(plhttp_cache_file_name(state, "/v1/x?a=1", "tok")->native(),
              (base / account / plhttp_cache_name("/v1/x?a=1")).native());
  }
}

TEST_F(ProxyTest, UnusableRecordsCountAsNone) {
  ASSERT_TRUE(web.script({{"path", "/v1/r"}, {"etag", "\"r1\""}, {"body", "fresh"}}));
  std::filesystem::create_directories(cache_dir());
  const auto file = cache_dir() / plhttp_cache_name("/v1/r");
  struct Case {
    std::string record;
    std::optional<std::string> sent_etag;
  } cases[] = {
      {R"(["\"r1\"","text/plain","from the array"])", "\"r1\""},
      {R"({"etag":"\"r1\"","body":"no type"})", std::nullopt},
      {R"({"etag":"\"r1\"","etag":"\"r1\"","content_type":"t","body":"b"})", std::nullopt},
      {R"({"etag":"\"r1\"\r\nx-evil: 1","content_type":"t","body":"b"})", std::nullopt},
      {R"({"etag":1,"content_type":"t","body":"b"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.record;
    auto answer = get("/v1/r");
    ASSERT_TRUE(answer) << c.record;
    EXPECT_EQ(WebDoubleProcess::header(web.requests().back(), "if-none-match"), c.sent_etag) << c.record;
    EXPECT_EQ((*answer)["body"], c.sent_etag ? "from the array" : "fresh") << c.record;
  }
  // An oversized record is not read.
  std::filesystem::resize_file(file, plhttp_cache_max_record + 1);
  ASSERT_TRUE(get("/v1/r"));
  EXPECT_FALSE(WebDoubleProcess::header(web.requests().back(), "if-none-match"));
}

TEST_F(ProxyTest, AServerErrorToAConditionalRequestIsSentOnceMoreWithoutIt) {
  ASSERT_TRUE(web.script({{"path", "/v1/e"}, {"status", 503}, {"body", "down"}}));
  ASSERT_TRUE(web.script({{"path", "/v1/e"}, {"status", 503}, {"times", 1}, {"etag", "\"nope\""}, {"body", "down"}}));
  std::filesystem::create_directories(cache_dir());
  std::ofstream(cache_dir() / plhttp_cache_name("/v1/e")) << R"({"etag":"\"e1\"","content_type":"t","body":"old"})";
  auto answer = get("/v1/e");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["status"], 503);
  auto requests = web.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(WebDoubleProcess::header(requests[0], "if-none-match"), "\"e1\"");
  EXPECT_FALSE(WebDoubleProcess::header(requests[1], "if-none-match"));
  EXPECT_EQ(requests[1]["signature"], "ok");
  // Without a record, a 503 is the answer as it is.
  ASSERT_TRUE(web.script({{"path", "/v1/f"}, {"status", 503}}));
  EXPECT_EQ((*get("/v1/f"))["status"], 503);
  EXPECT_EQ(web.requests().size(), 3u);
}

TEST_F(ProxyTest, HeldRefusalsForAMinuteInFakeTime) {
  ASSERT_TRUE(web.script({{"path", "/v1/recommend/build"}, {"status", 402}, {"body", "no pass"}}));
  ASSERT_TRUE(web.script({{"path", "/v1/recommend/lanes"}, {"status", 422}, {"body", "{\"e\":\"draft_no_lane\"}"}}));
  ASSERT_TRUE(web.script({{"path", "/v1/recommend/other"}, {"status", 422}, {"body", "{}"}}));
  auto post = [&](std::string path, Headers headers, std::string body) {
    return call(PlRequest{0, "POST", "https://127.0.0.1" + path, std::move(headers), std::move(body)});
  };
  const Headers with_pass = {{"x-pl-pass", "p1"}, {"x-pl-app-version", "2.0"}};
  // 402 with a pass: held; the same path and pass with another body too.
  ASSERT_EQ((*post("/v1/recommend/build", with_pass, "a"))["status"], 402);
  clock->advance(59'999ms);
  auto held = post("/v1/recommend/build", with_pass, "b");
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["status"], 402);
  EXPECT_EQ((*held)["body"], "no pass");
  EXPECT_EQ((*held)["headers"], common::Json::parse(R"([["content-type","application/json"],["x-pl-cache","held-refusal"]])"));
  EXPECT_EQ(web.requests().size(), 1u);
  clock->advance(1ms);
  ASSERT_EQ((*post("/v1/recommend/build", with_pass, "b"))["status"], 402);
  EXPECT_EQ(web.requests().size(), 2u);
  // 402 without a pass, and 422 without "draft_no_lane": never held.
  post("/v1/recommend/build", {}, "a");
  post("/v1/recommend/build", {}, "a");
  post("/v1/recommend/other", {}, "a");
  post("/v1/recommend/other", {}, "a");
  EXPECT_EQ(web.requests().size(), 6u);
  // 422 with "draft_no_lane": held by the body.
  post("/v1/recommend/lanes", {}, "lobby");
  post("/v1/recommend/lanes", {}, "lobby");
  post("/v1/recommend/lanes", {}, "another lobby");
  EXPECT_EQ(web.requests().size(), 8u);
  // Expired entries go when a new one is held.
  clock->advance(61s);
  post("/v1/recommend/lanes", {}, "lobby");
  {
    std::lock_guard lock(state->held_mutex);
    EXPECT_EQ(state->held.size(), 1u);
  }
  const auto all = lines();
  EXPECT_THAT(all, ::testing::Contains("[pl] POST /v1/recommend/build will not be asked again for 60 s with the same pass"));
  EXPECT_THAT(all, ::testing::Contains("[pl] POST /v1/recommend/build -> 402 (held: the server refused this same "
                                       "request under a minute ago; not sent again); source=none"));
  EXPECT_THAT(all, ::testing::Contains("[pl] POST /v1/recommend/build -> 402 in 0 ms; pass sent, account NOT sent, "
                                       "app-version 2.0; source=none: refused, no match pass for this game"));
  EXPECT_THAT(all, ::testing::Contains("[pl] POST /v1/recommend/lanes -> 422 in 0 ms; pass NOT sent, account NOT "
                                       "sent, app-version none; route probe (Settings' data check, on no panel)"));
  for (const auto& line : all) EXPECT_EQ(line.find("p1"), std::string::npos) << line;
}

TEST_F(ProxyTest, SignOutDropsTheTokenAndTheAccountsRecords) {
  const std::string placeholder(plhttp_session_placeholder);
  sign_in("the-token");
  ASSERT_TRUE(web.script({{"path", "/v1/mine"}, {"etag", "\"m\""}, {"body_size", 300000}}));
  ASSERT_TRUE(web.script({{"path", "/v1/account/signout"}, {"status", 500}}));
  ASSERT_TRUE(get("/v1/mine", {{"x-pl-account", placeholder}}));
  const auto account = cache_dir() / fmt::format("account-{}", common::hex_encode(common::sha256("the-token")).substr(0, 32));
  EXPECT_TRUE(std::filesystem::exists(account / plhttp_cache_name("/v1/mine")));
  EXPECT_FALSE(std::filesystem::exists(cache_dir() / plhttp_cache_name("/v1/mine")));
  // A session replaced earlier left its records; the open ones are no
  // account's.
  const auto replaced = cache_dir() / fmt::format("account-{}", common::hex_encode(common::sha256("older")).substr(0, 32));
  std::filesystem::create_directories(replaced);
  ASSERT_TRUE(common::atomic_write(replaced / plhttp_cache_name("/v1/mine"), "{}"));
  ASSERT_TRUE(common::atomic_write(cache_dir() / plhttp_cache_name("/v1/open"), "{}"));
  auto out = call(PlRequest{0, "POST", "https://127.0.0.1/v1/account/signout", {{"x-pl-account", placeholder}}, "{}"});
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["status"], 500);
  EXPECT_FALSE(store->entries.contains("account-session.plexa-app"));
  EXPECT_FALSE(std::filesystem::exists(account));
  EXPECT_FALSE(std::filesystem::exists(replaced));
  EXPECT_TRUE(std::filesystem::exists(cache_dir() / plhttp_cache_name("/v1/open")));
  EXPECT_EQ(web.requests().back()["device_signature"], "ok");
}

// Taking the cache folder into use at start clears what no call can use any
// more: the records of sessions other than the stored one, and the
// temporary files of writes that never ended. Everything else stays, and a
// store that cannot say who is signed in (a locked keyring, a Secret
// Service this session lacks, any read error) clears no account's records:
// only a store that answers "no entry" has nobody signed in.
TEST_F(ProxyTest, TheCacheFolderIsClearedOfLeftoversAtStart) {
  const auto folder = cache_dir();
  const auto account = [&](const std::string& token) {
    return fmt::format("account-{}", common::hex_encode(common::sha256(token)).substr(0, 32));
  };
  const std::string record = plhttp_cache_name("/v1/a");
  const std::string current = account("current");
  const std::string older = account("older");
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> read_error;
    std::vector<std::string> left;
  } cases[] = {
      {"signed in", "current", std::nullopt, {current, current + "/" + record, "notes.txt", record}},
      {"nobody signed in", std::nullopt, std::nullopt, {"notes.txt", record}},
      {"the store cannot be read", "current", "Secret Service: the keyring is locked",
       {current, current + "/" + record, older, older + "/" + record, "notes.txt", record}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    for (const auto& file : {folder / current / record, folder / older / record, folder / record,
                             folder / "notes.txt", folder / ("." + record + ".tmp-a1B2c3"),
                             folder / current / ("." + record + ".tmp-XyZ123")}) {
      std::filesystem::create_directories(file.parent_path());
      ASSERT_TRUE(common::atomic_write(file, "{}"));
    }
    store->entries.clear();
    if (c.stored) store->entries["account-session.plexa-app"] = *c.stored;
    store->read_error = c.read_error;
    plhttp_set_cache_folder(*state, folder);
    plhttp_cache_clear_leftovers(*state);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      left.push_back(std::filesystem::relative(entry.path(), folder).string());
    }
    std::ranges::sort(left);
    std::vector<std::string> expected = c.left;
    std::ranges::sort(expected);
    EXPECT_EQ(left, expected);
  }
}

// The clearing at start runs while pages already use the cache: a record
// that a call of this run wrote, and a temporary still being written beside
// it, stay, even under an account the store did not name when the clearing
// asked it. What earlier runs left is cleared as before.
TEST_F(ProxyTest, TheClearingAtStartKeepsWhatThisRunWrote) {
  const auto folder = cache_dir();
  const auto account = [&](const std::string& token) {
    return folder / fmt::format("account-{}", common::hex_encode(common::sha256(token)).substr(0, 32));
  };
  const std::string record = plhttp_cache_name("/v1/mine");
  std::filesystem::create_directories(account("older"));
  ASSERT_TRUE(common::atomic_write(account("older") / record, "{}"));
  ASSERT_TRUE(web.script({{"path", "/v1/mine"}, {"etag", "\"m\""}, {"body_size", 300000}}));

  // Nobody is signed in when the clearing asks; before it clears, a page
  // signs in, its call writes a record, and a write of the same account is
  // still under way (its writer holds the lock on its temporary).
  const auto writing = account("new") / ("." + record + ".tmp-Ab12Cd");
  std::optional<common::Fd> writer;
  store->after_next_read = [&] {
    sign_in("new");
    ASSERT_TRUE(get("/v1/mine", {{"x-pl-account", std::string(plhttp_session_placeholder)}}));
    writer.emplace(::open(writing.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(writer->get(), LOCK_EX), 0);
  };
  plhttp_cache_clear_leftovers(*state);
  ASSERT_TRUE(writer);
  EXPECT_TRUE(std::filesystem::exists(account("new") / record));
  EXPECT_TRUE(std::filesystem::exists(writing));
  EXPECT_FALSE(std::filesystem::exists(account("older")));
}

TEST_F(ProxyTest, KeptBackBodiesAndCancel) {
  ASSERT_TRUE(web.script({{"path", "/v1/large"}, {"etag", "\"l\""}, {"body_size", 300 * 1024}}));
  auto answer = get("/v1/large", {}, 7);
  ASSERT_TRUE(answer);
  EXPECT_TRUE((*answer)["body"].is_null());
  EXPECT_EQ(header(answer, "x-pl-etag"), "\"l\"");
  EXPECT_THAT(lines(), ::testing::Contains("[pl] GET /v1/large -> 200 (body streamed, 0 ms to headers)"));
  auto fetched = body(7);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->size(), 300u * 1024);
  EXPECT_TRUE(std::filesystem::exists(cache_dir() / plhttp_cache_name("/v1/large")));
  EXPECT_EQ(body(7).error(), "pl_http_body: no such request");

  // Two answers under one id: the second replaces the first.
  ASSERT_TRUE(web.script({{"path", "/v1/one"}, {"body", "first"}}));
  ASSERT_TRUE(web.script({{"path", "/v1/two"}, {"body", "second"}}));
  ASSERT_TRUE(get("/v1/one", {}, 8));
  ASSERT_TRUE(get("/v1/two", {}, 8));
  EXPECT_EQ(body(8), "second");

  // A cancelled kept-back body is gone.
  ASSERT_TRUE(get("/v1/one", {}, 9));
  plhttp_cancel(*state, 9);
  EXPECT_EQ(body(9).error(), "pl_http_body: no such request");
  plhttp_cancel(*state, 12345);  // unknown: nothing happens
}

TEST_F(ProxyTest, CancelDuringTheSendAndTheNewerCallsHandle) {
  ASSERT_TRUE(web.script({{"path", "/v1/stuck"}, {"stall", "before"}}));
  ASSERT_TRUE(web.script({{"path", "/v1/slow"}, {"hold", true}, {"body", "slow"}}));
  auto start = [&](std::string path, std::uint64_t id) {
    auto promise = std::make_shared<std::promise<PlAnswer>>();
    auto future = promise->get_future();
    plhttp_call(context, PlRequest{id, "GET", "https://127.0.0.1" + path, {}, std::nullopt},
                [promise](PlAnswer answer) { promise->set_value(std::move(answer)); });
    return future;
  };
  // The older call under id 5 ends after a newer one took the id: the newer
  // call's handle stays, and a cancel still reaches it.
  auto older = start("/v1/slow", 5);
  ASSERT_TRUE(eventually([&] { return web.requests().size() == 1; }));
  auto newer = start("/v1/stuck", 5);
  ASSERT_TRUE(eventually([&] { return web.requests().size() == 2; }));
  web.control({{"op", "release"}});
  ASSERT_TRUE(older.get());
  EXPECT_EQ(body(5), "slow");
  plhttp_cancel(*state, 5);
  EXPECT_EQ(newer.get().error(), "pl_http: cancelled");
  std::lock_guard lock(state->in_flight_mutex);
  EXPECT_TRUE(state->in_flight.empty());
}

// A header the client refuses ends the send at once, on the client's
// thread, perhaps before the call has registered it: the id never stays.
TEST_F(ProxyTest, ASendRefusedAtOnceLeavesNoCancelHandle) {
  for (std::uint64_t id = 1; id <= 200; ++id) {
    auto answer = get("/v1/a", {{"x-pl-game", "a\x01b"}}, id);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "pl_http: invalid value of header x-pl-game");
  }
  std::lock_guard lock(state->in_flight_mutex);
  EXPECT_TRUE(state->in_flight.empty()) << state->in_flight.size() << " of 200 left";
}

TEST_F(ProxyTest, RedirectsStayWithinTheApi) {
  ASSERT_TRUE(web.script({{"path", "/v1/moved"}, {"redirect", "/v1/here"}}));
  ASSERT_TRUE(web.script({{"path", "/v1/here"}, {"body", "here"}}));
  ASSERT_TRUE(web.script({{"path", "/v1/away"}, {"redirect", "https://localhost/v1/here"}}));
  sign_in("tok");
  const Headers account = {{"x-pl-account", std::string(plhttp_session_placeholder)}};
  EXPECT_EQ((*get("/v1/moved", account))["body"], "here");
  EXPECT_EQ(get("/v1/away", account).error(), "pl_http: redirect to another host refused: localhost");
  // Other 3xx answers with a Location elsewhere are answers, not hops.
  for (const int status : {300, 304, 305, 306, 399}) {
    const std::string path = fmt::format("/v1/other{}", status);
    ASSERT_TRUE(web.script({{"path", path},
                            {"status", status},
                            {"headers", common::Json::array({{"location", "https://localhost/v1/here"}})}}));
    auto answer = get(path, account);
    ASSERT_TRUE(answer) << status << ": " << answer.error();
    EXPECT_EQ((*answer)["status"], status);
  }
  // The token went nowhere but the API's origin.
  for (const auto& request : web.requests()) {
    EXPECT_EQ(WebDoubleProcess::header(request, "host"), "127.0.0.1") << request["target"];
  }
}

TEST_F(ProxyTest, StatusLogLines) {
  ASSERT_TRUE(web.script({{"path", "/v1/status"}, {"body", "{}"}}));
  ASSERT_TRUE(web.script({{"path", "/v1/q"}, {"status", 404}, {"body", "no\r\n2026-01-01T00:00:00Z [app] forged"}}));
  ASSERT_TRUE(get("/v1/status"));
  ASSERT_TRUE(get("/v1/q?secret=value-of-query&k"));
  const auto all = lines();
  EXPECT_THAT(all, ::testing::Not(::testing::Contains(::testing::HasSubstr("/v1/status"))));
  EXPECT_THAT(all, ::testing::Contains("[pl] GET /v1/q -> 404: no  2026-01-01T00:00:00Z [app] forged"));
  EXPECT_THAT(all, ::testing::Contains("[pl] GET /v1/q?secret=&k= -> 404 (37 bytes, 0 ms to headers)"));
  const std::string sign_key = read_file_text(test_trust_dir / "request-signing.key");
  for (const auto& line : all) {
    EXPECT_EQ(line.find("value-of-query"), std::string::npos) << line;
    EXPECT_EQ(line.find(sign_key), std::string::npos) << line;
  }
}

TEST_F(ProxyTest, ABuildWithoutASigningKeyRefusesEveryCall) {
  state->sign_key.reset();
  EXPECT_EQ(get("/v1/x").error(), "pl_http: this build has no request-signing key");
  EXPECT_TRUE(web.requests().empty());
}

}  // namespace
}  // namespace plexa::test
