// What the performance monitor learns about processes and threads: the
// process table with parents, start times and processor times, the
// executable and command line of one process, its memory, this process's own
// threads, and the machine's memory and processors. Read from /proc; a fake
// beside it serves the tests.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::platform {

// One process: its id with its start time names it for as long as it runs
// (an id that the system hands out again gets a later start time).
struct ProcessIdentity {
  std::uint32_t pid = 0;
  // Clock ticks after boot at which it started.
  std::uint64_t start_ticks = 0;
  auto operator<=>(const ProcessIdentity&) const = default;
};

struct ProcessStat {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint64_t start_ticks = 0;
  // User plus system processor time, in milliseconds.
  double cpu_ms = 0;

  ProcessIdentity identity() const { return {pid, start_ticks}; }
};

struct ProcessDetails {
  // The file name of the program the process runs; empty when the system
  // does not tell (another user's process).
  std::string executable;
  // The arguments, program first; bytes that are not UTF-8 are replaced.
  std::vector<std::string> command_line;
};

struct ProcessMemory {
  // Resident pages, shared ones included.
  std::uint64_t working_set_bytes = 0;
  // Resident pages of the process's own memory (heap, stacks, code it made):
  // none of a file or of memory made to be shared.
  std::uint64_t private_bytes = 0;
};

struct ThreadTimes {
  std::int32_t tid = 0;
  double cpu_ms = 0;
  // The full name the thread was started with; else the system's (cut)
  // name; empty when it has none.
  std::string name;
  // The thread asked never to have its scheduling lowered.
  bool keeps_scheduling = false;
};

struct MachineFacts {
  // Physical memory; 0 when unknown.
  std::uint64_t memory_bytes = 0;
  // Logical processors; 0 when unknown.
  std::uint64_t processors = 0;
};

class ProcessFacts {
 public:
  virtual ~ProcessFacts() = default;

  // This process.
  virtual std::uint32_t self() = 0;
  // Every process with its parent, start time and processor time (one
  // listing of the process table; processes that end meanwhile are left
  // out).
  virtual std::vector<ProcessStat> processes() = 0;
  // At least `root` and every process below it, with the same facts (read
  // from the processes' own lists of their children where the system keeps
  // them, else the whole table); processes that end meanwhile are left out.
  virtual std::vector<ProcessStat> processes_under(std::uint32_t root) = 0;
  // One process; absent when it is gone.
  virtual std::optional<ProcessStat> process(std::uint32_t pid) = 0;
  // Executable and command line; absent when the process is gone.
  virtual std::optional<ProcessDetails> details(std::uint32_t pid) = 0;
  // Memory, from the kernel's counters (a few microseconds, where a walk of
  // the process's page tables takes milliseconds); absent when the process is
  // gone or may not be read.
  virtual std::optional<ProcessMemory> memory(std::uint32_t pid) = 0;
  // The threads of this process with their processor times.
  virtual std::vector<ThreadTimes> own_threads() = 0;
  virtual MachineFacts machine() = 0;
};

// The facts of this system, from /proc.
std::shared_ptr<ProcessFacts> system_process_facts();

// One /proc/<pid>/stat line ("pid (comm) state ppid ..."); absent when it
// does not hold the fields. `ticks_per_second` turns ticks into time.
std::optional<ProcessStat> parse_proc_stat(std::string_view line, std::uint64_t ticks_per_second);

// The memory counters of /proc/<pid>/status (VmRSS and RssAnon, given in
// kB); absent when VmRSS is missing (a process that has ended).
std::optional<ProcessMemory> parse_proc_status_memory(std::string_view text);

}  // namespace plexa::platform
