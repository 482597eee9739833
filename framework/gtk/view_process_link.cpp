#include "view_process_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/threads.hpp"
#include "platform/launcher.hpp"

namespace plexa::fw::gtk {
namespace {

// The private memory `pid` holds (resident pages less those of files and
// shared memory), or nothing once it is gone.
std::optional<std::uint64_t> private_memory(int pid) {
  std::ifstream statm(fmt::format("/proc/{}/statm", pid));
  std::uint64_t size = 0, resident = 0, shared = 0;
  if (!(statm >> size >> resident >> shared)) return std::nullopt;
  return (resident - std::min(resident, shared)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? std::string("it ended") : fmt::format("it ended with code {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return fmt::format("it was ended by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
  return "it ended";
}

// Starts this program, the very file that runs now, in its child webview
// mode with `channel` as descriptor 3; its process id, or the start's error.
std::expected<int, std::string> spawn_view_process(int channel) {
  std::error_code unknown;
  std::string name = std::filesystem::read_symlink("/proc/self/exe", unknown).filename().string();
  if (const auto deleted = name.find(" (deleted)"); deleted != std::string::npos) name.resize(deleted);
  const int program = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (program < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto pid = platform::spawn_process(program, {name.empty() ? "plexa" : name, std::string(view_process_switch)},
                                     platform::SpawnGroup::callers, platform::SpawnStreams::inherit, channel);
  ::close(program);
  if (!pid) return std::unexpected(std::string(std::strerror(pid.error())));
  return *pid;
}

}  // namespace

std::expected<std::shared_ptr<ViewProcessLink>, std::string> ViewProcessLink::start(const ViewStart& start,
                                                                                   std::uint64_t memory_max, Post post,
                                                                                   Hooks hooks) {
  const std::string first = view_message(start);
  if (first.empty()) return std::unexpected(std::string("the view's settings are too long to send"));
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return std::unexpected(fmt::format("no channel for the view's process: {}", std::strerror(errno)));
  }
  std::shared_ptr<ViewProcessLink> link(
      new ViewProcessLink(ends[0], ends[1], memory_max, std::move(post), std::move(hooks)));
  // The first message waits in the channel for the process.
  if (!link->send_text(first)) return std::unexpected(std::string("the view's process did not take its settings"));
  auto reader = common::spawn_named("view-process", [link] { link->run(); });
  if (!reader) return std::unexpected("no thread for the view's process: " + reader.error());
  reader->detach();
  return link;
}

ViewProcessLink::ViewProcessLink(int channel, int process_end, std::uint64_t memory_max, Post post, Hooks hooks)
    : channel_(channel),
      process_end_(process_end),
      memory_max_(memory_max),
      post_(std::move(post)),
      hooks_(std::move(hooks)) {}

ViewProcessLink::~ViewProcessLink() {
  ::close(channel_);
  if (process_end_ >= 0) ::close(process_end_);
}

bool ViewProcessLink::send(const ViewCommand& command) const { return send_text(view_message(command)); }

bool ViewProcessLink::send_text(const std::string& message) const {
  if (message.empty()) return false;
  ssize_t sent = 0;
  while ((sent = ::send(channel_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return sent == static_cast<ssize_t>(message.size());
}

void ViewProcessLink::end() {
  ending_ = true;
  // The process reads the end of its channel and ends; the reader wakes.
  ::shutdown(channel_, SHUT_RDWR);
}

// Runs `fn` on the main thread and waits until it has run there, or the
// link is ending: at most one message is ever on its way to the main
// thread, so what the process sends waits in its channel, whose size the
// system bounds.
bool ViewProcessLink::hand_over(std::function<void()> fn) {
  auto ran = std::make_shared<std::promise<void>>();
  auto taken = ran->get_future();
  if (!post_([fn = std::move(fn), ran, keep = shared_from_this()] {
        fn();
        ran->set_value();
      })) {
    return false;
  }
  while (taken.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (ending_) return false;
  }
  return true;
}

void ViewProcessLink::run() {
  if (ending_) return;
  auto pid = spawn_view_process(process_end_);
  ::close(std::exchange(process_end_, -1));
  std::optional<std::string> why, told;
  if (pid) {
    pid_ = *pid;
    read_messages(why, told);
  } else {
    why = "it did not start: " + pid.error();
  }
  const std::string ended = pid ? wait_for_end(why.has_value()) : std::string();
  if (ending_) return;
  const std::string reason = why ? *why : told ? *told : ended;
  post_([self = shared_from_this(), reason] {
    if (!self->ending_.exchange(true) && self->hooks_.on_ended) self->hooks_.on_ended(reason);
  });
}

// Until the process ends or is to end: `why` gets the program's own reason
// to end it, `told` the process's.
void ViewProcessLink::read_messages(std::optional<std::string>& why, std::optional<std::string>& told) {
  std::string message(view_message_max_bytes, '\0');
  auto last_check = std::chrono::steady_clock::now() - view_process_memory_check_every;
  while (!ending_) {
    pollfd channel{channel_, POLLIN, 0};
    ::poll(&channel, 1, static_cast<int>(view_process_memory_check_every.count()));
    if (ending_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check >= view_process_memory_check_every) {
      last_check = now;
      if (private_memory(pid_).value_or(0) > memory_max_) {
        why = fmt::format("it held more than {} MiB", memory_max_ >> 20);
        return;
      }
    }
    if (channel.revents == 0) continue;
    const ssize_t got = ::recv(channel_, message.data(), message.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The other end closed: the process ended, or is ending.
    if (got <= 0) return;
    if (static_cast<std::size_t>(got) > message.size()) {
      why = fmt::format("it sent a message longer than {} bytes", view_message_max_bytes);
      return;
    }
    auto event = parse_view_event(std::string_view(message.data(), static_cast<std::size_t>(got)));
    if (!event) {
      why = "it sent what no view sends: " + event.error();
      return;
    }
    if (auto* ending = std::get_if<ViewEnding>(&*event)) {
      told = ending->why;
      continue;
    }
    if (!hand_over([this, event = std::move(*event)]() mutable {
          if (!ending_ && hooks_.on_event) hooks_.on_event(std::move(event));
        })) {
      return;
    }
  }
}

// Ends the process (at once, or when it has not ended by itself within the
// wait) and reaps it: how it ended.
std::string ViewProcessLink::wait_for_end(bool at_once) {
  ::shutdown(channel_, SHUT_RDWR);
  int status = 0;
  const auto limit = std::chrono::steady_clock::now() + view_process_end_wait;
  while (!at_once && std::chrono::steady_clock::now() < limit) {
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) return exit_text(status);
    if (reaped < 0 && errno != EINTR) return "it ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_text(status);
}

}  // namespace plexa::fw::gtk
