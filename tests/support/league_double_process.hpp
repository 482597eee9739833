// The League client double as a child process of a test: started with a
// token, an install folder (where it writes its lockfile) and a certificate
// of the test trust folder, and driven through its control port.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "child_process.hpp"
#include "common/json.hpp"
#include "doubles.hpp"
#include "league/lcu/mod.hpp"
#include "league/lcu/rest.hpp"
#include "league/lcu/tls.hpp"

namespace plexa::test {

class LeagueDoubleProcess {
 public:
  // `certificate`: "loopback" (issued by the test root) or "foreign-loopback".
  LeagueDoubleProcess(const std::filesystem::path& install, const std::filesystem::path& out,
                      std::string_view token, std::string_view certificate = "loopback")
      : token_(token) {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(out);
    const std::string cert(certificate);
    process_.emplace(league_double_program,
                     std::vector<std::string>{"--remoting-auth-token=" + token_,
                                              "--install-directory=" + install.string(),
                                              "--cert=" + (test_trust_dir / (cert + ".pem")).string(),
                                              "--key=" + (test_trust_dir / (cert + ".key")).string()},
                     std::map<std::string, std::string>{}, out);
    if (eventually([&] { return process_->standard_output().find('\n') != std::string::npos; })) {
      ready_ = common::Json::parse(process_->standard_output(), nullptr, false);
    }
  }

  // The ready line the double printed (port, pid, control port, lockfile).
  const common::Json& ready() const { return ready_; }
  bool started() const { return ready_.is_object() && port() != 0; }
  std::uint16_t port() const { return ready_.value("port", std::uint16_t{0}); }
  std::int64_t pid() const { return ready_.value("pid", std::int64_t{0}); }

  // Ends it in order (it removes its lockfile).
  void stop() {
    process_->terminate();
    process_->wait(std::chrono::seconds(10));
  }
  // Ends it as a crash would: no chance to remove its lockfile.
  void kill() {
    ::kill(process_->pid(), SIGKILL);
    process_->wait(std::chrono::seconds(10));
  }

  // A control command; the answer's status.
  long control(const std::string& command, const common::Json& body, std::string method = "POST") {
    auto answer = send_control(command, body, std::move(method));
    return answer ? answer->status : -1;
  }

  // The API requests the double recorded, oldest first.
  common::Json requests() {
    auto answer = send_control("requests", common::Json::object(), "GET");
    return answer ? common::Json::parse(answer->body, nullptr, false).value("requests", common::Json::array())
                  : common::Json::array();
  }

  // True once an event socket of the host has subscribed to `topic` at the
  // double (the host logs its subscription before the double has read it).
  bool subscribed(const std::string& topic) {
    for (const common::Json& session : sessions()) {
      for (const common::Json& subscribed : session.value("topics", common::Json::array())) {
        if (subscribed == topic) return true;
      }
    }
    return false;
  }

  // The payloads of the pongs the double's event sockets received.
  std::vector<std::string> pongs() {
    std::vector<std::string> payloads;
    for (const common::Json& session : sessions()) {
      for (const common::Json& pong : session.value("pongs", common::Json::array())) {
        if (pong.is_string()) payloads.push_back(pong.get<std::string>());
      }
    }
    return payloads;
  }

 private:
  // The double's event sockets as its state reports them.
  common::Json sessions() {
    auto answer = send_control("state", common::Json::object(), "GET");
    if (!answer) return common::Json::array();
    const common::Json state = common::Json::parse(answer->body, nullptr, false);
    return state.is_object() ? state.value("sessions", common::Json::array()) : common::Json::array();
  }

  std::expected<LocalHttpResponse, std::string> send_control(const std::string& command, const common::Json& body,
                                                             std::string method) {
    LocalHttpRequest request;
    request.method = std::move(method);
    request.url = fmt::format("https://127.0.0.1:{}/__double/{}", ready_.value("control_port", 0), command);
    request.headers = {{"Authorization", lcu_basic_auth(LcuCredentials{token_})},
                       {"Content-Type", "application/json"}};
    request.body = body.dump();
    return client_->send(request);
  }

  std::string token_;
  std::optional<ChildProcess> process_;
  common::Json ready_;
  std::shared_ptr<LocalHttpClient> client_ = lcu_tls_local_client(lcu_tls_root());
};

}  // namespace plexa::test
