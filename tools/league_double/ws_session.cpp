#include "ws_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include <tuple>

namespace league_double {

namespace websocket = beast::websocket;

namespace {

// Generous for a subscribe frame; the client never sends anything larger.
constexpr std::size_t kReadLimit = 64 * 1024;

constexpr int kSubscribe = 5;
constexpr int kUnsubscribe = 6;
constexpr std::string_view kEveryTopic = "OnJsonApiEvent";

// The payload of one TLS record: a burst goes out in chunks of whole frames
// no larger than this, each chunk one write and so one record.
constexpr std::size_t kRecordPayload = 16 * 1024;

// Appends a final, unmasked (server to client) text frame holding `payload`.
void append_text_frame(std::string& out, std::string_view payload) {
  out += static_cast<char>(0x81);
  const std::size_t size = payload.size();
  if (size < 126) {
    out += static_cast<char>(size);
  } else if (size <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xff);
  }
  out += payload;
}

// Appends the burst's next events to `chunk` as text frames, as many as one
// TLS record holds (at least one), and advances the burst.
void append_burst_frames(WsSession::Burst& burst, std::string& chunk) {
  std::string text;
  while (burst.next < burst.count) {
    text = burst.prefix;
    text += std::to_string(burst.next);
    text += burst.suffix;
    // A frame's header is at most 10 bytes; the first frame always goes in.
    if (!chunk.empty() && chunk.size() + text.size() + 10 > kRecordPayload) break;
    append_text_frame(chunk, text);
    ++burst.next;
  }
}

}  // namespace

std::string topic_of(std::string_view uri) {
  std::string topic{kEveryTopic};
  for (char c : uri) topic += c == '/' ? '_' : c;
  return topic;
}

WsSession::WsSession(TlsStream stream) : ws_(std::move(stream)), wake_(ws_.get_executor()) {}

asio::awaitable<void> WsSession::run(State& state, TlsStream stream, Request upgrade) {
  auto session = std::make_shared<WsSession>(std::move(stream));
  TrackedConnection tracked(state, [weak = std::weak_ptr<WsSession>(session)] {
    if (auto alive = weak.lock()) alive->close_socket();
  });
  session->ws_.read_message_max(kReadLimit);
  session->ws_.control_callback([raw = session.get()](websocket::frame_type kind, std::string_view payload) {
    if (kind == websocket::frame_type::pong) raw->pongs_.emplace_back(payload);
  });
  session->ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, "LeagueClientUx"); }));
  auto [accept_error] = co_await session->ws_.async_accept(upgrade, as_result);
  if (accept_error) {
    log_line(fmt::format("WebSocket upgrade failed: {}", accept_error.message()));
    co_return;
  }
  log_line("event socket opened");
  state.sessions.insert(session.get());
  asio::co_spawn(co_await asio::this_coro::executor, session->write_loop(), LogFailure{"event socket writer"});
  co_await session->read_loop();
  state.sessions.erase(session.get());
  session->ended_ = true;
  session->wake_.cancel();
  session->close_socket();
  log_line("event socket closed");
}

bool WsSession::wants(std::string_view topic) const {
  return topics_.contains(std::string(topic)) || topics_.contains(std::string(kEveryTopic));
}

std::size_t WsSession::pending_frames() const {
  std::size_t frames = 0;
  for (const auto& item : queue_) {
    if (const auto* burst = std::get_if<Burst>(&item)) {
      frames += burst->count - burst->next;
    } else if (std::holds_alternative<Frame>(item)) {
      ++frames;
    }
  }
  return frames;
}

void WsSession::push(Outgoing item) {
  queue_.push_back(std::move(item));
  wake_.cancel();
}

asio::awaitable<void> WsSession::read_loop() {
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, size] = co_await ws_.async_read(buffer, as_result);
    if (error) co_return;
    if (ws_.got_text()) {
      on_text(std::string_view(static_cast<const char*>(buffer.cdata().data()), buffer.size()));
    }
    buffer.consume(buffer.size());
  }
}

void WsSession::on_text(std::string_view text) {
  auto message = json::parse(text, nullptr, false);
  if (!message.is_array() || message.size() < 2 || !message[0].is_number_integer() || !message[1].is_string()) return;
  const auto& topic = message[1].get_ref<const std::string&>();
  auto kind = message[0].get<std::int64_t>();
  if (kind == kSubscribe) {
    topics_.insert(topic);
    log_line(fmt::format("subscribed: {}", topic));
  } else if (kind == kUnsubscribe) {
    topics_.erase(topic);
    log_line(fmt::format("unsubscribed: {}", topic));
  }
}

asio::awaitable<void> WsSession::write_loop() {
  auto self = shared_from_this();
  std::string chunk;
  while (!ended_) {
    if (queue_.empty()) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(as_result);
      continue;
    }
    beast::error_code error;
    if (auto* burst = std::get_if<Burst>(&queue_.front())) {
      // Beast sends one frame per write, a record and a system call each:
      // a burst sent that way measures the double, not its reader. The
      // frames go out in chunks written below the WebSocket layer, each in
      // one piece (one record), so a control frame Beast sends on its own (a
      // pong, the answer to a close) falls between two chunks, never inside one.
      chunk.clear();
      append_burst_frames(*burst, chunk);
      if (burst->next >= burst->count) queue_.pop_front();
      std::tie(error, std::ignore) = co_await asio::async_write(ws_.next_layer(), asio::buffer(chunk), as_result);
    } else if (auto* frame = std::get_if<Frame>(&queue_.front())) {
      Frame message = std::move(*frame);
      queue_.pop_front();
      ws_.binary(message.binary);
      std::tie(error, std::ignore) = co_await ws_.async_write(asio::buffer(message.text), as_result);
    } else if (auto* ping = std::get_if<Ping>(&queue_.front())) {
      websocket::ping_data payload(ping->payload.begin(), ping->payload.end());
      queue_.pop_front();
      std::tie(error) = co_await ws_.async_ping(payload, as_result);
    } else {
      queue_.clear();
      std::tie(error) = co_await ws_.async_close(websocket::close_code::normal, as_result);
      co_return;  // the reader sees the peer's answer and ends the session
    }
    if (error) {
      close_socket();
      co_return;
    }
  }
}

void WsSession::close_socket() { beast::get_lowest_layer(ws_).close(); }

void publish_event(State& state, std::string_view uri, std::string_view event_type, const json& data) {
  auto topic = topic_of(uri);
  json frame = json::array({8, topic, json{{"data", data}, {"eventType", event_type}, {"uri", uri}}});
  auto text = frame.dump();
  for (auto* session : state.sessions) {
    if (session->wants(topic)) session->push(WsSession::Frame{text});
  }
}

void send_raw(State& state, std::string text, bool binary) {
  for (auto* session : state.sessions) session->push(WsSession::Frame{text, binary});
}

void send_ping(State& state, const std::string& payload) {
  for (auto* session : state.sessions) session->push(WsSession::Ping{payload});
}

std::size_t send_burst(State& state, std::size_t count, std::size_t pad) {
  auto topic = topic_of(kGameflowSessionUri);
  const std::string padding = pad == 0 ? std::string() : fmt::format(R"("pad":"{}",)", std::string(pad, 'x'));
  WsSession::Burst burst{
      .prefix = fmt::format(R"([8,"{}",{{"data":{{"phase":{},{}"seq":)", topic, json(state.phase).dump(), padding),
      .suffix = fmt::format(R"(}},"eventType":"Update","uri":"{}"}}])", kGameflowSessionUri),
      .count = count,
  };
  std::size_t sessions = 0;
  if (count == 0) return sessions;
  for (auto* session : state.sessions) {
    if (!session->wants(topic)) continue;
    session->push(burst);
    ++sessions;
  }
  return sessions;
}

std::size_t close_sessions(State& state) {
  for (auto* session : state.sessions) session->push(WsSession::Close{});
  return state.sessions.size();
}

}  // namespace league_double
