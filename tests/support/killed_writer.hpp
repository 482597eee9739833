// Crash tests of stores: a forked child writes records one after the other
// and is killed (SIGKILL) at a random point of its writes; the test then
// opens the store again and looks at what the kill left.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace plexa::test {

// Runs `write(n)` for n = 1, 2, ... in a child process and kills it after a
// random number (0..3) of finished writes, so the kill lands before, inside
// or after a write. Returns how many writes the parent saw finish: the child
// may have finished more before the kill reached it.
inline int kill_writer_at_random_point(const std::function<void(int)>& write, std::mt19937& random) {
  int report[2];
  if (::pipe(report) != 0) {
    ADD_FAILURE() << "pipe";
    return 0;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    for (int n = 1;; ++n) {
      write(n);
      const char done = 1;
      if (::write(report[1], &done, 1) != 1) ::_exit(1);
    }
  }
  ::close(report[1]);
  const int finished = std::uniform_int_distribution<int>(0, 3)(random);
  int seen = 0;
  char done = 0;
  while (seen < finished && ::read(report[0], &done, 1) == 1) ++seen;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(report[0]);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";
  return seen;
}

// The names in `folder` and below it that are temporaries of atomic_write.
inline std::vector<std::string> temporaries_in(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) found.push_back(name);
  }
  return found;
}

}  // namespace plexa::test
