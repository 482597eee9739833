// The League connection loop: finds the running client (process command line
// and lockfile), chooses credentials, checks that the client answers, backs
// off while it does not, and hands over to the event socket once it does. It
// runs for the life of the process on the thread "lcu-watcher", on a
// single-threaded runtime of its own; every failure becomes a text in the
// record, a throttled log line, a state and a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "league/lcu/runtime.hpp"

namespace plexa {

// Lets a repeated text through once per interval and a new text at once.
// Read on the boot clock: time asleep counts towards the interval.
struct LogThrottle {
  common::BootClock::duration interval;
  std::optional<std::string> last;
  common::BootTime when{};
};

// True when `text` should be written now (and records it); time going
// backwards counts as no time passed.
bool log_throttle_allow(LogThrottle& throttle, std::string_view text, common::BootTime now);

// How long one failure key has lasted, time asleep included.
struct StuckTracker {
  std::optional<std::string> key;
  common::BootTime since{};
  std::uint32_t count = 0;
};

inline constexpr std::chrono::seconds lcu_stuck_after{180};

// One sighting of `key` (a new key starts over); true once the key has been
// seen continuously for at least 180 s.
bool stuck_tracker_note(StuckTracker& tracker, std::string_view key, common::BootTime now);
// Whole seconds since the key was first seen; 0 without a key or when the
// clock went backwards.
std::uint64_t stuck_tracker_elapsed(const StuckTracker& tracker, common::BootTime now);
void stuck_tracker_clear(StuckTracker& tracker);

// The wait after the count-th consecutive failure of one key: 2, 4, 8, then
// 15 s.
std::chrono::seconds lcu_backoff(std::uint32_t count);

// The install folders the running client named that the lockfile search
// keeps: the last few (a client that named a new one on every pass would
// otherwise grow the search without end).
inline constexpr std::size_t lcu_install_folders_kept = 4;

// Notes a folder the running client named: a new one goes last, the oldest
// beyond the kept number goes; true when the folder was new.
bool lcu_note_install_folder(std::vector<std::string>& folders, const std::string& folder);

// While League runs without credentials, how often the wait looks for the
// lockfile of the install folder the client named.
inline constexpr std::chrono::seconds lcu_lockfile_look_every{1};

struct ErrorClass {
  enum class Kind { no_error, http, refused, no_answer, unclassified };
  Kind kind = Kind::no_error;
  // The status of an "HTTP <status>" failure.
  std::uint16_t status = 0;
  bool operator==(const ErrorClass&) const = default;
};

// The class of a failure text: none is no_error; "HTTP <n>" is http; the
// words "refused" / "10061" are refused; "timed out", "timeout" and "no answer
// within" are no_answer; anything else is unclassified.
ErrorClass lcu_error_class(std::optional<std::string_view> failure);

// "200" for an answer, otherwise the failure text cut to 220 characters.
std::string lcu_outcome_text(const std::expected<common::Json, std::string>& result);

// What an attempt line says about the client, for the failure key.
std::string_view lcu_attempt_phrase(std::string_view attempt);

// lcu_request_json over the link, given up after the probe limit (5 s) with
// "no answer within 5 s".
asio::awaitable<std::expected<common::Json, std::string>> lcu_get_within(LcuEnv& env,
                                                                         const LcuCredentials& credentials,
                                                                         std::string_view path);

// The loop; never returns (it ends only when a wait of `env.sleep` throws,
// which only tests do).
asio::awaitable<void> lcu_watch_loop(LcuEnv env);

// Body of the thread "lcu-watcher": builds the runtime and runs the loop on
// the registered `Core`, looking for the client in `processes`.
void lcu_watcher_run(const fw::App& app, std::shared_ptr<platform::ProcessTable> processes);

}  // namespace plexa
