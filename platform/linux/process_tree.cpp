#include "platform/process_tree.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/files.hpp"
#include "platform/process_facts.hpp"

namespace plexa::platform {
namespace {

// A stat line is a few hundred bytes.
constexpr std::size_t stat_max_bytes = 4096;
// Process trees are shallow; the bound only stops a chain that changes under
// our feet from looping.
constexpr int chain_max_depth = 256;

std::filesystem::path proc_entry(std::uint32_t pid, const char* leaf) {
  return std::filesystem::path("/proc") / std::to_string(pid) / leaf;
}

class PidFd {
 public:
  explicit PidFd(std::uint32_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~PidFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::uint32_t> process_parent(std::uint32_t pid) {
  auto line = common::read_file_bounded(proc_entry(pid, "stat"), stat_max_bytes);
  if (!line) return std::nullopt;
  // Only the parent is wanted; any tick rate reads it.
  auto stat = parse_proc_stat(*line, 100);
  if (!stat) return std::nullopt;
  return stat->parent;
}

bool process_descends_from(std::uint32_t pid, std::uint32_t ancestor) {
  std::uint32_t current = pid;
  for (int depth = 0; depth < chain_max_depth; ++depth) {
    auto parent = process_parent(current);
    if (!parent || *parent == 0) return false;
    if (*parent == ancestor) return true;
    current = *parent;
  }
  return false;
}

std::optional<std::string> process_program_name(std::uint32_t pid) {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink(proc_entry(pid, "exe"), error);
  if (error) return std::nullopt;
  return program.filename().string();
}

std::expected<void, std::string> process_kill_descendant(std::uint32_t pid, std::uint32_t ancestor) {
  PidFd process(pid);
  if (process.get() < 0) return std::unexpected(common::os_error_text(errno));
  // The pidfd names this very process from here on: checked, then signalled.
  if (!process_descends_from(pid, ancestor))
    return std::unexpected(std::string("not a process of this program"));
  if (::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) != 0) {
    return std::unexpected(common::os_error_text(errno));
  }
  return {};
}

}  // namespace plexa::platform
