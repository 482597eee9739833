// The event stream: one WebSocket session per upgraded connection of the API
// port. A client subscribes with [5,"topic"] and unsubscribes with
// [6,"topic"]; events go out as [8,"topic",{"data":...,"eventType":...,"uri":...}]
// to the sessions that subscribed to the topic (or to "OnJsonApiEvent", all of
// them). Other text, and binary messages, are ignored; pongs are kept.
#pragma once

#include "state.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <variant>
#include <vector>

namespace league_double {

// The topic of the events about a resource: "OnJsonApiEvent" followed by the
// path with every '/' turned into '_'.
std::string topic_of(std::string_view uri);

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  struct Frame {
    std::string text;
    bool binary = false;
  };
  // `count` game-flow session events numbered from `next`, made one at a time
  // as the socket takes them, so a large burst costs no memory.
  struct Burst {
    std::string prefix;  // frame text up to the number
    std::string suffix;  // frame text after it
    std::size_t next = 0;
    std::size_t count = 0;
  };
  struct Ping {
    std::string payload;
  };
  struct Close {};
  using Outgoing = std::variant<Frame, Burst, Ping, Close>;

  // Answers the upgrade and serves the session until it ends.
  static asio::awaitable<void> run(State& state, TlsStream stream, Request upgrade);

  explicit WsSession(TlsStream stream);

  bool wants(std::string_view topic) const;
  const std::set<std::string>& topics() const { return topics_; }
  // The payloads of the pongs received, in order.
  const std::vector<std::string>& pongs() const { return pongs_; }
  // Messages still to send; a burst counts with what is left of it.
  std::size_t pending_frames() const;
  void push(Outgoing item);

 private:
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  void on_text(std::string_view text);
  void close_socket();

  beast::websocket::stream<TlsStream> ws_;
  asio::steady_timer wake_;
  std::deque<Outgoing> queue_;
  std::set<std::string> topics_;
  std::vector<std::string> pongs_;
  bool ended_ = false;
};

// Pushes one event to every session subscribed to the resource's topic.
void publish_event(State& state, std::string_view uri, std::string_view event_type, const json& data);
// Pushes a message to every session, subscribed or not.
void send_raw(State& state, std::string text, bool binary);
// Pings every session with `payload`.
void send_ping(State& state, const std::string& payload);
// Queues `count` game-flow session events (data {"phase":<phase>,"seq":n},
// with "pad":"xx..." of `pad` bytes when `pad` is not 0) for every session
// subscribed to the game-flow session.
std::size_t send_burst(State& state, std::size_t count, std::size_t pad = 0);
// Starts the WebSocket closing handshake on every session.
std::size_t close_sessions(State& state);

}  // namespace league_double
