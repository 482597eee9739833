// The web bundles' state: the state file, the start-up choice, readiness
// with misses and fall-back, the live switch and the bundle report. One
// `WebBundleRuntime` per process, registered with the application; its lock
// is taken before the provider's table lock and before the status log.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/https.hpp"
#include "common/json.hpp"
#include "framework/app.hpp"
#include "content/webbundle/assets.hpp"
#include "content/webbundle/formats.hpp"

namespace plexa::webbundle {

// `state.json`.
struct State {
  std::uint32_t schema = 1;
  std::string shell;
  std::string channel;
  std::string install_id;
  std::uint64_t feed_seq = 0;
  std::optional<std::string> current;
  std::optional<std::string> staged;
  std::optional<std::string> pending;
  std::map<std::string, std::uint32_t> misses;
  std::map<std::string, std::string> bad;
  std::vector<std::string> killed;
  std::optional<std::string> pin;
  std::vector<std::uint64_t> ready_ms;
  friend bool operator==(const State&, const State&) = default;
};

// What the last accepted check decided.
struct SwitchTarget {
  std::optional<std::string> want;
  std::optional<FeedEntry> entry;
};

// Tells when a download task has stopped for good (finished, failed or
// aborted), so that the next download starts writing only after it.
class DownloadStopped {
 public:
  void when_stopped(std::function<void()> next);
  void mark_stopped();

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::function<void()>> waiting_;
};

// A download in progress: its version, an id that tells it from a later
// download of the same version, how to stop it and when it has stopped.
struct RunningDownload {
  std::string version;
  std::uint64_t id = 0;
  std::function<void()> abort;
  std::shared_ptr<DownloadStopped> stopped;
};

struct BundleRunState {
  State state;
  std::vector<std::string> failed;
  std::optional<std::string> loaded;
  std::optional<RunningDownload> download;
  // When the download task started last has stopped (it may be paused or
  // replaced and still finishing a file); the next one starts only then.
  std::shared_ptr<DownloadStopped> latest_task;
  std::optional<std::string> last_refusal;
  std::optional<SwitchTarget> switch_target;
  std::optional<common::BootTime> loaded_at;
  std::uint64_t generation = 0;
  bool ready_said = false;
};

// What the web bundles need of the in-game windows: closing a panel by its
// surface name, and whether the main window counts as on screen.
struct WindowSeams {
  std::function<void(const fw::App&, std::string_view surface)> close_panel;
  std::function<bool(const fw::App&)> main_window_shown;
};

struct WebBundleRuntime {
  std::filesystem::path folder;
  std::vector<TrustedKey> keys;
  ShellInfo shell;
  std::shared_ptr<WebBundleProvider> provider;
  std::shared_ptr<common::Clock> clock;
  WindowSeams seams;
  // Host (and port) of the product's API, which publishes the feeds, and
  // what the bundle clients trust.
  std::string api_host;
  common::HttpsTrust web_trust;
  // Ids of downloads, so that a finished command knows its own.
  std::uint64_t next_download_id = 0;

  std::mutex mutex;
  BundleRunState run;
};

// The channel keys the program carries (id and Base64 key per channel).
struct ChannelKeys {
  std::string_view release_id;
  std::string_view release_key;
  std::string_view test_id;
  std::string_view test_key;
};

}  // namespace plexa::webbundle

namespace plexa {

// ---- the state file --------------------------------------------------------

[[nodiscard]] webbundle::State webbundle_new_state();
// Nothing when the text is not one JSON object of the state's shape.
[[nodiscard]] std::optional<webbundle::State> webbundle_parse_state(std::string_view text);
[[nodiscard]] std::string webbundle_state_text(const webbundle::State& state);
// Writes `state.json` durably; a failure goes to standard error only.
void webbundle_write_state(const std::filesystem::path& folder, const webbundle::State& state);

void webbundle_mark_bad(webbundle::State& state, const std::string& version, std::string_view reason);
// Answers whether the version is bad now.
bool webbundle_record_miss(webbundle::State& state, const std::string& version);
void webbundle_clear_version(webbundle::State& state, const std::string& version);

// With the runtime lock held: the first candidate that verifies completely is
// installed and answered; none installs the built-in front end.
std::optional<std::string> webbundle_choose(webbundle::WebBundleRuntime& runtime, webbundle::BundleRunState& run,
                                            const std::vector<std::string>& candidates,
                                            std::vector<std::string>& messages);

// ---- start -----------------------------------------------------------------

struct WebBundleStart {
  // None when the start gave up (the messages then hold its one line).
  std::shared_ptr<webbundle::WebBundleRuntime> runtime;
  std::vector<std::string> messages;
};

// Steps of the start that need no application: channel, shell, keys, state,
// the rules, the choice, the clean-up and the state write.
[[nodiscard]] WebBundleStart webbundle_start(const std::filesystem::path& bundles_folder, std::string_view app_version,
                                             const webbundle::ChannelKeys& keys,
                                             std::shared_ptr<webbundle::WebBundleProvider> provider,
                                             std::shared_ptr<common::Clock> clock);

// Once, from setup, after `Core` is registered: starts the web bundles with
// the program's own keys, logs, sets the provider's failure hook and
// registers the runtime.
void webbundle_provider_start(const fw::App& app);

// ---- readiness, fall-back, switch, report -----------------------------------

inline constexpr std::uint64_t ready_timeout_floor_ms = 50'000;
inline constexpr std::uint64_t ready_timeout_margin_ms = 25'000;
inline constexpr std::uint64_t ready_timeout_cap_ms = 24ULL * 60 * 60 * 1000;

// The readiness limit for the recorded ready times.
[[nodiscard]] std::chrono::milliseconds webbundle_ready_timeout_for(const std::vector<std::uint64_t>& ready_ms);

[[nodiscard]] std::expected<common::OrderedJson, std::string> webbundle_ready(const fw::App& app,
                                                                            const std::string& version);
void webbundle_start_ready_timer(const fw::App& app);
void webbundle_ready_timeout(const fw::App& app, const std::string& version, std::chrono::milliseconds timeout,
                             std::uint64_t generation);
void webbundle_on_file_failure(const fw::App& app, const std::string& version, const std::string& error);
void webbundle_fall_back(const fw::App& app, const std::string& reason);
void webbundle_reload_pages(const fw::App& app);

// `why`: none for the apply command, else "idle" or "player". Success with
// the new label or "nothing to do"; failure with the refusal or error.
[[nodiscard]] std::expected<std::string, std::string> webbundle_switch(const fw::App& app,
                                                                     std::optional<std::string_view> why);
[[nodiscard]] common::OrderedJson webbundle_info(const fw::App& app);

// One status-log line under "bundle"; dropped before `Core` is registered.
void webbundle_log(const fw::App& app, std::string_view message);

}  // namespace plexa
