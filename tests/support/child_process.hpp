// Runs a program of the project as a child process for whole-program tests:
// chosen arguments and environment additions, standard output and error
// captured to files, waited for with a time limit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wait_limit.hpp"

// Starts a program with its output sent to files and polls it without blocking, so a test can read
// what has been written so far while the child still runs. The constructor spawns, wait() reaps
// and stores the result, and the destructor kills and reaps a child that wait() has not yet
// collected. That stored result also tells terminate() and the destructor whether the pid may
// still be signalled.
extern char** environ;

namespace plexa::test {

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, const std::filesystem::path& output_dir)
      : stdout_path_(output_dir / "stdout.txt"), stderr_path_(output_dir / "stderr.txt") {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
      std::string text = *entry;
      auto eq = text.find('=');
      // Splits at the first '=' only, so "A=b=c" gives the name "A" and the value "b=c".
      if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
    // Applied after the inherited entries, so a name present in both takes the caller's value.
    for (const auto& [key, value] : env) merged[key] = value;
    std::vector<std::string> env_texts;
    for (const auto& [key, value] : merged) env_texts.push_back(key + "=" + value);

    std::vector<std::string> argv_texts{program};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_texts is complete, since a later insertion could move the
    // strings; it must also outlive the spawn call.
    for (auto& a : argv_texts) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened in the child as its descriptor 1. O_CREAT makes the file but not its folder, so
    // output_dir must already exist.
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit code, or nothing when the child is still running after `limit`
  // (or ended by a signal: then -signal).
  std::optional<int> wait(std::chrono::milliseconds limit = kWaitLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // A normal exit with code 3 gives 3, while an end by SIGKILL gives -9. Once set, later
        // calls return this without asking for the reaped pid again.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      // Checked after waitpid, so even a zero limit polls the child once.
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

  void terminate() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
  }

  std::string standard_output() const { return read(stdout_path_); }
  std::string standard_error() const { return read(stderr_path_); }

 private:
  // Takes the file as it is now, so a running child's last line may be incomplete.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls `condition` every 50 ms until it holds or `limit` passes.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = kWaitLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a zero limit still tests the condition once.
  return condition();
}

}  // namespace plexa::test
