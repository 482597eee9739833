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

// Runs `rounds` kills of kill_writer_at_random_point, the writer of round r
// calling `write(r, n)`; after each kill, `reopen(r, any_finished)` opens the
// store again and looks at what the kill left. Until a write has been seen to
// finish (`any_finished`), every writer may have been killed before its first
// rename, so a missing record is allowed.
inline void kill_writers_then_reopen(int rounds, const std::function<void(int round, int n)>& write,
                                     const std::function<void(int round, bool any_finished)>& reopen) {
  std::mt19937 random(std::random_device{}());
  bool any_finished = false;
  for (int round = 0; round < rounds; ++round) {
    const int finished = kill_writer_at_random_point([&](int n) { write(round, n); }, random);
    any_finished = any_finished || finished > 0;
    reopen(round, any_finished);
  }
}

// A record of `size` bytes of one letter, the letter picked by `n`: kills
// inside large records are likely, and a whole record reads as one letter.
inline std::string one_letter_record(int n, std::size_t size) {
  return std::string(size, static_cast<char>('a' + n % 26));
}

// Whether `text` is one of the records of one_letter_record(…, size).
inline bool whole_one_letter_record(const std::string& text, std::size_t size) {
  return text.size() == size && text.find_first_not_of(text.front()) == std::string::npos;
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
