// Verifying a 64 MiB file's minisign signature: our check as the updater
// runs it (the installer already in memory; the key and signature files read
// and parsed, the data hashed and verified) against the reference
// `minisign -V` on the same files. The tool is the
// baseline; the ratio printed is the tool's time over ours (above 1.0: ours
// is faster).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "common/files.hpp"
#include "common/minisign.hpp"
#include "minisign_tool.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

plexa::test::TempDir& folder() {
  static plexa::test::TempDir dir;
  return dir;
}

std::string read_all(const fs::path& path) { return plexa::common::read_file_bounded(path, 1ull << 30).value_or(""); }

bool prepare() {
  const fs::path& d = folder().path();
  {
    std::ofstream out(d / "data", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 64; ++i) {
      for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((j * 131 + i * 7) & 0xff);
      out << block;
    }
  }
  const std::string q = "'" + d.string() + "/";
  return plexa::test::make_minisign_key_pair(d, "k") &&
         std::system(("minisign -S -s " + q + "k.key' -m " + q + "data' -t 'version:1.0.0' >/dev/null").c_str()) == 0;
}

void BM_MinisignTool(benchmark::State& state) {
  const std::string q = "'" + folder().path().string() + "/";
  const std::string command = "minisign -V -q -p " + q + "k.pub' -m " + q + "data' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("minisign -V refused the signature");
  }
}

// The updater's own path: the installer is in memory when it is checked.
void BM_OurVerify(benchmark::State& state) {
  const fs::path& d = folder().path();
  const std::string data = read_all(d / "data");
  for (auto _ : state) {
    auto key = plexa::common::minisign_public_key_parse(read_all(d / "k.pub"));
    auto signature = plexa::common::minisign_signature_parse(read_all(d / "data.minisig"));
    if (!key || !signature || !plexa::common::minisign_verify(*key, *signature, data)) {
      state.SkipWithError("our check refused the signature");
    }
  }
}

BENCHMARK(BM_MinisignTool)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OurVerify)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's real time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!prepare()) {
    std::cerr << "the minisign tool could not make the fixture\n";
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double tool = reporter.times["BM_MinisignTool/real_time"];
  const double ours = reporter.times["BM_OurVerify/real_time"];
  if (tool > 0 && ours > 0) {
    std::cout << "minisign verification of 64 MiB: ours " << ours << " ms, minisign -V " << tool
              << " ms; speed ratio (minisign -V time / ours) " << tool / ours << "x (goal >= 1.0x)\n";
  }
  benchmark::Shutdown();
  return 0;
}
