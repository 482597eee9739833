// The apps of these tests run in death-test children, each ending with its
// verdict once the events it waits for have come: a verdict never waits for
// a time. A child whose events never come is a failure, not a wait: this
// ends it with status 4 ("no verdict") after a limit far above what a busy
// machine needs, so the suite goes on to its other tests.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace plexa::fw::test {

inline void end_without_a_verdict_after_a_limit() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    std::fprintf(stderr, "no verdict\n");
    std::_Exit(4);
  }).detach();
}

}  // namespace plexa::fw::test
