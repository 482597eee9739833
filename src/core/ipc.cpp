/*
 * Passes JSON messages between windows: to every listener, to a chosen set of windows, or as a
 * question from a panel that the main page answers later. For a question, the answer callback is
 * stored under a fresh id, the request is sent and a time limit is armed. The reply, the time
 * limit and a failed step then compete to take the callback out of `PendingCoreRequests`, and only
 * the one that gets it may call it. The commands at the end check their input, call these
 * functions and translate the results.
 */
#include "core/ipc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "manifest/commands/commands.hpp"
#include "common/threads.hpp"
#include "core/core.hpp"
#include "core/window_labels.hpp"

namespace plexa {

namespace {

std::string not_answered_text(std::string_view channel) {
  return fmt::format("{}: the main window did not answer", channel);
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& channels, std::string_view channel) {
  return std::ranges::find(channels, channel) != channels.end();
}

// Boost.Asio timers on one thread that runs for the rest of the process.
class AsioDeadlines final : public Deadlines {
 public:
  std::expected<void, std::string> after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    // Runs once even if the thread cannot be started: the error is kept and every later call
    // returns it, with no second try. Reading `start_error_` needs no lock, since it is written
    // only inside this call.
    std::call_once(started_, [this] {
      auto thread = common::spawn_named("core-deadlines", [this] { io_.run(); });
      if (thread) {
        thread->detach();
      } else {
        start_error_ = thread.error();
      }
    });
    if (start_error_) return std::unexpected(*start_error_);
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
    // The handler holds the timer's own pointer. Without it the timer would be destroyed when
    // `after` returns, which cancels the wait and runs `fn` far too early. `fn` runs on the shared
    // timer thread, so a slow one delays the others.
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
    return {};
  }

 private:
  boost::asio::io_context io_;
  // Keeps `run()` from returning while no timer is pending; otherwise the thread would end and
  // later timers would never fire.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::once_flag started_;
  std::optional<std::string> start_error_;
};

}  // namespace

std::expected<void, std::string> require_main_window(std::string_view label) {
  if (label == "main") return {};
  return std::unexpected(std::string(main_window_only_text));
}

std::expected<BroadcastScope, std::string> broadcast_scope_parse(std::string_view scope) {
  constexpr std::string_view panels_prefix = "panels:";
  if (scope == "main") return BroadcastScope{BroadcastScope::Kind::main, {}};
  if (scope == "overlays") return BroadcastScope{BroadcastScope::Kind::overlays, {}};
  if (!scope.starts_with(panels_prefix)) {
    return std::unexpected(std::string("broadcast_to: scope is main, overlays or panels:<surfaces>"));
  }
  BroadcastScope out{BroadcastScope::Kind::panels, {}};
  std::string_view list = scope.substr(panels_prefix.size());
  // For the list "a,b" the first pass looks up "a" and cuts the list to "b"; the second finds no
  // comma, looks up "b" and stops. A list with only unknown names still parses, but its scope
  // admits no window.
  for (;;) {
    const std::size_t comma = list.find(',');
    if (auto label = overlay_label(list.substr(0, comma))) out.labels.push_back(std::move(*label));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool broadcast_scope_admits(const BroadcastScope& scope, std::string_view target_label) {
  switch (scope.kind) {
    case BroadcastScope::Kind::main:
      // Admits every label without the overlay prefix, not just `main` itself.
      return !target_label.starts_with(overlay_label_prefix);
    case BroadcastScope::Kind::overlays:
      return target_label.starts_with(overlay_label_prefix);
    case BroadcastScope::Kind::panels:
      return std::ranges::find(scope.labels, target_label) != scope.labels.end();
  }
  return false;
}

std::shared_ptr<Deadlines> ipc_system_deadlines() {
  // Never destroyed: its thread runs until the process ends.
  static const auto* deadlines = new std::shared_ptr<Deadlines>(std::make_shared<AsioDeadlines>());
  // Callers get a copy while the static pointer keeps its own reference, so the detached thread
  // never loses the `io_` it runs on.
  return *deadlines;
}

void PendingCoreRequests::enter(std::uint64_t id, CoreReplySlot slot) {
  std::lock_guard lock(mutex_);
  slots_.insert_or_assign(id, std::move(slot));
}

// Finding and removing happen under one lock, so two threads cannot both get the slot. It is
// returned rather than called here, so the callback runs without the mutex and may use this object
// again.
std::optional<CoreReplySlot> PendingCoreRequests::take(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = slots_.find(id);
  if (found == slots_.end()) return std::nullopt;
  CoreReplySlot slot = std::move(found->second);
  slots_.erase(found);
  return slot;
}

std::size_t PendingCoreRequests::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

void ipc_core_forward(const fw::App& app, const std::shared_ptr<Core>& core, std::string_view caller_label,
                      const std::string& channel, const common::Json& payload, CoreReplySlot done) {
  if (caller_label == "main") {
    done(std::unexpected(std::string("the main window answers its own channels")));
    return;
  }
  const std::uint64_t id = core->core_request_id.fetch_add(1);
  // Entered before the request is sent: a quick reply could otherwise arrive first, find no slot
  // and be dropped.
  core->core_requests.enter(id, std::move(done));

  common::Json request = {
      {"channel", channel}, {"id", id}, {"payload", payload}, {"sender", std::string(caller_label)}};
  if (auto sent = app.emit_to("main", "core:request", request); !sent) {
    if (auto slot = core->core_requests.take(id)) (*slot)(std::unexpected(sent.error()));
    return;
  }
  // The timer is not cancelled by a reply; it fires after 20 s, finds the id gone and does
  // nothing. Ids come from a counter, so it cannot hit a newer request. The weak pointer keeps a
  // waiting timer from holding `Core` alive.
  auto expire = [weak = std::weak_ptr<Core>(core), id, channel] {
    auto alive = weak.lock();
    if (!alive) return;
    if (auto slot = alive->core_requests.take(id)) {
      (*slot)(std::unexpected(not_answered_text(channel)));
    }
  };
  // Without a time limit the panel might wait forever, so the request is refused at once, and a
  // later reply finds no slot.
  if (auto armed = core->deadlines->after(core_reply_limit, expire); !armed) {
    if (auto slot = core->core_requests.take(id)) (*slot)(std::unexpected(armed.error()));
  }
}

void ipc_core_reply(Core& core, std::uint64_t id, bool ok, const common::Json& value) {
  auto slot = core.core_requests.take(id);
  if (!slot) return;
  // A refusal passes on its text if `value` is a string: "busy" arrives as "busy", while an object
  // or null arrives as "failed".
  if (ok) {
    (*slot)(value);
  } else {
    (*slot)(std::unexpected(value.is_string() ? value.get<std::string>() : std::string("failed")));
  }
}

}  // namespace plexa

namespace plexa::commands {

CommandResult cmd_broadcast(const CommandCall& call, const BroadcastArgs& args) {
  // Names from `panel_channels` are refused here; they can only go out through `broadcast_to`.
  if (!listed(broadcast_channels, args.channel)) {
    return std::unexpected(fmt::format("broadcast: {} is not a broadcast channel", args.channel));
  }
  if (auto sent = call.app.emit(args.channel, args.payload); !sent) return std::unexpected(sent.error());
  return common::Json(nullptr);
}

CommandResult cmd_broadcast_to(const CommandCall& call, const BroadcastToArgs& args) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  if (!listed(broadcast_channels, args.channel) && !listed(panel_channels, args.channel)) {
    return std::unexpected(fmt::format("broadcast_to: {} is not a broadcast channel", args.channel));
  }
  auto scope = broadcast_scope_parse(args.scope);
  if (!scope) return std::unexpected(scope.error());
  // The filter owns the parsed scope. Targets without a label are left out for every kind of
  // scope, `main` included.
  auto admits = [scope = std::move(*scope)](const fw::EventTarget& target) {
    return target.has_label() && broadcast_scope_admits(scope, target.label);
  };
  if (auto sent = call.app.emit_filter(args.channel, args.payload, admits); !sent) {
    return std::unexpected(sent.error());
  }
  return common::Json(nullptr);
}

// The call is deferred: the main page's reply, or the time limit, answers it
// through the responder, and no pool thread is held in between.
CommandResult cmd_core_forward(const CommandCall& call, const CoreForwardArgs& args) {
  auto core = core_state(call.app);
  if (!core) return std::unexpected(core.error());
  // Without a responder there is no way to answer later, so the call fails with the same text as a
  // timeout.
  if (!call.responder) return std::unexpected(not_answered_text(args.channel));
  // Answered when the main page replies or the time limit passes; no thread
  // waits in between.
  ipc_core_forward(call.app, *core, call.caller.window_label, args.channel, args.payload,
                   [responder = *call.responder](const CoreReply& reply) {
                     if (reply) {
                       responder.resolve(*reply);
                     } else {
                       responder.reject(reply.error());
                     }
                   });
  // The responder may already have been used by now, for instance when the caller is `main` or the
  // send failed.
  return Deferred{};
}

CommandResult cmd_core_reply(const CommandCall& call, const CoreReplyArgs& args) {
  // Ids are plain counter values, so without this guard a panel could answer another panel's
  // question.
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  auto core = core_state(call.app);
  if (!core) return std::unexpected(core.error());
  // A reply that comes too late still gets a null success, so the page cannot tell that it was
  // dropped.
  ipc_core_reply(**core, args.id, args.ok, args.value);
  return common::Json(nullptr);
}

CommandResult cmd_ipc_invoke(const CommandCall& call, const IpcInvokeArgs& args) {
  auto core = core_state(call.app);
  if (!core) return std::unexpected(core.error());
  auto answer = ipc_invoke(call.app, **core, call.caller.window_label, args.channel, args.payload);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(*answer);
}

}  // namespace plexa::commands
