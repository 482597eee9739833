/*
 * Evaluates JavaScript in a page through WebKit's remote inspector on the loopback address. An
 * HTTP listing gives the page's WebSocket path, and JSON messages over that socket then carry
 * expressions out and results back. open() has to succeed before evaluate(), because it creates
 * the socket and waits for the target id that evaluations are addressed to. Network steps are
 * asynchronous operations that complete() runs to their end one at a time, so the callers read as
 * blocking code. Failures come back as strings that name the step.
 */
#include "webkit_remote_page.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <optional>
#include <regex>

#include "common/json.hpp"
#include "wait_limit.hpp"

namespace plexa::test {

class PageInspector::Connection {
 public:
  explicit Connection(std::uint16_t port) : port_(port) {}

  // The loop over the listing doesn't stop at a match, so when several pages start with
  // `url_prefix` the last one listed is used. An empty prefix matches every entry.
  std::expected<void, std::string> open(std::string_view url_prefix) {
    auto listing = target_list();
    if (!listing) return std::unexpected(listing.error());
    static const std::regex target(R"(targeturl">([^<]*)</div>.*?(/socket/[0-9]+/[0-9]+/WebPage))");
    std::string socket_path;
    for (std::sregex_iterator it(listing->begin(), listing->end(), target), end; it != end; ++it) {
      if ((*it)[1].str().starts_with(url_prefix)) socket_path = (*it)[2].str();
    }
    if (socket_path.empty()) return std::unexpected("no inspectable page at " + std::string(url_prefix) + ": " + *listing);
    ws_.emplace(io_);
    if (auto connected = connect(boost::beast::get_lowest_layer(*ws_)); !connected) return connected;
    if (auto error = complete([&](auto done) { ws_->async_handshake(host(), socket_path, done); }); error) {
      return std::unexpected("inspector upgrade: " + error.message());
    }
    // The socket being open is not enough: read() fills in the target id once a target of type
    // "page" is announced. Other messages are dropped here.
    while (page_target_.empty()) {
      auto message = read();
      if (!message) return std::unexpected(message.error());
    }
    return {};
  }

  // The command travels as a JSON string inside an outer message to the page's target. Only a
  // string result counts as success: `document.title` returns its text, while `1 + 1` yields a
  // number and so an error.
  std::expected<std::string, std::string> evaluate(const std::string& expression) {
    const std::int64_t id = ++next_id_;
    const common::Json inner = {{"id", id},
                        {"method", "Runtime.evaluate"},
                        {"params", {{"expression", expression}, {"returnByValue", true}}}};
    const common::Json outer = {{"id", id},
                        {"method", "Target.sendMessageToTarget"},
                        {"params", {{"targetId", page_target_}, {"message", inner.dump()}}}};
    const std::string text = outer.dump();
    if (auto error = complete([&](auto done) { ws_->async_write(boost::asio::buffer(text), done); }); error) {
      return std::unexpected("inspector write: " + error.message());
    }
    for (;;) {
      auto message = read();
      if (!message) return std::unexpected(message.error());
      if (message->value("method", "") != "Target.dispatchMessageFromTarget") continue;
      const common::Json answer = common::Json::parse(message->at("params").value("message", ""), nullptr, false);
      // Events from the page carry no id and read as 0, which never matches because ids start at
      // 1. Answers to other commands are skipped too.
      if (!answer.is_object() || answer.value("id", std::int64_t{0}) != id) continue;
      const common::Json value = answer.contains("result") ? answer["result"].value("result", common::Json::object()).value("value", common::Json())
                                                   : common::Json();
      if (!value.is_string()) return std::unexpected("evaluation failed: " + answer.dump());
      return value.get<std::string>();
    }
  }

 private:
  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }

  // Runs one asynchronous operation to its end. A page's answer can take
  // long on a busy machine, and one that never came closes the connection,
  // so the limit is the generous one of every wait.
  template <class Start>
  boost::beast::error_code complete(Start start) {
    std::optional<boost::beast::error_code> result;
    // The trailing pack lets one handler serve connects and handshakes, which report only an
    // error, and reads and writes, which add a byte count.
    start([&](boost::beast::error_code error, auto&&...) { result = error; });
    // An io_context that ran out of work stays stopped, and without a restart the next run would
    // return at once.
    io_.restart();
    io_.run_for(kWaitLimit);
    if (result) return *result;
    // Closing the stream aborts the pending operation. Its handler writes to the local `result`,
    // so it must run before this function returns.
    if (ws_) boost::beast::get_lowest_layer(*ws_).close();
    io_.restart();
    io_.run();
    return boost::asio::error::timed_out;
  }

  std::expected<void, std::string> connect(boost::beast::tcp_stream& stream) {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port_);
    if (auto error = complete([&](auto done) { stream.async_connect(endpoint, done); }); error) {
      return std::unexpected("inspector connection: " + error.message());
    }
    return {};
  }

  // The inspector's page of inspectable targets.
  std::expected<std::string, std::string> target_list() {
    boost::beast::tcp_stream stream(io_);
    if (auto connected = connect(stream); !connected) return std::unexpected(connected.error());
    boost::beast::http::request<boost::beast::http::empty_body> request{boost::beast::http::verb::get, "/", 11};
    request.set(boost::beast::http::field::host, host());
    if (auto error = complete([&](auto done) { boost::beast::http::async_write(stream, request, done); }); error) {
      return std::unexpected("inspector list: " + error.message());
    }
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> response;
    if (auto error = complete([&](auto done) { boost::beast::http::async_read(stream, buffer, response, done); }); error) {
      return std::unexpected("inspector list: " + error.message());
    }
    return response.body();
  }

  // The next message; keeps track of the page's target.
  std::expected<common::Json, std::string> read() {
    boost::beast::flat_buffer buffer;
    if (auto error = complete([&](auto done) { ws_->async_read(buffer, done); }); error) {
      return std::unexpected("inspector read: " + error.message());
    }
    common::Json message = common::Json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
    if (message.value("method", "") == "Target.targetCreated") {
      const common::Json info = message["params"].value("targetInfo", common::Json::object());
      if (info.value("type", "") == "page") page_target_ = info.value("targetId", "");
    }
    return message;
  }

  std::uint16_t port_;
  // Declared before the stream that uses it, so that it is destroyed after it.
  boost::asio::io_context io_;
  std::optional<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
  std::string page_target_;
  std::int64_t next_id_ = 0;
};

PageInspector::PageInspector(std::uint16_t port) : connection_(std::make_unique<Connection>(port)) {}

PageInspector::~PageInspector() = default;

std::expected<void, std::string> PageInspector::open(std::string_view url_prefix) {
  return connection_->open(url_prefix);
}

std::expected<std::string, std::string> PageInspector::evaluate(const std::string& expression) {
  return connection_->evaluate(expression);
}

}  // namespace plexa::test
