/*
 * Records log lines in a bounded memory ring and, when a path is set, in a file, and guards the
 * status snapshot that pages are told about. A log call formats its line once, stores it in the
 * ring under one mutex, then rotates and appends under a second one, so reading the ring does not
 * wait for the disk. Snapshot writers change the shared record under its own lock and emit a copy
 * after unlocking. The helpers that take the application look up the registered Core first and do
 * nothing without it.
 */
#include "core/status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "manifest/commands/commands.hpp"
#include "common/files.hpp"
#include "common/utf8.hpp"
#include "framework/app.hpp"
#include "core/core.hpp"

namespace plexa {
namespace {

// One write of the whole line and its line feed, so concurrent appends never
// interleave inside a line. Why it could not be written; none when it was.
std::optional<std::string> append_line(const std::filesystem::path& path, const std::string& line) {
  // The file is opened anew for each line, so the first line after a rotation creates the fresh
  // file. O_APPEND places each write at the current end, and mode 0600 lets only the owner read a
  // newly created log.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return common::os_error_text(errno);
  std::string record = line;
  record.push_back('\n');
  std::size_t written = 0;
  std::optional<std::string> failed;
  // A short write goes on where it stopped: if 60 of 100 bytes were taken, the next call passes
  // the last 40. An interrupted call is simply repeated.
  while (written < record.size()) {
    ssize_t n = ::write(fd, record.data() + written, record.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too; otherwise the loop could repeat without progress while the
    // caller holds the file mutex.
    if (n <= 0) {
      failed = n < 0 ? common::os_error_text(errno) : "nothing was written";
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return failed;
}

// Keeps one previous generation: "x.log" is renamed to "x.log.1", replacing an older one. A file
// that cannot be examined, such as one not created yet, is left alone. The caller must hold the
// log's file mutex.
void rotate_if_large(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  // A file of exactly 2097152 bytes stays and one byte more rotates it. The check comes before the
  // append, so a file can pass the limit by one line.
  if (static_cast<std::uintmax_t>(info.st_size) <= status_log_rotate_above_bytes) return;
  std::filesystem::path previous = path;
  previous.replace_extension("log.1");
  ::rename(path.c_str(), previous.c_str());
}

}  // namespace

StatusLog::StatusLog(std::optional<std::filesystem::path> path, std::shared_ptr<common::Clock> clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

std::string status_log_format(std::uint64_t unix_ms, std::string_view category, std::string_view message) {
  std::string line = common::utc_stamp(unix_ms);
  // The 4 bytes are for " [" and "] ". Escaping can lengthen the texts, in which case the string
  // just grows further.
  line.reserve(line.size() + category.size() + message.size() + 4);
  line += " [";
  common::append_escaped_controls(line, category);
  line += "] ";
  common::append_escaped_controls(line, message);
  // The limit covers the stamp and category as well, and applies after escaping, so it bounds what
  // is really stored. A two-byte character starting at offset 599 would cross the limit, so the
  // line ends at 599 bytes.
  if (line.size() > status_log_line_max_bytes) {
    line.resize(common::utf8_cut(line, status_log_line_max_bytes).size());
  }
  return line;
}

// Dropping the oldest line before adding keeps the ring at 2000 lines at most. It takes
// lines_mutex_ itself, so a caller must not hold that mutex.
void StatusLog::keep(std::string line) {
  std::lock_guard lock(lines_mutex_);
  if (lines_.size() >= status_log_ring_lines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

// The ring gets the line before the file is tried, so it is readable there whatever the disk does.
// Two threads may pass the two mutexes in different order, so ring and file can differ in the
// order of their lines.
void status_log_line(StatusLog& log, std::string_view category, std::string_view message) {
  std::string line = status_log_format(log.clock_->now_unix_ms(), category, message);
  log.keep(line);
  if (!log.path_) return;
  std::lock_guard file_lock(log.file_mutex_);
  rotate_if_large(*log.path_);
  const auto failed = append_line(*log.path_, line);
  // Only the notice is limited to once; later lines still try the file.
  if (!failed || log.file_failed_) return;
  // Said once, in the ring (the diagnostics view shows it) and on standard
  // error (where whoever started the program looks for the log).
  log.file_failed_ = true;
  const std::string notice = fmt::format(
      "the status log cannot be written to {} ({}): this run's lines are kept in memory only", log.path_->string(),
      *failed);
  // Uses keep directly because file_mutex_ is held here: calling status_log_line would lock it a
  // second time and deadlock.
  log.keep(status_log_format(log.clock_->now_unix_ms(), "app", notice));
  std::fputs(fmt::format("plexa: {}\n", notice).c_str(), stderr);
}

std::vector<std::string> status_log_copy(const StatusLog& log) {
  std::lock_guard lock(log.lines_mutex_);
  return {log.lines_.begin(), log.lines_.end()};
}

void status_log_to(const fw::App& app, std::string_view category, std::string_view message) {
  if (auto core = app.try_state<Core>()) status_log_line(core->status, category, message);
}

void status_log_app(const fw::App& app, std::string_view message) { status_log_to(app, "app", message); }

void status_log_watchdog(const fw::App& app, std::string_view message) {
  status_log_to(app, "watchdog", message);
}

// Decides whether a change is stamped and emitted, so a field missing here could change without
// the pages hearing of it.
bool status_snapshot_same(const StatusSnapshot& a, const StatusSnapshot& b) {
  return a.client_running == b.client_running && a.lockfile_path == b.lockfile_path && a.lcu == b.lcu &&
         a.lcu_error == b.lcu_error && a.live_client == b.live_client &&
         a.live_client_error == b.live_client_error && a.gameflow_phase == b.gameflow_phase;
}

StatusSnapshot status_snapshot(const Core& core) {
  std::lock_guard lock(core.snapshot_mutex);
  return core.snapshot;
}

namespace {

// One body for both JSON types keeps their fields the same; only the key order differs. An absent
// text becomes null, so its key is still present.
template <class JsonType>
JsonType snapshot_to(const StatusSnapshot& s) {
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? JsonType(*text) : JsonType(nullptr);
  };
  JsonType out = JsonType::object();
  out["clientRunning"] = s.client_running;
  out["lockfilePath"] = optional_text(s.lockfile_path);
  // The snapshot holds this text and live_client as views, and copying a snapshot copies just the
  // view. Whatever a writer assigns must therefore outlive every copy, as a string literal does.
  out["lcu"] = std::string(s.lcu);
  out["lcuError"] = optional_text(s.lcu_error);
  out["liveClient"] = std::string(s.live_client);
  out["liveClientError"] = optional_text(s.live_client_error);
  out["gameflowPhase"] = s.gameflow_phase;
  out["lastUpdate"] = s.last_update;
  return out;
}

}  // namespace

common::Json status_snapshot_json(const StatusSnapshot& snapshot) { return snapshot_to<common::Json>(snapshot); }

common::OrderedJson status_snapshot_ordered_json(const StatusSnapshot& snapshot) {
  return snapshot_to<common::OrderedJson>(snapshot);
}

// `change` runs while snapshot_mutex is held, so it must not call status_snapshot or this function
// again. Setting lcu to "off" when it is "off" already answers false, with no new stamp and no
// event.
bool status_snapshot_change(Core& core, const fw::App& app, const std::function<void(StatusSnapshot&)>& change) {
  StatusSnapshot copy;
  {
    std::lock_guard lock(core.snapshot_mutex);
    StatusSnapshot old = core.snapshot;
    change(core.snapshot);
    if (status_snapshot_same(old, core.snapshot)) return false;
    core.snapshot.last_update = core.clock->now_unix_ms();
    copy = core.snapshot;
  }
  status_snapshot_emit(app, std::move(copy));
  return true;
}

void status_snapshot_emit(const fw::App& app, StatusSnapshot copy) {
  (void)app.emit("vorta-diag:status", status_snapshot_ordered_json(copy));
}

}  // namespace plexa

namespace plexa::commands {

// Answers null even when no Core is registered and the line was dropped.
CommandResult cmd_log_line(const CommandCall& call, const LogLineArgs& args) {
  status_log_to(call.app, "core", args.line);
  return common::Json(nullptr);
}

CommandResult cmd_app_version(const CommandCall& call, const AppVersionArgs&) {
  return common::Json(call.app.context().version);
}

}  // namespace plexa::commands
