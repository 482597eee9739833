/*
 * Lets any thread drive child webviews while the work on them runs on the main thread. A handle's
 * calls go either through act, which posts the work and returns, or through query, which waits for
 * an answer. The registry, guarded by registry_mutex, ties an application and a label to the open
 * view: create_child_webview fills it and get_child_webview reads it. A view leaves it through
 * close() or child_webview_gone, and calls on handles still held then answer "webview not found".
 */
#include "framework/child_webview.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "app_core.hpp"
#include "framework/internal/child_webview.hpp"

namespace plexa::fw {
namespace {

std::unexpected<std::string> not_found() { return std::unexpected(std::string("webview not found")); }

// The open child webviews of every application of the process, by
// application and label.
std::mutex registry_mutex;
std::map<std::pair<const AppCore*, std::string>, std::shared_ptr<ChildWebviewImpl>>& registry() {
  // Allocated once and never deleted, so the map outlives static destruction and late calls at
  // process exit still find it.
  static auto* views = new std::map<std::pair<const AppCore*, std::string>, std::shared_ptr<ChildWebviewImpl>>();
  return *views;
}

// Blocks the caller until the main thread has answered; on the main thread itself f runs directly,
// so it cannot wait for itself. The view is checked again there because it may close while the
// request is queued.
template <class R, class F>
std::expected<R, std::string> query(const std::shared_ptr<ChildWebviewImpl>& impl, F f) {
  auto core = impl->core();
  if (!core || impl->closed()) return not_found();
  return on_main_wait(*core, [impl, f]() -> std::expected<R, std::string> {
    if (impl->closed()) return not_found();
    return f(*impl);
  });
}

// Success means only that the work was posted. If the view closes before its turn, f is skipped
// silently and the caller is not told.
template <class F>
std::expected<void, std::string> act(const std::shared_ptr<ChildWebviewImpl>& impl, F f) {
  auto core = impl->core();
  if (!core || impl->closed()) return not_found();
  return core->run_on_main([impl, f] {
    if (!impl->closed()) f(*impl);
  });
}

}  // namespace

ChildWebview::ChildWebview(std::shared_ptr<ChildWebviewImpl> impl) : impl_(std::move(impl)) {}

const std::string& ChildWebview::label() const { return impl_->label(); }

std::expected<void, std::string> ChildWebview::set_bounds(PhysicalPosition position, PhysicalSize size) const {
  return act(impl_, [position, size](ChildWebviewImpl& view) { view.set_bounds(position, size); });
}
std::expected<void, std::string> ChildWebview::show() const {
  return act(impl_, [](ChildWebviewImpl& view) { view.show(); });
}
std::expected<void, std::string> ChildWebview::hide() const {
  return act(impl_, [](ChildWebviewImpl& view) { view.hide(); });
}
std::expected<void, std::string> ChildWebview::navigate(const std::string& url) const {
  return act(impl_, [url](ChildWebviewImpl& view) { view.navigate(url); });
}
std::expected<std::string, std::string> ChildWebview::url() const {
  return query<std::string>(impl_, [](ChildWebviewImpl& view) { return view.url(); });
}
std::expected<bool, std::string> ChildWebview::is_visible() const {
  return query<bool>(impl_, [](ChildWebviewImpl& view) { return view.is_visible(); });
}
std::expected<void, std::string> ChildWebview::eval(
    const std::string& script, std::size_t max_length,
    std::function<void(std::expected<std::string, std::string>)> done) const {
  return act(impl_, [script, max_length, done](ChildWebviewImpl& view) { view.eval(script, max_length, done); });
}
std::expected<void, std::string> ChildWebview::web_process_id(WebProcessIdCallback done) const {
  return act(impl_, [done](ChildWebviewImpl& view) { view.web_process_id(done); });
}

std::expected<void, std::string> ChildWebview::close() const {
  auto core = impl_->core();
  if (!core || impl_->closed()) return not_found();
  const auto key = std::make_pair(static_cast<const AppCore*>(core.get()), impl_->label());
  {
    std::lock_guard lock(registry_mutex);
    auto found = registry().find(key);
    // Another view may have taken the label since this one left the registry; comparing pointers
    // keeps an old handle from removing it.
    if (found == registry().end() || found->second != impl_) return not_found();
    // The label is free from here on, before the main thread has closed the view, and a second
    // close() finds no entry and fails.
    registry().erase(found);
  }
  return core->run_on_main([impl = impl_] {
    if (impl->closed()) return;
    // Marked first, so that work which act queued behind this function skips the view.
    impl->mark_closed();
    impl->close();
  });
}

std::expected<ChildWebview, std::string> create_child_webview(const App& app, ChildWebviewSettings settings) {
  AppCore& core = *app.core();
  auto* factory = dynamic_cast<ChildWebviewFactory*>(&core.backend());
  if (!factory) return std::unexpected(std::string("this backend has no child webviews"));
  if (settings.label.empty()) return std::unexpected(std::string("a webview label must not be empty"));
  if (!settings.proxy) settings.proxy = core.web_proxy();
  return on_main_wait(core, [&core, factory, settings]() -> std::expected<ChildWebview, std::string> {
    const auto key = std::make_pair(static_cast<const AppCore*>(&core), settings.label);
    {
      // The lock is dropped between this check and the insertion below. The label cannot be taken
      // in between because both steps run in one main-thread function, the only place that
      // inserts.
      std::lock_guard lock(registry_mutex);
      if (registry().contains(key) || core.find_window(settings.label)) {
        return std::unexpected("a webview labelled " + settings.label + " already exists");
      }
    }
    auto parent = core.find_window(settings.parent);
    if (!parent || parent->destroyed()) return std::unexpected("no window labelled " + settings.parent);
    // Called without the lock: registry_mutex is not recursive, so a call back into this registry
    // from the factory would deadlock.
    auto impl = factory->create_child_webview(settings, parent, core.weak_from_this());
    if (!impl) return std::unexpected(impl.error());
    {
      std::lock_guard lock(registry_mutex);
      registry()[key] = *impl;
    }
    return ChildWebview(*impl);
  });
}

// Searches by pointer rather than by label, so a newer view of the same label stays. After close()
// the entry is already gone and the loop finds nothing.
void child_webview_gone(const std::shared_ptr<ChildWebviewImpl>& impl) {
  impl->mark_closed();
  std::lock_guard lock(registry_mutex);
  for (auto it = registry().begin(); it != registry().end(); ++it) {
    if (it->second == impl) {
      registry().erase(it);
      return;
    }
  }
}

std::optional<ChildWebview> get_child_webview(const App& app, const std::string& label) {
  std::lock_guard lock(registry_mutex);
  auto found = registry().find(std::make_pair(static_cast<const AppCore*>(app.core().get()), label));
  // child_webview_gone marks the view before it takes the lock, so a closed view can still be
  // listed here for a moment.
  if (found == registry().end() || found->second->closed()) return std::nullopt;
  return ChildWebview(found->second);
}

}  // namespace plexa::fw
