// A headless application with `Core`, a web-bundles folder and a runtime
// started over it, on a clock whose sleeps wait until the test ends (so a
// readiness thread never expires on its own).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "page_host_app.hpp"
#include "bundle_fixture.hpp"
#include "file_text.hpp"
#include "core/status.hpp"
#include "content/webbundle/runtime.hpp"

namespace plexa::test {

// Time is read from `fake`, while sleeping is a gate of its own: a sleep neither advances the time
// nor ends when a test moves it. The mutex guards the recorded sleeps, the gate and the count of
// free passes.
class GateClock final : public common::Clock {
 public:
  std::uint64_t now_unix_ms() override { return fake.now_unix_ms(); }
  std::chrono::steady_clock::time_point monotonic_now() override { return fake.monotonic_now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::unique_lock lock(mutex_);
    // Recorded before blocking, so wait_for_sleeps can report a thread that is still held here.
    // Sleeps that pass freely are recorded as well.
    sleeps_.push_back(duration);
    changed_.notify_all();
    if (free_sleeps_ > 0) {
      --free_sleeps_;
      return;
    }
    // Only open() ends this wait. let_through has to come before the sleep it is meant for, as a
    // thread already waiting here does not look at the free passes again.
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // The next `count` sleeps return at once.
  void let_through(int count) {
    std::lock_guard lock(mutex_);
    // Passes add up: let_through(2) and then let_through(1) free three sleeps.
    free_sleeps_ += count;
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Counts the sleeps since the clock was made, not since the last call, and gives false after ten
  // real seconds.
  bool wait_for_sleeps(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_.size() >= count; });
  }
  common::FakeClock fake;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::milliseconds> sleeps_;
  bool open_ = false;
  int free_sleeps_ = 0;
};

// A state that matches the shell 1.2.0 on the release channel.
inline webbundle::State aligned_state() {
  webbundle::State state = webbundle_new_state();
  state.shell = "1.2.0";
  state.channel = "release";
  return state;
}

class RuntimeTest : public ::testing::Test {
 protected:
  PageHostApp host;
  std::shared_ptr<GateClock> clock = std::make_shared<GateClock>();
  BundleSigner signer{9};
  // Built from `host`, which therefore has to be declared above it.
  std::filesystem::path folder = host.dir.path() / "local" / "web-bundles";
  std::shared_ptr<webbundle::WebBundleProvider> provider =
      std::make_shared<webbundle::WebBundleProvider>(std::make_shared<BuiltinPages>());
  std::shared_ptr<webbundle::WebBundleRuntime> runtime;
  std::vector<std::string> start_messages;
  std::vector<std::string> closed_panels;

  // The built-in front end: one page.
  struct BuiltinPages final : fw::AssetSource {
    // The text differs from the "live page" that install writes by default, so a served body shows
    // which front end it came from.
    std::optional<std::string> get(std::string_view path) const override {
      if (path == "/index.html") return std::string("baked page");
      return std::nullopt;
    }
    std::vector<std::string> list() const override { return {"/index.html"}; }
    std::vector<std::string> csp_hashes(std::string_view) const override { return {"'sha256-baked'"}; }
  };

  // The generation changes before the gate opens, so a thread let out of its sleep finds the new
  // number. The lock is released before open().
  void TearDown() override {
    if (runtime) {
      std::lock_guard lock(runtime->mutex);
      runtime->run.generation += 1000;
    }
    clock->open();
  }

  webbundle::ChannelKeys keys() {
    // Kept in members so that the strings outlast this call. Both pairs get the same key, so
    // bundles signed by `signer` match whichever pair is used.
    key_id = signer.id;
    key_b64 = signer.base64_key();
    return {key_id, key_b64, key_id, key_b64};
  }

  // Starts over `folder` as shell 1.2.0 and registers the runtime.
  void start(std::string_view shell = "1.2.0") {
    auto started = webbundle_start(folder, shell, keys(), provider, clock);
    // Stored before the null check, so a test can read the messages of a start that gave no
    // runtime.
    start_messages = started.messages;
    runtime = started.runtime;
    if (!runtime) return;
    runtime->seams.close_panel = [this](const fw::App&, std::string_view surface) {
      closed_panels.emplace_back(surface);
    };
    // Reads main_shown at the time of the call, so a test can change it after start.
    runtime->seams.main_window_shown = [this](const fw::App&) { return main_shown; };
    host.app().manage(runtime);
  }

  void install(const std::string& version, const BundleFiles& files = {{"index.html", "live page"}}) {
    install_bundle(folder, version, files, signer);
  }
  void write_state(const webbundle::State& state) { webbundle_write_state(folder, state); }
  // Needs a state.json that parses, since the result is dereferenced unchecked.
  webbundle::State disk_state() { return *webbundle_parse_state(read_file_text(folder / "state.json")); }
  // Valid only after a start that gave a runtime. It takes no lock, so a caller sharing the state
  // with a running thread must hold runtime->mutex.
  webbundle::State& state() { return runtime->run.state; }
  std::vector<std::string> bundle_lines() {
    std::vector<std::string> lines;
    for (auto& line : status_log_copy(host.core->status)) {
      const auto at = line.find(" [bundle] ");
      // The marker is 10 characters long with its two spaces, so what precedes it is cut off and
      // "x [bundle] ready" becomes "ready".
      if (at != std::string::npos) lines.push_back(line.substr(at + 10));
    }
    return lines;
  }
  // Compares the whole text after the marker; a part of a line does not count.
  bool logged(const std::string& line) { return std::ranges::count(bundle_lines(), line) > 0; }
  int reloads() { return host.driver->window("main")->reloads; }

  bool main_shown = true;
  std::string key_id;
  std::string key_b64;
};

}  // namespace plexa::test
