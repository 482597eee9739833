// The CONNECT proxy double (tools/connect_proxy) as a child process of a
// test: it tunnels the routed `host:port` targets to loopback ports and
// records every CONNECT it was asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "common/json.hpp"
#include "doubles.hpp"

namespace plexa::test {

class ConnectProxyProcess {
 public:
  // `routes`: "HOST:PORT" -> the loopback port its tunnel reaches. With
  // `authorization`, a CONNECT without exactly that Proxy-Authorization is
  // challenged (407, Basic).
  ConnectProxyProcess(const std::filesystem::path& out, const std::map<std::string, std::uint16_t>& routes,
                      const std::string& authorization = "") {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(out);
    std::vector<std::string> args;
    if (!authorization.empty()) args.insert(args.end(), {"--authorization", authorization});
    for (const auto& [target, port] : routes) {
      args.push_back("--route");
      args.push_back(target + "=" + std::to_string(port));
    }
    process_.emplace(connect_proxy_program, args, std::map<std::string, std::string>{}, out);
    if (eventually([&] { return process_->standard_output().find('\n') != std::string::npos; })) {
      const std::string output = process_->standard_output();
      port_ = common::Json::parse(output.substr(0, output.find('\n')), nullptr, false).value("port", std::uint16_t{0});
    }
  }
  ~ConnectProxyProcess() {
    if (process_) {
      process_->terminate();
      process_->wait(std::chrono::seconds(10));
    }
  }
  ConnectProxyProcess(const ConnectProxyProcess&) = delete;
  ConnectProxyProcess& operator=(const ConnectProxyProcess&) = delete;

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // The proxy's address, as a desktop setting or https_proxy names it.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The targets of the CONNECT requests so far, in order.
  std::vector<std::string> connects() const { return fields("connect"); }
  // The Proxy-Authorization header of each CONNECT so far ("" without one).
  std::vector<std::string> authorizations() const { return fields("authorization"); }

 private:
  // Field `name` of each CONNECT the proxy recorded, in order.
  std::vector<std::string> fields(const std::string& name) const {
    std::vector<std::string> values;
    const std::string output = process_->standard_output();
    std::size_t start = output.find('\n');
    while (start != std::string::npos && start + 1 < output.size()) {
      const std::size_t end = output.find('\n', start + 1);
      if (end == std::string::npos) break;
      const auto line = common::Json::parse(output.substr(start + 1, end - start - 1), nullptr, false);
      if (line.is_object() && line.contains("connect")) values.push_back(line.value(name, std::string()));
      start = end;
    }
    return values;
  }

  std::optional<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace plexa::test
