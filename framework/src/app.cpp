/*
 * Gives the program its handles on one running app. AppBuilder gathers handlers, schemes, state
 * and options in its parts; build() moves them into a shared AppCore and attaches it to the
 * backend. App is a thin handle around that core, so its copies work on the same windows,
 * listeners and state. run() then claims the single-instance place, enters the backend's loop,
 * lets the core start from inside it, and ends the process instead of returning. What is
 * registered on the builder after build() does not reach the app already built.
 */
#include <cstdio>
#include <cstdlib>

#include "app_core.hpp"
#include "framework/internal/end_signals.hpp"
#include "platform/known_folders.hpp"

namespace plexa::fw {

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

const Context& App::context() const { return core_->context(); }

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  return core_->manage(type, std::move(value));
}

std::shared_ptr<void> App::state_erased(std::type_index type) const { return core_->state(type); }

std::expected<void, std::string> App::emit(const std::string& event, const common::Json& payload) const {
  return core_->emit(event, common::json_write(payload), EmitScope{EmitScope::Kind::all, {}, {}});
}

// The text goes out exactly as given: nothing here parses it, so the caller must hand over valid
// JSON.
std::expected<void, std::string> App::emit_written(const std::string& event, std::string payload_json) const {
  return core_->emit(event, std::move(payload_json), EmitScope{EmitScope::Kind::all, {}, {}});
}

std::expected<void, std::string> App::emit_written(const std::string& event, std::string payload_json,
                                                   std::function<void()> taken) const {
  // `taken` travels with the event and runs once each window that listens has taken its share, or
  // at once when nobody listens.
  return core_->emit(event, std::move(payload_json), EmitScope{EmitScope::Kind::all, {}, {}}, std::move(taken));
}

std::expected<void, std::string> App::emit(const std::string& event, const common::OrderedJson& payload) const {
  return core_->emit(event, common::json_write(payload), EmitScope{EmitScope::Kind::all, {}, {}});
}

std::expected<void, std::string> App::emit_to(const std::string& label, const std::string& event,
                                              const common::Json& payload) const {
  return core_->emit(event, common::json_write(payload), EmitScope{EmitScope::Kind::label, label, {}});
}

std::expected<void, std::string> App::emit_to(const std::string& label, const std::string& event,
                                              const common::OrderedJson& payload) const {
  return core_->emit(event, common::json_write(payload), EmitScope{EmitScope::Kind::label, label, {}});
}

std::expected<void, std::string> App::emit_filter(const std::string& event, const common::Json& payload,
                                                  const std::function<bool(const EventTarget&)>& pred) const {
  return core_->emit(event, common::json_write(payload), EmitScope{EmitScope::Kind::filter, {}, pred});
}

std::optional<Window> App::get_window(const std::string& label) const {
  auto impl = core_->find_window(label);
  if (!impl) return std::nullopt;
  return Window(std::move(impl));
}

std::vector<Window> App::windows() const {
  std::vector<Window> all;
  // all_windows() returns a fresh vector, so moving out of its elements takes nothing from the
  // core's own map.
  for (auto& impl : core_->all_windows()) all.emplace_back(std::move(impl));
  return all;
}

std::expected<void, std::string> App::run_on_main(std::function<void()> fn, std::source_location where) const {
  return core_->run_on_main(std::move(fn), where);
}

void App::spawn_task(std::function<void()> fn, std::source_location where) const {
  core_->spawn_task(std::move(fn), where);
}

std::expected<std::vector<Monitor>, std::string> App::monitors() const {
  // The closure holds its own reference to the core, so the backend stays alive while the query is
  // under way.
  return on_main_wait(*core_, [core = core_] { return core->backend().monitors(); });
}

// Takes the monitor whose area covers the desktop's origin (0, 0) as the primary one; the first
// match in the backend's order wins.
std::expected<std::optional<Monitor>, std::string> App::primary_monitor() const {
  auto all = monitors();
  if (!all) return std::unexpected(all.error());
  for (const Monitor& monitor : *all) {
    // The right and bottom edges are exclusive: a monitor at x = -1920 with width 1920 ends at 0
    // and does not hold the origin, while one at x = 0 does. The sum is made in 64 bits because
    // int32 plus uint32 would be unsigned, and -1920 + 1000 would wrap to a large positive number.
    const bool holds_origin = monitor.position.x <= 0 && monitor.position.y <= 0 &&
                              monitor.position.x + std::int64_t{monitor.size.width} > 0 &&
                              monitor.position.y + std::int64_t{monitor.size.height} > 0;
    if (holds_origin) return monitor;
  }
  // No monitor over the origin is a valid answer, kept apart from the error of a failed query.
  return std::nullopt;
}

void App::exit(int code) const { core_->exit(code); }

std::expected<std::filesystem::path, std::string> App::roaming_data_dir() const {
  // Folders named by the backend go before the platform's. The path is only put together here;
  // unlike local_data_dir(), nothing is created or checked.
  if (auto folders = core_->backend().user_folders()) return folders->roaming / context().identifier;
  auto base = platform::roaming_app_data();
  if (!base) return base;
  return *base / context().identifier;
}

std::expected<std::filesystem::path, std::string> App::local_data_dir() const { return core_->local_data_dir(); }

const WebProxy& App::web_proxy() const { return core_->web_proxy(); }

Services& App::services() const { return core_->services(); }

const std::vector<std::string>& App::process_args() const { return core_->process_args(); }

void App::release_single_instance() const { core_->release_single_instance(); }

const std::string& App::single_instance_note() const { return core_->single_instance_note(); }

// Defined here so that the header needs only the name; build() moves it into the core as plain
// AppParts.
struct AppBuilder::Parts : AppParts {};

AppBuilder::AppBuilder() : parts_(std::make_unique<Parts>()) {}
// Defaulted here and not in the header, because unique_ptr can destroy Parts only where the type
// is complete.
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  // The first value of a type stays; a later one of the same type is dropped without notice.
  parts_->state.try_emplace(type, std::move(value));
  return *this;
}

AppBuilder& AppBuilder::setup(SetupStep step) {
  parts_->setup = std::move(step);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  parts_->invoke_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::register_async_uri_scheme(std::string scheme, AsyncSchemeHandler handler) {
  // Unlike managed state, a second handler for the same scheme replaces the first.
  parts_->schemes[std::move(scheme)] = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::web_proxy(WebProxy proxy) {
  parts_->web_proxy = std::move(proxy);
  return *this;
}

AppBuilder& AppBuilder::single_instance(SecondLaunchHandler on_second_launch) {
  parts_->on_second_launch = std::move(on_second_launch);
  return *this;
}

// Claims the place before the app is built. True means this process holds it, false that a running
// instance was given the launch message and this process should stop. single_instance() must have
// been called before, or the claim fails.
std::expected<bool, std::string> AppBuilder::claim_single_instance(const std::string& identifier,
                                                                   std::vector<std::string> handed_over) {
  if (!parts_->on_second_launch) return std::unexpected(std::string("no single-instance handler"));
  auto place = single_instance::socket_path(identifier);
  if (!place) return std::unexpected(place.error());
  auto instance = std::make_unique<single_instance::Instance>(place->path);
  auto claim = instance->claim(own_launch_message(std::move(handed_over)));
  if (!claim) return std::unexpected(claim.error());
  if (*claim == single_instance::Claim::forwarded) return false;
  // Kept in the parts so that attach() takes over this very instance instead of making another.
  parts_->claimed_instance = std::move(instance);
  parts_->single_instance_note = std::move(place->note);
  return true;
}

std::expected<bool, std::string> hand_over_to_running_instance(const std::string& identifier,
                                                               std::vector<std::string> handed_over) {
  // Without a socket path there is no instance to hand over to, which is an ordinary false and not
  // an error. Nothing is claimed on this way.
  const auto path = single_instance::find_socket_path(identifier);
  if (!path) return false;
  return single_instance::Instance(*path).hand_over(own_launch_message(std::move(handed_over)));
}

AppBuilder& AppBuilder::autostart(std::vector<std::string> launch_args) {
  parts_->autostart_args = std::move(launch_args);
  return *this;
}

AppBuilder& AppBuilder::opener() {
  parts_->opener = true;
  return *this;
}

AppBuilder& AppBuilder::global_shortcut(ShortcutHandler on_press, platform::HotkeyGrabberMaker grabber) {
  parts_->on_shortcut = std::move(on_press);
  // An empty maker stands for the X11 grabber; tests or other desktops can pass their own.
  parts_->hotkey_grabber = grabber ? std::move(grabber) : platform::HotkeyGrabberMaker(platform::make_x11_hotkeys);
  return *this;
}

AppBuilder& AppBuilder::end_signals(EndSignalHandler on_signal) {
  // Catching begins while the builder is still being filled; the handler is connected to the
  // backend only in AppCore::start().
  catch_end_signals();
  parts_->on_end_signal = std::move(on_signal);
  return *this;
}

std::expected<App, std::string> AppBuilder::build(Context context, std::unique_ptr<Backend> backend) {
  if (!backend) return std::unexpected(std::string("no backend"));
  // Checked before anything is moved out, so a refused scheme leaves the builder's parts as they
  // were.
  for (const auto& [scheme, handler] : parts_->schemes) {
    if (scheme == "native" || scheme == "ipc") return std::unexpected("the scheme " + scheme + " is the framework's");
  }
  auto core = std::make_shared<AppCore>(std::move(context), std::move(backend), std::move(*parts_));
  // The old parts are moved from; fresh ones leave the builder valid but with nothing registered.
  parts_ = std::make_unique<Parts>();
  // attach() needs weak_from_this(), which works only once a shared_ptr owns the core, so it
  // cannot be part of the constructor.
  if (auto attached = core->attach(); !attached) return std::unexpected(attached.error());
  return App(core);
}

void run(const App& app, RunEventHandler on_run_event) {
  const std::shared_ptr<AppCore> core = app.core();
  // A value means the run is over before the loop begins: 0 when the launch was forwarded, 1 when
  // the claim failed.
  if (const auto ended = core->claim_single_instance()) {
    core->backend().end_process(*ended);
  } else {
    // start() runs from inside the loop. The closure is mutable because it moves the handler out,
    // so it can serve for one call only.
    core->backend().run_loop([core, handler = std::move(on_run_event)]() mutable { core->start(std::move(handler)); });
    // The loop ends through exit(), which ends the process; a loop that
    // stopped another way ends it with the code it has.
    core->backend().end_process(core->exit_code().value_or(0));
  }
  // Reached only if end_process() returns. _Exit runs no destructors or atexit handlers and need
  // not flush stdio, so buffered output is written first.
  std::fflush(nullptr);
  std::_Exit(core->exit_code().value_or(0));
}

}  // namespace plexa::fw
