// What the League client double knows and has been told to do. Everything runs
// on the one thread of the double's io_context, so nothing here is locked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace league_double {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using json = nlohmann::json;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Completion token of every asynchronous call: errors come back as values.
inline constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

inline constexpr std::string_view kGameflowSessionUri = "/lol-gameflow/v1/session";

// One line on standard error, for the person watching the double.
void log_line(std::string_view text);

// Completion of a spawned coroutine: an escaping exception ends only that
// coroutine and is logged.
struct LogFailure {
  std::string_view what;
  void operator()(const std::exception_ptr& failure) const;
};

// Where new connections to the API port stop answering.
enum class Stall {
  none,
  tcp,      // accepted, no TLS handshake
  tls,      // TLS done, requests read but never answered
  upgrade,  // REST answered, WebSocket upgrade requests read but never answered
};

std::optional<Stall> stall_from_name(std::string_view name);
std::string_view stall_name(Stall stall);

// A scripted answer for one path (and one method, or any when empty).
struct CannedRoute {
  std::string method;
  std::string path;
  std::optional<unsigned> status;  // absent: the default answer, after the delay
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  bool drop = false;  // close the connection instead of answering
};

// One request seen on the API port. The Authorization header is never kept:
// only whether it was the right one.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::string content_type;
  std::string body;
  bool authorized = false;
};

class WsSession;

// Solo/duo Gold II with 57 points; flex not placed.
json default_ranked_queues();

// Open sockets of the API port, so the control surface can cut them.
class Connections {
 public:
  using Id = std::uint64_t;

  Id add(std::function<void()> close) {
    auto id = next_++;
    open_.emplace(id, std::move(close));
    return id;
  }
  void remove(Id id) { open_.erase(id); }
  std::size_t close_all() {
    auto open = std::move(open_);
    open_.clear();
    for (auto& [id, close] : open) close();
    return open.size();
  }

 private:
  Id next_ = 1;
  std::map<Id, std::function<void()>> open_;
};

struct State {
  std::string password;
  std::string phase = "None";
  std::optional<json> champ_select;
  // The signed-in summoner's entries of the ranked queues.
  json ranked_queues = default_ranked_queues();
  std::deque<CannedRoute> routes;
  Stall stall = Stall::none;
  std::deque<RecordedRequest> requests;
  Connections connections;
  std::set<WsSession*> sessions;

  static constexpr std::size_t kRecordedRequests = 200;

  // The route for a request, the method-specific one first.
  const CannedRoute* find_route(std::string_view method, std::string_view path) const;
  void record(RecordedRequest request);
  // Back to the start-up state; open connections stay.
  void reset();
};

// Keeps a socket in `State::connections` for as long as it lives.
class TrackedConnection {
 public:
  TrackedConnection(State& state, std::function<void()> close)
      : state_(state), id_(state.connections.add(std::move(close))) {}
  ~TrackedConnection() { state_.connections.remove(id_); }
  TrackedConnection(const TrackedConnection&) = delete;
  TrackedConnection& operator=(const TrackedConnection&) = delete;

 private:
  State& state_;
  Connections::Id id_;
};

// The Basic authorization value the client accepts: user "riot", the token.
std::string basic_auth_value(std::string_view password);

// A JSON answer with the client's headers.
Response json_response(const Request& request, http::status status, std::string body);
// The client's error document for a status.
Response error_response(const Request& request, http::status status, std::string_view message);

}  // namespace league_double
