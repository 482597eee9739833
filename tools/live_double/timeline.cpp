/*
 * Turns a JSON script into a list of phases, then answers document requests from it as time passes
 * and requests arrive. Parsing is strict: the first unknown or mistyped member stops it with an
 * error that names where it stands. Phases advance only inside serve(), when a request comes in,
 * not from a timer. Answers accumulate from phase to phase, so a document keeps its last one until
 * a later phase replaces it.
 */
#include "timeline.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace live_double {
namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 3> kDocuments = {"allgamedata", "activeplayer", "eventdata"};

std::expected<Answer, std::string> parse_answer(const json& entry) {
  if (!entry.is_object()) return std::unexpected(std::string("an answer must be an object"));
  Answer answer;
  for (const auto& [key, value] : entry.items()) {
    // A status outside 100 to 599 fails this test and drops to the final else, so it is reported
    // as mistyped.
    if (key == "status" && value.is_number_unsigned() && value.get<unsigned>() >= 100 &&
        value.get<unsigned>() <= 599) {
      answer.status = value.get<unsigned>();
    } else if (key == "json") {
      answer.body = value.dump();
    } else if (key == "text" && value.is_string()) {
      answer.body = value.get<std::string>();
      // Members come in sorted key order, so "contentType" has been applied before "text"; without
      // this check the plain-text default would overwrite it.
      if (!entry.contains("contentType")) answer.content_type = "text/plain; charset=utf-8";
    } else if (key == "contentType" && value.is_string()) {
      answer.content_type = value.get<std::string>();
    } else if (key == "delayMs" && value.is_number_unsigned()) {
      answer.delay = std::chrono::milliseconds(value.get<std::uint64_t>());
    } else if (key == "close" && value.is_boolean()) {
      answer.close = value.get<bool>();
    } else {
      return std::unexpected(fmt::format("unknown or mistyped answer member \"{}\"", key));
    }
  }
  return answer;
}

std::expected<Phase, std::string> parse_phase(const json& entry) {
  if (!entry.is_object()) return std::unexpected(std::string("a phase must be an object"));
  Phase phase;
  for (const auto& [key, value] : entry.items()) {
    // Zero is rejected, since such a phase would be over before it answered anything.
    if (key == "requests" && value.is_number_unsigned() && value.get<std::uint64_t>() > 0) {
      phase.requests = value.get<std::uint64_t>();
    } else if (key == "ms" && value.is_number_unsigned()) {
      phase.duration = std::chrono::milliseconds(value.get<std::uint64_t>());
    } else if (is_document(key)) {
      auto answer = parse_answer(value);
      if (!answer) return std::unexpected(fmt::format("{}: {}", key, answer.error()));
      phase.answers.emplace(key, std::move(*answer));
    } else {
      return std::unexpected(fmt::format("unknown or mistyped phase member \"{}\"", key));
    }
  }
  return phase;
}

}  // namespace

bool is_document(std::string_view name) {
  return std::ranges::find(kDocuments, name) != kDocuments.end();
}

std::expected<std::vector<Phase>, std::string> parse_script(const std::string& text) {
  const json script = json::parse(text, nullptr, false);
  if (script.is_discarded()) return std::unexpected(std::string("the script is not JSON"));
  if (!script.is_object() || !script.contains("phases") || !script["phases"].is_array() ||
      script["phases"].empty()) {
    return std::unexpected(std::string("the script needs a non-empty array \"phases\""));
  }
  std::vector<Phase> phases;
  for (const json& entry : script["phases"]) {
    auto phase = parse_phase(entry);
    if (!phase) return std::unexpected(fmt::format("phase {}: {}", phases.size(), phase.error()));
    phases.push_back(std::move(*phase));
  }
  return phases;
}

// Needs at least one phase, which parse_script guarantees, because front() of an empty vector is
// undefined.
Timeline::Timeline(std::vector<Phase> phases, Clock::time_point start)
    : phases_(std::move(phases)), phase_began_(start), answers_(phases_.front().answers) {}

bool Timeline::phase_over(Clock::time_point now) const {
  const Phase& phase = phases_[current_];
  // The last phase never ends, whatever its limits, which also keeps the ++current_ in serve()
  // within the vector.
  if (current_ + 1 == phases_.size()) return false;
  return (phase.requests && phase_requests_ >= *phase.requests) ||
         (phase.duration && now - phase_began_ >= *phase.duration);
}

Served Timeline::serve(const std::string& document, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // One request can pass several phases. With phases of 1000 ms and 500 ms before an open one, a
  // first request at 1700 ms moves the start to 1000, then 1500, and is answered by phase 2.
  while (phase_over(now)) {
    const Phase& ended = phases_[current_];
    // A timed phase ends at its scheduled moment, so timed phases in a row
    // keep their schedule however the requests fall.
    const bool ended_on_time = ended.duration && now - phase_began_ >= *ended.duration &&
                               !(ended.requests && phase_requests_ >= *ended.requests);
    phase_began_ = ended_on_time ? phase_began_ + *ended.duration : now;
    phase_requests_ = 0;
    ++current_;
    for (const auto& [name, answer] : phases_[current_].answers) answers_.insert_or_assign(name, answer);
  }
  // Counted after advancing, so the request belongs to the phase that answers it: with a limit of
  // 3, the fourth request finds 3 >= 3 and opens the next phase.
  ++phase_requests_;
  auto found = answers_.find(document);
  if (found == answers_.end()) return {Answer{404, "", "text/plain; charset=utf-8"}, current_};
  return {found->second, current_};
}

}  // namespace live_double
