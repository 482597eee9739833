// The double's listeners. The API port is what the host sees: HTTPS REST with
// Basic authentication, the event stream on upgrade, scripted answers and
// stalls. The control port serves only the /__double/ surface (control.hpp)
// and is never stalled, dropped or scripted, so a test can always undo what it
// set up.
#pragma once

#include "state.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <expected>

namespace league_double {

enum class PortKind { api, control };

// A listening socket on `address`:`port` (0: a free port).
std::expected<asio::ip::tcp::acceptor, std::string> open_listener(asio::io_context& io, const asio::ip::address& address,
                                                                  unsigned short port);

// Accepts and serves connections of the listener until the io_context stops.
void start_serving(State& state, asio::ssl::context& tls, asio::ip::tcp::acceptor listener, PortKind kind);

}  // namespace league_double
