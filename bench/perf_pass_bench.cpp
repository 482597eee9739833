// What the performance monitor costs: processor time of one monitoring pass
// over this process and a dozen children, against the baseline of a trivial
// loop that only reads the same /proc/<pid>/stat files. Prints the ratio and
// the monitor's cost per second of monitoring (one pass every 15 s), in % of
// one core.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "framework/headless.hpp"
#include "ingame/perf.hpp"
#include "platform/process_facts.hpp"
#include "platform/scheduling.hpp"

namespace {

constexpr int children = 12;

class Children {
 public:
  Children() {
    for (int i = 0; i < children; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::pause();
        ::_exit(0);
      }
      pids_.push_back(pid);
    }
  }
  ~Children() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::vector<pid_t> all() const {
    std::vector<pid_t> pids = pids_;
    pids.push_back(::getpid());
    return pids;
  }

 private:
  std::vector<pid_t> pids_;
};

Children& tree() {
  static Children children_of_this_run;
  return children_of_this_run;
}

// Efficiency mode is never asked for: no game is declared.
class NoScheduling final : public plexa::platform::ProcessScheduling {
 public:
  bool set_efficiency(plexa::platform::ProcessIdentity, bool) override { return true; }
  bool lowers_priority(std::uint32_t) override { return false; }
  bool set_below_normal(plexa::platform::ProcessIdentity, bool) override { return true; }
};

void BM_StatLoop(benchmark::State& state) {
  std::vector<std::string> paths;
  for (pid_t pid : tree().all()) paths.push_back("/proc/" + std::to_string(pid) + "/stat");
  char buffer[4096];
  for (auto _ : state) {
    for (const std::string& path : paths) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
      ::close(fd);
    }
  }
}

void BM_MonitoringPass(benchmark::State& state) {
  (void)tree();
  auto made = plexa::fw::headless::Driver::create(plexa::fw::AppBuilder(), plexa::fw::Context{});
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  plexa::Perf perf(plexa::platform::system_process_facts(), std::make_shared<NoScheduling>(),
                   std::make_shared<plexa::common::SystemClock>());
  for (auto _ : state) plexa::perf_pass(made->app(), perf);
  state.counters["processes"] = static_cast<double>(perf.state.processes);
}

BENCHMARK(BM_StatLoop)->MeasureProcessCPUTime();
BENCHMARK(BM_MonitoringPass)->MeasureProcessCPUTime();

// Keeps each benchmark's processor time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) cpu_ns[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> cpu_ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto loop = reporter.cpu_ns.find("BM_StatLoop/process_time");
  const auto pass = reporter.cpu_ns.find("BM_MonitoringPass/process_time");
  if (loop != reporter.cpu_ns.end() && pass != reporter.cpu_ns.end() && loop->second > 0) {
    std::printf("one monitoring pass over %d processes: %.1f x the CPU time of the stat-reading loop\n",
                children + 1, pass->second / loop->second);
    // The time unit is the benchmark's default, nanoseconds.
    std::printf("monitoring costs %.4f %% of one core (a pass every 15 s)\n", pass->second / 15e9 * 100);
  }
  benchmark::Shutdown();
  return 0;
}
