// Everything the process keeps about the end signals lives here: who caught
// them, when the first request came, and the pipe by which the handler tells
// the main loop.
#include "framework/internal/end_signals.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>

namespace plexa::fw {
namespace {

constexpr std::int64_t kNoRequestYet = std::numeric_limits<std::int64_t>::min();

// Written once by catch_end_signals, before any handler can run.
pid_t catcher = 0;
int request_pipe[2] = {-1, -1};
// When the first request came, in nanoseconds of the monotonic clock.
std::atomic<std::int64_t> first_request_at{kNoRequestYet};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The signal's default action: the process ends, once the handler returns.
void end_by_default(int number) {
  ::signal(number, SIG_DFL);
  ::raise(number);
}

// Async-signal-safe: reads the clock, compares and writes one byte.
void on_end_signal(int number) {
  const int saved = errno;
  // A child forked by a library, between fork and exec, still runs this
  // handler: it is not the program that asked to hear the signal.
  if (::getpid() != catcher) {
    end_by_default(number);
    errno = saved;
    return;
  }
  const std::int64_t now = monotonic_ns();
  std::int64_t first = first_request_at.load();
  EndRequest request = EndRequest::first;
  for (;;) {
    request = end_request_of(first == kNoRequestYet ? std::nullopt : std::optional(std::chrono::nanoseconds(first)),
                             std::chrono::nanoseconds(now));
    // Two signals on two threads at once: one of them is the first.
    if (request != EndRequest::first || first_request_at.compare_exchange_strong(first, now)) break;
  }
  switch (request) {
    case EndRequest::first: {
      const char byte = static_cast<char>(number);
      [[maybe_unused]] const auto written = ::write(request_pipe[1], &byte, 1);
      break;
    }
    case EndRequest::same:
      break;
    case EndRequest::separate:
      end_by_default(number);
      break;
  }
  errno = saved;
}

}  // namespace

EndRequest end_request_of(std::optional<std::chrono::nanoseconds> first, std::chrono::nanoseconds now) {
  if (!first) return EndRequest::first;
  return now - *first < kEndSignalsTogether ? EndRequest::same : EndRequest::separate;
}

void catch_end_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without the pipe nobody would hear a request: the signals keep
    // their default action and end the process at once.
    if (::pipe2(request_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    catcher = ::getpid();
    struct sigaction caught {};
    caught.sa_handler = on_end_signal;
    sigemptyset(&caught.sa_mask);
    for (const EndSignal& each : kEndSignals) sigaddset(&caught.sa_mask, each.number);
    caught.sa_flags = SA_RESTART;
    for (const EndSignal& each : kEndSignals) {
      struct sigaction given {};
      if (sigaction(each.number, nullptr, &given) != 0 || given.sa_handler == SIG_IGN) continue;
      sigaction(each.number, &caught, nullptr);
    }
  });
}

int end_request_descriptor() { return request_pipe[0]; }

std::optional<std::string_view> read_end_request() {
  char byte = 0;
  if (request_pipe[0] < 0 || ::read(request_pipe[0], &byte, 1) != 1) return std::nullopt;
  const auto heard = std::ranges::find(kEndSignals, static_cast<int>(byte), &EndSignal::number);
  if (heard == kEndSignals.end()) return std::nullopt;
  return heard->name;
}

}  // namespace plexa::fw
