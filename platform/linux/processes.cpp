#include "platform/processes.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "common/files.hpp"
#include "common/utf8.hpp"
#include "platform/paths.hpp"
#include "proc_files.hpp"

namespace plexa::platform {
namespace {

// /proc/<pid>/cmdline and status are small; the bound only guards against a
// pathological command line.
constexpr std::size_t proc_file_max_bytes = 1 << 20;

// The /proc folder of one process of this user, held open: what is read
// through it is that process's own, even when the process ends and its id
// goes to another process meanwhile (the old folder then reads nothing).
// Other users' processes are not ours to read: their command lines carry
// their own clients' passwords, and a process anyone may start under the
// client's name must not stand in for the player's client.
class OwnProcess {
 public:
  // Nothing when no process has the id or it is another user's.
  static std::optional<OwnProcess> open(std::uint32_t pid) {
    const std::string path = "/proc/" + std::to_string(pid);
    common::Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::getuid()) return std::nullopt;
    return OwnProcess(pid, std::move(folder));
  }

  // One file of the folder; nothing when it cannot be read.
  std::optional<std::string> read(const char* leaf) const {
    return proc::read_at(folder_.get(), leaf, proc_file_max_bytes);
  }

  // The process has been reaped: its folder is gone from /proc.
  bool vanished() const {
    std::error_code error;
    return !std::filesystem::exists("/proc/" + std::to_string(pid_), error) && !error;
  }

  // The name from the command line's first word; processes without one
  // (kernel threads, zombies) go by their short name in "comm". Absent when
  // the process ended while we looked.
  std::optional<std::string> name() const {
    const auto cmdline = read("cmdline");
    if (!cmdline && vanished()) return std::nullopt;
    if (cmdline && !cmdline->empty()) {
      const std::string_view first(cmdline->data(), std::min(cmdline->find('\0'), cmdline->size()));
      if (!first.empty()) return process_name_from_argument(common::utf8_sanitize(first));
    }
    const auto comm = read("comm");
    if (!comm) return vanished() ? std::nullopt : std::optional<std::string>("");
    std::string_view name = *comm;
    if (name.ends_with('\n')) name.remove_suffix(1);
    return common::utf8_sanitize(name);
  }

 private:
  OwnProcess(std::uint32_t pid, common::Fd folder) : pid_(pid), folder_(std::move(folder)) {}
  std::uint32_t pid_;
  common::Fd folder_;
};

class ProcProcessTable final : public ProcessTable {
 public:
  std::vector<ProcessEntry> list() override {
    std::vector<ProcessEntry> entries;
    proc::Folder all("/proc");
    if (all.get() == nullptr) return entries;
    while (const dirent* entry = ::readdir(all.get())) {
      const auto pid = proc::numeric_name(entry->d_name);
      if (!pid) continue;
      const auto process = OwnProcess::open(*pid);
      if (!process) continue;
      if (auto name = process->name()) entries.push_back({*pid, std::move(*name)});
    }
    return entries;
  }

  std::optional<std::vector<std::string>> command_line(std::uint32_t pid) override {
    const auto process = OwnProcess::open(pid);
    if (!process) return std::nullopt;
    auto bytes = process->read("cmdline");
    if (!bytes) {
      if (process->vanished()) return std::nullopt;
      return std::vector<std::string>{};
    }
    return proc::split_arguments(*bytes);
  }

  std::map<std::string, std::string, std::less<>> environment_variables(
      std::uint32_t pid, std::span<const std::string_view> names) override {
    const auto process = OwnProcess::open(pid);
    if (!process) return {};
    const auto environment = process->read("environ");
    if (!environment) return {};
    return proc::environment_values(*environment, names);
  }
};

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd record{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || *found->pw_dir != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::string> own_variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::shared_ptr<ProcessTable> system_process_table() { return std::make_shared<ProcProcessTable>(); }

std::string process_name_from_argument(std::string_view first_argument) {
  const std::size_t cut = first_argument.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? first_argument : first_argument.substr(cut + 1));
}

std::optional<std::filesystem::path> wine_prefix_from(const std::optional<std::string>& wineprefix,
                                                      const std::optional<std::string>& home) {
  // Wine itself refuses a prefix that is not absolute.
  if (wineprefix && wineprefix->starts_with('/')) return std::filesystem::path(*wineprefix);
  if (home && home->starts_with('/')) return std::filesystem::path(*home) / ".wine";
  auto own_home = home_folder();
  if (!own_home) return std::nullopt;
  return *own_home / ".wine";
}

std::optional<std::filesystem::path> own_wine_prefix() {
  return wine_prefix_from(own_variable("WINEPREFIX"), own_variable("HOME"));
}

std::optional<std::filesystem::path> windows_path_to_host(std::string_view windows_path,
                                                          const std::optional<std::filesystem::path>& prefix) {
  std::string path(windows_path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // A host path is written with '/'; "\x" is rooted on no drive and
  // "//server/share" is a network path.
  if (windows_path.starts_with('/')) {
    if (path.starts_with("//")) return std::nullopt;
    return std::filesystem::path(path);
  }
  if (path.size() < 2 || !is_ascii_letter(path[0]) || path[1] != ':') return std::nullopt;
  // "C:x" is relative to the drive's current folder, which a host path
  // cannot express.
  if (path.size() > 2 && path[2] != '/') return std::nullopt;
  if (!prefix) return std::nullopt;
  std::string drive{static_cast<char>(path[0] | 0x20), ':'};
  std::string rest = path.substr(2);
  while (rest.starts_with('/')) rest.erase(0, 1);
  return *prefix / "dosdevices" / drive / rest;
}

}  // namespace plexa::platform

namespace plexa::platform {

std::vector<std::uint32_t> program_processes(const std::filesystem::path& program, bool this_user_only) {
  constexpr std::string_view replaced = " (deleted)";
  std::vector<std::uint32_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    std::uint32_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
    struct stat info {};
    if (this_user_only && (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != ::getuid())) continue;
    std::error_code unreadable;
    std::string target = std::filesystem::read_symlink(entry.path() / "exe", unreadable).string();
    if (unreadable) continue;
    if (target.ends_with(replaced)) target.resize(target.size() - replaced.size());
    if (paths_equal(target, program)) found.push_back(pid);
  }
  return found;
}

bool program_running(const std::filesystem::path& program) { return !program_processes(program, false).empty(); }

}  // namespace plexa::platform
