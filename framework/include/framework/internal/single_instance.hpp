// One running instance per user: later launches hand their command line to
// it over a Unix socket. Framework internals; public for tests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::fw::single_instance {

// Largest message body accepted (argv and cwd as JSON).
inline constexpr std::size_t kMaxMessage = 64 * 1024;

struct LaunchMessage {
  std::vector<std::string> argv;
  std::string cwd;
};

// A 4-byte big-endian body length, then {"argv":[...],"cwd":"..."}.
// An oversized message is refused.
std::expected<std::string, std::string> encode(const LaunchMessage& message);
// The body of one frame (after the length prefix).
std::expected<LaunchMessage, std::string> decode_body(std::string_view body);
// Only the same user may hand over a launch.
bool peer_allowed(uid_t peer_uid, uid_t own_uid);

// $XDG_RUNTIME_DIR/<identifier>.sock, or the same name in a private folder
// /tmp/plexa-<uid> when there is no runtime folder.
std::expected<std::filesystem::path, std::string> socket_path(const std::string& identifier);

enum class Claim { primary, forwarded };

class Instance {
 public:
  // on_message runs on the listener's thread.
  Instance(std::filesystem::path path, std::function<void(LaunchMessage)> on_message);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Hands `self` to a running instance (forwarded), or becomes the instance
  // that listens (primary); a stale socket file is replaced.
  std::expected<Claim, std::string> claim(const LaunchMessage& self);

 private:
  struct Listener;
  std::filesystem::path path_;
  std::function<void(LaunchMessage)> on_message_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace plexa::fw::single_instance
