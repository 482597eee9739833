// The program's HTTPS client, on libcurl (OpenSSL). Each client owns one
// thread that drives every exchange through a libcurl multi handle, so no
// caller's thread waits on the network: an exchange reports its status and
// headers first, and its body is read later (whole or in chunks), or never.
//
// The web clients of the program are configurations of this one client
// (HttpsClientSettings), not clients of their own:
//
//   the page proxy:    connect 10 s, total 120 s, same-origin redirects (10)
//   web bundles:       no_default_headers, read_timeout 60 s, same origin, 5
//                      redirects; a pause is HttpsCancel::cancel
//   the asset scheme:  connect 8 s, total 60 s
//   the updater:       connect 60 s, read_timeout 60 s, read_chunks
//
// Every callback runs on the client's thread: keep it short and hand longer
// work (file writes, credential stores) to a pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plexa::common {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A redirect is a 301, 302, 303, 307 or 308 answer with a Location; the
// client decides each hop itself. Any other 3xx is handed over as the answer
// and nothing is sent to its Location.
enum class RedirectPolicy {
  // A redirect answer fails the exchange: "redirect refused: <status>".
  refuse,
  // Followed only to https on the same host and port as the request;
  // elsewhere: "redirect to another host refused: <host>".
  same_origin,
  // Followed to any https address.
  any_https,
};

// The proxy that carries the requests to an origin.
struct HttpsProxy {
  // libcurl's address of the proxy ("http://host:port",
  // "socks5h://host:port"), without user information: libcurl writes the
  // address into its errors. Empty: none.
  std::string address;
  // Given to the proxy apart from the address, as they are (empty: none).
  std::string user;
  std::string password;

  bool operator==(const HttpsProxy&) const = default;
};

// What the client trusts and where it connects.
struct HttpsTrust {
  // Root certificates (PEM) trusted instead of the system store; empty: the
  // system store.
  std::string roots_pem;
  // libcurl CONNECT_TO entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"): they
  // move the TCP endpoint only; names and certificate checks stay.
  std::vector<std::string> connect_to;
  // The proxy that carries the requests to an origin ("https://host:port"),
  // or the error text of a failed lookup. The client asks on a thread of its
  // own (the lookup may block), at most once at a time for each origin
  // however long the lookup takes, and keeps the first answer for its life;
  // requests to the origin wait for it, and fail with a failed lookup.
  // Unset: no proxy, whatever the environment says.
  std::function<std::expected<HttpsProxy, std::string>(const std::string& origin)> proxy_for;
};

struct HttpsClientSettings {
  // Empty: no User-Agent header.
  std::string user_agent;
  // Sends no header of libcurl's own beyond Host and User-Agent (no Accept):
  // the request's own headers are then all there is.
  bool no_default_headers = false;
  std::chrono::milliseconds connect_timeout{10'000};
  // Limit of the whole exchange, head and body (0: none). It keeps running
  // while a body waits to be read.
  std::chrono::milliseconds total_timeout{0};
  // Longest wait for the head or for the next bytes of a body being read
  // (0: none).
  std::chrono::milliseconds read_timeout{0};
  RedirectPolicy redirects = RedirectPolicy::same_origin;
  int max_redirects = 10;
  // Most body bytes taken, counted as served (0: no cap).
  std::uint64_t body_cap = 0;
  // Asks for compressed bodies and decodes them; off, bodies are taken as
  // served and no Accept-Encoding is sent.
  bool decode_content = false;
  HttpsTrust trust;
};

struct HttpsRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // Sent as the body when present (for any method).
  std::optional<std::string> body;
};

// The status and headers of the final answer.
struct HttpsHead {
  long status = 0;
  // Names in lower case, values without surrounding white space, in the
  // server's order.
  HttpHeaders headers;
  // Announced length of the body, when the server announced one.
  std::optional<std::uint64_t> content_length;
  // The first value of header `name` (lower case).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpsResponse {
  HttpsHead head;
  std::string body;
};

// A header name must be an HTTP token; a value may hold no control
// character but tab. The error names the header ("invalid header name: ...").
[[nodiscard]] std::expected<void, std::string> https_check_header(std::string_view name, std::string_view value);

// The charset parameter of a content type, unquoted; none when absent.
[[nodiscard]] std::optional<std::string> https_charset(std::string_view content_type);
// The body as UTF-8 text, decoded (through ICU) by the charset its content
// type names, UTF-8 when it names none or one ICU does not know; invalid
// sequences are replaced by U+FFFD.
[[nodiscard]] std::string https_body_text(std::string_view body, std::string_view content_type);

namespace https_detail {
struct Transfer;
class Loop;

// How long the client's loop waits for its sockets at `now`: until the
// earliest deadline of the exchanges that run (`earliest`; none when nothing
// runs), at most a second. With nothing running only a new command can give
// it work, and a command wakes it: the answer is then none, no limit.
[[nodiscard]] std::optional<std::chrono::milliseconds> loop_wait(
    std::chrono::steady_clock::time_point now, std::optional<std::chrono::steady_clock::time_point> earliest);
}  // namespace https_detail

class HttpsExchange;
struct HttpsAnswer;
// Gets the head with the exchange that owns the body, or the error text.
using HeadHandler = std::function<void(std::expected<HttpsAnswer, std::string>)>;
using BodyHandler = std::function<void(std::expected<std::string, std::string>)>;
// Gets each piece of the body as it arrives; false stops the exchange (the
// done handler then hears "cancelled").
using ChunkHandler = std::function<bool(std::string_view)>;
using DoneHandler = std::function<void(std::expected<void, std::string>)>;

// Stops an exchange from anywhere; copies share the exchange. Harmless after
// the exchange ended or was dropped.
class HttpsCancel {
 public:
  HttpsCancel() = default;
  explicit HttpsCancel(std::weak_ptr<https_detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
  // Its waiting handler hears "cancelled"; the connection is given up.
  void cancel() const;

 private:
  std::weak_ptr<https_detail::Transfer> transfer_;
};

// One request and its answer. Move-only; dropping it gives the exchange up
// (an unread body and its connection are released).
class HttpsExchange {
 public:
  HttpsExchange() = default;
  explicit HttpsExchange(std::shared_ptr<https_detail::Transfer> transfer);
  HttpsExchange(HttpsExchange&&) noexcept = default;
  HttpsExchange& operator=(HttpsExchange&& other) noexcept;
  HttpsExchange(const HttpsExchange&) = delete;
  HttpsExchange& operator=(const HttpsExchange&) = delete;
  ~HttpsExchange();

  [[nodiscard]] bool valid() const { return transfer_ != nullptr; }
  [[nodiscard]] HttpsCancel canceller() const { return HttpsCancel(transfer_); }
  void cancel() const { canceller().cancel(); }

  // After the head: the whole body, once. The handler runs on the client's
  // thread. Asked from the head handler itself, the body is taken as it
  // arrives, without a further round through the client's thread.
  void read_body(BodyHandler done);
  // After the head: the body piece by piece, then `done`.
  void read_chunks(ChunkHandler chunk, DoneHandler done);
  // The whole body; blocks the calling thread (never call it from a pool).
  [[nodiscard]] std::expected<std::string, std::string> body_and_wait();

 private:
  std::shared_ptr<https_detail::Transfer> transfer_;
};

struct HttpsAnswer {
  HttpsHead head;
  HttpsExchange exchange;
};

class HttpsClient {
 public:
  // Errors: libcurl could not be set up ("https client: ...").
  static std::expected<std::shared_ptr<HttpsClient>, std::string> create(HttpsClientSettings settings);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  [[nodiscard]] const HttpsClientSettings& settings() const { return *settings_; }

  // Starts the exchange and returns at once; `on_head` runs once with the
  // head or the error text (a refused header: "invalid header ...";
  // "https only"; libcurl's text of a failed exchange; "cancelled").
  HttpsCancel start(HttpsRequest request, HeadHandler on_head);

  // The head; blocks the calling thread (never call it from a pool).
  std::expected<HttpsAnswer, std::string> start_and_wait(HttpsRequest request);
  // Head and whole body; blocks the calling thread.
  std::expected<HttpsResponse, std::string> fetch_and_wait(HttpsRequest request);

 private:
  explicit HttpsClient(HttpsClientSettings settings);
  std::shared_ptr<const HttpsClientSettings> settings_;
  std::shared_ptr<https_detail::Loop> loop_;
};

}  // namespace plexa::common
