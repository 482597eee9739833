/*
 * Simulates a desktop window in memory: operations write to one `state_` record, some also
 * dispatch the window event a real desktop would cause, and `state()` hands out a copy for
 * inspection. Page loads and destruction are also reported to the `BackendHost`. Visibility and
 * minimised changes must go to `note_visible` and `note_minimized` as well, because other threads
 * read those atomics rather than `state_`.
 */
#include <atomic>

#include "headless_backend.hpp"

namespace plexa::fw::headless {
namespace {

// Made-up window ids in the range X11 servers hand out, distinct per window.
std::uint64_t next_window_handle() {
  static std::atomic<std::uint64_t> next{0x400001};
  // The atomic post-increment keeps ids distinct even across threads: 0x400001 first, then
  // 0x400002.
  return next++;
}

}  // namespace

HeadlessWindow::HeadlessWindow(const WindowSettings& settings, std::weak_ptr<AppCore> core, BackendHost& host)
    : WindowImpl(settings.label, settings.browser_args, std::move(core)), host_(host), handle_(next_window_handle()) {
  state_.settings = settings;
  state_.title = settings.title;
  state_.visible = settings.visible;
  note_visible(settings.visible);
  // A window created hidden starts unfocused even when its settings ask for focus.
  state_.focused = settings.visible && settings.focused;
  state_.always_on_top = settings.always_on_top;
  state_.maximized = settings.maximized;
  const LogicalSize size = settings.inner_size.value_or(LogicalSize{800, 600});
  // Logical units are taken one to one as physical pixels, and the cast drops fractions: 800.5
  // becomes 800.
  state_.size = {static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height)};
  if (settings.position) {
    state_.position = {static_cast<std::int32_t>(settings.position->x),
                       static_cast<std::int32_t>(settings.position->y)};
  }
}

void HeadlessWindow::load(const std::string& absolute_url) {
  const auto& hook = state_.settings.on_navigation;
  bool allowed = true;
  if (hook) guarded([&] { allowed = hook(absolute_url); });
  // A refused load leaves the old URL in place and sends no load events.
  if (!allowed) return;
  const auto& on_load = state_.settings.on_page_load;
  if (on_load) guarded([&] { on_load({PageLoad::Phase::started, absolute_url}); });
  state_.url = absolute_url;
  // Committing before `finished` means listeners a page-load handler adds in that phase are not
  // cleared with the old page's.
  host_.page_committed(label());
  if (on_load) guarded([&] { on_load({PageLoad::Phase::finished, absolute_url}); });
}

void HeadlessWindow::set_focused(bool focused) {
  if (state_.focused == focused) return;
  state_.focused = focused;
  dispatch(window_event::Focused{focused});
}

void HeadlessWindow::show() {
  state_.visible = true;
  note_visible(true);
}
void HeadlessWindow::hide() {
  state_.visible = false;
  note_visible(false);
  // Dispatches `Focused{false}` only if the window held the focus.
  set_focused(false);
}
void HeadlessWindow::minimize() {
  if (state_.minimized) return;
  state_.minimized = true;
  note_minimized(true);
  // The page sees 0x0 while `state_.size` keeps the real size, which `unminimize` reports again.
  dispatch(window_event::Resized{{0, 0}});
}
void HeadlessWindow::unminimize() {
  if (!state_.minimized) return;
  state_.minimized = false;
  note_minimized(false);
  dispatch(window_event::Resized{state_.size});
}
void HeadlessWindow::maximize() { state_.maximized = true; }
void HeadlessWindow::unmaximize() { state_.maximized = false; }
void HeadlessWindow::set_focus() {
  state_.visible = true;
  note_visible(true);
  set_focused(true);
}

void HeadlessWindow::destroy() {
  if (destroyed()) return;
  // Marked first, as `window_destroyed` expects; a repeated call returns above, so the host hears
  // once.
  mark_destroyed();
  host_.window_destroyed(label());
}

void HeadlessWindow::set_position(LogicalPosition position) {
  state_.position = {static_cast<std::int32_t>(position.x), static_cast<std::int32_t>(position.y)};
  dispatch(window_event::Moved{state_.position});
}

void HeadlessWindow::set_size(LogicalSize size) {
  state_.size = {static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height)};
  dispatch(window_event::Resized{state_.size});
}

void HeadlessWindow::set_always_on_top(bool on) { state_.always_on_top = on; }
void HeadlessWindow::set_title(const std::string& title) { state_.title = title; }

void HeadlessWindow::web_process_id(WebProcessIdCallback done) {
  if (state_.web_process_id) return done(*state_.web_process_id);
  done(std::unexpected(std::string("the page has no web process")));
}

WindowState HeadlessWindow::state() const {
  WindowState state = state_;
  state.events.reserve(delivered_.size());
  for (const auto& [listener_id, event, payload_json] : delivered_) {
    auto payload = common::json_parse(payload_json);
    // A payload that does not parse is recorded as a default `Json`, so the event still shows up.
    state.events.push_back({listener_id, event, payload ? std::move(*payload) : common::Json()});
  }
  return state;
}

void HeadlessWindow::deliver_events(std::span<const PageEvent> events, std::function<void()> taken) {
  for (const auto& [listener_id, event, payload_json] : events) {
    // The incoming views are valid only during this call, so the text is copied into owned
    // strings.
    delivered_.push_back({listener_id, std::string(event), std::string(payload_json)});
  }
  if (taken && confirms_events_) taken();
}

}  // namespace plexa::fw::headless
