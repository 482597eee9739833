#include "platform/scheduling.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "common/threads.hpp"

namespace plexa::platform {
namespace {

constexpr int below_normal_nice = 5;
constexpr int cap_sys_nice = 23;
constexpr int max_passes = 8;

bool has_cap_sys_nice() {
  auto status = common::read_file_bounded("/proc/self/status", 1 << 16);
  if (!status) return false;
  const std::size_t at = status->find("\nCapEff:");
  if (at == std::string::npos) return false;
  std::string_view rest = std::string_view(*status).substr(at + 8);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::uint64_t caps = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), caps, 16);
  return error == std::errc() && end != rest.data() && (caps >> cap_sys_nice & 1) != 0;
}

std::optional<std::uint64_t> start_ticks_of(std::uint32_t pid) {
  auto line = common::read_file_bounded("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!line) return std::nullopt;
  auto stat = parse_proc_stat(*line, 100);
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

class LinuxScheduling final : public ProcessScheduling {
 public:
  bool set_efficiency(ProcessIdentity process, bool on) override {
    const Priority priority = !scheduling_priority_undoable(process.pid) ? Priority::kept
                              : on                                     ? Priority::below_normal
                                                                       : Priority::undone;
    return set_pinned(process, on, priority);
  }

  bool lowers_priority(std::uint32_t pid) override { return scheduling_priority_undoable(pid); }

  bool set_below_normal(ProcessIdentity process, bool throttled) override {
    return set_pinned(process, throttled, Priority::below_normal);
  }

 private:
  // What a thread's nice value becomes: at least the below-normal one; back
  // to 0 from exactly that one; or as it is.
  enum class Priority { below_normal, undone, kept };

  static bool set_pinned(ProcessIdentity process, bool batch, Priority priority) {
    // The pidfd pins the process: a later process cannot take its id while
    // it is held, so the start time checked now stays true to the end.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
    if (pidfd < 0) return false;
    const bool set = start_ticks_of(process.pid) == process.start_ticks && set_threads(process.pid, batch, priority);
    ::close(pidfd);
    return set;
  }

  // The folder is read in one go, then the threads are set one by one: a
  // thread that a not-yet-set thread starts meanwhile inherits the old policy
  // and is not in the listing. Passes repeat until one finds no new thread.
  static bool set_threads(std::uint32_t pid, bool batch, Priority priority) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/task";
    const bool own = pid == static_cast<std::uint32_t>(::getpid());
    const auto named = own ? common::named_threads() : std::map<std::int32_t, common::NamedThread>{};
    std::set<std::int32_t> done;
    bool all_set = true;
    for (int pass = 0; pass < max_passes; ++pass) {
      DIR* tasks = ::opendir(folder.c_str());
      if (tasks == nullptr) return false;
      bool found_new = false;
      while (const dirent* entry = ::readdir(tasks)) {
        std::string_view name(entry->d_name);
        std::int32_t tid = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), tid);
        if (error != std::errc() || end != name.data() + name.size()) continue;
        if (auto known = named.find(tid); known != named.end() && known->second.keeps_scheduling) continue;
        if (!done.insert(tid).second) continue;
        found_new = true;
        if (!set_thread(tid, batch, priority)) all_set = false;
      }
      ::closedir(tasks);
      if (!found_new) break;
    }
    return all_set && !done.empty();
  }

  // A thread that ended meanwhile is no refusal. A real-time thread (audio,
  // a compositor's clock) keeps its policy: batch or normal scheduling
  // would make it late.
  static bool set_thread(std::int32_t tid, bool batch, Priority priority) {
    const int policy = ::sched_getscheduler(tid);
    if (policy < 0) return errno == ESRCH;
    switch (policy & ~SCHED_RESET_ON_FORK) {
      case SCHED_FIFO:
      case SCHED_RR:
      case SCHED_DEADLINE:
        return true;
      default:
        break;
    }
    const sched_param param{};
    if (::sched_setscheduler(tid, batch ? SCHED_BATCH : SCHED_OTHER, &param) != 0) return errno == ESRCH;
    if (priority == Priority::kept) return true;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0) return errno == ESRCH;
    if (priority == Priority::below_normal && nice < below_normal_nice) {
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), below_normal_nice) != 0) return errno == ESRCH;
    } else if (priority == Priority::undone && nice == below_normal_nice) {
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 0) != 0) return errno == ESRCH;
    }
    return true;
  }
};

}  // namespace

std::shared_ptr<ProcessScheduling> system_process_scheduling() { return std::make_shared<LinuxScheduling>(); }

bool scheduling_priority_undoable(std::uint32_t pid) {
  static const bool capable = has_cap_sys_nice();
  if (capable) return true;
  rlimit limit{};
  if (::prlimit(static_cast<pid_t>(pid), RLIMIT_NICE, nullptr, &limit) != 0) return false;
  // Nice n may be set while 20 - n <= the limit; back to 0 needs 20.
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 20;
}

}  // namespace plexa::platform
