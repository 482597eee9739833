// The process tree from /proc, and ending only our own descendants.
#include "platform/process_tree.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plexa::platform {
namespace {

// A child that sleeps until it is ended; reaped by the destructor.
class SleepingChild {
 public:
  SleepingChild() : pid_(::fork()) {
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~SleepingChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // The signal that ended it, waiting at most until it ends.
  int end_signal() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

const std::uint32_t self = static_cast<std::uint32_t>(::getpid());

TEST(ProcessTree, ParentsAndDescent) {
  SleepingChild child;
  ASSERT_GT(child.pid(), 0u);
  EXPECT_EQ(process_parent(self), static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(process_parent(child.pid()), self);
  EXPECT_TRUE(process_descends_from(child.pid(), self));
  EXPECT_TRUE(process_descends_from(child.pid(), static_cast<std::uint32_t>(::getppid())));
  EXPECT_FALSE(process_descends_from(self, child.pid()));
  EXPECT_FALSE(process_descends_from(child.pid(), child.pid()));
  EXPECT_FALSE(process_parent(0xFFFFFFF0u).has_value());
  EXPECT_EQ(process_program_name(self), std::string(program_invocation_short_name));
}

TEST(ProcessTree, OnlyADescendantIsEnded) {
  SleepingChild child;
  // Not below itself: refused, and the process runs on.
  auto refused = process_kill_descendant(child.pid(), child.pid());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "not a process of this program");
  EXPECT_TRUE(child.running());

  ASSERT_TRUE(process_kill_descendant(child.pid(), self).has_value());
  EXPECT_EQ(child.end_signal(), SIGKILL);
  // The id now names nothing.
  EXPECT_FALSE(process_kill_descendant(child.pid(), self).has_value());
}

}  // namespace
}  // namespace plexa::platform
