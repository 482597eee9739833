// web_double: the product's web peer on loopback, for tests and benchmarks.
//
// One HTTPS server (certificate of the test web root) that stands in for the
// product's web API and its other web hosts: it serves a publish folder and
// answers what a test scripts per path, keeps a log of every request it read,
// and checks the web API's two request proofs with OpenSSL (the request
// signature under the shared signing key, and the device signature under a
// device public key the test registers).
//
//   build/test/tools/web_double/web_double --cert build/test-trust/web-loopback.pem
//       --key build/test-trust/web-loopback.key [--publish DIR] [--signing-key FILE] [--port N]
//
// It prints one JSON line when ready: {"port":..,"control_port":..,"pid":..}.
// A test build of plexa reaches it with
// PLEXA_TEST_CONNECT_TO=127.0.0.1:443:127.0.0.1:<port>.
//
// The control port (loopback, plain TCP) takes one JSON object per line and
// answers one JSON line ({"ok":true,...} or {"ok":false,"error":..}):
//
//   {"op":"script", "path":"/v1/x" | "target":"/v1/x?a=1", "method":"GET",
//    "status":200, "headers":[["content-type","application/json"]],
//    "etag":"\"v1\"", "body":"text" | "body_size":N,
//    "length":"exact"|"truncated"|"oversized"|"chunked",
//    "stall":"none"|"before"|"head"|"body", "redirect":"https://...",
//    "times":N, "hold":true, "publish":true,
//    "pace":{"bytes":N,"ms":M}}         answers matching requests (newest
//                                       script first; `times` uses, default
//                                       unlimited); with an etag, a request
//                                       whose If-None-Match equals it gets 304;
//                                       "hold" waits for the next release;
//                                       a stall holds the connection (before
//                                       the head, after it, or mid-body) until
//                                       the client closes it; "publish" takes
//                                       the body from the publish folder's
//                                       file at the request's path; "pace"
//                                       sends the body N bytes at a time, M ms
//                                       apart (a slow line)
//   {"op":"device","public_key":"<URL-safe Base64>"}  a device key whose
//                                       signatures are checked
//   {"op":"release"}                    lets every held request be answered
//   {"op":"requests"}                   {"ok":true,"requests":[...]} oldest first
//   {"op":"clear"}                      forgets scripts and the log
//
// Each logged request: method, target, headers ([name, value], names in lower
// case, in the order sent), body, and "signature" / "device_signature": "ok",
// "bad", "missing" (and for the device "unknown-device"), or "unchecked" when
// the double has no signing key.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex(digest, sizeof digest);
}

std::optional<std::string> base64url_decode(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  while (text.size() % 4 != 0) text += '=';
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

bool ed25519_verify(const std::string& public_key, const std::string& message, const std::string& signature) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(public_key.data()),
                                              public_key.size());
  if (!key) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return ok;
}

struct Script {
  std::string path;    // matches the path (without query) when set
  std::string target;  // matches the whole target when set
  std::string method;  // any when empty
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string etag;
  std::string body;
  std::string length = "exact";
  std::string stall = "none";
  std::string redirect;
  long times = -1;
  bool hold = false;
  bool publish = false;
  std::size_t pace_bytes = 0;
  std::chrono::milliseconds pace_interval{0};
};

struct Logged {
  Json entry;
};

class State {
 public:
  std::string signing_key;
  fs::path publish;

  void add_script(Script script) {
    std::lock_guard lock(mutex_);
    scripts_.insert(scripts_.begin(), std::move(script));
  }
  void add_device(std::string public_key) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(public_key));
  }
  std::optional<Script> take_script(const std::string& method, const std::string& target) {
    std::lock_guard lock(mutex_);
    const std::string path = target.substr(0, target.find('?'));
    for (auto& script : scripts_) {
      if (script.times == 0) continue;
      if (!script.method.empty() && script.method != method) continue;
      if (!script.target.empty() ? script.target != target : script.path != path) continue;
      if (script.times > 0) --script.times;
      return script;
    }
    return std::nullopt;
  }
  void log(Json entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
  }
  Json requests() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
    log_ = Json::array();
  }
  std::vector<std::string> devices() {
    std::lock_guard lock(mutex_);
    return devices_;
  }
  // Blocks until the next release.
  void wait_for_release() {
    std::unique_lock lock(mutex_);
    const std::uint64_t seen = releases_;
    released_.wait(lock, [&] { return releases_ != seen; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++releases_;
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::uint64_t releases_ = 0;
  std::vector<Script> scripts_;
  std::vector<std::string> devices_;
  Json log_ = Json::array();
};

using Request = http::request<http::string_body>;

std::string header_of(const Request& request, std::string_view name) {
  auto found = request.find(beast::string_view(name.data(), name.size()));
  return found == request.end() ? std::string() : std::string(found->value());
}

// The request signature: HMAC-SHA256 under the 64 key characters of
// "ts\nMETHOD\ntarget\nsha256(body)".
std::string check_signature(const State& state, const Request& request) {
  if (state.signing_key.empty()) return "unchecked";
  const std::string ts = header_of(request, "x-pl-ts");
  const std::string sig = header_of(request, "x-pl-sig");
  if (ts.empty() || sig.empty()) return "missing";
  const std::string text = fmt::format("{}\n{}\n{}\n{}", ts, std::string(request.method_string()),
                                       std::string(request.target()), sha256_hex(request.body()));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), state.signing_key.data(), static_cast<int>(state.signing_key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &mac_size);
  return hex(mac, mac_size) == sig ? "ok" : "bad";
}

// The device signature: Ed25519 over "pl-device-v1\ndevice-ts\nMETHOD\n
// target\nsha256(body)\nsha256(session token)".
std::string check_device_signature(State& state, const Request& request) {
  const std::string device = header_of(request, "x-pl-device");
  const std::string device_ts = header_of(request, "x-pl-device-ts");
  const std::string sig_text = header_of(request, "x-pl-device-sig");
  if (device.empty() || device_ts.empty() || sig_text.empty()) return "missing";
  const auto signature = base64url_decode(sig_text);
  if (!signature || signature->size() != 64) return "bad";
  const std::string text =
      fmt::format("pl-device-v1\n{}\n{}\n{}\n{}\n{}", device_ts, std::string(request.method_string()),
                  std::string(request.target()), sha256_hex(request.body()),
                  sha256_hex(header_of(request, "x-pl-account")));
  for (const std::string& encoded : state.devices()) {
    const auto key = base64url_decode(encoded);
    if (!key || key->size() != 32) continue;
    if (sha256_hex(*key).substr(0, 32) != device) continue;
    return ed25519_verify(*key, text, *signature) ? "ok" : "bad";
  }
  return "unknown-device";
}

std::string pattern_body(std::size_t size) {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string body(size, ' ');
  for (std::size_t i = 0; i < size; ++i) body[i] = alphabet[i % alphabet.size()];
  return body;
}

std::string reason_of(int status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  return text.empty() ? "Status" : std::string(text);
}

// The publish folder's file for `target`, when there is one.
std::optional<std::string> published(const State& state, const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  const fs::path local = state.publish / fs::path(path).relative_path();
  if (state.publish.empty() || path.find("..") != std::string::npos || !fs::is_regular_file(local)) {
    return std::nullopt;
  }
  std::ifstream in(local, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Writes `bytes` at once, or at the script's pace.
template <class Stream>
void send_body(Stream& stream, const Script& script, std::string_view bytes, beast::error_code& error) {
  if (script.pace_bytes == 0) {
    asio::write(stream, asio::buffer(bytes.data(), bytes.size()), error);
    return;
  }
  for (std::size_t at = 0; at < bytes.size() && !error; at += script.pace_bytes) {
    if (at > 0) std::this_thread::sleep_for(script.pace_interval);
    const std::string_view piece = bytes.substr(at, script.pace_bytes);
    asio::write(stream, asio::buffer(piece.data(), piece.size()), error);
  }
}

template <class Stream>
void hold_until_closed(Stream& stream) {
  char byte;
  beast::error_code error;
  while (!error) stream.read_some(asio::buffer(&byte, 1), error);
}

using TlsStream = ssl::stream<tcp::socket>;

// Answers one request; false when the connection must end.
bool answer(State& state, TlsStream& stream, const Request& request, std::uint64_t connection) {
  const std::string method(request.method_string());
  const std::string target(request.target());
  Json entry = {{"method", method}, {"target", target}, {"body", request.body()}, {"connection", connection}};
  Json headers = Json::array();
  for (const auto& field : request) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers.push_back({name, std::string(field.value())});
  }
  entry["headers"] = headers;
  entry["signature"] = check_signature(state, request);
  entry["device_signature"] = check_device_signature(state, request);
  state.log(entry);

  std::optional<Script> script = state.take_script(method, target);
  if (script && script->hold) state.wait_for_release();
  if (script && script->stall == "before") {
    hold_until_closed(stream);
    return false;
  }
  if (script && script->publish) script->body = published(state, target).value_or("");
  if (!script) {
    // The publish folder.
    Script file;
    if (auto body = published(state, target)) {
      file.body = std::move(*body);
      file.etag = "\"" + sha256_hex(file.body).substr(0, 16) + "\"";
      const bool json = fs::path(target.substr(0, target.find('?'))).extension() == ".json";
      file.headers = {{"content-type", json ? "application/json" : "application/octet-stream"}};
    } else {
      file.status = 404;
      file.headers = {{"content-type", "application/json"}};
      file.body = R"({"error":"not found"})";
    }
    script = std::move(file);
  }

  int status = script->status;
  std::string body = script->body;
  std::string head;
  if (!script->redirect.empty()) {
    if (status < 300 || status > 399) status = 302;
    head += "location: " + script->redirect + "\r\n";
  }
  if (!script->etag.empty()) {
    head += "etag: " + script->etag + "\r\n";
    if (header_of(request, "if-none-match") == script->etag) {
      status = 304;
      body.clear();
    }
  }
  for (const auto& [name, value] : script->headers) head += name + ": " + value + "\r\n";
  const bool no_body = status == 304 || status == 204 || method == "HEAD";
  std::string framing;
  std::string sent = body;
  if (script->length == "chunked" && !no_body) {
    framing = "transfer-encoding: chunked\r\n";
    sent.clear();
    for (std::size_t at = 0; at < body.size(); at += 16384) {
      const std::string piece = body.substr(at, 16384);
      sent += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    sent += "0\r\n\r\n";
  } else if (script->length == "truncated" && !no_body) {
    framing = fmt::format("content-length: {}\r\n", body.size() + 100);
  } else if (script->length == "oversized" && !no_body) {
    framing = fmt::format("content-length: {}\r\n", body.size() / 2);
  } else if (!no_body) {
    // A stall after the head announces at least one byte, so that the
    // answer is never complete.
    framing = fmt::format("content-length: {}\r\n", std::max<std::size_t>(body.size(), script->stall == "head"));
  }
  const std::string text =
      fmt::format("HTTP/1.1 {} {}\r\n{}{}\r\n", status, reason_of(status), head, framing);
  beast::error_code error;
  asio::write(stream, asio::buffer(text), error);
  if (error) return false;
  if (script->stall == "head") {
    hold_until_closed(stream);
    return false;
  }
  if (no_body) return true;
  if (script->stall == "body") {
    send_body(stream, *script, std::string_view(sent).substr(0, sent.size() / 2), error);
    hold_until_closed(stream);
    return false;
  }
  send_body(stream, *script, sent, error);
  return !error && script->length != "truncated" && script->length != "oversized";
}

void serve_connection(State& state, ssl::context& tls, tcp::socket socket) {
  // Numbers the connections in the request log, so that tests see reuse.
  static std::atomic<std::uint64_t> connections{0};
  const std::uint64_t connection = ++connections;
  TlsStream stream(std::move(socket), tls);
  beast::error_code error;
  stream.handshake(ssl::stream_base::server, error);
  if (error) return;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buffer, parser, error);
    if (error) break;
    const Request request = parser.release();
    if (!answer(state, stream, request, connection) || !request.keep_alive()) break;
  }
  stream.shutdown(error);
}

Json control(State& state, const std::string& line) {
  const Json command = Json::parse(line, nullptr, false);
  if (!command.is_object()) return {{"ok", false}, {"error", "not a JSON object"}};
  const std::string op = command.value("op", "");
  if (op == "script") {
    Script script;
    script.path = command.value("path", "");
    script.target = command.value("target", "");
    if (script.path.empty() && script.target.empty()) return {{"ok", false}, {"error", "script needs path or target"}};
    script.method = command.value("method", "");
    script.status = command.value("status", 200);
    for (const auto& pair : command.value("headers", Json::array())) {
      script.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    }
    script.etag = command.value("etag", "");
    script.body = command.contains("body_size") ? pattern_body(command["body_size"].get<std::size_t>())
                                                : command.value("body", "");
    script.length = command.value("length", "exact");
    script.stall = command.value("stall", "none");
    script.redirect = command.value("redirect", "");
    script.times = command.value("times", -1L);
    script.hold = command.value("hold", false);
    script.publish = command.value("publish", false);
    if (const Json pace = command.value("pace", Json::object()); !pace.empty()) {
      script.pace_bytes = pace.value("bytes", std::size_t{0});
      script.pace_interval = std::chrono::milliseconds(pace.value("ms", 0));
    }
    state.add_script(std::move(script));
    return {{"ok", true}};
  }
  if (op == "device") {
    state.add_device(command.value("public_key", ""));
    return {{"ok", true}};
  }
  if (op == "requests") return {{"ok", true}, {"requests", state.requests()}};
  if (op == "release") {
    state.release();
    return {{"ok", true}};
  }
  if (op == "clear") {
    state.clear();
    return {{"ok", true}};
  }
  return {{"ok", false}, {"error", "unknown op: " + op}};
}

void serve_control(State& state, tcp::socket socket) {
  asio::streambuf buffer;
  beast::error_code error;
  for (;;) {
    asio::read_until(socket, buffer, '\n', error);
    if (error) return;
    std::istream in(&buffer);
    std::string line;
    std::getline(in, line);
    Json reply;
    try {
      reply = control(state, line);
    } catch (const std::exception& e) {
      reply = {{"ok", false}, {"error", e.what()}};
    }
    asio::write(socket, asio::buffer(reply.dump() + "\n"), error);
    if (error) return;
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string cert, key, signing_key_file;
  State state;
  unsigned short port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--cert") cert = argv[i + 1];
    else if (flag == "--key") key = argv[i + 1];
    else if (flag == "--publish") state.publish = argv[i + 1];
    else if (flag == "--signing-key") signing_key_file = argv[i + 1];
    else if (flag == "--port") port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
    else {
      std::cerr << "web_double: unknown option " << flag << "\n";
      return 2;
    }
  }
  if (cert.empty() || key.empty()) {
    std::cerr << "usage: web_double --cert PEM --key PEM [--publish DIR] [--signing-key FILE] [--port N]\n";
    return 2;
  }
  if (!signing_key_file.empty()) {
    state.signing_key = read_file(signing_key_file);
    while (!state.signing_key.empty() && std::isspace(static_cast<unsigned char>(state.signing_key.back()))) {
      state.signing_key.pop_back();
    }
  }
  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain_file(cert);
  tls.use_private_key_file(key, ssl::context::pem);

  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  tcp::acceptor web(io, tcp::endpoint(loopback, port));
  tcp::acceptor controls(io, tcp::endpoint(loopback, 0));
  std::cout << Json{{"port", web.local_endpoint().port()},
                    {"control_port", controls.local_endpoint().port()},
                    {"pid", ::getpid()}}
                   .dump()
            << std::endl;

  std::thread control_thread([&] {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code error;
      controls.accept(socket, error);
      if (error) return;
      std::thread([&state, socket = std::move(socket)]() mutable { serve_control(state, std::move(socket)); })
          .detach();
    }
  });
  for (;;) {
    tcp::socket socket(io);
    beast::error_code error;
    web.accept(socket, error);
    if (error) continue;
    socket.set_option(tcp::no_delay(true), error);
    std::thread([&state, &tls, socket = std::move(socket)]() mutable {
      serve_connection(state, tls, std::move(socket));
    }).detach();
  }
}
