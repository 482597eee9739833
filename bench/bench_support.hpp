// What the benchmarks share: a scratch folder in memory where there is one,
// running a stock tool with its output thrown away, a child process forked
// with a pipe each way, a program's process tree and its end with every
// process it started, and the median of figures.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "file_text.hpp"

extern char** environ;

namespace plexa::bench {

namespace fs = std::filesystem;

class ScratchFolder {
 public:
  ScratchFolder() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "plexa-bench-XXXXXX").string();
    if (const char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs `argv` with its output thrown away; true when it exits with 0.
inline bool run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A forked child and the parent's ends of its two pipes; `pid` is -1 (and
// both ends too) when the pipes or the fork failed.
struct ForkedChild {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
};

// Forks a child that runs `body` with its own ends (what it reads from the
// parent, what it writes to it) and then ends; the parent gets the others.
inline ForkedChild fork_with_pipes(const std::function<void(int from_parent, int to_parent)>& body) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) return {};
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    body(down[0], up[1]);
    std::_Exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  if (pid < 0) {
    ::close(down[1]);
    ::close(up[0]);
    return {};
  }
  return {pid, down[1], up[0]};
}

// A process and all its descendants, the process first, from the lists of
// children /proc keeps for each of their threads.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t at = 0; at < tree.size(); ++at) {
    std::error_code error;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(tree[at]) / "task", error)) {
      std::istringstream listed(plexa::test::read_file_text(task.path() / "children"));
      for (pid_t child = 0; listed >> child;) {
        if (std::ranges::find(tree, child) == tree.end()) tree.push_back(child);
      }
    }
  }
  return tree;
}

// Ends a program, and then waits for the processes it started (WebKit's web
// and network processes, which outlive it for a moment and may still write
// into its folder) to end too, before that folder goes.
class EndsWithHelpers {
 public:
  explicit EndsWithHelpers(plexa::test::ChildProcess& program) : program_(program) {}
  EndsWithHelpers(const EndsWithHelpers&) = delete;
  EndsWithHelpers& operator=(const EndsWithHelpers&) = delete;
  ~EndsWithHelpers() {
    using namespace std::chrono_literals;
    constexpr auto within = 10s;
    if (!program_.started()) return;
    const std::vector<pid_t> helpers = process_tree(program_.pid());
    ::kill(program_.pid(), SIGKILL);
    (void)program_.wait(within);
    const auto limit = std::chrono::steady_clock::now() + within;
    for (const pid_t helper : helpers) {
      while (running(helper) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    }
  }

 private:
  // Gone, or a zombie: either way it writes nothing more.
  static bool running(pid_t pid) {
    const std::string stat = plexa::test::read_file_text(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto state = stat.rfind(") ");
    return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
  }

  plexa::test::ChildProcess& program_;
};

inline double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace plexa::bench
