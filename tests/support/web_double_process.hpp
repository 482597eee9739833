// The web double as a child process of a test: HTTPS with a leaf of the test
// web root (the loopback one, or `web-site` for the product's site), the
// request-signing key of the test trust folder, and an optional publish
// folder; scripted through its control port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "child_process.hpp"
#include "common/json.hpp"
#include "doubles.hpp"

namespace plexa::test {

class WebDoubleProcess {
 public:
  explicit WebDoubleProcess(const std::filesystem::path& out, const std::filesystem::path& publish = {},
                            const std::string& leaf = "web-loopback") {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(out);
    std::vector<std::string> args{"--cert", (test_trust_dir / (leaf + ".pem")).string(),
                                  "--key", (test_trust_dir / (leaf + ".key")).string(),
                                  "--signing-key", (test_trust_dir / "request-signing.key").string()};
    if (!publish.empty()) {
      args.push_back("--publish");
      args.push_back(publish.string());
    }
    process_.emplace(web_double_program, args, std::map<std::string, std::string>{}, out);
    if (eventually([&] { return process_->standard_output().find('\n') != std::string::npos; })) {
      ready_ = common::Json::parse(process_->standard_output(), nullptr, false);
    }
  }
  ~WebDoubleProcess() {
    if (control_fd_ >= 0) ::close(control_fd_);
    if (process_) {
      process_->terminate();
      process_->wait(std::chrono::seconds(10));
    }
  }
  WebDoubleProcess(const WebDoubleProcess&) = delete;
  WebDoubleProcess& operator=(const WebDoubleProcess&) = delete;

  bool started() const { return ready_.is_object() && port() != 0; }
  std::uint16_t port() const { return ready_.value("port", std::uint16_t{0}); }

  // The CONNECT_TO entry that sends `host`:443 to the double.
  std::string connect_to(std::string_view host = "127.0.0.1") const {
    return fmt::format("{}:443:127.0.0.1:{}", host, port());
  }

  // One control command; its answer ({"ok":false,...} when it failed).
  common::Json control(const common::Json& command) {
    if (control_fd_ < 0 && !connect_control()) return {{"ok", false}, {"error", "no control connection"}};
    const std::string line = command.dump() + "\n";
    if (::send(control_fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      return {{"ok", false}, {"error", "control send failed"}};
    }
    std::string reply;
    char byte = 0;
    while (::recv(control_fd_, &byte, 1, 0) == 1 && byte != '\n') reply += byte;
    return common::Json::parse(reply, nullptr, false);
  }

  // Scripts the answer to `path` (see tools/web_double/main.cpp).
  bool script(common::Json script) {
    script["op"] = "script";
    return control(script).value("ok", false);
  }
  bool register_device(const std::string& public_key) {
    return control({{"op", "device"}, {"public_key", public_key}}).value("ok", false);
  }
  // The requests the double read, oldest first.
  common::Json requests() { return control({{"op", "requests"}}).value("requests", common::Json::array()); }
  // The first value of `name` (lower case) in a logged request.
  static std::optional<std::string> header(const common::Json& request, std::string_view name) {
    for (const auto& pair : request.value("headers", common::Json::array())) {
      if (pair.at(0) == name) return pair.at(1).get<std::string>();
    }
    return std::nullopt;
  }

 private:
  bool connect_control() {
    control_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(ready_.value("control_port", std::uint16_t{0}));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(control_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(control_fd_);
      control_fd_ = -1;
      return false;
    }
    return true;
  }

  std::optional<ChildProcess> process_;
  common::Json ready_;
  int control_fd_ = -1;
};

}  // namespace plexa::test
