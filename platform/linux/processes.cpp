#include "platform/processes.hpp"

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

namespace plexa::platform {
namespace {

// /proc/<pid>/cmdline and status are small; the bound only guards against a
// pathological command line.
constexpr std::size_t proc_file_max_bytes = 1 << 20;

std::filesystem::path proc_file(std::uint32_t pid, const char* leaf) {
  return std::filesystem::path("/proc") / std::to_string(pid) / leaf;
}

// The process has gone when its /proc folder is gone; any other failure only
// means that we may not look.
bool process_vanished(const std::filesystem::path& path) {
  std::error_code error;
  return !std::filesystem::exists(path.parent_path(), error) && !error;
}

std::vector<std::string> split_nul_separated(std::string_view bytes) {
  std::vector<std::string> parts;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    parts.push_back(common::utf8_sanitize(bytes.substr(0, end)));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return parts;
}

class ProcProcessTable final : public ProcessTable {
 public:
  std::vector<ProcessEntry> list() override {
    std::vector<ProcessEntry> entries;
    std::error_code error;
    std::filesystem::directory_iterator it("/proc", error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      const std::string folder = it->path().filename().string();
      std::uint32_t pid = 0;
      const auto [end, parse_error] = std::from_chars(folder.data(), folder.data() + folder.size(), pid);
      if (parse_error != std::errc() || end != folder.data() + folder.size()) continue;
      if (auto name = process_name(pid)) entries.push_back({pid, std::move(*name)});
    }
    return entries;
  }

  std::optional<std::vector<std::string>> command_line(std::uint32_t pid) override {
    const auto path = proc_file(pid, "cmdline");
    auto bytes = common::read_file_bounded(path, proc_file_max_bytes);
    if (!bytes) {
      if (process_vanished(path)) return std::nullopt;
      return std::vector<std::string>{};
    }
    return split_nul_separated(*bytes);
  }

  ProcessLiveness liveness(std::uint32_t pid) override {
    const auto path = proc_file(pid, "status");
    auto status = common::read_file_bounded(path, proc_file_max_bytes);
    if (!status) return process_vanished(path) ? ProcessLiveness::Gone : ProcessLiveness::Unknown;
    // A zombie has ended; an id that names a thread rather than a process is
    // not a process id.
    const std::string_view text = *status;
    const std::string_view state = field(text, "State:");
    if (state.starts_with('Z') || state.starts_with('X')) return ProcessLiveness::Gone;
    if (const std::string_view tgid = field(text, "Tgid:"); !tgid.empty() && tgid != std::to_string(pid)) {
      return ProcessLiveness::Gone;
    }
    return ProcessLiveness::Running;
  }

 private:
  // The name from the command line's first word; processes without one
  // (kernel threads, zombies) go by their short name in "comm". Absent when
  // the process ended while we looked.
  static std::optional<std::string> process_name(std::uint32_t pid) {
    const auto cmdline_path = proc_file(pid, "cmdline");
    auto cmdline = common::read_file_bounded(cmdline_path, proc_file_max_bytes);
    if (!cmdline && process_vanished(cmdline_path)) return std::nullopt;
    if (cmdline && !cmdline->empty()) {
      const std::string_view first(
          cmdline->data(), cmdline->find('\0') == std::string::npos ? cmdline->size() : cmdline->find('\0'));
      if (!first.empty()) return process_name_from_argument(common::utf8_sanitize(first));
    }
    auto comm = common::read_file_bounded(proc_file(pid, "comm"), proc_file_max_bytes);
    if (!comm) return process_vanished(cmdline_path) ? std::nullopt : std::optional<std::string>("");
    std::string_view name = *comm;
    if (name.ends_with('\n')) name.remove_suffix(1);
    return common::utf8_sanitize(name);
  }

  // The value of a "Key:\tvalue" line of /proc/<pid>/status, trimmed.
  static std::string_view field(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(at, end - at);
      if (line.starts_with(key)) {
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        return line;
      }
      at = end + 1;
    }
    return {};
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

std::optional<std::filesystem::path> wine_prefix() {
  if (const char* prefix = std::getenv("WINEPREFIX"); prefix != nullptr && *prefix != '\0') {
    return std::filesystem::path(prefix);
  }
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home / ".wine";
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::shared_ptr<ProcessTable> system_process_table() { return std::make_shared<ProcProcessTable>(); }

std::string process_name_from_argument(std::string_view first_argument) {
  const std::size_t cut = first_argument.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? first_argument : first_argument.substr(cut + 1));
}

std::optional<std::filesystem::path> windows_path_to_host(std::string_view windows_path) {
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
  auto prefix = wine_prefix();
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
