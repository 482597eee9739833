// Efficiency mode on real processes, read back from the kernel: a child's
// threads go to SCHED_BATCH and back, a thread that keeps its scheduling is
// skipped, and a process id that names another process is refused.
#include "platform/scheduling.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <latch>
#include <thread>

#include "common/threads.hpp"

namespace plexa::platform {
namespace {

// Switches efficiency mode on and off for a forked child and for the test's own process, then asks
// the kernel which policy and nice value each thread ended up with. Every request takes a
// ProcessIdentity, a pid paired with its start ticks, which identity_of looks up in the system's
// process list; a pid it cannot find comes back with start ticks 0. Tests on their own threads
// hold them at a latch until the policies are read, because a thread that has ended has none to
// read.
ProcessIdentity identity_of(std::uint32_t pid) {
  for (const auto& process : system_process_facts()->processes()) {
    if (process.pid == pid) return process.identity();
  }
  return {pid, 0};
}

class Sleeper {
 public:
  Sleeper() : pid_(::fork()) {
    // The child stays in this branch until it is killed and never returns into the test body, so
    // only the parent runs the checks.
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_;
};

TEST(Scheduling, ChildIntoEfficiencyModeAndBack) {
  Sleeper child;
  auto scheduling = system_process_scheduling();
  const ProcessIdentity who = identity_of(child.pid());
  // Stops here when the child was not found, since an identity with start ticks 0 would make the
  // later answers meaningless.
  ASSERT_NE(who.start_ticks, 0u);

  ASSERT_TRUE(scheduling->set_efficiency(who, true));
  EXPECT_EQ(::sched_getscheduler(static_cast<pid_t>(child.pid())), SCHED_BATCH);
  const int nice_on = ::getpriority(PRIO_PROCESS, child.pid());
  // Raising the nice value needs no special right, but lowering it again does, so 5 is expected
  // only where the way back is open.
  EXPECT_EQ(nice_on, scheduling_priority_undoable(child.pid()) ? 5 : 0);

  ASSERT_TRUE(scheduling->set_efficiency(who, false));
  EXPECT_EQ(::sched_getscheduler(static_cast<pid_t>(child.pid())), SCHED_OTHER);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, child.pid()), 0);
}

TEST(Scheduling, AnotherProcessUnderTheSameIdOrNoneIsRefused) {
  Sleeper child;
  auto scheduling = system_process_scheduling();
  ProcessIdentity who = identity_of(child.pid());
  // One tick off stands for a reused pid: the number matches a live process, the start does not.
  who.start_ticks += 1;
  EXPECT_FALSE(scheduling->set_efficiency(who, true));
  EXPECT_EQ(::sched_getscheduler(static_cast<pid_t>(child.pid())), SCHED_OTHER);

  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  EXPECT_FALSE(scheduling->set_efficiency({static_cast<std::uint32_t>(ended), 1}, true));
}

TEST(Scheduling, OwnThreadThatKeepsItsSchedulingIsSkipped) {
  // One count for each thread, so both thread ids are stored before the main thread reads them.
  std::latch ready(2);
  std::latch finish(1);
  std::atomic<std::int32_t> kept_tid{0};
  std::atomic<std::int32_t> plain_tid{0};
  auto kept = common::spawn_named("keeps", [&] {
    (void)common::keep_scheduling_of_this_thread();
    kept_tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
    ready.count_down();
    finish.wait();
  });
  auto plain = common::spawn_named("plain", [&] {
    plain_tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
    ready.count_down();
    finish.wait();
  });
  ASSERT_TRUE(kept && plain);
  ready.wait();
  auto scheduling = system_process_scheduling();
  const ProcessIdentity self = identity_of(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(scheduling->set_efficiency(self, true));
  const int kept_policy = ::sched_getscheduler(kept_tid);
  const int plain_policy = ::sched_getscheduler(plain_tid);
  // Pid 0 means the calling thread.
  const int main_policy = ::sched_getscheduler(0);
  ASSERT_TRUE(scheduling->set_efficiency(self, false));
  const int plain_after = ::sched_getscheduler(plain_tid);
  finish.count_down();
  kept->join();
  plain->join();

  EXPECT_EQ(kept_policy, SCHED_OTHER);
  EXPECT_EQ(plain_policy, SCHED_BATCH);
  EXPECT_EQ(main_policy, SCHED_BATCH);
  EXPECT_EQ(plain_after, SCHED_OTHER);
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
}

TEST(Scheduling, RealTimeThreadsKeepTheirPolicyBothWays) {
  std::latch ready(1);
  std::latch finish(1);
  std::atomic<std::int32_t> tid{0};
  std::atomic<int> made{-1};
  std::thread real_time([&] {
    const sched_param fifo{.sched_priority = 1};
    made = ::sched_setscheduler(0, SCHED_FIFO, &fifo) == 0 ? 0 : errno;
    tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
    ready.count_down();
    finish.wait();
  });
  ready.wait();
  if (made != 0) {
    // GTEST_SKIP returns from the test, and destroying a std::thread that is still joinable ends
    // the whole program, so release and join come first.
    finish.count_down();
    real_time.join();
    GTEST_SKIP() << "no right to make a real-time thread here";
  }
  auto scheduling = system_process_scheduling();
  const ProcessIdentity self = identity_of(static_cast<std::uint32_t>(::getpid()));
  // Kept in a variable and checked after the join, because an ASSERT here could return with the
  // thread still waiting.
  const bool on = scheduling->set_efficiency(self, true);
  const int during = ::sched_getscheduler(tid);
  const bool off = scheduling->set_efficiency(self, false);
  const int after = ::sched_getscheduler(tid);
  finish.count_down();
  real_time.join();
  EXPECT_TRUE(on);
  EXPECT_TRUE(off);
  EXPECT_EQ(during, SCHED_FIFO);
  EXPECT_EQ(after, SCHED_FIFO);
  EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
}  // namespace plexa::platform
