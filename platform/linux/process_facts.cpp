/*
 * Answers questions about processes, their memory and our own threads by reading /proc anew on
 * each call. The process lists are built from process(), which reads one stat line and leaves its
 * meaning to parse_proc_stat(); memory() works the same way with parse_proc_status_memory(). Both
 * parsers take plain text and touch no files. Processes can end between being listed and being
 * read, so a failed read drops that entry and the rest of the list stands.
 */
#include "platform/process_facts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "common/threads.hpp"
#include "common/utf8.hpp"
#include "proc_files.hpp"

namespace plexa::platform {
namespace {

using proc::Folder;
using proc::numeric_name;
using proc::read_at;
using proc::split_arguments;

// A stat line is a few hundred bytes; status about a kilobyte and a half; a
// list of children a few ids; a command line is bounded only to guard
// against a pathological one.
constexpr std::size_t stat_max_bytes = 4096;
constexpr std::size_t status_max_bytes = 8192;
constexpr std::size_t children_max_bytes = 65536;
constexpr std::size_t cmdline_max_bytes = 1 << 20;

// Asked once and kept. The fall-back of 100 makes sure it is not zero, which parse_proc_stat()
// refuses.
std::uint64_t ticks_per_second() {
  static const std::uint64_t ticks = [] {
    const long value = ::sysconf(_SC_CLK_TCK);
    return value > 0 ? static_cast<std::uint64_t>(value) : 100;
  }();
  return ticks;
}

// The name between the first '(' and the last ')' of a stat line.
std::string stat_name(std::string_view line) {
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return common::utf8_sanitize(line.substr(open + 1, close - open - 1));
}

// Finds the line of `key` in a status text and reads its number: "VmRSS:\t  1234 kB" gives 1234,
// the unit being ignored. Absent when there is no such line or no number in it.
std::optional<std::uint64_t> status_kb(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The colon must follow at once, or a key would also match a longer one that starts with it.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kb = 0;
    const auto [stop, error] = std::from_chars(line.data(), line.data() + line.size(), kb);
    if (error != std::errc() || stop == line.data()) return std::nullopt;
    return kb;
  }
  return std::nullopt;
}

// Holds no state between calls; what belongs together has to come from the same call.
class ProcFacts final : public ProcessFacts {
 public:
  std::uint32_t self() override { return static_cast<std::uint32_t>(::getpid()); }

  std::vector<ProcessStat> processes() override {
    std::vector<ProcessStat> found;
    Folder proc("/proc");
    if (proc.get() == nullptr) return found;
    while (const dirent* entry = ::readdir(proc.get())) {
      const auto pid = numeric_name(entry->d_name);
      if (!pid) continue;
      if (auto stat = process(*pid)) found.push_back(*stat);
    }
    return found;
  }

  // A few files per process of the family, where the whole table is a file
  // for each of the system's hundreds of processes.
  std::vector<ProcessStat> processes_under(std::uint32_t root) override {
    std::vector<ProcessStat> found;
    // A work list that grows while it is walked, hence the index: push_back may move the elements.
    // The root comes first, then its children, then theirs.
    std::vector<std::uint32_t> family{root};
    for (std::size_t at = 0; at < family.size(); ++at) {
      auto stat = process(family[at]);
      // The root is no exception: if it has ended, the result is empty.
      if (!stat) continue;
      found.push_back(*stat);
      const std::string tasks_path = "/proc/" + std::to_string(family[at]) + "/task";
      Folder tasks(tasks_path.c_str());
      if (tasks.get() == nullptr) continue;
      while (const dirent* entry = ::readdir(tasks.get())) {
        if (!numeric_name(entry->d_name)) continue;
        // The kernel lists children under the thread that started them, so the threads of a
        // process are all visited.
        const std::string path = std::string(entry->d_name) + "/children";
        auto children = read_at(tasks.fd(), path.c_str(), children_max_bytes);
        // A kernel that keeps no lists of children: the whole table.
        if (!children && errno == ENOENT && ::faccessat(tasks.fd(), entry->d_name, F_OK, 0) == 0) {
          // The thread's folder still exists, so the file is missing because the kernel lacks it
          // and not because the thread ended. The caller then also gets processes outside the
          // family and has to go by their parents.
          return processes();
        }
        const std::string listed = children.value_or("");
        // Ids are separated by spaces: "12 34 " gives 12 and 34, and the closing space leaves
        // nothing behind.
        for (std::string_view rest = listed; !rest.empty();) {
          const std::size_t end = std::min(rest.find(' '), rest.size());
          std::uint32_t child = 0;
          const auto [stop, error] = std::from_chars(rest.data(), rest.data() + end, child);
          // A pid already in the family is not added again, so one that shows up twice while the
          // tree changes is neither reported twice nor walked in a circle.
          if (error == std::errc() && stop == rest.data() + end && std::ranges::find(family, child) == family.end()) {
            family.push_back(child);
          }
          rest.remove_prefix(std::min(end + 1, rest.size()));
        }
      }
    }
    return found;
  }

  std::optional<ProcessStat> process(std::uint32_t pid) override {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    auto line = read_at(AT_FDCWD, path.c_str(), stat_max_bytes);
    if (!line) return std::nullopt;
    return parse_proc_stat(*line, ticks_per_second());
  }

  std::optional<ProcessDetails> details(std::uint32_t pid) override {
    const std::filesystem::path folder = std::filesystem::path("/proc") / std::to_string(pid);
    ProcessDetails details;
    std::error_code error;
    // The link cannot be read for kernel threads or, without the rights, for another user's
    // process. The name then stays empty and the command line is still tried.
    const std::filesystem::path program = std::filesystem::read_symlink(folder / "exe", error);
    if (!error) details.executable = common::utf8_sanitize(program.filename().string());
    auto cmdline = read_at(AT_FDCWD, (folder / "cmdline").c_str(), cmdline_max_bytes);
    if (!cmdline) {
      // Tells a process that is gone (absent) from one whose command line is merely unreadable,
      // which keeps the details found so far.
      if (!std::filesystem::exists(folder, error)) return std::nullopt;
      return details;
    }
    details.command_line = split_arguments(*cmdline);
    return details;
  }

  std::optional<ProcessMemory> memory(std::uint32_t pid) override {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    auto text = read_at(AT_FDCWD, path.c_str(), status_max_bytes);
    if (!text) return std::nullopt;
    return parse_proc_status_memory(*text);
  }

  std::vector<ThreadTimes> own_threads() override {
    std::vector<ThreadTimes> threads;
    Folder tasks("/proc/self/task");
    if (tasks.get() == nullptr) return threads;
    // Fetched once for the whole walk; a thread without an entry here keeps its defaults and gets
    // its name from the stat line.
    const auto named = common::named_threads();
    while (const dirent* entry = ::readdir(tasks.get())) {
      const auto tid = numeric_name(entry->d_name);
      if (!tid) continue;
      const std::string path = std::string(entry->d_name) + "/stat";
      auto line = read_at(tasks.fd(), path.c_str(), stat_max_bytes);
      if (!line) continue;
      auto stat = parse_proc_stat(*line, ticks_per_second());
      if (!stat) continue;
      ThreadTimes thread{static_cast<std::int32_t>(*tid), stat->cpu_ms, {}, false};
      if (auto known = named.find(thread.tid); known != named.end()) {
        thread.name = known->second.name;
        thread.keeps_scheduling = known->second.keeps_scheduling;
      }
      // The kernel's own name for the thread, which it cuts to 15 bytes.
      if (thread.name.empty()) thread.name = stat_name(*line);
      threads.push_back(std::move(thread));
    }
    return threads;
  }

  MachineFacts machine() override {
    MachineFacts facts;
    struct sysinfo info {};
    // totalram counts units of mem_unit bytes; it is widened first so the product does not
    // overflow where long has 32 bits. If the call fails, the field keeps its default.
    if (::sysinfo(&info) == 0) facts.memory_bytes = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (processors > 0) facts.processors = static_cast<std::uint64_t>(processors);
    return facts;
  }
};

}  // namespace

std::shared_ptr<ProcessFacts> system_process_facts() { return std::make_shared<ProcFacts>(); }

// Reads pid, parent, start and processor time from one stat line, or nothing if the line is
// malformed. "42 (a) b) S 7 ..." has pid 42 and parent 7, for the last ')' ends the name.
std::optional<ProcessStat> parse_proc_stat(std::string_view line, std::uint64_t ticks_per_second) {
  // The name may hold spaces and parentheses, so the fields start after the
  // last ')'. Counted from the state (field 3): ppid is 1, utime 11, stime
  // 12, starttime 19.
  const std::size_t close = line.rfind(')');
  // The tick rate is a divisor below, so zero is refused here.
  if (close == std::string_view::npos || ticks_per_second == 0) return std::nullopt;
  std::uint32_t pid = 0;
  {
    std::string_view head = line.substr(0, close);
    while (!head.empty() && head.front() == ' ') head.remove_prefix(1);
    // Parsing stops at the first character that is no digit, so the name behind the pid does no
    // harm.
    const auto [end, error] = std::from_chars(head.data(), head.data() + head.size(), pid);
    if (error != std::errc() || end == head.data()) return std::nullopt;
  }
  std::string_view rest = line.substr(close + 1);
  std::uint64_t fields[20] = {};
  // Twenty words, 0 to 19, reach exactly to starttime. A shorter line is refused; what follows is
  // not looked at.
  for (int index = 0; index < 20; ++index) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, end);
    if (word.empty()) return std::nullopt;
    // Word 0 is the state, a letter, and is skipped as a number.
    if (index > 0) {
      // Signed fields (priority, nice) are read as unsigned and never used.
      const auto [stop, error] = std::from_chars(word.data(), word.data() + word.size(), fields[index]);
      if ((error != std::errc() || stop != word.data() + word.size()) && word.front() != '-') return std::nullopt;
    }
    rest.remove_prefix(end);
  }
  // Checked before the narrowing below, which would otherwise turn a too large value into some
  // other process's id.
  if (fields[1] > UINT32_MAX) return std::nullopt;
  ProcessStat stat;
  stat.pid = pid;
  stat.parent = static_cast<std::uint32_t>(fields[1]);
  // Stays in clock ticks since boot, unlike the processor time, which is converted.
  stat.start_ticks = fields[19];
  // User and system time together: 150 + 50 ticks at 100 per second are 2000 ms.
  stat.cpu_ms = static_cast<double>(fields[11] + fields[12]) * 1000.0 / static_cast<double>(ticks_per_second);
  return stat;
}

std::optional<ProcessMemory> parse_proc_status_memory(std::string_view text) {
  const auto rss = status_kb(text, "VmRSS");
  // Kernel threads have no VmRSS line, so they have no memory facts. A missing RssAnon merely
  // counts as 0.
  if (!rss) return std::nullopt;
  const auto anonymous = status_kb(text, "RssAnon").value_or(0);
  // Kernel counters; saturate rather than wrap on absurd input.
  constexpr std::uint64_t max_kb = UINT64_MAX / 1024;
  // From kB to bytes: 2048 becomes 2097152.
  return ProcessMemory{std::min(*rss, max_kb) * 1024, std::min(anonymous, max_kb) * 1024};
}

}  // namespace plexa::platform
