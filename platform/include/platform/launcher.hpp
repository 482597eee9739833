// Starting programs and opening addresses, never through a shell: every
// argument is one argv element.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::platform {

// True when text starts with "scheme:" (RFC 3986: ALPHA *(ALPHA / DIGIT /
// "+" / "-" / ".")).
bool url_has_scheme(std::string_view text);

// {"xdg-open", url}. Empty and non-absolute input is refused.
std::expected<std::vector<std::string>, std::string> url_open_argv(const std::string& url);

// Opens an absolute URL with the desktop's handler (xdg-open), not waited for.
// Fails with "no program on this PC is set up to open <scheme> links" when
// the desktop has none for the URL's scheme.
std::expected<void, std::string> open_url(const std::string& url);

// For a child between fork and exec (async-signal-safe): it holds back no
// signal, whatever its parent holds back, ignores or catches for itself:
// every signal takes its default action and the mask is empty, as for a
// program started afresh.
void child_holds_back_no_signal();

enum class SpawnGroup {
  // A process group of its own (so that it can be ended with all it started).
  own_group,
  // A session of its own (nothing ties it to the caller's terminal or group).
  own_session,
  // This process's group and session: a foreground child that can use this
  // process's terminal.
  callers,
};

enum class SpawnStreams {
  // Standard input, output and error as this process has them.
  inherit,
  // Standard input and output on /dev/null (error kept): what it prints
  // never mixes into this program's output.
  quiet,
};

// Starts argv as a child of this process: the program open at `program_fd`
// when it is not -1 (never looked up by path again; a binary or a "#!"
// script), else argv[0], a path or a name looked up in PATH when it holds no
// "/". `channel`, when not -1, is the one descriptor of ours it gets, as
// its descriptor 3. Its process id, or the OS error of the start. The caller
// reaps it.
std::expected<int, int> spawn_process(int program_fd, const std::vector<std::string>& argv, SpawnGroup group,
                                      SpawnStreams streams, int channel = -1);

// Starts `program` (a path, or a name looked up in PATH when it holds no
// "/") with `args`, quiet, in a session of its own, and does not wait for it
// (a thread reaps it). Fails with the OS error of the start (ENOENT,
// EACCES, ...).
std::expected<void, int> launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// As launch_detached, running the program open at `program_fd` (a
// descriptor of a verified file, never looked up by path again) with argv[0]
// = `name`.
std::expected<void, int> launch_detached_fd(int program_fd, const std::string& name,
                                            const std::vector<std::string>& args,
                                            SpawnStreams streams = SpawnStreams::quiet);

}  // namespace plexa::platform
