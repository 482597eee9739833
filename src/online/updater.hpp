// Self-update: the check, the background download with its progress and
// pause, the hand-off to the installer, the install at quit, and the resume
// record that the next start reads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "framework/app.hpp"
#include "framework/updater.hpp"

namespace plexa {

inline constexpr std::string_view updater_relaunch_switch = "--pl-updated";
inline constexpr std::string_view updater_resume_file = "update-resume.json";
inline constexpr std::chrono::milliseconds updater_progress_interval{500};

// The main window's placement, saved by the updater before it runs an
// installer: outer position and inner size in logical pixels (what the
// window is built with again), and its state.
struct WindowPlace {
  double x = 0, y = 0, w = 0, h = 0;
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool focused = true;
};

// Registered by setup from the updater's start-up step. The first main
// window that is built takes the placement out, used or not; `update_resumed`
// takes the info ({from, tab, to}) once.
struct UpdateResumeState {
  std::mutex place_mutex;
  std::optional<WindowPlace> place;
  std::mutex info_mutex;
  std::optional<common::OrderedJson> info;
};

// A finished, signature-checked download.
struct Downloaded {
  std::string version;
  std::shared_ptr<const common::Bytes> bytes;
};

// One background download. Stopping it wakes its waiting caller at once,
// with "paused"; the transfer ends at its next chunk or progress tick.
class UpdateTask {
 public:
  explicit UpdateTask(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {}
  void stop() {
    if (!stopped_.exchange(true) && on_stop_) on_stop_();
  }
  bool stopped() const { return stopped_; }

 private:
  std::atomic<bool> stopped_{false};
  std::function<void()> on_stop_;
};

// The update found by the last check, the running download and the finished
// download; each slot under its own lock, never two held at once.
struct Pending {
  Pending(std::shared_ptr<fw::UpdaterTransport> transport, std::shared_ptr<common::Clock> clock);

  std::shared_ptr<fw::UpdaterTransport> transport;
  std::shared_ptr<common::Clock> clock;

  std::mutex update_mutex;
  std::optional<fw::UpdateRecord> update;
  std::mutex task_mutex;
  std::shared_ptr<UpdateTask> task;
  std::mutex downloaded_mutex;
  std::optional<Downloaded> downloaded;
};

// The resume record, update-resume.json in the roaming data folder. Its
// window holds the outer position (x, y) and the inner size (w, h), both in
// logical pixels: what the main window is built with again, as a builder
// places a window by its frame and sizes it by its content. An outer size
// would grow a framed window by its frame at every update.
struct Resume {
  std::string from;
  std::string to;
  std::optional<std::string> tab;
  std::optional<WindowPlace> window;
};

// Compact JSON, keys in the record's order.
std::string updater_resume_write(const Resume& resume);
// A record with an unknown key skipped; a repeated key, a missing `from` or
// `to`, or a `window` without all eight keys is no record.
std::expected<Resume, std::string> updater_resume_read(std::string_view text);

std::optional<std::filesystem::path> updater_resume_path(const fw::App& app);

// The start-up step: reads and deletes the record of the previous run,
// logs what it means and answers what the main window and
// `update_resumed` take. `args` is the process's command line, program first.
std::shared_ptr<UpdateResumeState> updater_start(const fw::App& app, const std::vector<std::string>& args,
                                                 std::string_view running_version);

// The hand-off: writes the record and starts the downloaded installer. On
// success the program ends and this never returns.
std::expected<void, std::string> updater_install_now(const fw::App& app, bool relaunch,
                                                     std::optional<std::string> tab);

// What the hand-off does once the installer runs and what the next program
// must own (tray icon, single-instance socket) is released: ends the program.
// Tests replace it.
using UpdaterFinish = std::function<void(const fw::App&)>;
void updater_set_finish(UpdaterFinish finish);

// The quit path: installs a finished download, when there is one, without
// starting the program again; logs when it does not start.
void updater_install_at_quit(const fw::App& app);

// The transport of the program's updater.
std::shared_ptr<fw::UpdaterTransport> updater_transport();

}  // namespace plexa
