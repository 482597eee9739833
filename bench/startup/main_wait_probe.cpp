// A preload library for startup_bench: the same measure as the program's own
// main-thread probe, with a finer grain and no plexa code. A thread of its
// own posts a small task to the process's default GLib main context at the
// default priority (as the program posts its work to the main thread), one
// at a time, a new one 5 ms after the last arrived, and measures how long
// each waited there.
//
// Every wait of at least kReportFromMs is appended to
// `$PLEXA_BENCH_WAIT_DIR/<pid>` as one line "<ms since the process started
// when posted> <ms waited>". The first task arrives when the main loop first
// runs; waits are measured from then on. The library takes itself and its
// variable out of the environment at load, so the processes this one starts
// (WebKit's) are not probed.

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr long kReportFromMs = 10;
constexpr auto kPause = 5ms;

const Clock::time_point process_start = Clock::now();
int report_fd = -1;

long ms_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The arrival is timed by the main thread as it runs the task, so the wait
// does not include how long this thread took to notice it.
struct Probe {
  Clock::time_point posted_at;
  Clock::time_point arrived_at;
  std::atomic<bool> arrived{false};
};

gboolean on_arrival(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  probe->arrived_at = Clock::now();
  probe->arrived.store(true);
  return G_SOURCE_REMOVE;
}

void report(Clock::time_point posted_at, long waited) {
  char line[64];
  const int length = std::snprintf(line, sizeof line, "%ld %ld\n", ms_between(process_start, posted_at), waited);
  if (::write(report_fd, line, static_cast<std::size_t>(length)) < 0) {
    // A lost line only leaves a wait unmeasured.
  }
}

void probe_forever() {
  bool loop_running = false;
  for (;;) {
    Probe probe;
    probe.posted_at = Clock::now();
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, on_arrival, &probe, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    while (!probe.arrived.load()) std::this_thread::sleep_for(1ms);
    const long waited = ms_between(probe.posted_at, probe.arrived_at);
    if (loop_running && waited >= kReportFromMs) report(probe.posted_at, waited);
    loop_running = true;
    std::this_thread::sleep_for(kPause);
  }
}

__attribute__((constructor)) void start_probe() {
  const char* dir = std::getenv("PLEXA_BENCH_WAIT_DIR");
  ::unsetenv("LD_PRELOAD");
  if (!dir) return;
  char path[4096];
  std::snprintf(path, sizeof path, "%s/%d", dir, static_cast<int>(::getpid()));
  ::unsetenv("PLEXA_BENCH_WAIT_DIR");
  report_fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (report_fd < 0) return;
  std::thread(probe_forever).detach();
}

}  // namespace
