#include "platform/launcher.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "common/encoding.hpp"
#include "common/files.hpp"

extern char** environ;

namespace plexa::platform {

bool url_has_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::expected<std::vector<std::string>, std::string> url_open_argv(const std::string& url) {
  if (url.empty()) return std::unexpected(std::string("the URL is empty"));
  if (!url_has_scheme(url)) return std::unexpected("not an absolute URL: " + url);
  return std::vector<std::string>{"xdg-open", url};
}

namespace {

// Whether the desktop has a program for addresses of `scheme`: a default
// handler (its desktop entries and mimeapps.list, which xdg-open asks too),
// or the browser list of $BROWSER, xdg-open's fall-back. xdg-open itself
// ends in failure only after it was started, where nobody hears of it.
bool desktop_opens(const std::string& scheme) {
  if (const char* browser = std::getenv("BROWSER"); browser != nullptr && browser[0] != '\0') return true;
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme.c_str());
  if (handler == nullptr) return false;
  g_object_unref(handler);
  return true;
}

}  // namespace

std::expected<void, std::string> open_url(const std::string& url) {
  auto argv = url_open_argv(url);
  if (!argv) return std::unexpected(argv.error());
  std::string scheme = url.substr(0, url.find(':'));
  std::ranges::transform(scheme, scheme.begin(), common::ascii_lower);
  if (!desktop_opens(scheme)) {
    return std::unexpected(fmt::format("no program on this PC is set up to open {} links", scheme));
  }
  if (auto started = launch_detached(argv->front(), {argv->begin() + 1, argv->end()}); !started) {
    return std::unexpected("xdg-open: " + common::os_error_text(started.error()));
  }
  return {};
}

namespace {

// Runs the program open at `program_fd` in place of this (forked) process;
// returns only when the exec failed. Async-signal-safe.
void exec_descriptor(int program_fd, char* const argv[]) {
  // A script's interpreter opens it again as /dev/fd/N, so the descriptor
  // stays open across the exec for a "#!" file (only in this child); the
  // kernel refuses a close-on-exec one with ENOENT. A binary never sees it.
  char start[2] = {};
  if (::pread(program_fd, start, sizeof start, 0) == static_cast<ssize_t>(sizeof start) && start[0] == '#' &&
      start[1] == '!') {
    ::fcntl(program_fd, F_SETFD, 0);
  }
  ::execveat(program_fd, "", argv, environ, AT_EMPTY_PATH);
}

// Marks every descriptor from `first` on close-on-exec (above the standard
// three, and a channel handed on as 3), so the child's program inherits
// none of ours, whatever a library opened without the flag; the start's
// report pipe goes at the exec as it should. Without close_range (a kernel
// before 5.11), each possible descriptor up to `open_max` is marked.
// Async-signal-safe.
void close_on_exec_from(int first, long open_max) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (long fd = first; fd < open_max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

}  // namespace

void child_holds_back_no_signal() {
  // A caught signal goes back to its default action at exec by itself; an
  // ignored one would stay ignored. Taken back here, before the mask lets
  // anything through, so no handler of the parent's runs in the child.
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  ::sigemptyset(&by_default.sa_mask);
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction given {};
    // SIGKILL, SIGSTOP and the C library's own refuse, and need nothing.
    if (::sigaction(number, nullptr, &given) != 0 || given.sa_handler == SIG_DFL) continue;
    ::sigaction(number, &by_default, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

std::expected<int, int> spawn_process(int program_fd, const std::vector<std::string>& argv_words, SpawnGroup group,
                                      SpawnStreams streams, int channel) {
  // Everything the child needs is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> words = argv_words;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const bool search = words.front().find('/') == std::string::npos;

  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int null = streams == SpawnStreams::quiet ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
  if (streams == SpawnStreams::quiet && null < 0) return std::unexpected(errno);
  // The start's error comes back through a pipe that exec closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    if (null >= 0) ::close(null);
    return std::unexpected(error);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    if (null >= 0) ::close(null);
    return std::unexpected(error);
  }
  if (pid == 0) {
    ::close(report[0]);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
    if (group == SpawnGroup::own_session) {
      ::setsid();
    } else if (group == SpawnGroup::own_group) {
      ::setpgid(0, 0);
    }
    // The channel takes descriptor 3; what else of the start's is there
    // moves up first.
    constexpr int channel_in_child = 3;
    if (channel == channel_in_child) {
      ::fcntl(channel, F_SETFD, 0);
    } else if (channel >= 0) {
      if (report[1] == channel_in_child) report[1] = ::fcntl(report[1], F_DUPFD_CLOEXEC, channel_in_child + 1);
      if (program_fd == channel_in_child) program_fd = ::fcntl(program_fd, F_DUPFD_CLOEXEC, channel_in_child + 1);
      ::dup2(channel, channel_in_child);
    }
    close_on_exec_from(channel >= 0 ? channel_in_child + 1 : channel_in_child, open_max);
    child_holds_back_no_signal();
    if (program_fd >= 0) {
      exec_descriptor(program_fd, argv.data());
    } else if (search) {
      ::execvp(argv[0], argv.data());
    } else {
      ::execv(argv[0], argv.data());
    }
    const int error = errno;
    [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  if (group == SpawnGroup::own_group) ::setpgid(pid, pid);
  if (null >= 0) ::close(null);
  ::close(report[1]);
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error);
  }
  return pid;
}

namespace {

// Starts argv in a session of its own; a thread reaps it when it ends.
std::expected<void, int> launch(int program_fd, const std::vector<std::string>& words, SpawnStreams streams) {
  auto pid = spawn_process(program_fd, words, SpawnGroup::own_session, streams);
  if (!pid) return std::unexpected(pid.error());
  std::thread([pid = *pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

std::expected<void, int> launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  return launch(-1, words, SpawnStreams::quiet);
}

std::expected<void, int> launch_detached_fd(int program_fd, const std::string& name,
                                            const std::vector<std::string>& args, SpawnStreams streams) {
  std::vector<std::string> words{name};
  words.insert(words.end(), args.begin(), args.end());
  return launch(program_fd, words, streams);
}

}  // namespace plexa::platform
