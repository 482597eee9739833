// Work folder, descriptors and the started components.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "flows/flows.hpp"

extern char** environ;

namespace plexa::setup {

WorkFolder::WorkFolder(std::filesystem::path temp_dir) : temp_dir_(std::move(temp_dir)) {}

std::expected<std::filesystem::path, int> WorkFolder::get() {
  std::lock_guard lock(mutex_);
  if (path_) return *path_;
  std::string pattern = (temp_dir_ / ("Plexa-setup-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno);
  path_ = pattern;
  return *path_;
}

std::optional<std::filesystem::path> WorkFolder::made() const {
  std::lock_guard lock(mutex_);
  return path_;
}

std::filesystem::path setup_temp_dir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Child, int> Child::start(int program_fd, const std::filesystem::path& program,
                                       const std::vector<std::string>& argv_words) {
  std::vector<std::string> words = argv_words;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string path = program.string();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(error);
  }
  if (pid == 0) {
    ::close(report[0]);
    ::setpgid(0, 0);
    if (program_fd >= 0) {
      ::execveat(program_fd, "", argv.data(), environ, AT_EMPTY_PATH);
    } else {
      ::execve(path.c_str(), argv.data(), environ);
    }
    const int error = errno;
    [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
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
  return Child(pid);
}

std::expected<Child, int> Child::start_fd(int program_fd, const std::string& name,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  return start(program_fd, {}, argv);
}

std::expected<Child, int> Child::start_path(const std::filesystem::path& program,
                                            const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return start(-1, program, argv);
}

Child::~Child() {
  // A child still running when its flow ends is left to run; reaping it
  // would block.
}

std::expected<std::optional<int>, int> Child::try_wait() {
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done < 0) return std::unexpected(errno);
  std::optional<int> code;
  if (done != 0) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return code;
}

void Child::terminate() {
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace plexa::setup
