#include "platform/launcher.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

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

std::expected<void, std::string> open_url(const std::string& url) {
  auto argv = url_open_argv(url);
  if (!argv) return std::unexpected(argv.error());
  if (auto started = launch_detached(argv->front(), {argv->begin() + 1, argv->end()}); !started) {
    return std::unexpected("xdg-open: " + common::os_error_text(started.error()));
  }
  return {};
}

namespace {

// Starts argv (its first word the program, unless `program_fd` is open) in a
// session of its own through a middle process that ends at once.
std::expected<void, int> launch(int program_fd, std::vector<std::string> words) {
  // Everything the children need is made before fork: after it, only
  // async-signal-safe calls.
  const std::string path = words.front();
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const bool search = path.find('/') == std::string::npos;

  // The start's error comes back through a pipe that exec closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(error);
  }
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t child = ::fork();
    if (child == 0) {
      if (program_fd >= 0) {
        ::execveat(program_fd, "", argv.data(), environ, AT_EMPTY_PATH);
      } else if (search) {
        ::execvp(argv[0], argv.data());
      } else {
        ::execv(argv[0], argv.data());
      }
      const int error = errno;
      [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    if (child < 0) {
      const int error = errno;
      [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) return std::unexpected(error);
  return {};
}

}  // namespace

std::expected<void, int> launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  return launch(-1, std::move(words));
}

std::expected<void, int> launch_detached_fd(int program_fd, const std::string& name,
                                            const std::vector<std::string>& args) {
  std::vector<std::string> words{name};
  words.insert(words.end(), args.begin(), args.end());
  return launch(program_fd, std::move(words));
}

}  // namespace plexa::platform
