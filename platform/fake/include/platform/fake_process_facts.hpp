// In-memory process facts for tests: the test fills the table and changes it
// between passes; reads are counted.
#pragma once

#include <map>
#include <mutex>

#include "platform/process_facts.hpp"

namespace plexa::platform {

class FakeProcessFacts final : public ProcessFacts {
 public:
  struct Process {
    ProcessStat stat;
    // Absent: the details cannot be read (the process vanished meanwhile).
    std::optional<ProcessDetails> details = ProcessDetails{};
    std::optional<ProcessMemory> memory = ProcessMemory{};
  };

  std::uint32_t self() override;
  std::vector<ProcessStat> processes() override;
  // The whole table, as a system without lists of children answers.
  std::vector<ProcessStat> processes_under(std::uint32_t root) override;
  std::optional<ProcessStat> process(std::uint32_t pid) override;
  std::optional<ProcessDetails> details(std::uint32_t pid) override;
  std::optional<ProcessMemory> memory(std::uint32_t pid) override;
  std::vector<ThreadTimes> own_threads() override;
  MachineFacts machine() override;

  // Adds or replaces a process.
  void put(Process process);
  void remove(std::uint32_t pid);
  // Adds `ms` to the processor time of `pid`.
  void add_cpu(std::uint32_t pid, double ms);
  void set_threads(std::vector<ThreadTimes> threads);
  void set_machine(MachineFacts facts);
  void set_self(std::uint32_t pid);
  // How often details() was asked for `pid`.
  int details_reads(std::uint32_t pid) const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t self_ = 1;
  std::map<std::uint32_t, Process> processes_;
  std::vector<ThreadTimes> threads_;
  MachineFacts machine_;
  std::map<std::uint32_t, int> details_reads_;
};

}  // namespace plexa::platform
