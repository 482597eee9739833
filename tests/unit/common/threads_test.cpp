/*
 * Starts real threads through `spawn_named` and its variant with a stack size, then checks what
 * the joiner and the panic hook each learn. Fixture tests swap a recording hook in before the body
 * and put the earlier one back afterwards, because the hook is shared by all threads of the
 * process. Control goes from the test to the spawned body, from a failure there to the hook on
 * that thread, and back through `join`, which returns false after a panic or an escaped exception.
 * Records are read after the join, so the thread has finished reporting by then.
 */
#include "common/threads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace plexa::common {
namespace {

// Installs a hook that records every panic, and puts the previous hook back.
class ThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = take_panic_hook();
    // The hook runs on whichever thread panics, so the list is filled under the mutex. It captures
    // `this`, so it must be replaced before the fixture is destroyed.
    set_panic_hook([this](const PanicInfo& info) {
      const std::lock_guard lock(mutex_);
      panics_.push_back(info);
    });
  }
  // Puts the earlier hook back even when a test installed another one in between. Without this a
  // later panic would call into a destroyed fixture.
  void TearDown() override { set_panic_hook(std::move(previous_)); }

  // Returns a copy, so assertions can go through the records without holding the lock.
  std::vector<PanicInfo> panics() {
    const std::lock_guard lock(mutex_);
    return panics_;
  }

  // Runs `body` on a guarded thread, waits for it, and returns whether it
  // ended normally.
  static bool run(std::string name, std::move_only_function<void()> body,
                  std::source_location where = std::source_location::current()) {
    // The default for `where` is evaluated where `run` is called. It has to be passed on, or
    // `spawn_named` would take this line as the spawn site.
    auto thread = spawn_named(std::move(name), std::move(body), where);
    EXPECT_TRUE(thread.has_value()) << thread.error();
    return thread->join();
  }

 private:
  PanicHook previous_;
  std::mutex mutex_;
  std::vector<PanicInfo> panics_;
};

TEST(PanicText, AppendsTheMessageOnlyWhenThereIsOne) {
  EXPECT_EQ(panic_text({"src/lib.cpp", 12, 5, "boom", "w"}), "panicked at src/lib.cpp:12:5:\nboom");
  // An empty message still adds the colon and the line break; `std::nullopt` adds neither. The
  // thread name, the last field, has no part in this text.
  EXPECT_EQ(panic_text({"src/lib.cpp", 12, 5, std::string(), "w"}), "panicked at src/lib.cpp:12:5:\n");
  EXPECT_EQ(panic_text({"src/lib.cpp", 12, 5, std::nullopt, "w"}), "panicked at src/lib.cpp:12:5");
}

TEST_F(ThreadsTest, BodyThatReturnsJoinsCleanly) {
  auto owned = std::make_unique<int>(7);  // move-only bodies are fine
  int seen = 0;
  // Capturing `seen` by reference is sound because `run` joins before it returns, which also makes
  // the read below free of a race.
  EXPECT_TRUE(run("plain", [&seen, owned = std::move(owned)] { seen = *owned; }));
  EXPECT_EQ(seen, 7);
  EXPECT_TRUE(panics().empty());
}

TEST_F(ThreadsTest, PanicReportsItsOwnLocationAndEndsOnlyThatThread) {
  // Holds the survivor back until the other thread has panicked and been joined, so its progress
  // can only happen after the panic.
  std::promise<void> release;
  std::atomic<int> progress{0};
  auto survivor = spawn_named("survivor", [&progress, go = release.get_future()]() mutable {
    go.wait();
    progress = 1;
  });
  ASSERT_TRUE(survivor.has_value());

  int panic_line = 0;
  const bool returned = run("doomed", [&panic_line] {
    // The expected line is this one plus one, so the panic call must stay directly below.
    panic_line = __LINE__ + 1;
    panic("state was corrupt");
  });
  EXPECT_FALSE(returned);

  release.set_value();
  EXPECT_TRUE(survivor->join());
  EXPECT_EQ(progress.load(), 1);

  const auto seen = panics();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].file, __FILE__);
  EXPECT_EQ(seen[0].line, static_cast<std::uint32_t>(panic_line));
  // The column depends on the compiler, so it is only required to be non-zero; the text check
  // further down reuses the reported value.
  EXPECT_GT(seen[0].column, 0U);
  EXPECT_EQ(seen[0].message, "state was corrupt");
  EXPECT_EQ(seen[0].thread_name, "doomed");
  EXPECT_EQ(panic_text(seen[0]),
            fmt::format("panicked at {}:{}:{}:\nstate was corrupt", __FILE__, panic_line, seen[0].column));
}

TEST_F(ThreadsTest, OtherExceptionsAreReportedAtTheSpawnSite) {
  // Taken once and passed to both spawns, so both reports must carry this line although the calls
  // stand on different ones.
  const auto site = std::source_location::current();
  EXPECT_FALSE(run(
      "std-exception", [] { throw std::runtime_error("disk on fire"); }, site));
  // An `int` has no text to report, so the message is absent rather than empty, and an empty name
  // is reported as `<unnamed>`.
  EXPECT_FALSE(run(
      "", [] { throw 42; }, site));

  const auto seen = panics();
  ASSERT_EQ(seen.size(), 2U);
  for (const auto& info : seen) {
    EXPECT_EQ(info.file, site.file_name());
    EXPECT_EQ(info.line, site.line());
    EXPECT_EQ(info.column, site.column());
  }
  EXPECT_EQ(seen[0].message, "disk on fire");
  EXPECT_EQ(seen[0].thread_name, "std-exception");
  EXPECT_EQ(seen[1].message, std::nullopt);
  EXPECT_EQ(seen[1].thread_name, "<unnamed>");
  EXPECT_EQ(panic_text(seen[1]),
            fmt::format("panicked at {}:{}:{}", site.file_name(), site.line(), site.column()));
}

TEST_F(ThreadsTest, SpawnSiteDefaultsToTheCaller) {
  // The spawn must stay on the very next line. It calls `spawn_named` directly to test that
  // function's own default argument.
  const auto line = __LINE__ + 1;
  auto thread = spawn_named("site", [] { throw std::logic_error("x"); });
  ASSERT_TRUE(thread.has_value());
  EXPECT_FALSE(thread->join());
  const auto seen = panics();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].file, __FILE__);
  EXPECT_EQ(seen[0].line, static_cast<std::uint32_t>(line));
}

// Linux allows 15 bytes and a terminator for a thread name. "main-stall-probe" has 16 bytes and
// loses its last letter, while "settings-watch" has 14 and is kept whole.
TEST_F(ThreadsTest, OsThreadNameIsCutTo15BytesOnACharacterBoundary) {
  const struct {
    std::string given;
    std::string os_name;
  } cases[] = {
      {"settings-watch", "settings-watch"},
      {"main-stall-probe", "main-stall-prob"},
      {"generated native context creation", "generated nativ"},
      // "é" occupies bytes 14-15; it is left out whole.
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
  };
  for (const auto& c : cases) {
    std::string seen;
    // The name is read inside the body, while the thread is still alive, through its own handle.
    EXPECT_TRUE(run(c.given, [&seen] {
      // Sixteen bytes is the least that `pthread_getname_np` accepts on Linux: 15 for the name and
      // one for the terminator.
      char buffer[16] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      seen = buffer;
    }));
    EXPECT_EQ(seen, c.os_name) << c.given;
  }
}

TEST_F(ThreadsTest, StackSizeIsApplied) {
  constexpr std::size_t eight_mib = 8 * 1024 * 1024;
  std::size_t stack_size = 0;
  auto thread = spawn_named_with_stack("big-stack", eight_mib, [&stack_size] {
    pthread_attr_t attr;
    // A failed assertion here returns from the lambda only. The size then stays 0 and the
    // comparison after the join fails too.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack_size);
    // `pthread_getattr_np` may allocate memory inside the attribute object, which is released
    // here.
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(thread.has_value()) << thread.error();
  EXPECT_TRUE(thread->join());
  EXPECT_GE(stack_size, eight_mib);

  // A tiny request is raised to the system minimum rather than refused.
  auto tiny = spawn_named_with_stack("tiny-stack", 1, [] {});
  ASSERT_TRUE(tiny.has_value()) << tiny.error();
  EXPECT_TRUE(tiny->join());
}

TEST_F(ThreadsTest, PanicOnABigStackThreadIsSeenByTheJoiner) {
  auto thread = spawn_named_with_stack("context", 8 << 20, [] { panic("bad table"); });
  ASSERT_TRUE(thread.has_value());
  EXPECT_FALSE(thread->join());
  ASSERT_EQ(panics().size(), 1U);
  EXPECT_EQ(panics()[0].message, "bad table");
}

TEST_F(ThreadsTest, DroppedHandleDetachesAndTheThreadRunsOn) {
  std::promise<void> done;
  auto finished = done.get_future();
  {
    // The handle dies at the end of this block. If that stopped the thread before it set the
    // promise, the wait below would never return.
    auto thread = spawn_named("detached", [&done] { done.set_value(); });
    ASSERT_TRUE(thread.has_value());
  }
  finished.wait();
}

TEST_F(ThreadsTest, AFailingHookDoesNotTakeTheProcessDown) {
  // Replaces the recording hook, so nothing is collected here; the joiner must still learn of the
  // panic although the hook itself threw.
  set_panic_hook([](const PanicInfo&) { throw std::runtime_error("hook failed"); });
  EXPECT_FALSE(run("hook-throws", [] { panic("first"); }));
}

TEST(PanicHook, TakeReturnsTheInstalledHookAndRestoresTheDefault) {
  int calls = 0;
  set_panic_hook([&calls](const PanicInfo&) { ++calls; });
  // Taking the hook moves it out and leaves the default in place, so this test also ends with the
  // default installed.
  const PanicHook taken = take_panic_hook();
  taken(PanicInfo{});
  EXPECT_EQ(calls, 1);

  // Nothing installed now: take gives the default hook, which writes to stderr.
  const PanicHook fallback = take_panic_hook();
  ASSERT_TRUE(fallback);
  ::testing::internal::CaptureStderr();
  fallback(PanicInfo{"a.cpp", 3, 9, "oops", "worker"});
  fallback(PanicInfo{"b.cpp", 1, 1, std::nullopt, "<unnamed>"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "thread 'worker' panicked at a.cpp:3:9:\noops\n"
            "thread '<unnamed>' panicked at b.cpp:1:1\n");
  // Still 1 after two more calls, so the fallback is not the counting hook under another name.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace plexa::common
