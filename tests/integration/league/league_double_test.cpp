// The League client double, tested as a peer: a real process driven with the
// curl command line (trusting only the test root) and a small Beast WebSocket
// client, with no code of the host involved.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "doubles.hpp"
#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using plexa::test::ChildProcess;
using plexa::test::eventually;
using plexa::test::TempDir;

// Supplied by the build through a header; an empty value is caught in SetUp before any test tries
// to start the program.
constexpr const char* kDoubleProgram = plexa::test::league_double_program;
constexpr const char* kCurl = "/usr/bin/curl";
const fs::path& kTrust = plexa::test::test_trust_dir;
// Must hold no colon: the lockfile joins its fields with colons, and RefusesBadOptions expects a
// token such as "a:b" to be turned down.
constexpr const char* kToken = "t0ken-for-tests";
// A topic is the resource path with its slashes turned into underscores after the event name, so
// /lol-gameflow/v1/session ends in _lol-gameflow_v1_session.
constexpr const char* kGameflowTopic = "OnJsonApiEvent_lol-gameflow_v1_session";
constexpr const char* kPhaseTopic = "OnJsonApiEvent_lol-gameflow_v1_gameflow-phase";
constexpr const char* kChampSelectTopic = "OnJsonApiEvent_lol-champ-select_v1_session";

// Binary mode and whole-stream iterators keep the NUL bytes of /proc cmdline files. A file that
// cannot be opened gives an empty string, so a reply without a body file reads as empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Reply {
  // Stays apart from the HTTP status: a 401 or 404 still has exit 0, since curl is not told to
  // fail on HTTP errors. It is -1 when curl did not finish in its 30 seconds.
  int exit = -1;   // curl's exit code: 0, or 7 (refused), 28 (timed out), 52 (empty reply), ...
  int status = 0;  // HTTP status, 0 when there was none
  std::string body;

  // A malformed body gives a discarded value instead of a parse exception, so comparing it with
  // the expected JSON simply fails.
  json as_json() const { return json::parse(body, nullptr, false); }
};

// One double process with its own install folder, started with the test
// root's loopback certificate.
class Double {
 public:
  // Builds the command line, starts the process and waits for its first line of output. It does
  // not throw when that line never comes: `ready` then stays null, which is why tests assert
  // ready.is_object() before anything else.
  explicit Double(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--remoting-auth-token=" + std::string(kToken),
                                  "--install-directory=" + (dir_.path() / "install").string(),
                                  "--cert=" + (kTrust / "loopback.pem").string(),
                                  "--key=" + (kTrust / "loopback.key").string()};
    // The extras go last, so a test can repeat an option given above.
    // ForeignCertificateIsRefusedByTheTestRoot does so with --cert and --key and depends on the
    // later ones winning.
    args.insert(args.end(), extra.begin(), extra.end());
    process_.emplace(kDoubleProgram, args, std::map<std::string, std::string>{}, dir_.path());
    // A newline marks the ready line as complete; parsing as soon as some output appears could
    // catch half of it.
    bool ready = eventually([&] { return process_->standard_output().find('\n') != std::string::npos; }, 30s);
    // The local `ready` hides the field, hence this->. All output so far must form one JSON
    // document, or the field becomes a discarded value and the tests' is_object() check fails.
    if (ready) this->ready = json::parse(process_->standard_output(), nullptr, false);
  }

  ChildProcess& process() { return *process_; }
  // Gives 0 when the ready line names no port. value() throws on anything but an object, so call
  // this only after ready.is_object() has been checked.
  unsigned port() const { return ready.value("port", 0u); }
  std::string api(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port()) + std::string(path); }
  // Commands go to a second port with its own path prefix, so they stay reachable while the API
  // port is stalled.
  std::string control(std::string_view command) const {
    return "https://127.0.0.1:" + std::to_string(ready.value("control_port", 0u)) + "/__double/" + std::string(command);
  }

  // Runs curl against the double, trusting the test root only.
  Reply curl(std::vector<std::string> args) {
    // Each call gets a fresh folder (curl-1, curl-2, ...), so a request that fails without writing
    // a body cannot pick up the body of an earlier one.
    auto out = dir_.path() / ("curl-" + std::to_string(++calls_));
    fs::create_directories(out);
    // The body goes to a file and only the status code to standard output, which keeps the two
    // apart. -sS drops the progress meter but still reports errors.
    std::vector<std::string> full{"-sS", "--cacert", (kTrust / "league-root.pem").string(), "-o",
                                  (out / "body").string(), "-w", "%{http_code}"};
    full.insert(full.end(), args.begin(), args.end());
    ChildProcess curl(kCurl, full, {}, out);
    Reply reply;
    // No value means curl was still running after 30 seconds, reported as -1, which is not a curl
    // exit code.
    reply.exit = curl.wait(30s).value_or(-1);
    // curl prints 000 when no HTTP response arrived, and that becomes 0 here.
    reply.status = std::atoi(curl.standard_output().c_str());
    reply.body = read_file(out / "body");
    return reply;
  }
  Reply get(std::string_view path) { return curl({"-u", std::string("riot:") + kToken, api(path)}); }
  // The body is sent even with GET, as "{}" by default. Because -d alone would make curl send a
  // POST, -X always names the method.
  Reply command(std::string_view name, const json& body = json::object(), std::string method = "POST") {
    return curl({"-u", std::string("riot:") + kToken, "-X", method, "-d", body.dump(), control(name)});
  }
  json state() { return command("state", json::object(), "GET").as_json(); }
  // Waits until some event socket of the double has subscribed to `topic`.
  bool subscribed(std::string_view topic) {
    // Polls the control port because a subscription gets no reply on the event socket. An event
    // triggered before the double has registered the topic would not reach the subscriber.
    return eventually([&] {
      for (const auto& session : state().value("sessions", json::array())) {
        for (const auto& each : session["topics"]) {
          if (each == topic) return true;
        }
      }
      return false;
    }, 30s);
  }

  json ready;

 private:
  // Declared before process_ so that it exists when the command line is built and is destroyed
  // only after the process object has gone.
  TempDir dir_;
  // Optional because the arguments are put together in the constructor body, after the members
  // have been initialised.
  std::optional<ChildProcess> process_;
  int calls_ = 0;
};

// A minimal event-stream client: TLS trusting the test root, Basic
// authentication, every step bounded in time.
class EventClient {
 public:
  EventClient() : tls_(asio::ssl::context::tls_client), ws_(io_, tls_) {
    tls_.load_verify_file((kTrust / "league-root.pem").string());
    tls_.set_verify_mode(asio::ssl::verify_peer);
  }

  // The step that failed ("tcp", "tls", "upgrade"), or nothing once connected.
  std::optional<std::string> connect(unsigned port, std::optional<std::string> password = kToken,
                                     std::chrono::milliseconds limit = 30s) {
    // The three steps run in order and the first failure ends the call. `limit` applies to the TLS
    // handshake and the upgrade separately, so with 800ms the two may together take up to 1.6
    // seconds.
    beast::error_code error;
    beast::get_lowest_layer(ws_).socket().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                                                  error);
    if (error) return "tcp";
    // An error code converts to true when it holds an error, so this branch is taken on a refusal
    // as well as on a timeout.
    if (within(limit, [&](auto done) { ws_.next_layer().async_handshake(asio::ssl::stream_base::client, done); })) {
      return "tls";
    }
    // Without a password no Authorization header is sent at all, which is a different case from a
    // wrong one. The decorator has to be set before the upgrade, because it edits that request as
    // it is built.
    if (password) {
      auto value = "Basic " + base64("riot:" + *password);
      // The header value is captured by copy: the stream keeps the decorator beyond this block,
      // where a reference would dangle.
      ws_.set_option(websocket::stream_base::decorator(
          [value](websocket::request_type& request) { request.set(beast::http::field::authorization, value); }));
    }
    auto host = "127.0.0.1:" + std::to_string(port);
    if (within(limit, [&](auto done) { ws_.async_handshake(host, "/", done); })) return "upgrade";
    return std::nullopt;
  }

  // Blocks until the message is written. The stream has not been switched to binary, so it goes
  // out as a text message.
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }

  // The next message, or the error that ended the stream (timed_out when
  // nothing came within `limit`).
  struct Message {
    beast::error_code error;
    std::string text;
    bool binary = false;
  };
  // A timeout closes the socket (see within), so the client is finished after one. Tests that
  // check for silence therefore do it as their last use of that client.
  Message next(std::chrono::milliseconds limit = 30s) {
    Message message;
    // async_read appends to the buffer, so without this the previous message would stand in front
    // of the new one.
    buffer_.consume(buffer_.size());
    message.error = within(limit, [&](auto done) { ws_.async_read(buffer_, done); });
    message.text = beast::buffers_to_string(buffer_.data());
    message.binary = ws_.got_binary();
    return message;
  }

 private:
  static std::string base64(const std::string& plain) {
    // Base64 turns every 3 bytes, or part of 3, into 4 characters, and EVP_EncodeBlock adds a NUL.
    // "riot:wrong" has 10 bytes: 4 * 4 + 1 = 17 bytes of room, cut by the resize to the 16
    // characters it returns.
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                        reinterpret_cast<const unsigned char*>(plain.data()),
                                                        static_cast<int>(plain.size()))));
    return out;
  }

  // Runs one asynchronous step for at most `limit`; a step that overruns is
  // cut by closing the socket and reports timed_out.
  template <class Start>
  beast::error_code within(std::chrono::milliseconds limit, Start start) {
    std::optional<beast::error_code> result;
    // The extra parameters are swallowed so that one handler serves both handshakes, which pass
    // only an error, and reads, which also pass a byte count.
    start([&](beast::error_code error, auto&&...) { result = error; });
    // An io_context that has run out of work stays stopped until restarted, so a second step would
    // otherwise return at once without running.
    io_.restart();
    // Returns as soon as the step completes and no work is left; the full limit is spent only when
    // the step hangs.
    io_.run_for(limit);
    if (result) return *result;
    // The pending handler refers to `result` and `start` works on this stream, so the step may not
    // outlive this call. Closing the socket makes it fail, and the second run lets its handler
    // finish before the locals go away.
    beast::get_lowest_layer(ws_).close();
    io_.restart();
    io_.run();
    // Whatever the cancelled step reported is dropped, so callers see one error for a timeout.
    return asio::error::timed_out;
  }

  // Declared ahead of the stream, which is built on it and must be destroyed first.
  asio::io_context io_;
  asio::ssl::context tls_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  beast::flat_buffer buffer_;
};

class LeagueDoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so a missing program or tool shows up
    // as this message and not as a failed start.
    ASSERT_NE(std::string_view(kDoubleProgram), "") << "PLEXA_LEAGUE_DOUBLE (the double's path) is not defined for this suite";
    ASSERT_TRUE(fs::exists(kCurl)) << "the curl command line tool is needed";
  }

  // Connects `client`, subscribes it to `topic` and waits until the double
  // has the subscription.
  static ::testing::AssertionResult subscribe(Double& league, EventClient& client, const char* topic) {
    if (auto failed = client.connect(league.port())) return ::testing::AssertionFailure() << "stopped at " << *failed;
    // The request is the array [5, topic]; events come back as [8, topic, payload], which the
    // tests below take apart.
    client.send(json::array({5, topic}).dump());
    if (!league.subscribed(topic)) return ::testing::AssertionFailure() << "no subscription to " << topic;
    return ::testing::AssertionSuccess();
  }
};

// Port 0 lets the double choose a port, which is then read from the ready line. The second option
// has no effect the test looks for; it only must not stop the start.
TEST_F(LeagueDoubleTest, LooksLikeTheClientAndWritesItsLockfile) {
  Double league({"--app-port=0", "--riotclient-tencent=ignored"});
  ASSERT_TRUE(league.ready.is_object()) << league.process().standard_error();
  const auto pid = league.process().pid();
  EXPECT_EQ(league.ready["pid"], pid);
  ASSERT_NE(league.port(), 0u);

  // The process table shows the client's program name and options.
  auto cmdline = read_file(fs::path("/proc") / std::to_string(pid) / "cmdline");
  // Arguments in /proc cmdline are separated by NUL bytes, so everything before the first one is
  // the program path.
  auto first = cmdline.substr(0, cmdline.find('\0'));
  EXPECT_EQ(fs::path(first).filename(), "LeagueClientUx.exe");
  EXPECT_NE(cmdline.find(std::string("--remoting-auth-token=") + kToken), std::string::npos);
  EXPECT_NE(cmdline.find("--install-directory="), std::string::npos);

  fs::path lockfile = league.ready["lockfile"].get<std::string>();
  EXPECT_EQ(lockfile.filename(), "lockfile");
  // The five fields are name, process id, port, password and protocol. With no --app-pid given,
  // the process's own id is used.
  EXPECT_EQ(read_file(lockfile), "LeagueClient:" + std::to_string(pid) + ":" + std::to_string(league.port()) + ":" +
                                     kToken + ":https");
  struct stat info{};
  ASSERT_EQ(::stat(lockfile.c_str(), &info), 0);
  // st_mode also carries the file type; the mask leaves the permission bits, which must be read
  // and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the lockfile holds the password";

  league.process().terminate();
  // Waiting for the exit comes before the lockfile check, since the file is removed during
  // shutdown. Exit code 0 shows that the signal was handled and did not kill the process.
  EXPECT_EQ(league.process().wait(10s), 0);
  EXPECT_FALSE(fs::exists(lockfile)) << "the lockfile outlived the client";
}

TEST_F(LeagueDoubleTest, GivenPortAndPidGoIntoTheLockfile) {
  // Find a free port by binding one and letting it go.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  // The port has to be free again before the double starts, or its own bind would fail.
  probe.close();

  Double league({"--app-port=" + std::to_string(port), "--app-pid=4242"});
  ASSERT_TRUE(league.ready.is_object()) << league.process().standard_error();
  EXPECT_EQ(league.port(), port);
  // The given id is only reported and written to the lockfile; it need not belong to a running
  // process and is separate from the real "pid" in the ready line.
  EXPECT_EQ(league.ready["app_pid"], 4242);
  EXPECT_EQ(read_file(league.ready["lockfile"].get<std::string>()),
            "LeagueClient:4242:" + std::to_string(port) + ":" + kToken + ":https");
}

TEST_F(LeagueDoubleTest, RefusesBadOptions) {
  // In turn: a port above 65535, an id that is not all digits, a token with the lockfile's
  // separator in it, an argument that is no option, and an address outside loopback.
  for (std::string bad : {"--app-port=70000", "--app-pid=12ab", "--remoting-auth-token=a:b", "stray",
                          "--address=192.0.2.1"}) {
    TempDir dir;
    ChildProcess process(kDoubleProgram, {bad}, {}, dir.path());
    EXPECT_EQ(process.wait(10s), 2) << bad;
    // No ready line may appear, since a caller would take it as a sign that the double is serving.
    EXPECT_EQ(process.standard_output(), "") << bad;
  }
}

TEST_F(LeagueDoubleTest, RestAnswersOnlyWithBasicAuthentication) {
  Double league;
  ASSERT_TRUE(league.ready.is_object()) << league.process().standard_error();
  struct Case {
    std::vector<std::string> auth;
    int status;
  };
  // Wrong password and wrong user name are tried separately, so a check of only one half of the
  // credentials would be noticed.
  for (const auto& [auth, status] : std::vector<Case>{{{}, 401},
                                                      {{"-u", "riot:wrong"}, 401},
                                                      {{"-u", std::string("someone:") + kToken}, 401},
                                                      {{"-u", std::string("riot:") + kToken}, 200}}) {
    auto args = auth;
    args.push_back(league.api("/lol-gameflow/v1/session"));
    auto reply = league.curl(args);
    EXPECT_EQ(reply.exit, 0);
    EXPECT_EQ(reply.status, status) << (auth.empty() ? "no credentials" : auth[1]);
  }
  // The control port is behind the same password.
  EXPECT_EQ(league.curl({league.control("state")}).status, 401);

  // The probes of a connecting host get plausible JSON.
  auto session = league.get("/lol-gameflow/v1/session");
  EXPECT_EQ(session.as_json()["phase"], "None");
  auto region = league.get("/riotclient/region-locale");
  EXPECT_EQ(region.status, 200);
  EXPECT_TRUE(region.as_json()["locale"].is_string());
  // Known path, but there is no champion-select session yet; the next line's path is unknown
  // altogether. Both answer 404.
  EXPECT_EQ(league.get("/lol-champ-select/v1/session").status, 404);
  EXPECT_EQ(league.get("/lol-nothing/v1/here").status, 404);
}

TEST_F(LeagueDoubleTest, ForeignCertificateIsRefusedByTheTestRoot) {
  Double league({"--cert=" + (kTrust / "foreign-loopback.pem").string(),
                 "--key=" + (kTrust / "foreign-loopback.key").string()});
  ASSERT_TRUE(league.ready.is_object()) << league.process().standard_error();
  auto reply = league.get("/lol-gameflow/v1/session");
  EXPECT_EQ(reply.exit, 60) << "curl's code for a peer certificate it cannot verify";
}

TEST_F(LeagueDoubleTest, SubscribersGetTheirEventsAndNothingElse) {
  Double league;
  ASSERT_TRUE(league.ready.is_object()) << league.process().standard_error();
  // One socket per topic, so an event delivered to the wrong subscriber can be told apart.
  EventClient gameflow, champ_select, phase;
  ASSERT_TRUE(subscribe(league, gameflow, kGameflowTopic));
  ASSERT_TRUE(subscribe(league, champ_select, kChampSelectTopic));
  ASSERT_TRUE(subscribe(league, phase, kPhaseTopic));

  // One command raises two events: the session topic gets an object holding the phase, the phase
  // topic the bare string. The REST answers must change along with them.
  ASSERT_EQ(league.command("phase", {{"phase", "ChampSelect"}}).status, 200);
  auto event = gameflow.next();
  ASSERT_FALSE(event.error) << event.error.message();
  auto frame = json::parse(event.text);
  // Fatal, because the lines below index into the frame and need exactly three elements.
  ASSERT_TRUE(frame.is_array() && frame.size() == 3) << event.text;
  EXPECT_EQ(frame[0], 8);
  EXPECT_EQ(frame[1], kGameflowTopic);
  EXPECT_EQ(frame[2]["uri"], "/lol-gameflow/v1/session");
  EXPECT_EQ(frame[2]["eventType"], "Update");
  EXPECT_EQ(frame[2]["data"]["phase"], "ChampSelect");
  auto phase_event = json::parse(phase.next().text, nullptr, false);
  EXPECT_EQ(phase_event, json::parse(R"([8,"OnJsonApiEvent_lol-gameflow_v1_gameflow-phase",
      {"data":"ChampSelect","eventType":"Update","uri":"/lol-gameflow/v1/gameflow-phase"}])"));
  EXPECT_EQ(league.get("/lol-gameflow/v1/gameflow-phase").as_json(), "ChampSelect");
  EXPECT_EQ(league.get("/lol-gameflow/v1/session").as_json()["phase"], "ChampSelect");

  // The champion-select session: an update, then its end.
  json session{{"localPlayerCellId", 0}, {"actions", json::array()}};
  ASSERT_EQ(league.command("champ-select", {{"session", session}}).status, 200);
  auto update = json::parse(champ_select.next().text, nullptr, false);
  // Key order does not matter in this comparison. Braced pairs that start with a string become a
  // JSON object, so the third element is the event payload.
  EXPECT_EQ(update, json::array({8, kChampSelectTopic,
                                 {{"data", session}, {"eventType", "Update"}, {"uri", "/lol-champ-select/v1/session"}}}));
  EXPECT_EQ(league.get("/lol-champ-select/v1/session").as_json(), session);
  // A null session ends champion select: subscribers get a Delete event with null data and the
  // resource goes back to 404.
  ASSERT_EQ(league.command("champ-select", {{"session", nullptr}}).status, 200);
  auto removal = json::parse(champ_select.next().text, nullptr, false);
  EXPECT_EQ(removal[2]["eventType"], "Delete");
  EXPECT_TRUE(removal[2]["data"].is_null());
  EXPECT_EQ(league.get("/lol-champ-select/v1/session").status, 404);

  // Nobody got a topic it did not ask for.
  EXPECT_EQ(gameflow.next(300ms).error, asio::error::timed_out);
  EXPECT_EQ(phase.next(300ms).error, asio::error::timed_out);
}

TEST_F(LeagueDoubleTest, EventSocketNeedsTheRightPassword) {
  Double league;
  ASSERT_TRUE(league.ready.is_object()) << league.process().standard_error();
  EventClient without, wrong;
  // The password is checked in the upgrade request, so TCP and TLS still succeed. nullopt must be
  // passed explicitly because the default is the right token.
  EXPECT_EQ(without.connect(league.port(), std::nullopt), "upgrade");
  EXPECT_EQ(wrong.connect(league.port(), "wrong"), "upgrade");
}

TEST_F(LeagueDoubleTest, ScriptedAnswersDelaysAndDrops) {
  Double league;
  ASSERT_TRUE(league.ready.is_object()) << league.process().standard_error();
  // Routes replace the default answers. This one is fetched below with "?x=1" added, which shows
  // that the query plays no part in matching.
  ASSERT_EQ(league.command("route", {{"path", "/lol-gameflow/v1/session"}, {"status", 404}, {"body", "not yet"}}).status,
            200);
  ASSERT_EQ(league.command("route", {{"path", "/lol-perks/v1/pages/7"}, {"method", "PUT"}, {"status", 201},
                                     {"json", {{"id", 7}}}})
                .status,
            200);
  ASSERT_EQ(league.command("route", {{"path", "/riotclient/region-locale"}, {"delay_ms", 700}}).status, 200);
  ASSERT_EQ(league.command("route", {{"path", "/lol-summoner/v1/current-summoner"}, {"drop", true}}).status, 200);

  auto not_ready = league.get("/lol-gameflow/v1/session?x=1");
  EXPECT_EQ(not_ready.status, 404);
  EXPECT_EQ(not_ready.body, "not yet");

  auto written = league.curl({"-u", std::string("riot:") + kToken, "-X", "PUT", "-H", "Content-Type: application/json",
                              "-d", R"({"name":"page"})", league.api("/lol-perks/v1/pages/7")});
  EXPECT_EQ(written.status, 201);
  EXPECT_EQ(written.as_json(), json({{"id", 7}}));
  EXPECT_EQ(league.get("/lol-perks/v1/pages/7").status, 404) << "the route is for PUT only";

  auto start = std::chrono::steady_clock::now();
  auto slow = league.get("/riotclient/region-locale");
  // Only a lower bound is checked; a busy machine may take longer without anything being wrong.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_EQ(slow.status, 200) << "a delay alone keeps the default answer";

  auto dropped = league.get("/lol-summoner/v1/current-summoner");
  EXPECT_EQ(dropped.exit, 52) << "curl's code for a connection closed without an answer";

  // What the double saw, without the Authorization header.
  auto requests = league.command("requests", json::object(), "GET").as_json()["requests"];
  auto put = std::find_if(requests.begin(), requests.end(), [](const json& r) { return r["method"] == "PUT"; });
  ASSERT_NE(put, requests.end());
  EXPECT_EQ((*put)["target"], "/lol-perks/v1/pages/7");
  EXPECT_EQ((*put)["body"], R"({"name":"page"})");
  EXPECT_EQ((*put)["content_type"], "application/json");
  // Searches the whole log as text, so the token would be found in whatever field it had leaked
  // into.
  EXPECT_EQ(requests.dump().find(kToken), std::string::npos);

  // Refused scripts say why; a reset forgets every route.
  EXPECT_EQ(league.command("route", {{"path", "x"}}).status, 400);
  // Status 204 means no content, so a body with it is contradictory. The line before fails on a
  // path without a leading slash.
  EXPECT_EQ(league.command("route", {{"path", "/x"}, {"status", 204}, {"body", "b"}}).status, 400);
  ASSERT_EQ(league.command("reset").status, 200);
  // This path was scripted to answer 404 above, so 200 proves that its route is gone.
  EXPECT_EQ(league.get("/lol-gameflow/v1/session").status, 200);
}

TEST_F(LeagueDoubleTest, StallsHoldEachHandshakeStage) {
  Double league;
  ASSERT_TRUE(league.ready.is_object()) << league.process().standard_error();
  struct Case {
    const char* stage;
    const char* socket_stops_at;  // the step of the event-socket client that never finishes
    int rest_exit;                // curl's exit code for a REST request
  };
  // A "tcp" stall accepts the connection but leaves TLS hanging. "tls" completes TLS and then
  // answers nothing, so the socket waits in its upgrade and curl times out too. "upgrade" holds
  // only event sockets, and REST goes on working.
  for (const auto& [stage, socket_stops_at, rest_exit] :
       {Case{"tcp", "tls", 28}, Case{"tls", "upgrade", 28}, Case{"upgrade", "upgrade", 0}}) {
    ASSERT_EQ(league.command("stall", {{"stage", stage}}).status, 200);
    EventClient client;
    EXPECT_EQ(client.connect(league.port(), kToken, 800ms), socket_stops_at) << stage;
    // The one-second limit makes curl itself give up with 28; without it the wrapper's 30-second
    // wait would end first and report -1.
    auto rest = league.curl({"-m", "1", "-u", std::string("riot:") + kToken, league.api("/lol-gameflow/v1/session")});
    EXPECT_EQ(rest.exit, rest_exit) << stage;
  }
  ASSERT_EQ(league.command("stall", {{"stage", "none"}}).status, 200);
  EventClient client;
  EXPECT_EQ(client.connect(league.port()), std::nullopt);
}

TEST_F(LeagueDoubleTest, DropCutsSocketsAndCloseEndsThemCleanly) {
  Double league;
  ASSERT_TRUE(league.ready.is_object()) << league.process().standard_error();
  EventClient cut;
  ASSERT_TRUE(subscribe(league, cut, kGameflowTopic));
  // The count is 1 because this is the only event socket open, which also shows that the command
  // found it.
  ASSERT_EQ(league.command("drop", {{"how", "reset"}}).as_json()["dropped"], 1);
  auto ended = cut.next();
  EXPECT_TRUE(ended.error);
  EXPECT_NE(ended.error, websocket::error::closed) << "a reset is not a Close message";

  EventClient closed;
  ASSERT_TRUE(subscribe(league, closed, kGameflowTopic));
  ASSERT_EQ(league.command("drop", {{"how", "close"}}).status, 200);
  // Beast reports this error when the peer ends the stream with a Close frame, unlike the broken
  // connection above.
  EXPECT_EQ(closed.next().error, websocket::error::closed);
}

TEST_F(LeagueDoubleTest, RawFramesReachEverySocket) {
  Double league;
  ASSERT_TRUE(league.ready.is_object()) << league.process().standard_error();
  EventClient client;
  ASSERT_EQ(client.connect(league.port()), std::nullopt);
  // The client can finish the upgrade before the double lists the session, and a frame sent in
  // between would miss it. No topic is subscribed, since raw frames do not depend on one.
  ASSERT_TRUE(eventually([&] { return league.state()["sessions"].size() == 1; }));
  // The array is left unclosed on purpose: the double must pass the text through as given, without
  // parsing it.
  ASSERT_EQ(league.command("send", {{"text", "[8,\"x\""}}).status, 200);
  // The bytes travel inside a JSON string, so they must be valid UTF-8; dump() throws on a string
  // that is not.
  ASSERT_EQ(league.command("send", {{"binary", "\x01\x02"}}).status, 200);
  auto text = client.next();
  EXPECT_EQ(text.text, "[8,\"x\"");
  EXPECT_FALSE(text.binary);
  auto binary = client.next();
  EXPECT_EQ(binary.text, "\x01\x02");
  EXPECT_TRUE(binary.binary);
  EXPECT_EQ(league.command("send", {{"text", "a"}, {"binary", "b"}}).status, 400);
}

TEST_F(LeagueDoubleTest, BurstSendsNumberedEventsInOrder) {
  Double league;
  ASSERT_TRUE(league.ready.is_object()) << league.process().standard_error();
  EventClient client;
  ASSERT_TRUE(subscribe(league, client, kGameflowTopic));
  ASSERT_EQ(league.command("phase", {{"phase", "InProgress"}}).status, 200);
  // Takes the phase event off the stream, so the first message read in the loop is the burst's
  // number 0.
  ASSERT_FALSE(client.next().error);  // the phase change itself

  constexpr int kCount = 5000;
  auto answer = league.command("burst", {{"count", kCount}}).as_json();
  EXPECT_EQ(answer["sessions"], 1);
  // Sequence numbers run from 0 to 4999. Comparing each with the loop counter catches a lost,
  // repeated or reordered event at the first place it happens.
  for (int seq = 0; seq < kCount; ++seq) {
    auto message = client.next();
    ASSERT_FALSE(message.error) << "event " << seq << ": " << message.error.message();
    auto frame = json::parse(message.text, nullptr, false);
    ASSERT_EQ(frame[1], kGameflowTopic);
    ASSERT_EQ(frame[2]["uri"], "/lol-gameflow/v1/session");
    ASSERT_EQ(frame[2]["data"], json({{"phase", "InProgress"}, {"seq", seq}}));
  }
  // Silence after the last number shows that the burst sent no more than was asked for.
  EXPECT_EQ(client.next(300ms).error, asio::error::timed_out);
}

}  // namespace
