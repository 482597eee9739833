// Process facts from /proc against real processes: a child tree with known
// processor time and private memory (the whole table and the family alone),
// command lines that are not UTF-8, this process's named threads; and the
// two parsers on odd input.
#include "platform/process_facts.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>

#include "common/threads.hpp"

extern char** environ;

namespace plexa::platform {
namespace {

constexpr double burn_ms = 300;
constexpr std::size_t private_bytes = 48u << 20;

double own_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// A child that starts a grandchild, touches `private_bytes` of its own
// memory, burns `burn_ms` of processor time, reports the grandchild's id through a
// pipe and waits to be ended. Both are ended and reaped by the destructor.
class ChildTree {
 public:
  ChildTree() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(fds[0]);
      // The grandchild first: pages touched before a fork are shared.
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        ::pause();
        ::_exit(0);
      }
      auto* block = static_cast<volatile char*>(std::malloc(private_bytes));
      for (std::size_t i = 0; i < private_bytes; i += 512) block[i] = static_cast<char>(i);
      volatile std::uint64_t sink = 0;
      while (own_cpu_ms() < burn_ms) sink = sink + 1;
      (void)!::write(fds[1], &grandchild, sizeof grandchild);
      ::pause();
      ::kill(grandchild, SIGKILL);
      ::_exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &grandchild_, sizeof grandchild_) != sizeof grandchild_) grandchild_ = -1;
    ::close(fds[0]);
  }
  ~ChildTree() {
    if (grandchild_ > 0) ::kill(grandchild_, SIGKILL);
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  std::uint32_t child() const { return static_cast<std::uint32_t>(child_); }
  std::uint32_t grandchild() const { return static_cast<std::uint32_t>(grandchild_); }

 private:
  pid_t child_ = -1;
  pid_t grandchild_ = -1;
};

std::optional<ProcessStat> find(const std::vector<ProcessStat>& all, std::uint32_t pid) {
  const auto it = std::find_if(all.begin(), all.end(), [&](const ProcessStat& s) { return s.pid == pid; });
  if (it == all.end()) return std::nullopt;
  return *it;
}

TEST(ProcessFacts, ChildTreeWithItsTimeAndMemory) {
  ChildTree tree;
  ASSERT_GT(tree.grandchild(), 0u);
  auto facts = system_process_facts();
  EXPECT_EQ(facts->self(), static_cast<std::uint32_t>(::getpid()));

  const auto all = facts->processes();
  const auto self = find(all, facts->self());
  const auto child = find(all, tree.child());
  const auto grandchild = find(all, tree.grandchild());
  ASSERT_TRUE(self && child && grandchild);
  EXPECT_EQ(child->parent, facts->self());
  EXPECT_EQ(grandchild->parent, tree.child());
  // Children start no earlier than their parents: what tells a reused
  // process id from a real child.
  EXPECT_GE(child->start_ticks, self->start_ticks);
  EXPECT_GE(grandchild->start_ticks, child->start_ticks);
  // Processor time, not wall time: the child burns until its own clock
  // says so, however loaded the machine. The facts count 10 ms ticks.
  EXPECT_GE(child->cpu_ms, burn_ms - 10);
  EXPECT_LT(grandchild->cpu_ms, burn_ms);

  // The family alone, from the lists of children, with the same facts; and
  // one process by itself. A second child beside the first is listed too.
  const pid_t sibling = ::fork();
  if (sibling == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto family = facts->processes_under(facts->self());
  ::kill(sibling, SIGKILL);
  ::waitpid(sibling, nullptr, 0);
  EXPECT_TRUE(find(family, static_cast<std::uint32_t>(sibling)));
  ASSERT_TRUE(find(family, facts->self()));
  ASSERT_TRUE(find(family, tree.child()));
  ASSERT_TRUE(find(family, tree.grandchild()));
  EXPECT_EQ(find(family, tree.grandchild())->parent, tree.child());
  EXPECT_EQ(find(family, tree.child())->start_ticks, child->start_ticks);
  EXPECT_FALSE(find(family, 1)) << "init is no child of this test";
  const auto alone = facts->process(tree.child());
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->parent, facts->self());
  EXPECT_EQ(alone->start_ticks, child->start_ticks);

  const auto memory = facts->memory(tree.child());
  ASSERT_TRUE(memory);
  EXPECT_GE(memory->private_bytes, private_bytes);
  EXPECT_GE(memory->working_set_bytes, memory->private_bytes);

  const auto details = facts->details(tree.child());
  ASSERT_TRUE(details);
  EXPECT_EQ(details->executable, std::string(program_invocation_short_name).substr(0, details->executable.size()));
  ASSERT_FALSE(details->command_line.empty());
}

TEST(ProcessFacts, VanishedProcessHasNoFacts) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  auto facts = system_process_facts();
  const auto gone = static_cast<std::uint32_t>(pid);
  EXPECT_FALSE(facts->details(gone));
  EXPECT_FALSE(facts->memory(gone));
  EXPECT_FALSE(facts->process(gone));
  EXPECT_FALSE(find(facts->processes(), gone));
}

TEST(ProcessFacts, CommandLineThatIsNotUtf8) {
  // A shell that waits on its input, with arguments that are not UTF-8.
  std::string shell = "/bin/sh";
  std::string flag = "-c";
  std::string script = "read x";
  std::string name = "\xfe-name";
  std::string bad_arg = "30\xff";
  char* sh_argv[] = {shell.data(), flag.data(), script.data(), name.data(), bad_arg.data(), nullptr};
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, shell.c_str(), &actions, nullptr, sh_argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);

  auto facts = system_process_facts();
  std::optional<ProcessDetails> details;
  // exec replaces the command line; wait for the shell's.
  for (int tries = 0; tries < 1000; ++tries) {
    details = facts->details(static_cast<std::uint32_t>(pid));
    if (details && details->command_line.size() == 5) break;
    ::usleep(2000);
  }
  ::close(fds[1]);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(details);
  ASSERT_EQ(details->command_line.size(), 5u);
  EXPECT_EQ(details->command_line[3], "\xEF\xBF\xBD-name");
  EXPECT_EQ(details->command_line[4], "30\xEF\xBF\xBD");
  EXPECT_FALSE(details->executable.empty());
}

TEST(ProcessFacts, OwnThreadsCarryTheirFullNames) {
  std::latch started(1);
  std::latch finish(1);
  std::atomic<bool> kept{false};
  auto thread = common::spawn_named("a-thread-name-longer-than-fifteen", [&] {
    kept = common::keep_scheduling_of_this_thread();
    started.count_down();
    finish.wait();
  });
  ASSERT_TRUE(thread);
  started.wait();
  auto facts = system_process_facts();
  const auto threads = facts->own_threads();
  finish.count_down();
  thread->join();

  EXPECT_TRUE(kept);
  const auto named = std::find_if(threads.begin(), threads.end(),
                                  [](const ThreadTimes& t) { return t.name == "a-thread-name-longer-than-fifteen"; });
  ASSERT_NE(named, threads.end());
  EXPECT_TRUE(named->keeps_scheduling);
  const auto main = std::find_if(threads.begin(), threads.end(),
                                 [](const ThreadTimes& t) { return t.tid == ::getpid(); });
  ASSERT_NE(main, threads.end());
  EXPECT_FALSE(main->keeps_scheduling);
  EXPECT_FALSE(main->name.empty());
  // Not a spawned thread: nothing to mark.
  EXPECT_FALSE(common::keep_scheduling_of_this_thread());
  // The entry ends with the thread.
  EXPECT_EQ(common::named_threads().count(named->tid), 0u);
}

TEST(ProcessFacts, MachineHasMemoryAndProcessors) {
  const auto machine = system_process_facts()->machine();
  EXPECT_GT(machine.memory_bytes, 0u);
  EXPECT_GT(machine.processors, 0u);
}

TEST(ProcessFacts, StatLines) {
  struct Case {
    const char* line;
    std::optional<ProcessStat> want;
  };
  const std::string fields = " S 7 1 1 0 -1 4194560 1 0 0 0 150 50 0 0 20 0 1 0 12345 0 0";
  const std::string odd_name = "42 (a) b (c)" + fields;
  const std::string plain = "42 (x)" + fields;
  const Case cases[] = {
      {plain.c_str(), ProcessStat{42, 7, 12345, 2000}},
      {odd_name.c_str(), ProcessStat{42, 7, 12345, 2000}},
      {"42 (x) S 7 1", std::nullopt},
      {"", std::nullopt},
      {"(x)", std::nullopt},
      {"42 (x) S nope 1 1 0 -1 4194560 1 0 0 0 150 50 0 0 20 0 1 0 12345", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = parse_proc_stat(c.line, 100);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->pid, c.want->pid);
    EXPECT_EQ(got->parent, c.want->parent);
    EXPECT_EQ(got->start_ticks, c.want->start_ticks);
    EXPECT_DOUBLE_EQ(got->cpu_ms, c.want->cpu_ms);
  }
}

TEST(ProcessFacts, StatusMemoryCounters) {
  const auto memory = parse_proc_status_memory(
      "Name:\tplexa\nVmHWM:\t  4096 kB\nVmRSS:\t  2048 kB\nRssAnon:\t   500 kB\nRssFile:\t  1400 kB\n"
      "RssShmem:\t   148 kB\n");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->working_set_bytes, 2048u * 1024);
  EXPECT_EQ(memory->private_bytes, 500u * 1024);
  // An ended process (a zombie) keeps its status without the counters.
  EXPECT_FALSE(parse_proc_status_memory("Name:\tplexa\nState:\tZ (zombie)\n"));
  EXPECT_FALSE(parse_proc_status_memory("RssAnon:\t1 kB\n"));
  EXPECT_FALSE(parse_proc_status_memory("VmRSS:\tmany kB\n"));
}

}  // namespace
}  // namespace plexa::platform
