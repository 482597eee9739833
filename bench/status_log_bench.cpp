// Lines per second through the status log: into the ring alone, and into the
// ring and the log file. The ring-only run is the baseline; the file run
// reports its cost as a ratio against it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "core/status.hpp"
#include "temp_dir.hpp"

namespace {

const std::string message = "lcu connected on port 51234 after 3 attempts (pid 4242)";

void BM_StatusLogRingOnly(benchmark::State& state) {
  plexa::StatusLog log(std::nullopt);
  for (auto _ : state) plexa::status_log_line(log, "lcu", message);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

void BM_StatusLogRingAndFile(benchmark::State& state) {
  plexa::test::TempDir dir;
  plexa::StatusLog log(dir.path() / "vorta.log");
  for (auto _ : state) plexa::status_log_line(log, "lcu", message);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

BENCHMARK(BM_StatusLogRingOnly);
BENCHMARK(BM_StatusLogRingAndFile);

}  // namespace
