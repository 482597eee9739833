// Reading the whole built-in front end out of the file index, against the
// stock `brotli -d` tool inflating the very same streams. The tool runs once
// per pass over all files (one process, files in a memory-backed folder
// where there is one), so its figure is decoding plus one process start and
// the file writes it cannot avoid; the index decodes into memory.
//
// Counters: index_ms and cli_ms per pass over every file, cli_over_index =
// cli_ms / index_ms.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "bench_support.hpp"
#include "manifest/context/asset_index.hpp"

namespace {

namespace fs = std::filesystem;
using plexa::bench::run_quietly;
using plexa::bench::ScratchFolder;
using Clock = std::chrono::steady_clock;

void IndexVersusBrotliTool(benchmark::State& state) {
  const plexa::AssetIndex index = plexa::builtin_asset_index();
  if (index.size() == 0) {
    state.SkipWithError("the built-in file index is empty");
    return;
  }
  ScratchFolder scratch;
  if (scratch.path().empty()) {
    state.SkipWithError("cannot create a scratch folder");
    return;
  }
  std::vector<std::string> tool = {"brotli", "--decompress", "--force", "--"};
  std::size_t n = 0;
  for (const plexa::AssetEntry& entry : index.asset_index_iter()) {
    const fs::path stream = scratch.path() / (std::to_string(n++) + ".br");
    std::ofstream(stream, std::ios::binary)
        .write(reinterpret_cast<const char*>(entry.bytes.data()),
               static_cast<std::streamsize>(entry.bytes.size()));
    tool.push_back(stream.string());
  }

  Clock::duration in_index{};
  Clock::duration in_tool{};
  std::int64_t inflated = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const plexa::AssetEntry& entry : index.asset_index_iter()) {
      auto bytes = index.asset_index_get(entry.path);
      if (!bytes) {
        state.SkipWithError("an entry of the built-in index does not decompress");
        return;
      }
      inflated += static_cast<std::int64_t>(bytes->size());
      benchmark::DoNotOptimize(bytes->data());
    }
    const auto middle = Clock::now();
    if (!run_quietly(tool)) {
      state.SkipWithError("`brotli --decompress` failed or is not installed");
      return;
    }
    const auto end = Clock::now();
    in_index += middle - start;
    in_tool += end - middle;
  }
  const auto per_pass_ms = [&](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
  };
  state.counters["index_ms"] = per_pass_ms(in_index);
  state.counters["cli_ms"] = per_pass_ms(in_tool);
  state.counters["cli_over_index"] = per_pass_ms(in_tool) / per_pass_ms(in_index);
  state.counters["files"] = static_cast<double>(index.size());
  state.SetBytesProcessed(inflated);
}
BENCHMARK(IndexVersusBrotliTool)->Unit(benchmark::kMillisecond)->UseRealTime();

// One lookup of every path: the table search alone, no decompression.
void IndexLookup(benchmark::State& state) {
  const plexa::AssetIndex index = plexa::builtin_asset_index();
  std::vector<std::string> paths;
  for (const plexa::AssetEntry& entry : index.asset_index_iter()) paths.emplace_back(entry.path);
  for (auto _ : state) {
    for (const auto& path : paths) benchmark::DoNotOptimize(index.find(path));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}
BENCHMARK(IndexLookup);

}  // namespace
