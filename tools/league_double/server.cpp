/*
 * Opens listening sockets and runs one coroutine per accepted connection, taking it through TLS
 * and a loop of HTTP requests, or on into a WebSocket session. After the password check, control
 * requests go to handle_control and API requests to answer_api, where a scripted route comes
 * before the default answer. The coroutines hold the State and the TLS context by reference, so
 * both must outlive them. The stall setting is read at fixed points of a connection, so a change
 * affects only connections that have yet to reach that point.
 */
#include "server.hpp"

#include "control.hpp"
#include "rest_routes.hpp"
#include "ws_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/core.h>

#include <array>

namespace league_double {

namespace {

using asio::ip::tcp;

// A peer that connects and never finishes TLS is let go after this long,
// unless a stall holds it on purpose.
constexpr auto kHandshakeLimit = std::chrono::seconds(30);

// Reads and drops whatever the peer sends until it goes away: a connection
// that stays open and is never answered.
template <class Stream>
asio::awaitable<void> hold(Stream& stream, std::string_view stage) {
  log_line(fmt::format("stall: holding a connection {}", stage));
  std::array<char, 4096> sink;
  // The reads are what reveal that the peer has gone: its close or reset arrives as an error and
  // ends the coroutine.
  for (;;) {
    auto [error, size] = co_await stream.async_read_some(asio::buffer(sink), as_result);
    if (error) co_return;
  }
}

bool authorized(const State& state, const Request& request) {
  auto header = request.find(http::field::authorization);
  // The whole header value must match exactly; a request without the header is refused.
  return header != request.end() && header->value() == basic_auth_value(state.password);
}

Response unauthorized(const Request& request) {
  auto response = error_response(request, http::status::unauthorized, "Unauthorized");
  response.set(http::field::www_authenticate, R"(Basic realm="LeagueClient")");
  return response;
}

RecordedRequest recorded(const Request& request, bool authorized) {
  return {.method = std::string(request.method_string()),
          .target = std::string(request.target()),
          .content_type = std::string(request[http::field::content_type]),
          .body = request.body(),
          .authorized = authorized};
}

Response canned_response(const Request& request, const CannedRoute& route) {
  // The caller must have checked that status is set, as answer_api does.
  Response response{static_cast<http::status>(*route.status), request.version()};
  if (!route.content_type.empty()) response.set(http::field::content_type, route.content_type);
  response.keep_alive(request.keep_alive());
  response.body() = route.body;
  // Comes after the body is in place, because it derives the Content-Length from it.
  response.prepare_payload();
  return response;
}

// The answer of the API port to an authorised request; nothing means: drop
// the connection without answering.
asio::awaitable<std::optional<Response>> answer_api(State& state, const Request& request) {
  auto target = std::string_view(request.target());
  // Routes are looked up without the query, so one scripted for "/x" also answers "/x?a=1".
  const auto* route = state.find_route(request.method_string(), target.substr(0, target.find('?')));
  if (!route) co_return answer_rest(state, request);
  CannedRoute canned = *route;  // the script may change while this request waits
  if (canned.delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, canned.delay);
    co_await timer.async_wait(as_result);
  }
  // A drop takes precedence over a status, and both wait for the delay first. With delay_ms 3000
  // and neither of them, the default answer is built after three seconds, from the State as it is
  // then.
  if (canned.drop) co_return std::nullopt;
  if (!canned.status) co_return answer_rest(state, request);
  co_return canned_response(request, canned);
}

asio::awaitable<void> serve(State& state, asio::ssl::context& tls, tcp::socket socket, PortKind kind) {
  const bool api = kind == PortKind::api;
  TlsStream stream(std::move(socket), tls);
  auto& tcp_layer = beast::get_lowest_layer(stream);
  std::optional<TrackedConnection> tracked;
  // Declared after the stream, so it is destroyed before the stream its callback refers to.
  // Control connections are not tracked.
  if (api) tracked.emplace(state, [&tcp_layer] { tcp_layer.close(); });

  // Comes before the handshake deadline is set, so that deadline cannot end the hold. The peer's
  // TLS greeting is read and thrown away.
  if (api && state.stall == Stall::tcp) {
    co_await hold(tcp_layer, "before TLS");
    co_return;
  }
  tcp_layer.expires_after(kHandshakeLimit);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_result);
  // Without this the handshake deadline would go on to cut off idle keep-alive connections and
  // held ones.
  tcp_layer.expires_never();
  if (handshake_error) {
    log_line(fmt::format("TLS handshake failed: {}", handshake_error.message()));
    co_return;
  }
  if (api && state.stall == Stall::tls) {
    co_await hold(stream, "after TLS, no HTTP answer");
    co_return;
  }

  // Lives across requests, because a read may take in bytes of the next request, which the
  // following round must find here.
  beast::flat_buffer buffer;
  for (;;) {
    Request request;
    auto [read_error, size] = co_await http::async_read(stream, buffer, request, as_result);
    if (read_error) break;
    std::optional<Response> response;
    if (!api) {
      response = authorized(state, request) ? handle_control(state, request) : unauthorized(request);
    } else {
      bool allowed = authorized(state, request);
      // Recorded before any answer is chosen, so refused, delayed and dropped requests are
      // included, and before an upgrade moves the request away.
      state.record(recorded(request, allowed));
      // An upgrade without the right password falls through to the plain 401 below.
      if (allowed && beast::websocket::is_upgrade(request)) {
        if (state.stall == Stall::upgrade) {
          co_await hold(stream, "after the upgrade request, no WebSocket answer");
          co_return;
        }
        tracked.reset();  // the session tracks its own socket from here
        // The stream and the request are given away here, so neither they nor tcp_layer may be
        // used afterwards; returning at once also skips the close at the end.
        co_await WsSession::run(state, std::move(stream), std::move(request));
        co_return;
      }
      // Kept out of a conditional expression: g++ 12 mishandles co_await there.
      if (allowed) {
        response = co_await answer_api(state, request);
      } else {
        response = unauthorized(request);
      }
      log_line(fmt::format("{} {} -> {}", request.method_string(), request.target(),
                           response ? std::to_string(response->result_int()) : "dropped"));
    }
    // Empty only when a route asks for a drop: the loop ends and the socket closes with nothing
    // written.
    if (!response) break;
    bool keep_alive = response->keep_alive();
    auto [write_error, written] = co_await http::async_write(stream, *response, as_result);
    // The answer decides whether the connection stays open; a canned one copies the request's
    // wish.
    if (write_error || !keep_alive) break;
  }
  tcp_layer.close();
}

asio::awaitable<void> accept_loop(State& state, asio::ssl::context& tls, tcp::acceptor listener, PortKind kind) {
  for (;;) {
    auto [error, socket] = co_await listener.async_accept(as_result);
    // The listener was closed or cancelled, which ends the loop; other errors are retried.
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors and the like: wait a little instead of spinning.
      log_line(fmt::format("accept failed: {}", error.message()));
      asio::steady_timer pause(listener.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(as_result);
      continue;
    }
    // Each connection gets its own coroutine, so a held or delayed one does not keep the next from
    // being accepted.
    asio::co_spawn(listener.get_executor(), serve(state, tls, std::move(socket), kind), LogFailure{"connection"});
  }
}

}  // namespace

std::expected<tcp::acceptor, std::string> open_listener(asio::io_context& io, const asio::ip::address& address,
                                                        unsigned short port) {
  tcp::endpoint endpoint(address, port);
  tcp::acceptor acceptor(io);
  // One error code runs through all the steps: after a failure the rest are skipped, so the
  // message reports the first cause.
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  // A restarted double gets its old port back while old connections linger.
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  // Follows the address reuse option, which has to be set before the bind to affect it.
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(fmt::format("cannot listen on {} port {}: {}", address.to_string(), port, error.message()));
  return acceptor;
}

void start_serving(State& state, asio::ssl::context& tls, tcp::acceptor listener, PortKind kind) {
  // Taken out first, because the listener is moved within the call below and the order in which
  // arguments are evaluated is not fixed.
  auto executor = listener.get_executor();
  asio::co_spawn(executor, accept_loop(state, tls, std::move(listener), kind), LogFailure{"listener"});
}

}  // namespace league_double
