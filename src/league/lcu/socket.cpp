#include "league/lcu/socket.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "manifest/commands/commands.hpp"
#include "common/threads.hpp"
#include "league/lcu/rest.hpp"
#include "core/core.hpp"
#include "core/status.hpp"

namespace plexa {
namespace {

// Boost.Asio keeps its OpenSSL set-up in a static that is destroyed at exit,
// while "lcu-watcher" (which runs until the process ends) may still be making
// a context: one reference that is never released keeps it alive.
[[maybe_unused]] const auto* const keep_openssl_set_up = new boost::asio::ssl::detail::openssl_init<true>();

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// The client's event endpoint over TLS with the pinned verifier. Opening and
// subscribing run on the runtime; once the first read is asked for, a thread
// of the stream's own reads the messages with Beast's blocking reads (which
// answer pings and the client's close) and queues their texts. Reading a
// message that is already buffered then costs no round of the runtime, and
// the runtime takes every queued message at once.
class TlsEventStream final : public LcuEventStream {
 public:
  TlsEventStream(asio::any_io_executor executor, std::shared_ptr<const PinnedRootVerifier> verifier,
                 std::chrono::milliseconds stage_limit)
      : executor_(std::move(executor)),
        verifier_(std::move(verifier)),
        stage_limit_(stage_limit),
        wake_(std::make_shared<asio::steady_timer>(executor_)) {}

  ~TlsEventStream() override {
    if (!reader_.joinable()) return;
    {
      std::lock_guard lock(inbox_.mutex);
      inbox_.stopping = true;
    }
    inbox_.room.notify_all();
    // Ends a blocking read; the reader's own socket object is not touched.
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    reader_.join();
  }

  asio::awaitable<std::expected<void, std::string>> open(const LcuCredentials& credentials) override {
    auto config = lcu_tls_config(verifier_);
    if (!config) co_return std::unexpected("socket TLS: " + config.error());
    tls_.emplace(config->release());
    ws_.emplace(executor_, *tls_);

    const std::string address = credentials.use_ipv6 ? "::1" : "127.0.0.1";
    auto& tcp = beast::get_lowest_layer(*ws_);
    tcp.expires_after(stage_limit_);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), credentials.port);
    if (auto [error] = co_await tcp.async_connect(endpoint, as_result); error) {
      if (error == beast::error::timeout) co_return std::unexpected(std::string("socket: no TCP connection within 8 s"));
      co_return std::unexpected("socket: " + error.message());
    }

    SSL* ssl = ws_->next_layer().native_handle();
    if (auto named = lcu_tls_set_server_name(ssl, address); !named) {
      co_return std::unexpected("socket TLS: " + named.error());
    }
    tcp.expires_after(stage_limit_);
    if (auto [error] = co_await ws_->next_layer().async_handshake(asio::ssl::stream_base::client, as_result); error) {
      if (error == beast::error::timeout) co_return std::unexpected(std::string("socket: TLS not finished within 8 s"));
      const auto refused = lcu_tls_failure(ssl);
      co_return std::unexpected(refused ? fmt::format("socket TLS: {}: {}", error.message(), *refused)
                                        : "socket TLS: " + error.message());
    }

    tcp.expires_never();
    ws_->read_message_max(lcu_socket_message_max);
    ws_->set_option(websocket::stream_base::timeout{stage_limit_, websocket::stream_base::none(), false});
    ws_->set_option(websocket::stream_base::decorator(
        [auth = lcu_basic_auth(credentials)](websocket::request_type& request) {
          request.set(beast::http::field::authorization, auth);
        }));
    const std::string host = lcu_base_url(credentials, "wss").substr(std::string_view("wss://").size());
    if (auto [error] = co_await ws_->async_handshake(host, "/", as_result); error) {
      if (error == beast::error::timeout) {
        co_return std::unexpected(std::string("socket: WebSocket upgrade not finished within 8 s"));
      }
      co_return std::unexpected("socket handshake: " + error.message());
    }
    co_return std::expected<void, std::string>();
  }

  // Before the first read only: the reader then owns the stream.
  asio::awaitable<std::expected<void, std::string>> send_text(std::string text) override {
    ws_->text(true);
    auto [error, written] = co_await ws_->async_write(asio::buffer(text), as_result);
    if (error) co_return std::unexpected(error.message());
    co_return std::expected<void, std::string>();
  }

  asio::awaitable<LcuStreamRead> read() override {
    if (!reader_.joinable()) {
      auto started = common::spawn_named("lcu-socket", [this] { read_messages(); });
      if (!started) co_return LcuStreamRead{LcuStreamRead::Kind::failed, failure_ = started.error()};
      reader_ = std::move(*started);
    }
    for (;;) {
      if (taken_next_ < taken_.ends.size()) {
        const std::size_t begin = taken_next_ == 0 ? 0 : taken_.ends[taken_next_ - 1];
        const std::size_t end = taken_.ends[taken_next_++];
        co_return LcuStreamRead{LcuStreamRead::Kind::text, std::string_view(taken_.texts).substr(begin, end - begin)};
      }
      {
        std::unique_lock lock(inbox_.mutex);
        if (!inbox_.queued.ends.empty()) {
          taken_.clear();
          std::swap(taken_, inbox_.queued);
          taken_next_ = 0;
          lock.unlock();
          inbox_.room.notify_one();
          continue;
        }
        if (inbox_.end) {
          failure_ = inbox_.failure;
          co_return LcuStreamRead{*inbox_.end, failure_};
        }
        inbox_.runtime_waiting = true;
      }
      wake_->expires_at(asio::steady_timer::time_point::max());
      co_await wake_->async_wait(as_result);
    }
  }

 private:
  // Message texts back to back, each one's end in `ends`.
  struct Texts {
    std::string texts;
    std::vector<std::size_t> ends;
    void clear() {
      texts.clear();
      ends.clear();
    }
  };

  // What the reader hands to the runtime.
  struct Inbox {
    std::mutex mutex;
    // The reader waits here while the runtime is a whole limit behind.
    std::condition_variable room;
    Texts queued;
    std::optional<LcuStreamRead::Kind> end;  // closed or failed, after the last queued message
    std::string failure;
    bool runtime_waiting = false;
    bool stopping = false;
  };

  // Queued text beyond which the reader stops reading (and the client's
  // writes wait in the socket) until the runtime catches up. A flood of
  // large messages then costs the queue this and one message, the reader
  // the message in its hands and the runtime the batch it took: a few
  // sessions' worth, however large a message may be (4 MiB).
  static constexpr std::size_t inbox_limit = 1024 * 1024;

  // The reader's thread.
  void read_messages() {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      beast::error_code error;
      ws_->read(buffer, error);
      std::unique_lock lock(inbox_.mutex);
      if (error) {
        const bool closed = error == websocket::error::closed || error == asio::error::eof ||
                            error == asio::ssl::error::stream_truncated;
        inbox_.end = closed ? LcuStreamRead::Kind::closed : LcuStreamRead::Kind::failed;
        if (!closed) inbox_.failure = error.message();
        wake_runtime(lock);
        return;
      }
      if (!ws_->got_text()) continue;
      inbox_.room.wait(lock, [&] { return inbox_.queued.texts.size() < inbox_limit || inbox_.stopping; });
      if (inbox_.stopping) return;
      const auto message = buffer.cdata();
      inbox_.queued.texts.append(static_cast<const char*>(message.data()), message.size());
      inbox_.queued.ends.push_back(inbox_.queued.texts.size());
      wake_runtime(lock);
    }
  }

  // Under the inbox's lock, on the reader's thread. The runtime's read sets
  // `runtime_waiting` and starts its wait in one go on the runtime's single
  // thread, so the cancel posted here finds the wait begun.
  void wake_runtime(std::unique_lock<std::mutex>&) {
    if (!inbox_.runtime_waiting) return;
    inbox_.runtime_waiting = false;
    asio::post(executor_, [wake = std::weak_ptr<asio::steady_timer>(wake_)] {
      if (const auto timer = wake.lock()) timer->cancel();
    });
  }

  asio::any_io_executor executor_;
  std::shared_ptr<const PinnedRootVerifier> verifier_;
  std::chrono::milliseconds stage_limit_;
  std::optional<asio::ssl::context> tls_;
  std::optional<WsStream> ws_;
  // Shared only so that a wake-up posted by the reader, which may run after
  // this stream is gone, can tell.
  std::shared_ptr<asio::steady_timer> wake_;
  Inbox inbox_;
  common::ThreadHandle reader_;
  // The runtime's side: the messages taken from the inbox, the next to serve.
  Texts taken_;
  std::size_t taken_next_ = 0;
  std::string failure_;
};

// The windows' payloads, keys in the order the JSON writer puts them: the
// sessions go out as the text the record keeps.
std::string gameflow_payload(std::string_view phase_literal, std::string_view session) {
  constexpr std::string_view head = R"({"phase":)", middle = R"(,"session":)";
  std::string payload;
  payload.reserve(head.size() + phase_literal.size() + middle.size() + session.size() + 1);
  payload.append(head).append(phase_literal).append(middle).append(session).append("}");
  return payload;
}

// {"<member>":<value>} from its opening `head` ({"<member>":) and the value,
// a JSON text as it came.
std::string one_member_payload(std::string_view head, std::string_view value) {
  std::string payload;
  payload.reserve(head.size() + value.size() + 1);
  payload.append(head).append(value).append("}");
  return payload;
}

std::string champselect_payload(std::string_view session) {
  return one_member_payload(R"({"session":)", session);
}

constexpr std::string_view deleted_gameflow_session = R"({"phase":"None"})";
constexpr std::string_view no_phase_literal = R"("None")";

// Applies one event to the record (one lock round, which also writes the
// event line when there is one), the snapshot and the windows; true when the
// game flow entered champion select, whose session is then fetched.
bool apply_event(LcuEnv& env, const LcuEvent& event, std::optional<std::int64_t> read_at_ms) {
  Core& core = *env.core;
  LcuState& lcu = *core.lcu;
  const std::string_view uri = event.uri.view();
  const bool deleted = event.event_type.view() == "Delete";
  const auto note_event = [&](LcuInner& inner) {
    if (!read_at_ms) return;
    // The line's buffer is reused from one event to the next.
    std::string& line = inner.last_event ? *inner.last_event : inner.last_event.emplace();
    line.clear();
    fmt::format_to(std::back_inserter(line), "{} {} at {}", event.event_type.view(), uri, *read_at_ms);
  };

  if (uri == lcu_champselect_uri) {
    {
      std::lock_guard lock(lcu.mutex);
      note_event(lcu.inner);
      if (deleted) {
        lcu.inner.champselect_session.reset();
        return false;
      }
      lcu.inner.champselect_session.emplace(event.data);
    }
    lcu_to_pages(core, env.app, "lcu:champselect", champselect_payload(event.data));
    return false;
  }
  if (uri == lcu_ranked_uri) {
    {
      std::lock_guard lock(lcu.mutex);
      note_event(lcu.inner);
    }
    if (!deleted) lcu_to_pages(core, env.app, "lcu:ranked", one_member_payload(R"({"stats":)", event.data));
    return false;
  }
  if (uri != lcu_gameflow_uri) {
    std::lock_guard lock(lcu.mutex);
    note_event(lcu.inner);
    return false;
  }

  const std::string_view session = deleted ? deleted_gameflow_session : event.data;
  const std::string_view phase = !deleted && event.phase ? event.phase->view() : std::string_view("None");
  const std::string_view phase_literal = !deleted && event.phase ? event.phase_literal : no_phase_literal;
  {
    std::lock_guard lock(lcu.mutex);
    note_event(lcu.inner);
    // The session's buffer is reused from one event to the next.
    if (lcu.inner.gameflow_session) {
      lcu.inner.gameflow_session->assign(session);
    } else {
      lcu.inner.gameflow_session.emplace(session);
    }
  }
  // The phase mostly stays: the snapshot is compared before it is copied.
  bool phase_changed = false;
  {
    std::lock_guard lock(core.snapshot_mutex);
    phase_changed = core.snapshot.gameflow_phase != phase;
  }
  if (phase_changed) {
    status_snapshot_change(core, env.app, [&](StatusSnapshot& snapshot) { snapshot.gameflow_phase = phase; });
  }
  lcu_to_pages(core, env.app, "lcu:gameflow", gameflow_payload(phase_literal, session));
  return phase == "ChampSelect";
}

// Fetches the champion-select session (through lcu_get's rules, over the
// link) into the record and the windows; a client that does not answer
// within the probe limit leaves the session as it was, and the events behind
// this one wait no longer.
asio::awaitable<void> fetch_champselect(LcuEnv& env) {
  // Named, not a temporary of the co_await expression: g++ 12 may destroy
  // such temporaries twice.
  std::function<std::expected<common::Json, std::string>()> fetch = [core = env.core, link = env.link] {
    return lcu_get(*core->lcu, lcu_champselect_uri, [&link](const LcuCredentials& credentials, std::string_view path) {
      return link->get_json(credentials, path);
    });
  };
  auto fetched = co_await env.quick->run(std::move(fetch), *env.deadlines, env.limits.probe);
  if (!fetched || !*fetched) co_return;
  std::string session = common::json_write(**fetched);
  std::string payload = champselect_payload(session);
  {
    std::lock_guard lock(env.core->lcu->mutex);
    env.core->lcu->inner.champselect_session = std::move(session);
  }
  lcu_to_pages(*env.core, env.app, "lcu:champselect", std::move(payload));
}

// Opens, subscribes and reads until the socket ends; the failure text, or
// nothing when the client closed it.
asio::awaitable<std::optional<std::string>> run_session(LcuEnv& env, LcuEventStream& stream,
                                                        const LcuCredentials& credentials) {
  Core& core = *env.core;
  if (auto opened = co_await stream.open(credentials); !opened) co_return std::move(opened.error());
  for (std::string_view frame : lcu_subscribe_frames) {
    std::string text(frame);
    if (auto sent = co_await stream.send_text(std::move(text)); !sent) co_return std::move(sent.error());
  }
  lcu_log(core, "subscribed to gameflow and champ-select events");
  {
    std::lock_guard lock(core.lcu->mutex);
    core.lcu->inner.socket = "subscribed (gameflow, champ select)";
  }
  for (;;) {
    LcuStreamRead message = co_await stream.read();
    switch (message.kind) {
      case LcuStreamRead::Kind::text:
        if (const auto event = lcu_parse_event(message.text);
            event && apply_event(env, *event, core.clock->now_unix_ms())) {
          co_await fetch_champselect(env);
        }
        break;
      case LcuStreamRead::Kind::closed:
        co_return std::nullopt;
      case LcuStreamRead::Kind::failed:
        co_return std::string(message.text);
    }
  }
}

}  // namespace

asio::awaitable<void> lcu_on_event(LcuEnv& env, const LcuEvent& event) {
  if (apply_event(env, event, std::nullopt)) co_await fetch_champselect(env);
}

asio::awaitable<void> lcu_event_socket(LcuEnv& env, std::optional<LcuConnState>& state,
                                       LcuCredentials credentials) {
  Core& core = *env.core;
  std::optional<std::string> failure;
  {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto stream = env.link->event_stream(executor);
    failure = co_await run_session(env, *stream, credentials);
  }
  const std::string reason =
      failure ? fmt::format("event socket ended: {}", *failure) : std::string("the client closed the event socket");
  {
    std::lock_guard lock(core.lcu->mutex);
    core.lcu->inner.socket = failure ? fmt::format("ended: {}", *failure) : std::string("closed by the client");
    core.lcu->inner.credentials.reset();
    core.lcu->inner.champselect_session.reset();
  }
  lcu_to_pages(core, env.app, "lcu:status", R"({"connected":false})");
  lcu_set_state(core, env.app, state, LcuConnState::closed, reason);
  co_await env.sleep(std::chrono::seconds(1));
}

void lcu_resync(Core& core, const fw::App& app) {
  // The record's lock is held while the replay joins the outbox (whose own
  // lock never waits for the record's): an event written meanwhile joins it
  // after the replay, so a replay never reaches the pages after a newer
  // event.
  std::lock_guard lock(core.lcu->mutex);
  const LcuInner& inner = core.lcu->inner;
  lcu_to_pages(core, app, "lcu:status", inner.credentials ? R"({"connected":true})" : R"({"connected":false})");
  if (inner.gameflow_session) {
    const auto event = lcu_event_of(lcu_gameflow_uri, "Update", *inner.gameflow_session);
    const std::string_view phase_literal = event && event->phase ? event->phase_literal : no_phase_literal;
    lcu_to_pages(core, app, "lcu:gameflow", gameflow_payload(phase_literal, *inner.gameflow_session));
  }
  if (inner.champselect_session) {
    lcu_to_pages(core, app, "lcu:champselect", champselect_payload(*inner.champselect_session));
  }
}

std::unique_ptr<LcuEventStream> lcu_tls_event_stream(const asio::any_io_executor& executor,
                                                     std::shared_ptr<const PinnedRootVerifier> verifier,
                                                     std::chrono::milliseconds stage_limit) {
  return std::make_unique<TlsEventStream>(executor, std::move(verifier), stage_limit);
}

}  // namespace plexa

namespace plexa::commands {

CommandResult cmd_lcu_resync(const CommandCall& call, const LcuResyncArgs&) {
  if (auto core = call.app.try_state<Core>()) lcu_resync(*core, call.app);
  return common::Json(nullptr);
}

}  // namespace plexa::commands
