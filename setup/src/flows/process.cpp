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
#include "platform/launcher.hpp"

namespace plexa::setup {

WorkFolder::WorkFolder(std::filesystem::path temp_dir) : temp_dir_(std::move(temp_dir)) {}

// The folder is made on the first call, and later calls return the same path. The lock spans the
// test and the creation, so two threads cannot each make one. A failed mkdtemp leaves path_ unset,
// so the next call tries again.
std::expected<std::filesystem::path, int> WorkFolder::get() {
  std::lock_guard lock(mutex_);
  if (path_) return *path_;
  // mkdtemp writes the final name over the X's in this buffer, so pattern itself holds the real
  // path afterwards.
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
  // A relative or empty TMPDIR is passed over, so the result is an absolute path either way.
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Child, int> Child::start(int program_fd, const std::vector<std::string>& argv) {
  // The child needs a process group of its own because terminate() signals the group that carries
  // its pid.
  auto pid = platform::spawn_process(program_fd, argv, platform::SpawnGroup::own_group, platform::SpawnStreams::quiet);
  if (!pid) return std::unexpected(pid.error());
  return Child(*pid);
}

std::expected<Child, int> Child::start_fd(int program_fd, const std::string& name,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  return start(program_fd, argv);
}

std::expected<Child, int> Child::start_path(const std::filesystem::path& program,
                                            const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return start(-1, argv);
}

std::expected<std::optional<int>, int> Child::try_wait() {
  int status = 0;
  pid_t done = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, which leaves code empty below.
  while ((done = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done < 0) return std::unexpected(errno);
  std::optional<int> code;
  // A death by signal is folded into the exit code as shells do it: SIGKILL (9) gives 137.
  if (done != 0) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return code;
}

std::optional<int> flows_watch(Child& child, common::Clock& clock, const std::function<void()>& on_cycle) {
  const auto started = clock.monotonic_now();
  for (;;) {
    auto state = child.try_wait();
    if (!state) return std::nullopt;
    // This tests whether a code is there, not its value, so an exit code of 0 also ends the watch.
    if (*state) return **state;
    if (clock.monotonic_now() - started > kComponentLimit) {
      child.terminate();
      return std::nullopt;
    }
    on_cycle();
    clock.sleep_for(kWatchCycle);
  }
}

// The negative pid reaches helpers that stayed in the child's group too. The blocking wait then
// reaps the child, so no zombie is left.
void Child::terminate() {
  ::kill(-pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace plexa::setup
