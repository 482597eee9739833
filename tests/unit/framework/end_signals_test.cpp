// The system's requests to end the program: signals that come together are
// one request, a later one ends the program at once, and nothing is held
// back from the program's threads or from what they start.
#include "framework/internal/end_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

extern char** environ;

namespace plexa::fw {
namespace {

using namespace std::chrono_literals;

TEST(EndSignals, TheyAreOneRequestWithinTheirTimeOfTheFirst) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> first;
    std::chrono::nanoseconds now;
    EndRequest request;
  };
  const std::chrono::nanoseconds first = 5000s;
  const Case cases[] = {
      {"none came before", std::nullopt, first, EndRequest::first},
      {"with no gap (TERM then HUP)", first, first, EndRequest::same},
      {"20 ms later", first, first + 20ms, EndRequest::same},
      {"just inside the time", first, first + kEndSignalsTogether - 1ns, EndRequest::same},
      {"at the end of the time", first, first + kEndSignalsTogether, EndRequest::separate},
      {"a minute later", first, first + 60s, EndRequest::separate},
      // Two threads read the clock, the later reading was noted first.
      {"read before the first was noted", first, first - 1ms, EndRequest::same},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(end_request_of(c.first, c.now), c.request) << c.name;
  }
}

// Exits 0 when `held` holds, else 1 after saying what failed.
[[noreturn]] void exit_with(bool held, const char* what) {
  if (!held) std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::_Exit(held ? 0 : 1);
}

// Whether a program started as a library starts one (posix_spawn, nothing
// reset) holds back none of the end signals.
bool a_started_program_holds_back_nothing() {
  const char* argv[] = {"grep", "-qx", "SigBlk:[[:space:]]*0*", "/proc/self/status", nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "grep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Caught, the end signals are held back from no thread and no child; TERM
// and HUP together are one request, read once.
void caught_together() {
  catch_end_signals();
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  for (const EndSignal& each : kEndSignals) {
    if (sigismember(&mask, each.number) == 1) exit_with(false, "the main thread holds one back");
  }
  bool a_thread_holds_back = false;
  std::thread([&] {
    sigset_t its;
    pthread_sigmask(SIG_SETMASK, nullptr, &its);
    a_thread_holds_back = sigismember(&its, SIGTERM) == 1;
  }).join();
  if (a_thread_holds_back) exit_with(false, "a later thread holds SIGTERM back");
  if (!a_started_program_holds_back_nothing()) exit_with(false, "a started program holds one back");
  ::raise(SIGTERM);
  ::raise(SIGHUP);
  const auto heard = read_end_request();
  if (!heard || *heard != "SIGTERM") exit_with(false, "the first request is not SIGTERM");
  exit_with(!read_end_request().has_value(), "SIGHUP made a request of its own");
}

// A request of its own after the first ends the process at once.
void separate_later() {
  catch_end_signals();
  ::raise(SIGINT);
  // Only a gap that is at least this long on any machine.
  std::this_thread::sleep_for(kEndSignalsTogether + 100ms);
  ::raise(SIGHUP);
  exit_with(false, "the later SIGHUP did not end the process");
}

// Started to ignore SIGHUP (nohup), the process keeps ignoring it.
void ignored_at_start() {
  ::signal(SIGHUP, SIG_IGN);
  catch_end_signals();
  ::raise(SIGHUP);
  struct sigaction now {};
  sigaction(SIGHUP, nullptr, &now);
  exit_with(now.sa_handler == SIG_IGN && !read_end_request().has_value(), "SIGHUP is no longer ignored");
}

TEST(EndSignals, CaughtWithoutAHoldOneRequestAndALaterOneEndsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(caught_together(), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(separate_later(), testing::KilledBySignal(SIGHUP), "");
  EXPECT_EXIT(ignored_at_start(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace plexa::fw
