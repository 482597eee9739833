// A private D-Bus daemon for one test, standing in for the session or the
// system bus: a socket of its own under the test's folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace plexa::test {

class PrivateBus {
 public:
  // Starts the daemon in `folder` (its output goes there too).
  explicit PrivateBus(const std::filesystem::path& folder)
      : address_("unix:path=" + (folder / "socket").string()) {
    std::filesystem::create_directories(folder);
    daemon_.emplace("/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--address=" + address_},
                    std::map<std::string, std::string>{}, folder);
    ready_ = daemon_->started() && eventually([&] { return std::filesystem::exists(folder / "socket"); });
  }

  // The daemon listens.
  bool ready() const { return ready_; }
  // For DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::optional<ChildProcess> daemon_;
  bool ready_ = false;
};

}  // namespace plexa::test
