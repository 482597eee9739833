#include "listeners.hpp"

#include <algorithm>

namespace plexa::fw {

std::expected<ListenerTarget, std::string> parse_listener_target(const common::Json& target) {
  if (target.is_null()) return ListenerTarget{};
  if (target.is_string()) return ListenerTarget{ListenerTarget::Kind::label, target.get<std::string>()};
  if (target.is_object() && target.size() == 1 && target.contains("kind") && target["kind"] == "app") {
    return ListenerTarget{ListenerTarget::Kind::app, {}};
  }
  return std::unexpected(std::string("invalid event target"));
}

bool reaches(const ListenerTarget& target, const EmitScope& scope) {
  if (scope.kind == EmitScope::Kind::all || target.kind == ListenerTarget::Kind::any) return true;
  if (target.kind != ListenerTarget::Kind::label) return false;
  if (scope.kind == EmitScope::Kind::label) return target.label == scope.label;
  return scope.filter && scope.filter(target.label);
}

void ListenerRegistry::add(Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void ListenerRegistry::remove(const std::string& webview_label, const std::string& event, std::int64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) {
    return l.webview_label == webview_label && l.event == event && l.id == id;
  });
}

void ListenerRegistry::drop_webview(const std::string& webview_label) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.webview_label == webview_label; });
}

std::vector<Listener> ListenerRegistry::matching(const std::string& event, const EmitScope& scope) const {
  std::vector<Listener> candidates;
  {
    std::lock_guard lock(mutex_);
    std::ranges::copy_if(listeners_, std::back_inserter(candidates),
                         [&](const Listener& l) { return l.event == event; });
  }
  // The filter is the caller's code: it runs after the lock is released.
  std::erase_if(candidates, [&](const Listener& l) { return !reaches(l.target, scope); });
  return candidates;
}

}  // namespace plexa::fw
