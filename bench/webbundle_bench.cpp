// Two figures of the web content half, each against a baseline in the same
// run:
//
// BundleVerification: the whole-bundle check of an installed bundle (manifest,
// signature, every file read and hashed) against `openssl dgst -sha256` over
// the same files in one process. Counter verify_vs_openssl = openssl_ms /
// verify_ms: the bundle check's throughput as a share of the tool's (goal:
// at least 0.9).
//
// PlassetCacheHit: one `plasset` request answered from the disk cache (checks,
// file read, sniff, answer) against reading the same file directly. Counter
// hit_over_read = hit_us / read_us.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "bench_support.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "content/plasset.hpp"
#include "content/webbundle/formats.hpp"

namespace {

namespace fs = std::filesystem;
using plexa::bench::run_quietly;
using plexa::bench::ScratchFolder;
using Clock = std::chrono::steady_clock;

// The stream is a temporary, closed at the end of its statement, so the bytes have left its buffer
// before the caller goes on to hash or serve the file. Binary mode keeps them unchanged, which the
// recorded sizes and hashes depend on.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Builds a signed bundle on disk once, outside the timed loop, then alternates the two contenders
// within each iteration so that a change in machine load falls on both.
void BundleVerification(benchmark::State& state) {
  ScratchFolder scratch;
  if (scratch.path().empty()) return state.SkipWithError("cannot create a scratch folder");
  // A bundle near the size cap: 160 files of 160 KiB.
  const fs::path folder = scratch.path() / "1.3.0";
  // A fixed seed gives the same file contents, and so the same hashes, on every run.
  std::mt19937_64 random(7);
  plexa::common::Json files = plexa::common::Json::array();
  // Each file's path is appended below, so a single process hashes all 160 files and its start-up
  // cost is paid once per iteration.
  std::vector<std::string> tool = {"openssl", "dgst", "-sha256"};
  std::int64_t total = 0;
  for (int i = 0; i < 160; ++i) {
    std::string bytes(160 * 1024, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    const std::string path = "assets/chunk-" + std::to_string(i) + ".js";
    write_file(folder / "files" / path, bytes);
    // The manifest path is relative to `files`: "assets/chunk-0.js" is stored at
    // 1.3.0/files/assets/chunk-0.js.
    files.push_back({{"path", path}, {"size", bytes.size()}, {"sha256", plexa::webbundle_sha256_hex(bytes)}});
    tool.push_back((folder / "files" / path).string());
    total += static_cast<std::int64_t>(bytes.size());
  }
  plexa::common::Ed25519Seed seed{};
  seed.fill(3);
  const auto pair = plexa::common::ed25519_keypair_from_seed(seed);
  // The id is the first 16 characters of the public key's hash. manifest.sig names the same id,
  // which ties the signature to this key.
  const plexa::webbundle::TrustedKey key{plexa::webbundle_sha256_hex(pair.public_key).substr(0, 16), pair.public_key};
  // Kept as a string because the signature is made over these exact bytes, the same ones written
  // to manifest.json. The version matches both the folder name and the version passed to the
  // loader.
  const std::string manifest =
      plexa::common::Json{{"schema", 1},          {"channel", "release"}, {"version", "1.3.0"},
                          {"shellApi", "1.1"},    {"entry", "assets/chunk-0.js"}, {"files", files}}
          .dump();
  write_file(folder / "manifest.json", manifest);
  write_file(folder / "manifest.sig",
             plexa::common::Json{{"sigs", {{{"key", key.id},
                                             {"sig", plexa::common::base64_encode(plexa::common::ed25519_sign(
                                                         pair.secret_key, manifest))}}}}}
                 .dump());
  const plexa::webbundle::ShellInfo shell{"release", {1, 2, 0}};

  Clock::duration in_check{};
  Clock::duration in_tool{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto loaded = plexa::webbundle_load_installed(folder, {key}, shell, "1.3.0");
    if (!loaded) return state.SkipWithError(loaded.error().c_str());
    const auto middle = Clock::now();
    if (!run_quietly(tool)) return state.SkipWithError("`openssl dgst` failed or is not installed");
    // Both sums grow only after both halves succeed. `loaded` is destroyed at the end of the body,
    // so freeing it counts in neither.
    in_check += middle - start;
    in_tool += Clock::now() - middle;
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["verify_ms"] = ms(in_check);
  state.counters["openssl_ms"] = ms(in_tool);
  // With 27 ms for the tool and 30 ms for the check this gives 0.9.
  state.counters["verify_vs_openssl"] = ms(in_tool) / ms(in_check);
  // total is 160 * 163840 = 26214400 bytes. The rate divides by the time of the whole loop body,
  // tool run included; verify_ms is the figure for the check alone.
  state.SetBytesProcessed(total * static_cast<std::int64_t>(state.iterations()));
}
// Real time is needed because the tool hashes in a child process, whose work this thread's CPU
// time would not show.
BENCHMARK(BundleVerification)->Unit(benchmark::kMillisecond)->UseRealTime();

void PlassetCacheHit(benchmark::State& state) {
  ScratchFolder scratch;
  if (scratch.path().empty()) return state.SkipWithError("cannot create a scratch folder");
  std::string png = "\x89PNG\r\n\x1a\n";
  // Eight signature bytes, then filler up to 49152 bytes: enough to be recognised by its first
  // bytes, though not a decodable image.
  png.resize(48 * 1024, 'x');
  auto plasset = std::make_shared<plexa::PlassetState>();
  plasset->root = scratch.path() / "plasset";
  // Runs posted work at once on the calling thread, so it finishes inside the call that posted it
  // and no event loop is needed.
  plasset->post = [](std::function<void()> work) { work(); };
  // The version must equal the one in the file's path below, since the request itself carries
  // none.
  plasset->ddragon = plexa::DdragonData{"15.24.1", nullptr, nullptr};
  plasset->log_keys.insert("champion:Served");  // a hit after the first logs nothing
  const fs::path file = plasset->root / "icons/15.24.1/champion/Ahri.png";
  write_file(file, png);
  plexa::fw::App app(nullptr);

  Clock::duration in_hit{};
  Clock::duration in_read{};
  for (auto _ : state) {
    const auto start = Clock::now();
    int status = 0;
    // The callback writes to a local by reference and the status is tested right after the call,
    // so the answer has to arrive before the call returns. A status still at 0 ends the benchmark
    // with an error.
    plexa::plasset_handle(app, plasset, "/icons/champion/Ahri.png",
                          [&](plexa::fw::SchemeResponse response) { status = response.status; });
    if (status != 200) return state.SkipWithError("the cached icon was not served");
    const auto middle = Clock::now();
    // The limit of 1048576 bytes is far above the file's 49152, so the baseline reads the whole
    // file.
    auto bytes = plexa::common::read_file_bounded(file, 1 << 20);
    benchmark::DoNotOptimize(bytes);
    in_hit += middle - start;
    in_read += Clock::now() - middle;
  }
  const auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["hit_us"] = us(in_hit);
  state.counters["read_us"] = us(in_read);
  // A hit of 60 us against a read of 20 us gives 3; the part above 1 is the cost of everything
  // around the read.
  state.counters["hit_over_read"] = us(in_hit) / us(in_read);
}
BENCHMARK(PlassetCacheHit)->UseRealTime();

}  // namespace
