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
#include <thread>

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

// One connection: the peer must be this user; the frame must be whole,
// bounded and well formed. Anything else is dropped without an answer.
std::optional<LaunchMessage> read_launch(int fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || !peer_allowed(peer.uid, getuid())) {
    return std::nullopt;
  }
  const timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  unsigned char prefix[4];
  if (!read_exact(fd, reinterpret_cast<char*>(prefix), sizeof(prefix))) return std::nullopt;
  const std::size_t size = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                           (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]};
  if (size > kMaxMessage) return std::nullopt;
  std::string body(size, '\0');
  if (!read_exact(fd, body.data(), size)) return std::nullopt;
  auto message = decode_body(body);
  if (!message) return std::nullopt;
  return std::move(*message);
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

std::expected<Fd, std::string> lock_file(const std::filesystem::path& path) {
  Fd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(os_error("open " + path.string()));
  return lock;
}

// The private folder named by the link of this host in the user's data
// folder, made when the link names none.
std::expected<std::filesystem::path, std::string> folder_through_link(const std::string& identifier,
                                                                      const Places& places) {
  if (!places.user_data) return std::unexpected(places.user_data.error());
  const auto data = *places.user_data / identifier;
  if (auto made = common::create_private_dirs(data); !made) {
    return std::unexpected(data.string() + " cannot be made: " + made.error());
  }
  std::string host = places.host.empty() ? "localhost" : places.host;
  std::ranges::replace(host, '/', '_');
  const std::filesystem::path link = data / ("runtime-" + host);
  const std::filesystem::path link_lock = link.string() + ".lock";
  auto lock = lock_file(link_lock);
  if (!lock) return std::unexpected(lock.error());
  for (int attempt = 0; ::flock(lock->get(), LOCK_EX | LOCK_NB) != 0; ++attempt) {
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(os_error("flock " + link_lock.string()));
    if (attempt == kClaimAttempts) return std::unexpected("another launch holds " + link_lock.string());
    std::this_thread::sleep_for(kClaimRetryPause);
  }
  std::error_code error;
  if (auto named = std::filesystem::read_symlink(link, error); !error && private_to(named, places.uid)) {
    return named;
  }
  std::string folder = (places.temp / (identifier + "-XXXXXX")).string();
  if (::mkdtemp(folder.data()) == nullptr) return std::unexpected(os_error("mkdtemp " + folder));
  // What was there names a folder that is gone or not private to this user.
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
    ::rmdir(folder.c_str());
    return std::unexpected(os_error("unlink " + link.string()));
  }
  if (::symlink(folder.c_str(), link.c_str()) != 0) {
    ::rmdir(folder.c_str());
    return std::unexpected(os_error("symlink " + link.string()));
  }
  return folder;
}

enum class Connect { sent, nobody, stale };

std::expected<Connect, std::string> try_forward(const sockaddr_un& address, const std::string& frame) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(os_error("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == ENOENT) return Connect::nobody;
    if (errno == ECONNREFUSED) return Connect::stale;
    return std::unexpected(os_error("connect"));
  }
  if (!write_all(fd.get(), frame)) return std::unexpected(os_error("send"));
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
                                                const std::filesystem::path& lock_path, const LaunchMessage& self) {
  auto frame = encode(self);
  if (!frame) return std::unexpected(frame.error());
  auto address = address_of(socket);
  if (!address) return std::unexpected(address.error());
  auto lock = lock_file(lock_path);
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

}  // namespace

Places own_places() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof(host) - 1);
  return {runtime ? runtime : "", "/run/user/" + std::to_string(::getuid()), platform::local_app_data(), "/tmp",
          host, ::getuid()};
}

std::expected<SocketPlace, std::string> socket_path(const std::string& identifier, const Places& places) {
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string::npos) {
    return std::unexpected("invalid identifier for the single-instance socket: " + identifier);
  }
  const std::string name = identifier + ".sock";
  if (places.session_runtime.starts_with('/')) return SocketPlace{std::filesystem::path(places.session_runtime) / name, ""};
  auto folder = private_to(places.user_runtime, places.uid) ? places.user_runtime
                                                            : folder_through_link(identifier, places);
  if (!folder) return std::unexpected("no XDG_RUNTIME_DIR, and no private folder for the socket: " + folder.error());
  const auto path = *folder / name;
  return SocketPlace{path, "no XDG_RUNTIME_DIR: the single-instance socket is at " + path.string()};
}

struct Instance::Listener {
  Fd lock;
  Fd socket;
  Fd wake_read;
  Fd wake_write;
  std::thread thread;

  void loop(const std::function<void(LaunchMessage)>& on_message) {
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
      if (auto message = read_launch(client.get())) {
        guarded([&] { on_message(std::move(*message)); });
      }
    }
  }
};

Instance::Instance(std::filesystem::path path) : path_(std::move(path)) {}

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
  return Claim::primary;
}

std::expected<bool, std::string> Instance::hand_over(const LaunchMessage& self) {
  auto reach = reach_running(path_, lock_path(), self);
  if (!reach) return std::unexpected(reach.error());
  // A lock this launch took goes with it: nobody runs.
  return reach->sent;
}

void Instance::serve(std::function<void(LaunchMessage)> on_message) {
  if (!listener_ || listener_->thread.joinable()) return;
  on_message_ = std::move(on_message);
  listener_->thread = std::thread([listener = listener_.get(), this] { listener->loop(on_message_); });
}

}  // namespace plexa::fw::single_instance
