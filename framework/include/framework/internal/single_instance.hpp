// One running instance per user: later launches hand their command line to
// it over a Unix socket. Framework internals; public for tests.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::fw::single_instance {

// Largest message body accepted (argv and cwd as JSON).
inline constexpr std::size_t kMaxMessage = 64 * 1024;

// The running instance's one-byte answer to a launch, once it has read it: a
// launch it takes, or why it refused it. An instance of an earlier version
// answers nothing; the launch counts as taken, as it then did.
enum class LaunchAnswer : char { taken = 1, other_user = 2, unreadable = 3, busy = 4 };
// Launches an instance takes before it serves them (it is starting).
inline constexpr std::size_t kMaxWaitingLaunches = 16;
// How long a launch waits for that answer.
inline constexpr int kAnswerWaitSeconds = 5;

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

// What decides where the socket goes.
struct Places {
  // $XDG_RUNTIME_DIR as the session gives it (empty when unset).
  std::string session_runtime;
  // The runtime folder the login manager makes for the user (/run/user/<uid>),
  // in a folder only root may write to.
  std::filesystem::path user_runtime;
  // The user's local application-data folder.
  std::expected<std::filesystem::path, std::string> user_data;
  // Where a private folder is made when neither runtime folder is there.
  std::filesystem::path temp;
  std::string host;
  uid_t uid = 0;
};
// This process's places.
Places own_places();

struct SocketPlace {
  std::filesystem::path path;
  // Where the session names no runtime folder: the line that says where the
  // socket went, for the log. Empty where it names one.
  std::string note;
};

// <folder>/<identifier>.sock. The folder is the session's runtime folder;
// without one, the user's runtime folder when it is this user's and private;
// without that, a private folder made in `temp` (mkdtemp: no other user can
// take its name first, and its path is short whatever the home's length) and
// named by a link in <user_data>/<identifier>, one per host name (a home may
// be shared by machines). The link is read and made under a lock beside it,
// so launches at once agree; one that names a folder that is gone or not
// private to this user is replaced by a fresh folder. Where the user data
// folder cannot hold the link (there is none, or it cannot be written), the
// private folder is named by nothing: the instance runs, and no later launch
// finds it (the note says so).
std::expected<SocketPlace, std::string> socket_path(const std::string& identifier,
                                                    const Places& places = own_places());

// Where a running instance's socket would be, found without making anything:
// the runtime folders as above, else the folder the link names while it is
// this user's and private. Nothing when no socket can be there.
std::optional<std::filesystem::path> find_socket_path(const std::string& identifier,
                                                      const Places& places = own_places());

enum class Claim { primary, forwarded };

class Instance {
 public:
  // An instance at `path` that takes the launches of the user `owner`.
  explicit Instance(std::filesystem::path path, uid_t owner = ::getuid());
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Hands `self` to the running instance (forwarded), or becomes the running
  // instance (primary): it holds the lock file beside the socket
  // ("<socket>.lock") from then on and listens; a socket file a crashed
  // instance left is replaced. Launches handed over before serve() are
  // answered and wait (up to kMaxWaitingLaunches) for it. A launch that finds the lock held but nobody
  // listening waits a few seconds for the holder, then fails; so does one
  // the running instance refused (another user's), or that it did not
  // answer in time.
  std::expected<Claim, std::string> claim(const LaunchMessage& self);
  // Hands `self` to the running instance without ever becoming it: true when
  // one took it, false when none runs. It makes nothing (no lock file, no
  // socket). A holder of the lock that does not listen yet is waited for as
  // claim() waits for it; a refusal fails as it does there.
  std::expected<bool, std::string> hand_over(const LaunchMessage& self);
  // After a primary claim: on_message runs for each launch handed over, on
  // the listener's thread (on the calling one for those that waited).
  void serve(std::function<void(LaunchMessage)> on_message);

 private:
  std::filesystem::path lock_path() const;

  struct Listener;
  std::filesystem::path path_;
  uid_t owner_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace plexa::fw::single_instance
