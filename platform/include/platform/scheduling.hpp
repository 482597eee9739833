// Efficiency mode for one process: every one of its threads on the batch
// scheduling policy (the scheduler then favours interactive work over it)
// and, where the priority can be raised again later, a lower priority.
#pragma once

#include <memory>

#include "platform/process_facts.hpp"

namespace plexa::platform {

class ProcessScheduling {
 public:
  virtual ~ProcessScheduling() = default;
  // Puts the process into efficiency mode (`on`) or back to normal
  // scheduling. Threads of this process that asked to keep their scheduling
  // and real-time threads are left alone. False when the process is gone (or its id now names a
  // later process) or a thread refused.
  virtual bool set_efficiency(ProcessIdentity process, bool on) = 0;
  // Whether efficiency mode lowers the priority of `pid` as well.
  virtual bool lowers_priority(std::uint32_t pid) = 0;
  // For a process this program never raises again: below-normal priority
  // (nice 5 on every thread above it, which needs no right to undo), and
  // efficiency mode's batch scheduling when `throttled`, normal scheduling
  // otherwise. Skips and refuses as set_efficiency.
  virtual bool set_below_normal(ProcessIdentity process, bool throttled) = 0;
};

// Real-time threads keep their policy and priority either way. For the
// others, on: SCHED_BATCH on every thread and, only where this program may set it
// back to 0 (CAP_SYS_NICE, or RLIMIT_NICE of the process at least 20), nice
// 5. Off: SCHED_OTHER, and nice 0 on threads still at the 5 set here.
std::shared_ptr<ProcessScheduling> system_process_scheduling();

// Whether the lower priority half of efficiency mode is used for `pid`.
bool scheduling_priority_undoable(std::uint32_t pid);

}  // namespace plexa::platform
