// The status log (what every part of the program records, in memory and in
// the roaming data folder's log file) and the status snapshot pushed to the
// pages' diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace plexa::fw {
class App;
}

namespace plexa {

inline constexpr std::size_t status_log_ring_lines = 2000;
inline constexpr std::size_t status_log_line_max_bytes = 600;
inline constexpr std::uintmax_t status_log_rotate_above_bytes = 2 * 1024 * 1024;

class StatusLog {
 public:
  // `path` absent: lines go to memory only.
  explicit StatusLog(std::optional<std::filesystem::path> path,
                     std::shared_ptr<common::Clock> clock = std::make_shared<common::SystemClock>());

  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  friend void status_log_line(StatusLog& log, std::string_view category, std::string_view message);
  friend std::vector<std::string> status_log_copy(const StatusLog& log);

  // Adds a formatted line to the ring.
  void keep(std::string line);

  std::optional<std::filesystem::path> path_;
  std::shared_ptr<common::Clock> clock_;
  mutable std::mutex lines_mutex_;
  std::deque<std::string> lines_;
  // Serialises the size check, the rotation and the append, so that two
  // writers at the rotation point cannot move the fresh file over the
  // previous generation.
  std::mutex file_mutex_;
  // Whether a line could not be written to the file (said once); under
  // file_mutex_.
  bool file_failed_ = false;
};

// "<stamp> [<category>] <message>", cut to 600 bytes at a character start.
// Control characters in the category and the message are escaped, so one
// call gives one line whatever the texts hold.
std::string status_log_format(std::uint64_t unix_ms, std::string_view category, std::string_view message);

// Appends one line to the ring and the file; never fails to its caller. The
// first line the file does not take is followed by one that says so (also
// on standard error).
void status_log_line(StatusLog& log, std::string_view category, std::string_view message);

// The ring, oldest first.
std::vector<std::string> status_log_copy(const StatusLog& log);

// Look `Core` up and log under a fixed category; dropped before `Core` is
// registered.
void status_log_app(const fw::App& app, std::string_view message);
void status_log_watchdog(const fw::App& app, std::string_view message);
// Logs with any category through the registered `Core`.
void status_log_to(const fw::App& app, std::string_view category, std::string_view message);

struct StatusSnapshot {
  bool client_running = false;
  std::optional<std::string> lockfile_path;
  std::string_view lcu = "off";
  std::optional<std::string> lcu_error;
  std::string_view live_client = "off";
  std::optional<std::string> live_client_error;
  std::string gameflow_phase = "None";
  std::uint64_t last_update = 0;
};

struct Core;

// Every field but `last_update` equal.
bool status_snapshot_same(const StatusSnapshot& a, const StatusSnapshot& b);
// A copy taken under the snapshot's lock.
StatusSnapshot status_snapshot(const Core& core);
// Keys in ascending byte order.
common::Json status_snapshot_json(const StatusSnapshot& snapshot);
// Keys in the record's declared order, as `vorta-diag:status` carries them.
common::OrderedJson status_snapshot_ordered_json(const StatusSnapshot& snapshot);

// Emits the copy as `vorta-diag:status` (declared order) to every window;
// emit failures are dropped.
void status_snapshot_emit(const fw::App& app, StatusSnapshot copy);

// The change rule shared by every writer: apply `change` under the lock; when
// a field differs, stamp `last_update`, and after unlocking emit
// `vorta-diag:status` to every window. Answers whether anything changed.
bool status_snapshot_change(Core& core, const fw::App& app, const std::function<void(StatusSnapshot&)>& change);

}  // namespace plexa
