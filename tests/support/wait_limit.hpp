// The limit of a wait for what must come (a line, a window, an answer, a
// program's end).
#pragma once

#include <chrono>

namespace plexa::test {

// It only ends a wait that went wrong, and is far above what a machine with
// every core busy needs: a test's verdict never rests on it.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::minutes(3);

}  // namespace plexa::test
