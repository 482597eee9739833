/*
 * Answers process queries from a table the test edits, with one mutex guarding the table, the
 * thread and machine facts and the read counts. Queries return copies, so an answer does not
 * follow later edits. Because the mutex is not recursive, no method may call another locking
 * method while holding it.
 */
#include "platform/fake_process_facts.hpp"

namespace plexa::platform {

std::uint32_t FakeProcessFacts::self() {
  const std::lock_guard lock(mutex_);
  return self_;
}

std::vector<ProcessStat> FakeProcessFacts::processes() {
  const std::lock_guard lock(mutex_);
  std::vector<ProcessStat> stats;
  for (const auto& [pid, process] : processes_) stats.push_back(process.stat);
  return stats;
}

// Takes no lock of its own, since processes() locks.
std::vector<ProcessStat> FakeProcessFacts::processes_under(std::uint32_t) { return processes(); }

std::optional<ProcessStat> FakeProcessFacts::process(std::uint32_t pid) {
  const std::lock_guard lock(mutex_);
  const auto found = processes_.find(pid);
  if (found == processes_.end()) return std::nullopt;
  return found->second.stat;
}

std::optional<ProcessDetails> FakeProcessFacts::details(std::uint32_t pid) {
  const std::lock_guard lock(mutex_);
  // Counted before the lookup, so asking for an unknown pid is recorded too.
  ++details_reads_[pid];
  const auto found = processes_.find(pid);
  if (found == processes_.end()) return std::nullopt;
  // Empty for a listed process whose details are absent; the caller gets the same answer as for an
  // unknown pid.
  return found->second.details;
}

std::optional<ProcessMemory> FakeProcessFacts::memory(std::uint32_t pid) {
  const std::lock_guard lock(mutex_);
  const auto found = processes_.find(pid);
  if (found == processes_.end()) return std::nullopt;
  return found->second.memory;
}

std::vector<ThreadTimes> FakeProcessFacts::own_threads() {
  const std::lock_guard lock(mutex_);
  return threads_;
}

MachineFacts FakeProcessFacts::machine() {
  const std::lock_guard lock(mutex_);
  return machine_;
}

void FakeProcessFacts::put(Process process) {
  const std::lock_guard lock(mutex_);
  // The pid inside the stat is the key, so a second put with the same pid replaces the whole
  // entry.
  processes_[process.stat.pid] = std::move(process);
}

void FakeProcessFacts::remove(std::uint32_t pid) {
  const std::lock_guard lock(mutex_);
  processes_.erase(pid);
}

void FakeProcessFacts::add_cpu(std::uint32_t pid, double ms) {
  const std::lock_guard lock(mutex_);
  processes_[pid].stat.cpu_ms += ms;
}

void FakeProcessFacts::set_threads(std::vector<ThreadTimes> threads) {
  const std::lock_guard lock(mutex_);
  threads_ = std::move(threads);
}

void FakeProcessFacts::set_machine(MachineFacts facts) {
  const std::lock_guard lock(mutex_);
  machine_ = facts;
}

void FakeProcessFacts::set_self(std::uint32_t pid) {
  const std::lock_guard lock(mutex_);
  self_ = pid;
}

int FakeProcessFacts::details_reads(std::uint32_t pid) const {
  const std::lock_guard lock(mutex_);
  const auto found = details_reads_.find(pid);
  // Uses find because operator[] would insert, which a const method cannot do; a pid never asked
  // for counts as 0.
  return found == details_reads_.end() ? 0 : found->second;
}

}  // namespace plexa::platform
