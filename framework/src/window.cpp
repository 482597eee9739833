#include <future>

#include "app_core.hpp"

namespace plexa::fw {
namespace {

std::unexpected<std::string> not_found() { return std::unexpected(std::string("window not found")); }

// Runs f on the main thread and waits for its answer.
template <class F>
auto on_main_wait(AppCore& core, F f) -> decltype(f()) {
  using Result = decltype(f());
  if (core.backend().is_main_thread()) return f();
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  const bool posted = core.backend().post_to_main([promise, f = std::move(f)]() mutable {
    try {
      promise->set_value(f());
    } catch (const std::exception& e) {
      promise->set_value(std::unexpected(std::string(e.what())));
    }
  });
  if (!posted) return std::unexpected(std::string("the event loop has ended"));
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the event loop has ended"));
  }
}

// A query: waits for the main thread's answer.
template <class R, class F>
std::expected<R, std::string> query(const std::shared_ptr<WindowImpl>& impl, F f) {
  auto core = impl->core();
  if (!core || impl->destroyed()) return not_found();
  return on_main_wait(*core, [impl, f]() -> std::expected<R, std::string> {
    if (impl->destroyed()) return not_found();
    return f(*impl);
  });
}

// An operation: queued for the main thread (done at once there).
template <class F>
std::expected<void, std::string> act(const std::shared_ptr<WindowImpl>& impl, F f) {
  auto core = impl->core();
  if (!core || impl->destroyed()) return not_found();
  return core->run_on_main([impl, f] {
    if (!impl->destroyed()) f(*impl);
  });
}

}  // namespace

WindowImpl::WindowImpl(std::string label, std::vector<std::string> browser_args, std::weak_ptr<AppCore> core)
    : label_(std::move(label)), browser_args_(std::move(browser_args)), core_(std::move(core)) {}

bool WindowImpl::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

void WindowImpl::mark_destroyed() {
  std::lock_guard lock(mutex_);
  destroyed_ = true;
}

void WindowImpl::add_event_handler(std::function<void(const WindowEvent&)> handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::make_shared<std::function<void(const WindowEvent&)>>(std::move(handler)));
}

void WindowImpl::dispatch(const WindowEvent& event) {
  std::vector<std::shared_ptr<std::function<void(const WindowEvent&)>>> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = handlers_;
  }
  for (const auto& handler : handlers) guarded("window event handler", [&] { (*handler)(event); });
}

bool WindowImpl::close_prevented() {
  window_event::CloseRequested request;
  dispatch(request);
  return *request.prevented;
}

void WindowImpl::request_close() {
  if (!close_prevented()) destroy();
}

Window::Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}

const std::string& Window::label() const { return impl_->label(); }
const std::vector<std::string>& Window::browser_args() const { return impl_->browser_args(); }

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
  return act(impl_, [title](WindowImpl& w) { w.set_title(title); });
}
std::expected<void, std::string> Window::start_dragging() const {
  return act(impl_, [](WindowImpl& w) { w.start_dragging(); });
}
std::expected<void, std::string> Window::eval(const std::string& script) const {
  return act(impl_, [script](WindowImpl& w) { w.eval(script); });
}
std::expected<void, std::string> Window::reload() const { return act(impl_, [](WindowImpl& w) { w.reload(); }); }
std::expected<void, std::string> Window::navigate(const std::string& url) const {
  return act(impl_, [target = resolve_window_url(url)](WindowImpl& w) { w.navigate(target); });
}

std::expected<bool, std::string> Window::is_visible() const {
  return query<bool>(impl_, [](WindowImpl& w) { return w.is_visible(); });
}
std::expected<bool, std::string> Window::is_minimized() const {
  return query<bool>(impl_, [](WindowImpl& w) { return w.is_minimized(); });
}
std::expected<bool, std::string> Window::is_maximized() const {
  return query<bool>(impl_, [](WindowImpl& w) { return w.is_maximized(); });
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

void Window::on_window_event(std::function<void(const WindowEvent&)> handler) const {
  impl_->add_event_handler(std::move(handler));
}

std::expected<Window, std::string> create_window(const App& app, WindowSettings settings) {
  AppCore& core = *app.core();
  return on_main_wait(core, [&core, settings = std::move(settings)]() { return core.add_window(settings); });
}

}  // namespace plexa::fw
