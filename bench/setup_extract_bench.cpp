// Writing out pl-setup's payload (256 MiB: copy, SHA-256, flush to disk)
// against the same work by the command-line tools, `cp` + `sha256sum` + `sync`,
// on the same bytes in the same run. Reports both times and their ratio
// (extract / tools; the goal is at most 1.1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "common/crypto.hpp"
#include "flows/flows.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kPayload = 256u * 1024 * 1024;

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ExtractPayloadAgainstCoreutils(benchmark::State& state) {
  plexa::test::TempDir dir;
  const fs::path source = dir.path() / "pl-setup";
  std::string bytes(kPayload, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(source, std::ios::binary) << "program" << bytes;
  const auto digest = plexa::common::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  bytes.clear();
  bytes.shrink_to_fit();
  const plexa::setup::PayloadSource payload{source, 7, kPayload, plexa::setup::flows_hex_digest(digest)};
  plexa::common::SystemClock clock;
  double extract = 0;
  double tools = 0;
  for (auto _ : state) {
    fs::remove(dir.path() / "a");
    fs::remove(dir.path() / "b");
    // The tools copy the whole file (7 bytes more): a baseline in their favour.
    tools += seconds_of([&] {
      const std::string command = "cp '" + source.string() + "' '" + (dir.path() / "b").string() +
                                  "' && sha256sum '" + (dir.path() / "b").string() + "' >/dev/null && sync";
      if (std::system(command.c_str()) != 0) state.SkipWithError("cp, sha256sum or sync failed");
    });
    extract += seconds_of([&] {
      if (!plexa::setup::flows_extract_payload(payload, dir.path() / "a", nullptr, clock)) {
        state.SkipWithError("the extraction failed");
      }
    });
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["extract_s"] = extract / runs;
  state.counters["cp_sha256sum_sync_s"] = tools / runs;
  state.counters["ratio"] = extract / tools;
}

BENCHMARK(BM_ExtractPayloadAgainstCoreutils)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
