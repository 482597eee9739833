// The main page as a person sees it, read through WebKit's own remote
// inspector (WEBKIT_INSPECTOR_HTTP_SERVER): the program itself is not
// changed for this.
#pragma once

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace plexa::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using common::Json;
using namespace std::chrono_literals;

// The main page as the WebKit remote inspector shows it: finds the page by
// its address on the inspector's target list and evaluates expressions in it.
class PageInspector {
 public:
  explicit PageInspector(std::uint16_t port) : port_(port) {}

  // Connects to the page whose address starts with `url_prefix`; the failure
  // text otherwise.
  std::expected<void, std::string> open(std::string_view url_prefix) {
    // The list is fetched anew on each call, so a caller can repeat open() until a page that is
    // still starting appears on it.
    auto listing = target_list();
    if (!listing) return std::unexpected(listing.error());
    // Group 1 is the page's address and group 2 the socket path after it. The lazy `.*?` stops at
    // the nearest path, so one page's address is not paired with a later page's socket.
    static const std::regex target(R"(targeturl">([^<]*)</div>.*?(/socket/[0-9]+/[0-9]+/WebPage))");
    std::string socket_path;
    for (std::sregex_iterator it(listing->begin(), listing->end(), target), end; it != end; ++it) {
      // No break here: when several pages share the prefix, the last one listed is taken.
      if ((*it)[1].str().starts_with(url_prefix)) socket_path = (*it)[2].str();
    }
    if (socket_path.empty()) return std::unexpected("no inspectable page at " + std::string(url_prefix) + ": " + *listing);
    ws_.emplace(io_);
    if (auto connected = connect(beast::get_lowest_layer(*ws_)); !connected) return connected;
    if (auto error = complete([&](auto done) { ws_->async_handshake(host(), socket_path, done); }); error) {
      return std::unexpected("inspector upgrade: " + error.message());
    }
    // evaluate() has to name a target, and its id comes only in an event that read() stores in
    // page_target_. A failed or timed-out read ends the wait.
    while (page_target_.empty()) {
      auto message = read();
      if (!message) return std::unexpected(message.error());
    }
    return {};
  }

  // The value of `expression`, which must give a string.
  std::expected<std::string, std::string> evaluate(const std::string& expression) {
    // The outer and the inner message carry the same id; the answer is matched by the one inside
    // the dispatched message.
    const std::int64_t id = ++next_id_;
    const Json inner = {{"id", id},
                        {"method", "Runtime.evaluate"},
                        {"params", {{"expression", expression}, {"returnByValue", true}}}};
    const Json outer = {{"id", id},
                        {"method", "Target.sendMessageToTarget"},
                        {"params", {{"targetId", page_target_}, {"message", inner.dump()}}}};
    // asio::buffer only refers to the text, so it needs a name that lives until complete()
    // returns.
    const std::string text = outer.dump();
    if (auto error = complete([&](auto done) { ws_->async_write(asio::buffer(text), done); }); error) {
      return std::unexpected("inspector write: " + error.message());
    }
    for (;;) {
      auto message = read();
      if (!message) return std::unexpected(message.error());
      // Events and the reply to the outer message are passed over here; the page's own answer
      // comes wrapped in this method.
      if (message->value("method", "") != "Target.dispatchMessageFromTarget") continue;
      // The wrapped answer is itself JSON held in a string, hence a second parse. Text that does
      // not parse gives a non-object and is skipped.
      const Json answer = Json::parse(message->at("params").value("message", ""), nullptr, false);
      if (!answer.is_object() || answer.value("id", std::int64_t{0}) != id) continue;
      // For the expression `"a" + "b"` the answer holds {"result": {"result": {"value": "ab"}}}. A
      // missing level falls back to null, which the next check reports as a failure.
      const Json value = answer.contains("result") ? answer["result"].value("result", Json::object()).value("value", Json())
                                                   : Json();
      if (!value.is_string()) return std::unexpected("evaluation failed: " + answer.dump());
      return value.get<std::string>();
    }
  }

 private:
  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }

  // Runs one asynchronous operation to its end, at most 10 s.
  template <class Start>
  beast::error_code complete(Start start) {
    // Stays empty until the handler has run, which tells a timeout from an operation that ended
    // with an error.
    std::optional<beast::error_code> result;
    start([&](beast::error_code error, auto&&...) { result = error; });
    // A context that ran out of work stays stopped, and without a restart the next run would
    // return at once with the handler not called.
    io_.restart();
    io_.run_for(10s);
    if (result) return *result;
    // Closing the socket makes its pending operation finish with an error. The run below then
    // calls the handler while `result` and the caller's buffers, which it refers to, still exist.
    if (ws_) beast::get_lowest_layer(*ws_).close();
    io_.restart();
    io_.run();
    return asio::error::timed_out;
  }

  std::expected<void, std::string> connect(beast::tcp_stream& stream) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port_);
    if (auto error = complete([&](auto done) { stream.async_connect(endpoint, done); }); error) {
      return std::unexpected("inspector connection: " + error.message());
    }
    return {};
  }

  // The inspector's page of inspectable targets.
  std::expected<std::string, std::string> target_list() {
    beast::tcp_stream stream(io_);
    if (auto connected = connect(stream); !connected) return std::unexpected(connected.error());
    beast::http::request<beast::http::empty_body> request{beast::http::verb::get, "/", 11};
    request.set(beast::http::field::host, host());
    if (auto error = complete([&](auto done) { beast::http::async_write(stream, request, done); }); error) {
      return std::unexpected("inspector list: " + error.message());
    }
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    if (auto error = complete([&](auto done) { beast::http::async_read(stream, buffer, response, done); }); error) {
      return std::unexpected("inspector list: " + error.message());
    }
    return response.body();
  }

  // The next message; keeps track of the page's target.
  std::expected<Json, std::string> read() {
    beast::flat_buffer buffer;
    if (auto error = complete([&](auto done) { ws_->async_read(buffer, done); }); error) {
      return std::unexpected("inspector read: " + error.message());
    }
    Json message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    // evaluate() reads through here too, so a page target announced later replaces the stored id;
    // targets of other types leave it alone.
    if (message.value("method", "") == "Target.targetCreated") {
      const Json info = message["params"].value("targetInfo", Json::object());
      if (info.value("type", "") == "page") page_target_ = info.value("targetId", "");
    }
    return message;
  }

  std::uint16_t port_;
  // Declared before ws_ so that it is destroyed after it: the stream works on this context.
  asio::io_context io_;
  std::optional<beast::websocket::stream<beast::tcp_stream>> ws_;
  std::string page_target_;
  // Incremented before use, so the first id is 1; 0 stands for a message without an id and matches
  // no request.
  std::int64_t next_id_ = 0;
};

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
  asio::io_context io;
  // Port 0 lets the kernel choose. The acceptor closes on return, so the port is not reserved for
  // the caller.
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace plexa::test
