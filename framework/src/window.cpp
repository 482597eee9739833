/*
 * Carries commands and questions from Window handles to the WindowImpl they share, and passes
 * window events and keys to registered callbacks. Commands go through act and questions through
 * query, both of which check for a destroyed window before the hand-over and again on the main
 * thread. Event handlers and key filters skip that route: they are stored directly from the
 * calling thread. One mutex in WindowImpl guards the destroyed flag and both callback lists, and
 * it is released before callbacks run.
 */
#include "app_core.hpp"
#include "window_marshal.hpp"

namespace plexa::fw {

// The core is held weakly, so a window does not keep it alive; users of core() have to test the
// result for null.
WindowImpl::WindowImpl(std::string label, std::vector<std::string> browser_args, std::weak_ptr<AppCore> core)
    : label_(std::move(label)), browser_args_(std::move(browser_args)), core_(std::move(core)) {}

bool WindowImpl::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

// Nothing here clears the flag again, so from this point act and query answer not_found for every
// handle to this window.
void WindowImpl::mark_destroyed() {
  std::lock_guard lock(mutex_);
  destroyed_ = true;
}

void WindowImpl::add_event_handler(std::function<void(const WindowEvent&)> handler) {
  std::lock_guard lock(mutex_);
  // Each handler sits behind a shared pointer, so the list copied in dispatch shares the same
  // function objects and their captured state.
  handlers_.push_back(std::make_shared<std::function<void(const WindowEvent&)>>(std::move(handler)));
}

void WindowImpl::add_key_filter(std::function<bool(const KeyEvent&)> filter) {
  std::lock_guard lock(mutex_);
  key_filters_.push_back(std::make_shared<std::function<bool(const KeyEvent&)>>(std::move(filter)));
}

// One true answer is enough to keep the key for the page, whatever the other filters say.
bool WindowImpl::key_for_page_only(const KeyEvent& event) {
  std::vector<std::shared_ptr<std::function<bool(const KeyEvent&)>>> filters;
  {
    std::lock_guard lock(mutex_);
    // Filters run on a copy, outside the lock, so a filter may add another or call destroyed()
    // without taking the mutex twice. A filter added meanwhile first sees the next key.
    filters = key_filters_;
  }
  bool page_only = false;
  // The filter call stands left of the ||, so later filters still run after one said true. With
  // answers true then false, page_only becomes true, then false || true, which stays true.
  for (const auto& filter : filters) guarded([&] { page_only = (*filter)(event) || page_only; });
  return page_only;
}

void WindowImpl::dispatch(const WindowEvent& event) {
  std::vector<std::shared_ptr<std::function<void(const WindowEvent&)>>> handlers;
  {
    std::lock_guard lock(mutex_);
    // As with key filters, the copy lets a handler register more handlers; those first hear the
    // next event.
    handlers = handlers_;
  }
  for (const auto& handler : handlers) guarded([&] { (*handler)(event); });
}

// Handlers run synchronously inside dispatch, so their verdict is complete when prevented is read.
// Without handlers the initial value decides.
bool WindowImpl::close_prevented() {
  window_event::CloseRequested request;
  dispatch(request);
  return *request.prevented;
}

// Only this path lets handlers veto; calling destroy() directly does not ask them.
void WindowImpl::request_close() {
  if (!close_prevented()) destroy();
}

Window::Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}

const std::string& Window::label() const { return impl_->label(); }
const std::vector<std::string>& Window::browser_args() const { return impl_->browser_args(); }

// As with the other commands, success does not prove the effect: if the window is destroyed before
// the queued call runs, the call is skipped without an error.
std::expected<void, std::string> Window::show() const { return act(impl_, [](WindowImpl& w) { w.show(); }); }
std::expected<void, std::string> Window::hide() const { return act(impl_, [](WindowImpl& w) { w.hide(); }); }
std::expected<void, std::string> Window::minimize() const {
  return act(impl_, [](WindowImpl& w) { w.minimize(); });
}
std::expected<void, std::string> Window::unminimize() const {
  return act(impl_, [](WindowImpl& w) { w.unminimize(); });
}
std::expected<void, std::string> Window::maximize() const {
  return act(impl_, [](WindowImpl& w) { w.maximize(); });
}
std::expected<void, std::string> Window::unmaximize() const {
  return act(impl_, [](WindowImpl& w) { w.unmaximize(); });
}
std::expected<void, std::string> Window::set_focus() const {
  return act(impl_, [](WindowImpl& w) { w.set_focus(); });
}
// A handler may prevent the close, and the caller is not told through this result.
std::expected<void, std::string> Window::close() const {
  return act(impl_, [](WindowImpl& w) { w.request_close(); });
}
std::expected<void, std::string> Window::destroy() const {
  return act(impl_, [](WindowImpl& w) { w.destroy(); });
}
std::expected<void, std::string> Window::set_position(LogicalPosition position) const {
  return act(impl_, [position](WindowImpl& w) { w.set_position(position); });
}
std::expected<void, std::string> Window::set_size(LogicalSize size) const {
  return act(impl_, [size](WindowImpl& w) { w.set_size(size); });
}
std::expected<void, std::string> Window::set_always_on_top(bool on) const {
  return act(impl_, [on](WindowImpl& w) { w.set_always_on_top(on); });
}
std::expected<void, std::string> Window::set_title(const std::string& title) const {
  // The title is captured by value because the queued call can outlive the caller's string.
  return act(impl_, [title](WindowImpl& w) { w.set_title(title); });
}
std::expected<void, std::string> Window::start_dragging() const {
  return act(impl_, [](WindowImpl& w) { w.start_dragging(); });
}

std::expected<void, std::string> Window::start_resize_dragging(ResizeDirection direction) const {
  return act(impl_, [direction](WindowImpl& w) { w.start_resize_dragging(direction); });
}

std::expected<void, std::string> Window::cancel_mode() const {
  return act(impl_, [](WindowImpl& w) { w.cancel_mode(); });
}
std::expected<void, std::string> Window::set_icons(std::vector<std::string> png_images) const {
  return act(impl_, [png_images = std::move(png_images)](WindowImpl& w) { w.set_icons(png_images); });
}
std::expected<void, std::string> Window::eval(const std::string& script) const {
  return act(impl_, [script](WindowImpl& w) { w.eval(script); });
}
std::expected<void, std::string> Window::reload() const { return act(impl_, [](WindowImpl& w) { w.reload(); }); }
std::expected<void, std::string> Window::navigate(const std::string& url) const {
  // The address is resolved on the calling thread, before act checks the window, so the queued
  // call carries only the finished target.
  return act(impl_, [target = resolve_window_url(url)](WindowImpl& w) { w.navigate(target); });
}

std::expected<bool, std::string> Window::is_visible() const {
  // Blocks the caller until the main thread answers. A window destroyed during the wait gives
  // not_found instead of a value.
  return query<bool>(impl_, [](WindowImpl& w) { return w.is_visible(); });
}
std::expected<bool, std::string> Window::is_minimized() const {
  return query<bool>(impl_, [](WindowImpl& w) { return w.is_minimized(); });
}
// Reads on the calling thread without waiting for the main thread, unlike is_visible, so the
// implementation's visibility_now has to work from whichever thread calls.
std::expected<WindowVisibility, std::string> Window::visibility_now() const {
  if (impl_->destroyed()) return not_found();
  return impl_->visibility_now();
}
std::expected<bool, std::string> Window::is_maximized() const {
  return query<bool>(impl_, [](WindowImpl& w) { return w.is_maximized(); });
}
std::expected<bool, std::string> Window::is_fullscreen() const {
  return query<bool>(impl_, [](WindowImpl& w) { return w.is_fullscreen(); });
}
std::expected<bool, std::string> Window::is_focused() const {
  return query<bool>(impl_, [](WindowImpl& w) { return w.is_focused(); });
}
std::expected<PhysicalPosition, std::string> Window::outer_position() const {
  return query<PhysicalPosition>(impl_, [](WindowImpl& w) { return w.outer_position(); });
}
std::expected<PhysicalSize, std::string> Window::inner_size() const {
  return query<PhysicalSize>(impl_, [](WindowImpl& w) { return w.inner_size(); });
}
std::expected<double, std::string> Window::scale_factor() const {
  return query<double>(impl_, [](WindowImpl& w) { return w.scale_factor(); });
}
std::expected<std::uint64_t, std::string> Window::native_handle() const {
  return query<std::uint64_t>(impl_, [](WindowImpl& w) { return w.native_handle(); });
}
std::expected<std::string, std::string> Window::url() const {
  return query<std::string>(impl_, [](WindowImpl& w) { return w.url(); });
}

// Registration has no destroyed check and reports nothing; on_web_process_event, by contrast,
// refuses a destroyed window.
void Window::on_window_event(std::function<void(const WindowEvent&)> handler) const {
  impl_->add_event_handler(std::move(handler));
}

void Window::on_key(std::function<bool(const KeyEvent&)> filter) const { impl_->add_key_filter(std::move(filter)); }

std::expected<void, std::string> Window::on_web_process_event(
    std::function<void(const WebProcessEvent&)> handler) const {
  if (impl_->destroyed()) return not_found();
  impl_->add_web_process_handler(std::move(handler));
  return {};
}

void Window::on_session_end(std::function<void()> handler) const {
  impl_->add_session_end_handler(std::move(handler));
}

// Failure can arrive two ways: a window already gone is reported by the return value and done is
// not called, while one lost after queuing is reported through done.
std::expected<void, std::string> Window::web_process_id(WebProcessIdCallback done) const {
  auto core = impl_->core();
  if (!core || impl_->destroyed()) return not_found();
  // The captured shared pointer keeps the WindowImpl object alive until the queued call has run,
  // even if the last handle is dropped.
  return core->run_on_main([impl = impl_, done = std::move(done)] {
    // Gone between the request and now: the answer still comes, once.
    if (impl->destroyed()) return done(not_found());
    impl->web_process_id(done);
  });
}

std::expected<Window, std::string> create_window(const App& app, WindowSettings settings) {
  AppCore& core = *app.core();
  // Capturing core by reference relies on on_main_wait not returning before the lambda has
  // finished. The app must have a core, since the pointer is dereferenced unchecked.
  return on_main_wait(core, [&core, settings = std::move(settings)]() { return core.add_window(settings); });
}

}  // namespace plexa::fw
