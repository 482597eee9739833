#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "framework/backend.hpp"
#include "framework/internal/single_instance.hpp"
#include "platform/known_folders.hpp"

namespace plexa::fw::single_instance {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string os_error(const std::string& what) { return what + ": " + common::os_error_text(errno); }

std::expected<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path)) {
    return std::unexpected("the socket path is too long: " + path.string());
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void tell_launch(int fd, LaunchAnswer word) {
  const char byte = static_cast<char>(word);
  [[maybe_unused]] const auto sent = ::send(fd, &byte, 1, MSG_NOSIGNAL);
}

// One connection: the peer must be `owner`; the frame must be whole, bounded
// and well formed. A launch refused is told so here, never left to think it
// was taken; one read whole is answered once it is taken.
std::optional<LaunchMessage> read_launch(int fd, uid_t owner) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || !peer_allowed(peer.uid, owner)) {
    tell_launch(fd, LaunchAnswer::other_user);
    return std::nullopt;
  }
  const timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::optional<LaunchMessage> message;
  unsigned char prefix[4];
  if (read_exact(fd, reinterpret_cast<char*>(prefix), sizeof(prefix))) {
    const std::size_t size = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                             (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]};
    std::string body(size <= kMaxMessage ? size : 0, '\0');
    if (size <= kMaxMessage && read_exact(fd, body.data(), size)) {
      if (auto decoded = decode_body(body)) message = std::move(*decoded);
    }
  }
  if (!message) tell_launch(fd, LaunchAnswer::unreadable);
  return message;
}

// How long a launch waits for the holder of the lock to listen, or for
// another launch to let go of the lock of the runtime link.
constexpr int kClaimAttempts = 500;
constexpr auto kClaimRetryPause = std::chrono::milliseconds(10);

bool private_to(const std::filesystem::path& folder, uid_t uid) {
  struct stat info {};
  return folder.is_absolute() && ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == uid && (info.st_mode & 077) == 0;
}

// The lock file, made when missing; only opened (nothing when it is missing)
// by a launch that must make nothing.
enum class MakeLock { yes, no };
std::expected<Fd, std::string> lock_file(const std::filesystem::path& path, MakeLock make = MakeLock::yes) {
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (make == MakeLock::yes ? O_CREAT : 0);
  Fd lock(::open(path.c_str(), flags, 0600));
  if (lock.get() < 0) return std::unexpected(os_error("open " + path.string()));
  return lock;
}

// The link of this host in the user's data folder.
std::filesystem::path link_of(const std::filesystem::path& data, const Places& places) {
  std::string host = places.host.empty() ? "localhost" : places.host;
  std::ranges::replace(host, '/', '_');
  return data / ("runtime-" + host);
}

// Why no link names the private folder.
struct NoLink {
  // The user data folder cannot hold one: there is none, or it cannot be
  // made or written. Any other failure (another launch holds the link's
  // lock) is an error of the launch.
  bool no_data_folder = false;
  std::string why;
};

std::expected<std::filesystem::path, std::string> make_private_folder(const std::string& identifier,
                                                                      const Places& places) {
  std::string folder = (places.temp / (identifier + "-XXXXXX")).string();
  if (::mkdtemp(folder.data()) == nullptr) return std::unexpected(os_error("mkdtemp " + folder));
  return folder;
}

// The private folder named by the link of this host in the user's data
// folder, made when the link names none.
std::expected<std::filesystem::path, NoLink> folder_through_link(const std::string& identifier,
                                                                 const Places& places) {
  if (!places.user_data) return std::unexpected(NoLink{true, places.user_data.error()});
  const auto data = *places.user_data / identifier;
  if (auto made = common::create_private_dirs(data); !made) {
    return std::unexpected(NoLink{true, data.string() + " cannot be made: " + made.error()});
  }
  const std::filesystem::path link = link_of(data, places);
  const std::filesystem::path link_lock = link.string() + ".lock";
  auto lock = lock_file(link_lock);
  if (!lock) return std::unexpected(NoLink{true, lock.error()});
  for (int attempt = 0; ::flock(lock->get(), LOCK_EX | LOCK_NB) != 0; ++attempt) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected(NoLink{false, os_error("flock " + link_lock.string())});
    if (attempt == kClaimAttempts)
      return std::unexpected(NoLink{false, "another launch holds " + link_lock.string()});
    std::this_thread::sleep_for(kClaimRetryPause);
  }
  std::error_code error;
  if (auto named = std::filesystem::read_symlink(link, error); !error && private_to(named, places.uid)) {
    return named;
  }
  auto folder = make_private_folder(identifier, places);
  if (!folder) return std::unexpected(NoLink{false, folder.error()});
  // What was there names a folder that is gone or not private to this user.
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
    const std::string why = os_error("unlink " + link.string());
    ::rmdir(folder->c_str());
    return std::unexpected(NoLink{true, why});
  }
  if (::symlink(folder->c_str(), link.c_str()) != 0) {
    const std::string why = os_error("symlink " + link.string());
    ::rmdir(folder->c_str());
    return std::unexpected(NoLink{true, why});
  }
  return *folder;
}

enum class Connect { sent, nobody, stale };

// The running instance's answer to a launch it read; an error when it
// refused the launch or did not answer in time.
std::expected<void, std::string> answer_of(int fd) {
  const timeval timeout{kAnswerWaitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::recv(fd, &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  // Closed without a word: an instance of an earlier version, which took it.
  if (n == 0) return {};
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected("the running instance did not answer within " +
                             std::to_string(kAnswerWaitSeconds) + " s");
    }
    return std::unexpected(os_error("recv"));
  }
  switch (static_cast<LaunchAnswer>(byte)) {
    case LaunchAnswer::taken:
      return {};
    case LaunchAnswer::other_user:
      return std::unexpected(
          std::string("the running instance belongs to another user and refused this launch"));
    case LaunchAnswer::busy:
      return std::unexpected(std::string("the running instance is starting and has too many launches waiting"));
    case LaunchAnswer::unreadable:
      break;
  }
  return std::unexpected(std::string("the running instance could not read this launch and refused it"));
}

std::expected<Connect, std::string> try_forward(const sockaddr_un& address, const std::string& frame) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(os_error("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == ENOENT) return Connect::nobody;
    if (errno == ECONNREFUSED) return Connect::stale;
    return std::unexpected(os_error("connect"));
  }
  // An instance that refuses the launch says so as soon as it has looked at
  // the peer, and may close before the whole frame is sent.
  const bool written = write_all(fd.get(), frame);
  if (auto answered = answer_of(fd.get()); !answered) return std::unexpected(answered.error());
  if (!written) return std::unexpected(os_error("send"));
  return Connect::sent;
}

// A launch's try to reach the running instance: its frame was sent, or this
// launch holds the lock and nobody listens.
struct Reach {
  bool sent = false;
  Fd lock;
  sockaddr_un address{};
};

// The running instance holds the lock for its life, and only the holder may
// replace or bind the socket: two launches at once cannot both take over a
// socket file that looks stale to both.
std::expected<Reach, std::string> reach_running(const std::filesystem::path& socket,
                                                const std::filesystem::path& lock_path,
                                                const LaunchMessage& self, MakeLock make = MakeLock::yes) {
  auto frame = encode(self);
  if (!frame) return std::unexpected(frame.error());
  auto address = address_of(socket);
  if (!address) return std::unexpected(address.error());
  // No lock file: no instance ever ran here (one holds it for its life).
  if (make == MakeLock::no && ::access(lock_path.c_str(), F_OK) != 0 && errno == ENOENT) {
    return Reach{false, Fd(), *address};
  }
  auto lock = lock_file(lock_path, make);
  if (!lock) return std::unexpected(lock.error());
  for (int attempt = 0;; ++attempt) {
    const bool holder = ::flock(lock->get(), LOCK_EX | LOCK_NB) == 0;
    if (!holder && errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(os_error("flock " + lock_path.string()));
    auto forwarded = try_forward(*address, *frame);
    if (!forwarded) return std::unexpected(forwarded.error());
    if (*forwarded == Connect::sent) return Reach{true, Fd(), *address};
    if (holder) return Reach{false, std::move(*lock), *address};
    // The holder is starting and does not listen yet.
    if (attempt == kClaimAttempts) {
      return std::unexpected("the running instance holds " + lock_path.string() + " but does not answer at " +
                             socket.string());
    }
    std::this_thread::sleep_for(kClaimRetryPause);
  }
}

bool valid_identifier(const std::string& identifier) {
  return !identifier.empty() && identifier != "." && identifier != ".." &&
         identifier.find('/') == std::string::npos;
}

}  // namespace

Places own_places() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof(host) - 1);
  return {runtime ? runtime : "", "/run/user/" + std::to_string(::getuid()), platform::local_app_data(), "/tmp",
          host, ::getuid()};
}

std::expected<SocketPlace, std::string> socket_path(const std::string& identifier, const Places& places) {
  if (!valid_identifier(identifier))
    return std::unexpected("invalid identifier for the single-instance socket: " + identifier);
  const std::string name = identifier + ".sock";
  if (places.session_runtime.starts_with('/')) return SocketPlace{std::filesystem::path(places.session_runtime) / name, ""};
  const auto in = [&](const std::filesystem::path& folder, const std::string& ending) {
    const auto path = folder / name;
    return SocketPlace{path,
                       "no XDG_RUNTIME_DIR" + ending + ": the single-instance socket is at " + path.string()};
  };
  if (private_to(places.user_runtime, places.uid)) return in(places.user_runtime, "");
  auto linked = folder_through_link(identifier, places);
  if (linked) return in(*linked, "");
  if (!linked.error().no_data_folder) {
    return std::unexpected("no XDG_RUNTIME_DIR, and no private folder for the socket: " + linked.error().why);
  }
  auto unnamed = make_private_folder(identifier, places);
  if (!unnamed)
    return std::unexpected("no XDG_RUNTIME_DIR, and no private folder for the socket: " + unnamed.error());
  SocketPlace place = in(*unnamed, ", and no data folder to note the socket in (" + linked.error().why + ")");
  place.note += ", where no later launch finds it, so each launch runs a Plexa of its own";
  return place;
}

std::optional<std::filesystem::path> find_socket_path(const std::string& identifier, const Places& places) {
  if (!valid_identifier(identifier)) return std::nullopt;
  const std::string name = identifier + ".sock";
  if (places.session_runtime.starts_with('/')) return std::filesystem::path(places.session_runtime) / name;
  if (private_to(places.user_runtime, places.uid)) return places.user_runtime / name;
  if (!places.user_data) return std::nullopt;
  std::error_code error;
  const auto named = std::filesystem::read_symlink(link_of(*places.user_data / identifier, places), error);
  if (error || !private_to(named, places.uid)) return std::nullopt;
  return named / name;
}

// Listens from the claim on, so that a launch hears its answer at once; what
// it takes before serve() waits (a few at most) for the handler.
struct Instance::Listener {
  Fd lock;
  Fd socket;
  Fd wake_read;
  Fd wake_write;
  std::thread thread;
  std::mutex mutex;
  std::function<void(LaunchMessage)> on_message;
  std::vector<LaunchMessage> waiting;

  // Hands `message` on, or keeps it for serve(); false when too many wait.
  bool take(LaunchMessage message) {
    std::function<void(LaunchMessage)> handler;
    {
      std::lock_guard guard(mutex);
      if (!on_message) {
        if (waiting.size() >= kMaxWaitingLaunches) return false;
        waiting.push_back(std::move(message));
        return true;
      }
      handler = on_message;
    }
    guarded([&] { handler(std::move(message)); });
    return true;
  }

  void loop(uid_t owner) {
    pollfd fds[2] = {{socket.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      Fd client(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) continue;
      if (auto message = read_launch(client.get(), owner)) {
        tell_launch(client.get(), take(std::move(*message)) ? LaunchAnswer::taken : LaunchAnswer::busy);
      }
    }
  }
};

Instance::Instance(std::filesystem::path path, uid_t owner) : path_(std::move(path)), owner_(owner) {}

Instance::~Instance() {
  if (!listener_) return;
  if (listener_->thread.joinable()) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(listener_->wake_write.get(), &byte, 1);
    listener_->thread.join();
  }
  // Still under the lock: a launch that takes it next finds no socket file.
  ::unlink(path_.c_str());
}

std::filesystem::path Instance::lock_path() const { return path_.string() + ".lock"; }

std::expected<Claim, std::string> Instance::claim(const LaunchMessage& self) {
  if (listener_) return Claim::primary;
  auto reach = reach_running(path_, lock_path(), self);
  if (!reach) return std::unexpected(reach.error());
  if (reach->sent) return Claim::forwarded;

  // What is left at the path is a crashed instance's socket file.
  struct stat info {};
  if (::lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path_.c_str());
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return std::unexpected(os_error("socket"));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&reach->address), sizeof(reach->address)) != 0) {
    return std::unexpected(os_error("bind " + path_.string()));
  }
  ::chmod(path_.c_str(), 0600);
  if (::listen(socket.get(), 16) != 0) {
    ::unlink(path_.c_str());
    return std::unexpected(os_error("listen"));
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ::unlink(path_.c_str());
    return std::unexpected(os_error("pipe"));
  }
  listener_ = std::make_unique<Listener>();
  listener_->socket = std::move(socket);
  listener_->wake_read = Fd(pipe_fds[0]);
  listener_->wake_write = Fd(pipe_fds[1]);
  listener_->lock = std::move(reach->lock);
  listener_->thread = std::thread([listener = listener_.get(), owner = owner_] { listener->loop(owner); });
  return Claim::primary;
}

std::expected<bool, std::string> Instance::hand_over(const LaunchMessage& self) {
  auto reach = reach_running(path_, lock_path(), self, MakeLock::no);
  if (!reach) return std::unexpected(reach.error());
  // A lock this launch took goes with it: nobody runs.
  return reach->sent;
}

void Instance::serve(std::function<void(LaunchMessage)> on_message) {
  if (!listener_) return;
  // Under the lock: a launch that comes meanwhile goes after those that
  // waited.
  std::lock_guard guard(listener_->mutex);
  if (listener_->on_message) return;
  listener_->on_message = std::move(on_message);
  for (LaunchMessage& message : std::exchange(listener_->waiting, {})) {
    guarded([&] { listener_->on_message(std::move(message)); });
  }
}

}  // namespace plexa::fw::single_instance
