// The signals by which the system asks the program to end, caught for the
// main loop. Framework internals; public for tests.
//
// SIGTERM (a service manager, `kill`, the end of a session), SIGINT (Ctrl+C
// in its terminal) and SIGHUP (its terminal went away) often reach a whole
// process group or session at once, and often come in pairs: a logout's
// TERM then HUP, a closed terminal's HUP from the shell then from the
// kernel. Those that come together are one request to end. A handler only
// notes the request for the loop: nothing is held back, and a handler is
// gone in every program this one starts (exec takes each caught signal back
// to its default action), whoever starts it.
#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <optional>
#include <string_view>

namespace plexa::fw {

struct EndSignal {
  int number;
  std::string_view name;
};
inline constexpr std::array<EndSignal, 3> kEndSignals{{{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}};

// Signals within this time of the first one are the same request.
inline constexpr std::chrono::milliseconds kEndSignalsTogether{1000};

// What one end signal is, given when the first one came (on the monotonic
// clock) and when this one comes.
enum class EndRequest {
  // The first: the program ends in order.
  first,
  // One of those that came with the first: nothing more to do.
  same,
  // A later request of its own: the program ends at once.
  separate,
};
EndRequest end_request_of(std::optional<std::chrono::nanoseconds> first, std::chrono::nanoseconds now);

// From this call on, the end signals are caught: the first request is kept
// for read_end_request, one that came with it is dropped, and a separate
// later one ends the process at once by the signal's default action. A
// signal the process was started to ignore (nohup, a background job) stays
// ignored. Once a process; later calls change nothing.
void catch_end_signals();
// A descriptor that becomes readable when the first request came; -1 before
// catch_end_signals.
int end_request_descriptor();
// The name of the first request's signal, once it came.
std::optional<std::string_view> read_end_request();

}  // namespace plexa::fw
