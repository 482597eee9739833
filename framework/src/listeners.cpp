/*
 * Parses the target a page names for its listener, keeps the listeners under one mutex and picks
 * those an event goes to. An emit asks matching, which selects by event name first and then
 * applies reaches to copies, so registrations can change meanwhile.
 */
#include "listeners.hpp"

#include <algorithm>

namespace plexa::fw {

std::expected<ListenerTarget, std::string> parse_listener_target(const common::Json& target) {
  using Kind = EventTarget::Kind;
  if (target.is_null()) return ListenerTarget{};
  // A bare string is short for a window target: "main" means the window labelled main.
  if (target.is_string()) return ListenerTarget{Kind::window, target.get<std::string>()};
  const std::string invalid = "invalid event target";
  if (!target.is_object() || !target.contains("kind") || !target["kind"].is_string()) return std::unexpected(invalid);
  static const std::pair<std::string_view, Kind> kinds[] = {
      {"any", Kind::any},         {"anyLabel", Kind::any_label}, {"app", Kind::app},
      {"window", Kind::window},   {"webview", Kind::webview},    {"webviewWindow", Kind::webview_window},
  };
  const auto& kind = target["kind"].get_ref<const std::string&>();
  const auto* found = std::ranges::find_if(kinds, [&](const auto& row) { return row.first == kind; });
  if (found == std::end(kinds)) return std::unexpected(invalid);
  ListenerTarget parsed{found->second, {}};
  const bool labelled = parsed.has_label();
  // The entry count must fit exactly, so an unknown extra key is refused rather than ignored.
  if (target.size() != (labelled ? 2u : 1u)) return std::unexpected(invalid);
  if (labelled) {
    if (!target.contains("label") || !target["label"].is_string()) return std::unexpected(invalid);
    parsed.label = target["label"].get<std::string>();
  }
  return parsed;
}

bool reaches(const ListenerTarget& target, const EmitScope& scope) {
  // Listeners for any target pass here, before a label or filter is looked at.
  if (scope.kind == EmitScope::Kind::all || target.kind == EventTarget::Kind::any) return true;
  if (scope.kind == EmitScope::Kind::label) return target.has_label() && target.label == scope.label;
  // An empty filter admits nobody; calling it would throw std::bad_function_call.
  return scope.filter && scope.filter(target);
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

// Keeps the order of registration. The result is a snapshot: a listener removed after the copy is
// still in it.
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
