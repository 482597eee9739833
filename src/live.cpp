#include "live.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "commands/commands.hpp"
#include "lib/core.hpp"

namespace plexa {
namespace {

constexpr std::array<std::string_view, 3> live_documents = {"allgamedata", "activeplayer", "eventdata"};

constexpr std::uint64_t poll_floor_ms = 50;
constexpr std::uint64_t poll_ceiling_ms = 1000;
constexpr std::uint64_t wait_ceiling_ms = 5000;

// `doc` → path[0] → path[1] ..., or null when a step is missing or passes
// through something that is not an object.
common::Json member_at(const common::Json& doc, std::initializer_list<std::string_view> path) {
  const common::Json* at = &doc;
  for (std::string_view name : path) {
    if (!at->is_object()) return nullptr;
    auto found = at->find(name);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return *at;
}

}  // namespace

std::expected<common::Json, std::string> live_fetch(const LocalHttpClient& client, std::string_view which,
                                                    std::string_view base_url) {
  if (std::ranges::find(live_documents, which) == live_documents.end()) {
    return std::unexpected(fmt::format("live_get: unknown document {}", which));
  }
  LocalHttpRequest request;
  request.url = fmt::format("{}{}", base_url, which);
  auto response = client.send(request);
  if (!response) return std::unexpected(fmt::format("liveclient: {}", response.error()));
  if (response->status != 200) return std::unexpected(fmt::format("liveclient: HTTP {}", response->status));
  auto doc = common::json_parse(response->body);
  if (!doc) return std::unexpected(std::string("liveclient: non-JSON response"));
  return std::move(*doc);
}

std::string live_active_key(const common::Json& doc) {
  common::Json key = common::Json::array();
  key.push_back(member_at(doc, {"level"}));
  for (std::string_view ability : {"Q", "W", "E", "R"}) {
    key.push_back(member_at(doc, {"abilities", ability, "abilityLevel"}));
  }
  return common::json_write(key);
}

LiveWaitPace live_wait_pace(std::uint64_t every_ms, std::uint64_t wait_ms) {
  const std::uint64_t interval = std::clamp(every_ms, poll_floor_ms, poll_ceiling_ms);
  // The page's own interval is the floor of the limit, but never above the
  // ceiling: an interval above 5 s would put the floor over it, and the
  // promise that a wait ends within 5 s (plus one interval and one fetch)
  // holds whatever the page sends.
  const std::uint64_t limit = std::clamp(wait_ms, std::min(every_ms, wait_ceiling_ms), wait_ceiling_ms);
  return {std::chrono::milliseconds(interval), std::chrono::milliseconds(limit)};
}

std::expected<common::Json, std::string> live_active_wait(const LiveFetch& fetch_active, common::Clock& clock,
                                                          const std::optional<std::string>& since,
                                                          std::uint64_t every_ms, std::uint64_t wait_ms) {
  const LiveWaitPace pace = live_wait_pace(every_ms, wait_ms);
  const auto start = clock.monotonic_now();
  auto fetch_began = start;
  std::uint32_t reads = 0;
  std::uint32_t fails = 0;
  for (;;) {
    auto doc = fetch_active();
    const auto elapsed = clock.monotonic_now() - start;
    if (doc) {
      ++reads;
      std::string key = live_active_key(*doc);
      if (!since || *since != key || elapsed >= pace.limit) {
        common::Json answer = common::Json::object();
        answer["doc"] = std::move(*doc);
        answer["key"] = std::move(key);
        answer["reads"] = reads;
        answer["fails"] = fails;
        return answer;
      }
    } else {
      ++fails;
      if (elapsed >= pace.limit) return std::unexpected(std::move(doc.error()));
    }
    const auto since_fetch_began = clock.monotonic_now() - fetch_began;
    if (since_fetch_began < pace.interval) {
      clock.sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(pace.interval - since_fetch_began));
    }
    fetch_began = clock.monotonic_now();
  }
}

}  // namespace plexa

namespace plexa::commands {

namespace {

std::expected<std::shared_ptr<Core>, std::string> live_core(const CommandCall& call) {
  auto core = call.app.try_state<Core>();
  if (!core) return std::unexpected(std::string("the application state is not ready"));
  return core;
}

}  // namespace

CommandResult cmd_live_get(const CommandCall& call, const LiveGetArgs& args) {
  auto core = live_core(call);
  if (!core) return std::unexpected(std::move(core.error()));
  auto doc = live_fetch(*(*core)->live_client, args.which);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return Answer(std::move(*doc));
}

// Runs as a pool task, like every pool command here: the task's thread is
// held through the sleeps between fetches (the pool is sized for blocking
// work).
CommandResult cmd_live_active_wait(const CommandCall& call, const LiveActiveWaitArgs& args) {
  auto core = live_core(call);
  if (!core) return std::unexpected(std::move(core.error()));
  const std::shared_ptr<LocalHttpClient> client = (*core)->live_client;
  auto answer = live_active_wait([&client] { return live_fetch(*client, "activeplayer"); }, *(*core)->clock,
                                 args.since, args.every_ms, args.wait_ms);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return Answer(std::move(*answer));
}

}  // namespace plexa::commands
