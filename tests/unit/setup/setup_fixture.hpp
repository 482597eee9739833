// A throw-away home for the flows: its own hive, folders and temp folder,
// a classic installer packed with small stand-in files, and a clock whose
// waits pass in fake time (the real installer runs in real time beside it).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/crypto.hpp"
#include "env_guard.hpp"
#include "file_text.hpp"
#include "flows/flows.hpp"
#include "temp_dir.hpp"

namespace plexa::setup::test {

namespace fs = std::filesystem;

// Waits pass in fake time; each also yields a moment of real time so that a
// real child makes progress without the watch loop spinning hot.
class PacedClock final : public common::Clock {
 public:
  // Both clocks read the same counter, so wall time and monotonic time move together and only when
  // sleep_for is called. After a single sleep_for of 1500 ms this returns 1'700'000'001'500.
  std::uint64_t now_unix_ms() override { return 1'700'000'000'000 + static_cast<std::uint64_t>(elapsed_ms()); }
  std::chrono::steady_clock::time_point monotonic_now() override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(elapsed_ms()));
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    {
      // The lock covers only the addition. Holding it through the real sleep below would block
      // other threads that read the clock in the meantime.
      std::lock_guard lock(mutex_);
      elapsed_ += duration;
    }
    // The real pause is 200 microseconds whatever the duration asked for, so a loop of 100 waits
    // of 50 ms passes 5 fake seconds in roughly 20 ms or more of real time.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::int64_t elapsed_ms() {
    std::lock_guard lock(mutex_);
    return elapsed_.count();
  }

 private:
  std::mutex mutex_;
  std::chrono::milliseconds elapsed_{0};
};

// Collects what a flow sends.
class Messages {
 public:
  FlowEmitter emitter() {
    // The function keeps a bare pointer to this object, so the Messages must outlive each copy of
    // the emitter that may still be called.
    return [this](common::Json message) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
      changed_.notify_all();
    };
  }
  std::vector<common::Json> all() {
    // Returns a copy made under the lock, so callers can walk through it while a flow is still
    // adding messages.
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Needs at least one message, since back() on an empty vector is undefined.
  common::Json last() { return all().back(); }
  // The stage names in order, each run of one name once.
  std::vector<std::string> stages() {
    std::vector<std::string> names;
    for (const auto& message : all()) {
      if (message["t"] != "stage") continue;
      const std::string name = message["stage"];
      // Only neighbouring repeats are merged: a, a, b, a becomes a, b, a, so a stage that is
      // entered again still shows.
      if (names.empty() || names.back() != name) names.push_back(name);
    }
    return names;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<common::Json> messages_;
};

// The order of the members matters: root comes first because the paths below are built from
// root.path() while the fixture is constructed.
struct Home : testing::Test {
  plexa::test::TempDir root;
  plexa::test::EnvGuard env;
  fs::path home = root.path() / "home";
  fs::path hive = root.path() / "hive";
  fs::path tmp = root.path() / "tmp";
  fs::path faults = root.path() / "faults.json";
  std::shared_ptr<PacedClock> clock = std::make_shared<PacedClock>();
  FlowEnv flow_env;

  void SetUp() override {
    for (const auto& folder : {home / "Desktop", tmp}) fs::create_directories(folder);
    env.set("HOME", home.string());
    // Removed so that values inherited from the caller's session cannot lead away from the home
    // set above; install_dir() counts on the default data folder below HOME.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "APPDATA", "LOCALAPPDATA"}) env.set(name, std::nullopt);
    env.set("PLEXA_REGISTRY_ROOT", hive.string());
    env.set("TMPDIR", tmp.string());
    env.set("PLEXA_CLASSIC_FAULTS", faults.string());
    // Made last, so that whatever is read from the environment here already has the throw-away
    // values.
    flow_env = FlowEnv{*win_system(), clock};
  }

  // The temporary stream is closed at the end of the statement, so the file is complete on return.
  // Until a test calls this, PLEXA_CLASSIC_FAULTS names a file that does not exist.
  void set_faults(const std::string& json) { std::ofstream(faults) << json; }

  fs::path install_dir() const { return home / ".local" / "share" / "Plexa"; }

  // A classic installer that carries a stand-in program of `program_bytes`.
  PayloadSource pack(const std::string& version, std::size_t program_bytes = 300 * 1024) {
    // One folder for each version, so a test can hold two packed installers at once; packing the
    // same version again overwrites the first.
    const fs::path folder = root.path() / ("pack-" + version);
    fs::create_directories(folder);
    std::ofstream(folder / "plexa", std::ios::binary) << std::string(program_bytes, 'x');
    std::ofstream(folder / "pl-setup", std::ios::binary) << "bare pl-setup";
    const fs::path out = folder / "Plexa-installer";
    // The command goes through the shell and only the publisher is quoted, so the paths and the
    // version must not contain spaces or shell characters.
    const std::string command = std::string(PLEXA_PAYLOAD_PACKER) + " classic --program " + PLEXA_CLASSIC_INSTALLER +
                                " --out " + out.string() + " --product Plexa --version " + version +
                                " --publisher 'PLEXA LLC' --exe plexa --file plexa=" + (folder / "plexa").string() +
                                ":755 --file pl-setup=" + (folder / "pl-setup").string() + ":755";
    // EXPECT rather than ASSERT, because the ASSERT macros need a function that returns void.
    EXPECT_EQ(std::system(command.c_str()), 0);
    const std::string bytes = plexa::test::read_file_text(out);
    const auto digest = common::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    // The payload is the whole packed file: it starts at offset 0, and its length and digest come
    // from the same bytes just read.
    return {out, 0, bytes.size(), flows_hex_digest(digest)};
  }

  // app_bytes is not taken from the payload. It matches pack() only through the equal defaults of
  // 300 * 1024, so a test that changes one size has to pass the other too.
  Manifest manifest(const PayloadSource& payload, const std::string& version, std::uint64_t app_bytes = 300 * 1024) {
    return {"Plexa", version, "plexa-app", "PLEXA LLC", "plexa", app_bytes, "Plexa-installer", payload.sha256, false};
  }

  // Runs an install to its end; its messages.
  std::shared_ptr<Messages> install(const PayloadSource& payload, const Manifest& manifest, bool desktop = true,
                                    bool startup = false, std::optional<fs::path> target = std::nullopt) {
    auto messages = std::make_shared<Messages>();
    flows_install({messages->emitter(), manifest, target.value_or(install_dir()), desktop, startup, payload,
                   std::make_shared<WorkFolder>(tmp)},
                  flow_env);
    return messages;
  }

  // Works on install_dir() only, so a copy installed with another target is not the one named
  // here.
  std::shared_ptr<Messages> uninstall(bool data) {
    auto messages = std::make_shared<Messages>();
    flows_uninstall({messages->emitter(), install_dir(), "Plexa", "plexa-app", "PLEXA LLC", "plexa", data}, flow_env);
    return messages;
  }

  std::optional<std::string> registry_text(const std::string& key, const std::string& name) {
    return platform::registry_read_text(*flow_env.win.registry, platform::RegHive::current_user, key, name);
  }
};

}  // namespace plexa::setup::test
