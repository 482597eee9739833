// This program's own process tree, read from /proc: which processes it
// started (directly or through a helper), and ending one of them safely.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace plexa::platform {

// The parent of `pid` (the field after the state in /proc/<pid>/stat);
// nothing when the process is gone or cannot be read.
std::optional<std::uint32_t> process_parent(std::uint32_t pid);

// True when `ancestor` is on the parent chain of `pid` (`pid` itself does
// not count).
bool process_descends_from(std::uint32_t pid, std::uint32_t ancestor);

// The file name of the program the process runs (the target of
// /proc/<pid>/exe); nothing when it cannot be read.
std::optional<std::string> process_program_name(std::uint32_t pid);

// Ends `pid` with SIGKILL, but only while it descends from `ancestor`. The
// process is held through a pidfd from the check to the signal, so a process
// id that was freed and given to another process in between is never hit.
// Errors: the platform's OS error text, or "not a process of this program".
std::expected<void, std::string> process_kill_descendant(std::uint32_t pid, std::uint32_t ancestor);

}  // namespace plexa::platform
