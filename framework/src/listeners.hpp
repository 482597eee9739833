// The host-side registry of the pages' event listeners and the routing rule
// that decides which of them an emitted event reaches.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "framework/event_target.hpp"

namespace plexa::fw {

using ListenerTarget = EventTarget;

// What the page sent as `target`, in one of the forms EventTarget lists.
std::expected<ListenerTarget, std::string> parse_listener_target(const common::Json& target);

struct Listener {
  std::string webview_label;
  std::int64_t id = 0;
  std::string event;
  ListenerTarget target;
};

// Where an emit goes: every listener, one label, or the targets a filter
// admits.
struct EmitScope {
  enum class Kind { all, label, filter };
  Kind kind = Kind::all;
  std::string label;
  std::function<bool(const EventTarget&)> filter;
};

// An event sent to every window reaches every listener of its name; one sent
// to a label reaches the listeners bound to something of that label; one
// sent through a filter, the listeners whose target it admits. Listeners for
// any target hear all of them.
bool reaches(const ListenerTarget& target, const EmitScope& scope);

class ListenerRegistry {
 public:
  void add(Listener listener);
  void remove(const std::string& webview_label, const std::string& event, std::int64_t id);
  void drop_webview(const std::string& webview_label);
  // A copy of the listeners of `event` that the scope reaches.
  std::vector<Listener> matching(const std::string& event, const EmitScope& scope) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
};

}  // namespace plexa::fw
