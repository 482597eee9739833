// Messages between the windows: the main page's broadcasts, the core bridge
// through which an overlay panel asks the main page a question, the
// main-window guard, and the diagnostic and window-control channels of
// `ipc_invoke`.
//
// The host never reads a message's payload: it carries one JSON value from
// the calling page to the listening pages and knows only the channel names.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "framework/app.hpp"

namespace plexa {

struct Core;

// ---- main-window guard -----------------------------------------------------

inline constexpr std::string_view main_window_only_text = "only the main window may drive the overlay";

// Passes exactly for the label `main`.
std::expected<void, std::string> require_main_window(std::string_view label);

// ---- broadcast channels ----------------------------------------------------

// Accepted by `broadcast` and `broadcast_to`.
inline constexpr std::array<std::string_view, 14> broadcast_channels = {
    "vorta:gameState",
    "vorta-data:toolsChanged",
    "vorta-data:languageChanged",
    "vorta-data:rankBandChanged",
    "vorta-data:usageStatsChanged",
    "vorta-data:mayhemShareChanged",
    "vorta-data:lobbyLinkChanged",
    "vorta-data:lobbyPresenceChanged",
    "vorta-overlay:state",
    "vorta-overlay:visibility",
    "vorta-overlay:shortcuts",
    "vorta-account:state",
    "vorta-account:linking",
    "vorta-update:state",
};

// Accepted by `broadcast_to` only.
inline constexpr std::array<std::string_view, 3> panel_channels = {
    "native:preview",
    "native:skillhud",
    "native:planreminder",
};

// The windows a `broadcast_to` reaches, by the label its listeners target.
struct BroadcastScope {
  enum class Kind { main, overlays, panels };
  Kind kind = Kind::main;
  // Panels: the window labels of the listed surfaces (unknown names dropped).
  std::vector<std::string> labels;
};

// "main", "overlays" or "panels:<surface>,<surface>...", exactly.
std::expected<BroadcastScope, std::string> broadcast_scope_parse(std::string_view scope);
bool broadcast_scope_admits(const BroadcastScope& scope, std::string_view target_label);

// ---- the core bridge -------------------------------------------------------

inline constexpr std::chrono::seconds core_reply_limit{20};

// The main page's answer to a panel: a value, or the refusal text.
using CoreReply = std::expected<common::Json, std::string>;
using CoreReplySlot = std::function<void(CoreReply)>;

// Runs a function once after a delay, on a thread of its own. Tests give a
// fake that they move forward by hand.
class Deadlines {
 public:
  virtual ~Deadlines() = default;
  virtual std::expected<void, std::string> after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// One timer thread on a Boost.Asio event loop, started with the first use.
std::shared_ptr<Deadlines> ipc_system_deadlines();

// The waiting `core_forward` calls by request id. Whoever takes an entry out
// (the reply, the time limit, a failed send) answers it, so each call ends
// exactly once.
class PendingCoreRequests {
 public:
  void enter(std::uint64_t id, CoreReplySlot slot);
  std::optional<CoreReplySlot> take(std::uint64_t id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, CoreReplySlot> slots_;
};

// Hands the panel's question to the main page as `core:request` and answers
// `done` once: with the main page's reply, with "<channel>: the main window
// did not answer" after `core_reply_limit`, or with the refusal of a caller
// that is `main` or of a failed send. Never waits itself.
void ipc_core_forward(const fw::App& app, const std::shared_ptr<Core>& core, std::string_view caller_label,
                      const std::string& channel, const common::Json& payload, CoreReplySlot done);

// The main page's reply to request `id`; a reply for an id that is not
// pending changes nothing.
void ipc_core_reply(Core& core, std::uint64_t id, bool ok, const common::Json& value);

// ---- ipc_invoke ------------------------------------------------------------

// A payload as display text: a string's content, any other value's compact
// JSON.
std::string ipc_payload_text(const common::Json& payload);

// Restores a maximised window and maximises any other (also when the
// window cannot say whether it is maximised).
std::expected<void, std::string> window_toggle_maximize(const fw::Window& window);

// One channel call of `ipc_invoke` from the window labelled `caller_label`.
std::expected<common::Json, std::string> ipc_invoke(const fw::App& app, Core& core, std::string_view caller_label,
                                                    const std::string& channel, const common::Json& payload);

}  // namespace plexa
