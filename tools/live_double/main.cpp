// live_double: a stand-in for the game's live data API on loopback.
//
// While a match runs, the game answers three JSON documents over HTTPS at
// https://127.0.0.1:2999/liveclientdata/{allgamedata,activeplayer,eventdata}.
// This double answers them from a script, a timeline of phases, so tests and
// anyone without the game can watch plexa follow a match: levels going up,
// loading screens answering 404, a game that stalls or goes away.
//
//   build/test/tools/live_double/live_double --script=match.json
//
// The script (JSON):
//
//   {"phases": [
//     {"requests": 3,                       phase ends after 3 document requests
//      "activeplayer": {"json": {"level": 1, "abilities": {"Q": {"abilityLevel": 1}}}},
//      "allgamedata": {"status": 404, "text": "not in game"}},
//     {"ms": 1500,                          phase ends 1.5 s after it began
//      "activeplayer": {"json": {"level": 2}, "delayMs": 200}},
//     {"activeplayer": {"close": true}}     the last phase lasts to the end
//   ]}
//
// An answer has "status" (default 200), a body as "json" (any value) or
// "text" (a string, sent as text/plain unless "contentType" says otherwise),
// "delayMs" before answering, or "close": true to drop the connection
// without an answer. A document a phase does not name keeps its earlier
// answer; one never named answers 404. Without --script, a short sample match
// is played: level 1 for ten requests, then level 2 with Q at rank 1.
//
// Standard output gets one JSON line when the double listens,
//   {"address":"127.0.0.1","port":2999}
// and one per document request, with the phase that answered it and the
// milliseconds since start:
//   {"doc":"activeplayer","ms":12.5,"phase":0}
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/core.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <thread>

#include "timeline.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using live_double::Timeline;

// The test build's trust folder (empty in other builds), whose loopback
// certificate the double serves unless told otherwise.
constexpr std::string_view kTrustDir = LIVE_DOUBLE_TRUST_DIR;

std::string trust_file(std::string_view name) {
  return kTrustDir.empty() ? std::string() : fmt::format("{}/{}", kTrustDir, name);
}

constexpr std::string_view kPathPrefix = "/liveclientdata/";

constexpr std::string_view kSampleScript = R"({"phases": [
  {"requests": 10,
   "activeplayer": {"json": {"level": 1, "abilities": {"Q": {"abilityLevel": 0}, "W": {"abilityLevel": 0},
                                                        "E": {"abilityLevel": 0}, "R": {"abilityLevel": 0}}}},
   "eventdata": {"json": {"Events": [{"EventID": 0, "EventName": "GameStart", "EventTime": 0.05}]}},
   "allgamedata": {"json": {"gameData": {"gameMode": "CLASSIC", "gameTime": 12.5}}}},
  {"activeplayer": {"json": {"level": 2, "abilities": {"Q": {"abilityLevel": 1}, "W": {"abilityLevel": 0},
                                                        "E": {"abilityLevel": 0}, "R": {"abilityLevel": 0}}}}}
]})";

constexpr std::string_view kHelp = R"(Usage: live_double [options]

The game's live data API on loopback, answering from a scripted timeline.

  --script=FILE      the timeline (see the top of main.cpp); default: a short sample match
  --port=N           port to listen on (default 2999; 0: a free port, printed on stdout)
  --address=ADDR     address to listen on (default 127.0.0.1)
  --cert=FILE        PEM certificate chain (default: the test trust folder's loopback.pem)
  --key=FILE         PEM private key (default: the test trust folder's loopback.key)
)";

struct Options {
  std::string script_path;
  unsigned short port = 2999;
  std::string address = "127.0.0.1";
  std::string cert = trust_file("loopback.pem");
  std::string key = trust_file("loopback.key");
};

std::mutex output_mutex;

void print_line(const json& line) {
  std::lock_guard lock(output_mutex);
  std::cout << line.dump() << std::endl;
}

std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value_of = [&arg](std::string_view name) -> std::optional<std::string> {
      if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return std::nullopt;
      return std::string(arg.substr(name.size() + 1));
    };
    if (auto v = value_of("--script")) {
      options.script_path = *v;
    } else if (auto v = value_of("--port")) {
      unsigned long port = 0;
      std::size_t used = 0;
      try {
        port = std::stoul(*v, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != v->size() || port > 65535) return std::unexpected(fmt::format("bad port: {}", *v));
      options.port = static_cast<unsigned short>(port);
    } else if (auto v = value_of("--address")) {
      options.address = *v;
    } else if (auto v = value_of("--cert")) {
      options.cert = *v;
    } else if (auto v = value_of("--key")) {
      options.key = *v;
    } else {
      return std::unexpected(fmt::format("unknown option: {}", arg));
    }
  }
  if (options.cert.empty() || options.key.empty()) {
    return std::unexpected(std::string("no certificate: pass --cert and --key"));
  }
  return options;
}

std::expected<std::string, std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// One connection: TLS, then requests until the client leaves or an answer
// says to drop it. Runs on a thread of its own, so a delay holds only it.
void serve(tcp::socket socket, asio::ssl::context& tls, Timeline& timeline, Timeline::Clock::time_point start) {
  beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
  beast::error_code error;
  stream.handshake(asio::ssl::stream_base::server, error);
  if (error) return;
  beast::flat_buffer buffer;
  for (;;) {
    Request request;
    http::read(stream, buffer, request, error);
    if (error) break;
    const std::string_view target = request.target();
    Response response;
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    const std::string document(target.starts_with(kPathPrefix) ? target.substr(kPathPrefix.size()) : "");
    if (request.method() != http::verb::get || !live_double::is_document(document)) {
      response.result(http::status::not_found);
    } else {
      const auto now = Timeline::Clock::now();
      const live_double::Served served = timeline.serve(document, now);
      const double ms = std::chrono::duration<double, std::milli>(now - start).count();
      print_line(json{{"doc", document}, {"phase", served.phase}, {"ms", ms}});
      std::this_thread::sleep_for(served.answer.delay);
      if (served.answer.close) break;
      response.result(served.answer.status);
      response.set(http::field::content_type, served.answer.content_type);
      response.body() = served.answer.body;
    }
    response.prepare_payload();
    http::write(stream, response, error);
    if (error || !response.keep_alive()) break;
  }
  beast::get_lowest_layer(stream).close(error);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      std::cout << kHelp;
      return 0;
    }
  }
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "live_double: " << options.error() << "\n" << kHelp;
    return 2;
  }
  std::string script_text(kSampleScript);
  if (!options->script_path.empty()) {
    auto text = read_text(options->script_path);
    if (!text) {
      std::cerr << "live_double: " << text.error() << "\n";
      return 2;
    }
    script_text = std::move(*text);
  }
  auto phases = live_double::parse_script(script_text);
  if (!phases) {
    std::cerr << "live_double: script: " << phases.error() << "\n";
    return 2;
  }

  asio::ssl::context tls(asio::ssl::context::tls_server);
  beast::error_code error;
  tls.use_certificate_chain_file(options->cert, error);
  if (!error) tls.use_private_key_file(options->key, asio::ssl::context::pem, error);
  if (error) {
    std::cerr << "live_double: certificate: " << error.message() << "\n";
    return 2;
  }

  asio::io_context io;
  const auto address = asio::ip::make_address(options->address, error);
  tcp::acceptor acceptor(io);
  if (!error) acceptor.open(address.is_v6() ? tcp::v6() : tcp::v4(), error);
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(tcp::endpoint(address, options->port), error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::cerr << fmt::format("live_double: cannot listen on {} port {}: {}\n", options->address, options->port,
                             error.message());
    return 1;
  }

  const auto start = Timeline::Clock::now();
  Timeline timeline(std::move(*phases), start);
  print_line(json{{"address", options->address}, {"port", acceptor.local_endpoint().port()}});
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, error);
    if (error) {
      // Out of descriptors and the like: wait a little instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::thread(serve, std::move(socket), std::ref(tls), std::ref(timeline), start).detach();
  }
}
