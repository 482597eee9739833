// Holding back the signals by which the system asks the program to end, so
// that the loop can hear them and the web views' processes, which inherit
// the hold, outlive them.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "framework/backend.hpp"

namespace plexa::fw {
namespace {

std::atomic<pid_t> holder{0};
// Written once by hold_end_signals, before any thread that reads it.
sigset_t held;

// Runs only on a thread that was started before the hold (a library's, at
// load) and so does not hold them back: the signal goes on to the holder,
// where it waits, held back, to be read.
void pass_to_holder(int signal) {
  const int saved = errno;
  ::syscall(SYS_tgkill, ::getpid(), holder.load(), signal);
  errno = saved;
}

}  // namespace

sigset_t held_end_signals() { return held; }

void hold_end_signals() {
  holder = static_cast<pid_t>(::syscall(SYS_gettid));
  sigemptyset(&held);
  struct sigaction pass {};
  pass.sa_handler = pass_to_holder;
  sigemptyset(&pass.sa_mask);
  pass.sa_flags = SA_RESTART;
  for (const EndSignal& each : kEndSignals) {
    // One the program was started to ignore (nohup, a background job) stays
    // ignored.
    struct sigaction given {};
    if (sigaction(each.number, nullptr, &given) != 0 || given.sa_handler == SIG_IGN) continue;
    sigaddset(&held, each.number);
    sigaction(each.number, &pass, nullptr);
  }
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

void release_end_signals() {
  for (const EndSignal& each : kEndSignals) {
    if (sigismember(&held, each.number) == 1) ::signal(each.number, SIG_DFL);
  }
  pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
}

}  // namespace plexa::fw
