// The scripted timeline the live data double plays: a list of phases, each
// with the answers it gives for the three documents.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace live_double {

// One scripted answer.
struct Answer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Waited before answering (longer than the host's 3 s makes it give up).
  std::chrono::milliseconds delay{0};
  // Drop the connection instead of answering.
  bool close = false;
};

struct Phase {
  // The phase ends after this many document requests, or this long after it
  // began, whichever comes first; a phase with neither (and the last phase
  // always) lasts to the end.
  std::optional<std::uint64_t> requests;
  std::optional<std::chrono::milliseconds> duration;
  // Answers by document name; a document the phase does not name keeps the
  // answer of the phase before.
  std::map<std::string, Answer> answers;
};

// "allgamedata", "activeplayer" or "eventdata".
bool is_document(std::string_view name);

// The phases of a script's text, or what is wrong with it.
std::expected<std::vector<Phase>, std::string> parse_script(const std::string& text);

// What one request got: its answer and the phase that gave it.
struct Served {
  Answer answer;
  std::size_t phase = 0;
};

// Plays the phases against the requests as they come. Thread-safe.
class Timeline {
 public:
  using Clock = std::chrono::steady_clock;

  Timeline(std::vector<Phase> phases, Clock::time_point start);

  // The answer for a request of `document` arriving at `now`. A document no
  // phase so far has named answers 404.
  Served serve(const std::string& document, Clock::time_point now);

 private:
  bool phase_over(Clock::time_point now) const;

  std::mutex mutex_;
  std::vector<Phase> phases_;
  std::size_t current_ = 0;
  Clock::time_point phase_began_;
  std::uint64_t phase_requests_ = 0;
  std::map<std::string, Answer> answers_;
};

}  // namespace live_double
