// The install and uninstall flows: each runs on a thread of its own, drives
// the classic installer or uninstaller, and reports to the page only through
// its FlowEmitter ("stage", "done", "failed" messages).
#pragma once

#include <cstdint>
#include <expected>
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
#include "payload/payload.hpp"
#include "win/win.hpp"

namespace plexa::setup {

// Posts one message towards the page, from any thread, in order.
using FlowEmitter = std::function<void(common::Json)>;

// What the flows need of the system besides their job.
struct FlowEnv {
  Win win;
  std::shared_ptr<common::Clock> clock;
};

// The setup's private work folder: "Plexa-setup-<pid>-XXXXXX" in the temp
// folder, made 0700 by mkdtemp on first use, so its name cannot be taken in
// advance by anyone else.
class WorkFolder {
 public:
  explicit WorkFolder(std::filesystem::path temp_dir);
  // The folder, made now when it does not exist yet; the OS error otherwise.
  std::expected<std::filesystem::path, int> get();
  // The folder when it was made.
  std::optional<std::filesystem::path> made() const;

 private:
  mutable std::mutex mutex_;
  std::filesystem::path temp_dir_;
  std::optional<std::filesystem::path> path_;
};

// The temp folder: $TMPDIR when set (absolute), else /tmp.
std::filesystem::path setup_temp_dir();

// A descriptor closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A started component in a process group of its own.
class Child {
 public:
  // Runs the program open at `program_fd` (never looked up by path again),
  // with argv[0] = `name` and exactly `args`.
  static std::expected<Child, int> start_fd(int program_fd, const std::string& name,
                                            const std::vector<std::string>& args);
  static std::expected<Child, int> start_path(const std::filesystem::path& program,
                                              const std::vector<std::string>& args);
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child(const Child&) = delete;

  // Its exit code (128 + the signal when a signal ended it), nothing while it
  // runs; the OS error when the system cannot tell.
  std::expected<std::optional<int>, int> try_wait();
  // Ends its whole process group (SIGKILL) and reaps it.
  void terminate();
  int pid() const { return pid_; }

 private:
  explicit Child(int pid) : pid_(pid) {}
  static std::expected<Child, int> start(int program_fd, const std::vector<std::string>& argv);
  int pid_ = -1;
};

// The limit of an installer or uninstaller run, and the pace of its watch.
inline constexpr std::chrono::seconds kComponentLimit{600};
inline constexpr std::chrono::milliseconds kWatchCycle{32};

// Watches a started component until it exits or runs past kComponentLimit
// (its group is then ended); each cycle runs `on_cycle`, then waits
// kWatchCycle. Its exit code, or nothing when it did not exit (or the system
// could not tell).
std::optional<int> flows_watch(Child& child, common::Clock& clock, const std::function<void()>& on_cycle);

void flows_stage(const FlowEmitter& emit, std::string_view stage, std::uint64_t done, std::uint64_t total);
void flows_failed(const FlowEmitter& emit, std::string_view reason, std::optional<std::int32_t> code);

// Where a payload lies and what it must hash to.
struct PayloadSource {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string sha256;
};

// Writes the payload to `destination` (a new file, 0700; an old one of that
// name is replaced) with its digest checked on the way, and answers a
// read-only descriptor of exactly the verified file, from which it is
// started; or the failure reason "damaged", "space" or "folder". With
// `emit`, "unpack" progress at most every 32 ms and after the last piece.
std::expected<UniqueFd, std::string> flows_extract_payload(const PayloadSource& source,
                                                           const std::filesystem::path& destination,
                                                           const FlowEmitter* emit, common::Clock& clock);

struct InstallJob {
  FlowEmitter emit;
  Manifest manifest;
  std::filesystem::path target;
  bool desktop = true;
  bool startup = false;
  PayloadSource payload;
  std::shared_ptr<WorkFolder> work;
};

struct UninstallJob {
  FlowEmitter emit;
  std::filesystem::path dir;
  std::string product;
  std::string identifier;
  std::string publisher;
  std::string exe;
  bool data = false;
};

// The thread bodies: each sends exactly one "done" or "failed".
void flows_install(InstallJob job, FlowEnv& env);
void flows_uninstall(UninstallJob job, FlowEnv& env);

// All file sizes below `folder` (symbolic links not followed); 0 when it
// cannot be listed.
std::uint64_t flows_folder_size(const std::filesystem::path& folder);

// The predecessor desktop app's start-at-sign-in entry, removed by every
// install.
inline constexpr std::string_view kPredecessorRunName = "plexa-app";

}  // namespace plexa::setup
