/*
 * Holds the state of a running app and joins its parts: windows, event listeners, managed values,
 * the single-instance place and the backend. Requests from pages come in through handle_ipc() and
 * handle_scheme() and go to plugin commands or the program's handlers; events go the other way,
 * from emit() through a batch posted to the main thread to each listening window. attach() comes
 * first, then claim_single_instance(), then start() inside the loop; finish() and end_run() close
 * the run. Queued callbacks hold weak references, so work left in a queue does not keep the core
 * alive. Separate mutexes guard windows, state and the open batch, and program code is called
 * outside them.
 */
#include "app_core.hpp"

#include "platform/known_folders.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "framework/internal/autostart.hpp"
#include "framework/internal/opener.hpp"
#include "services/shortcuts.hpp"
#include "url_text.hpp"

namespace plexa::fw {
namespace {

// One pool for every app in the process, sized for blocking work. It lives
// until the process ends: a task may hold the last App handle, and the pool
// must never be joined from one of its own threads.
boost::asio::thread_pool& task_pool() {
  // hardware_concurrency() may answer 0 when the number is unknown; the floor of 8 covers that as
  // well as small machines. With 16 hardware threads the pool has 16.
  static auto* pool = new boost::asio::thread_pool(std::max(8u, std::thread::hardware_concurrency()));
  return *pool;
}

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

// The kernel ends each argument with a NUL byte, so splitting there keeps spaces and empty
// arguments intact. The program's name comes first; if the file cannot be opened, the list is
// empty.
std::vector<std::string> own_command_line() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  std::string arg;
  while (std::getline(file, arg, '\0')) argv.push_back(arg);
  return argv;
}

single_instance::LaunchMessage own_launch_message(std::vector<std::string> argv) {
  std::error_code error;
  const auto cwd = std::filesystem::current_path(error);
  // A working directory that cannot be read, for example because it was deleted, is sent as an
  // empty string; the launch message still goes out.
  return {std::move(argv), error ? std::string() : cwd.string()};
}

AppCore::AppCore(Context context, std::unique_ptr<Backend> backend, AppParts parts)
    : context_(std::move(context)), backend_(std::move(backend)), parts_(std::move(parts)), process_args_(own_command_line()) {
  // From here on the managed values live in state_, under its mutex; parts_.state is no longer
  // used.
  state_ = std::move(parts_.state);
}

AppCore::~AppCore() {
  // The listener thread holds only a weak reference; stop it first.
  instance_.reset();
}

// Sets up the optional services the builder asked for, then connects the backend. The core owns
// each service through a unique_ptr, and services_ holds plain pointers to them, so those pointers
// are valid only as long as the core. The first failure stops the rest and makes build() fail.
std::expected<void, std::string> AppCore::attach() {
  if (parts_.autostart_args) {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("the program's own path is unknown: " + error.message());
    // The entry is named after the product, as the installer names it; the
    // identifier's name belongs to the predecessor app's entry.
    autostart_ = std::make_unique<autostart::XdgAutostart>(context_.product_name, context_.product_name, program,
                                                           *parts_.autostart_args);
    services_.autostart = autostart_.get();
  }
  if (parts_.opener) {
    opener_ = std::make_unique<opener::XdgOpener>();
    services_.opener = opener_.get();
  }
  if (parts_.on_shortcut) {
    // The core owns shortcuts_, which owns this callback; a strong reference in it would be a
    // cycle, and the core would never be destroyed.
    std::weak_ptr<AppCore> weak = weak_from_this();
    shortcuts_ = std::make_unique<GrabbedShortcuts>(
        [weak, handler = *parts_.on_shortcut](const Shortcut& shortcut, ShortcutState state) {
          if (auto self = weak.lock()) guarded([&] { handler(self->handle(), shortcut, state); });
        },
        parts_.hotkey_grabber);
    services_.shortcuts = shortcuts_.get();
  }
  // An instance claimed early through the builder is taken over with its note. Otherwise one is
  // only prepared here, and the claim waits for claim_single_instance().
  if (parts_.claimed_instance) {
    instance_ = std::move(parts_.claimed_instance);
    single_instance_note_ = std::move(parts_.single_instance_note);
  } else if (parts_.on_second_launch) {
    auto place = single_instance::socket_path(context_.identifier);
    if (!place) return std::unexpected(place.error());
    instance_ = std::make_unique<single_instance::Instance>(place->path);
    single_instance_note_ = std::move(place->note);
  }
  // The backend learns the names only; handle_scheme() looks up the handler at each request.
  std::vector<std::string> schemes;
  for (const auto& [name, handler] : parts_.schemes) schemes.push_back(name);
  return backend_->attach(*this, schemes);
}

bool AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(state_mutex_);
  // False means the type already had a value, which stays in place.
  return state_.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppCore::state(std::type_index type) const {
  std::lock_guard lock(state_mutex_);
  const auto found = state_.find(type);
  return found == state_.end() ? nullptr : found->second;
}

// Sends an event to the listeners that match at this moment; one added later does not get it, even
// if the batch is still waiting. Success means queued or delivered, not that a page has handled
// it.
std::expected<void, std::string> AppCore::emit(const std::string& event, std::string payload_text,
                                               const EmitScope& scope, std::function<void()> taken) {
  if (event.empty()) return std::unexpected(std::string("the event name is empty"));
  auto targets = listeners_.matching(event, scope);
  if (targets.empty()) {
    // With nobody to wait for, `taken` runs at once on the calling thread; otherwise the emitter
    // would wait for an answer that never comes.
    if (taken) taken();
    return {};
  }
  EventBatch::Entry entry{std::move(targets), event, std::move(payload_text), std::move(taken)};
  std::shared_ptr<EventBatch> batch;
  {
    std::lock_guard lock(batch_mutex_);
    // The open batch is the one posted last and not yet delivered. On the
    // main thread an event goes into it whenever there is one, else out at
    // once: never ahead of an event that was emitted before it.
    if (open_batch_ && (backend_->is_main_thread() || open_batch_->joinable_at == backend_->posts())) {
      open_batch_->entries.push_back(std::move(entry));
      return {};
    }
    batch = std::make_shared<EventBatch>();
    batch->entries.push_back(std::move(entry));
    open_batch_ = batch;
  }
  // Posted outside the lock: a backend runs it at once on the main thread.
  const std::uint64_t before = backend_->posts();
  // A batch still queued does not keep the core alive; if the core is gone by then, its events are
  // dropped.
  std::weak_ptr<AppCore> weak = weak_from_this();
  if (!backend_->post_to_main([weak, batch] {
        if (auto self = weak.lock()) self->deliver_batch(*batch);
      })) {
    return std::unexpected(std::string("the event loop has ended"));
  }
  const std::uint64_t after = backend_->posts();
  std::lock_guard lock(batch_mutex_);
  // Exactly one post between the two readings must be this batch's own, so its number is certain:
  // 41 before and 42 after gives 42. With 43, another thread posted too and the place in the queue
  // is unknown, so the batch is not marked. It may also have been delivered or replaced meanwhile,
  // hence the second test.
  if (after == before + 1 && open_batch_ == batch) batch->joinable_at = after;
  return {};
}

void AppCore::deliver_batch(EventBatch& batch) {
  std::vector<EventBatch::Entry> entries;
  {
    std::lock_guard lock(batch_mutex_);
    // Emptying the batch and closing it under one lock means that an event either is in this
    // delivery or opens a new batch. The rest runs unlocked, so code called from here may emit
    // again.
    entries.swap(batch.entries);
    if (open_batch_.get() == &batch) open_batch_.reset();
  }
  // An event whose emitter waits for the pages to take it counts the windows
  // it still waits for.
  struct Awaited {
    std::function<void()> taken;
    std::size_t windows = 0;
  };
  // Each window takes its share of the batch in one hand-over, in order.
  struct WindowEvents {
    const std::string* label;
    std::vector<PageEvent> events;
    std::vector<std::shared_ptr<Awaited>> awaited;
  };
  // Windows stand in the order in which they first appear. The label pointers refer to listeners
  // inside `entries`, which must stay unchanged until the end of this function.
  std::vector<WindowEvents> by_window;
  for (auto& entry : entries) {
    auto awaited = entry.taken ? std::make_shared<Awaited>(std::move(entry.taken)) : nullptr;
    for (const Listener& listener : entry.targets) {
      auto found = std::ranges::find(by_window, listener.webview_label,
                                     [](const WindowEvents& each) -> const std::string& { return *each.label; });
      // insert() may move the whole vector, so `found` is set again from its result.
      if (found == by_window.end()) found = by_window.insert(found, WindowEvents{&listener.webview_label, {}, {}});
      found->events.push_back({listener.id, entry.event, entry.text});
      // A window counts once per event, however many of its listeners match: two listeners in one
      // window and one in another give 2. Comparing with the last element is enough, because the
      // entries are handled one after the other.
      if (awaited && (found->awaited.empty() || found->awaited.back() != awaited)) {
        found->awaited.push_back(awaited);
        ++awaited->windows;
      }
    }
  }
  for (auto& [label, events, awaited] : by_window) {
    std::function<void()> taken;
    if (!awaited.empty()) {
      taken = [awaited = std::move(awaited)] {
        for (const auto& each : awaited) {
          // The window that brings the count to zero runs the callback. The count is a plain
          // number, so these closures must all run on the same thread.
          if (--each->windows == 0) each->taken();
        }
      };
    }
    auto window = find_window(*label);
    if (window && !window->destroyed()) {
      window->deliver_events(events, std::move(taken));
    } else if (taken) {
      // A window that is gone counts as having taken its events; otherwise the emitter would wait
      // forever.
      taken();
    }
  }
}

// On the main thread `fn` has run by the time this returns; from another thread it is only queued,
// and success says no more than that. Code that needs the result must wait for it by other means.
std::expected<void, std::string> AppCore::run_on_main(std::function<void()> fn, std::source_location where) {
  if (backend_->is_main_thread()) {
    guarded(fn, where);
    return {};
  }
  if (!backend_->post_to_main([fn = std::move(fn), where] { guarded(fn, where); })) {
    return std::unexpected(std::string("the event loop has ended"));
  }
  return {};
}

// Unlike the roaming folder, this one is created when missing and tested, so a path that comes
// back could be written to at that moment.
std::expected<std::filesystem::path, std::string> AppCore::local_data_dir() const {
  std::filesystem::path folder;
  if (auto folders = backend_->user_folders()) {
    folder = folders->local / context_.identifier;
  } else if (auto base = platform::local_app_data()) {
    folder = *base / context_.identifier;
  } else {
    return base;
  }
  // A folder that is not there and cannot be made is no folder: what would
  // be kept in it is not kept at all.
  if (auto made = common::create_private_dirs(folder); !made) {
    return std::unexpected(fmt::format("{} cannot be made: {}", folder.string(), made.error()));
  }
  // Making a file in a directory needs both write and search permission. The test matters for a
  // folder that was there before, since creating it then proves nothing about access.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return std::unexpected(fmt::format("{} cannot be written: {}", folder.string(), common::os_error_text(errno)));
  }
  return folder;
}

void AppCore::spawn_task(std::function<void()> fn, std::source_location where) {
  // Runs on a pool thread, not the main one.
  boost::asio::post(task_pool(), [fn = std::move(fn), where] { guarded(fn, where); });
}

// Labels are the key by which events, commands and lookups find a window, so an empty or taken one
// is refused before the backend creates anything.
std::expected<Window, std::string> AppCore::add_window(const WindowSettings& requested) {
  if (requested.label.empty()) return std::unexpected(std::string("a window label must not be empty"));
  if (find_window(requested.label)) {
    return std::unexpected("a window labelled " + requested.label + " already exists");
  }
  WindowSettings settings = requested;
  // Filled in on a copy of the settings, so that a window without an icon of its own gets the
  // app's.
  if (!settings.icon) settings.icon = context_.default_window_icon;
  auto impl = backend_->create_window(settings, weak_from_this());
  if (!impl) return std::unexpected(impl.error());
  {
    std::lock_guard lock(windows_mutex_);
    windows_.emplace(settings.label, *impl);
  }
  return Window(*impl);
}

std::shared_ptr<WindowImpl> AppCore::find_window(const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

// Returns a copy made under the lock. Callers can go through it while windows open or close, and
// the shared pointers keep each window object alive, though it may be destroyed already.
std::vector<std::shared_ptr<WindowImpl>> AppCore::all_windows() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<WindowImpl>> all;
  for (const auto& [label, window] : windows_) all.push_back(window);
  return all;
}

// Once released, claim_single_instance() finds no instance and lets the run go on without one.
void AppCore::release_single_instance() { instance_.reset(); }

// Empty means the app should go on running; a number is the exit code to end with. An app without
// a single-instance handler gets the empty answer at once.
std::optional<int> AppCore::claim_single_instance() {
  if (!instance_) return std::nullopt;
  auto claim = instance_->claim(own_launch_message(process_args_));
  if (!claim) {
    std::fprintf(stderr, "single instance: %s\n", claim.error().c_str());
    return 1;
  }
  // The running instance has received this launch's arguments, so ending here is a success.
  if (*claim == single_instance::Claim::forwarded) return 0;
  std::weak_ptr<AppCore> weak = weak_from_this();
  instance_->serve([weak](single_instance::LaunchMessage message) {
    auto self = weak.lock();
    if (!self) return;
    // The message is passed on to the main thread before the program's handler sees it. The core
    // is looked up again there, since it may have gone while the message was queued.
    self->backend_->post_to_main([weak, message = std::move(message)] {
      auto core = weak.lock();
      if (!core) return;
      // The handler can be dereferenced unchecked: both the builder's claim and attach() make an
      // instance only when one was given.
      guarded([&] { (*core->parts_.on_second_launch)(core->handle(), message.argv, message.cwd); });
    });
  });
  return std::nullopt;
}

// The run-event handler is stored first, so events raised while setup runs already reach it;
// `ready` follows only after setup has succeeded.
void AppCore::start(RunEventHandler on_run_event) {
  on_run_event_ = std::move(on_run_event);
  // Before setup: a signal that comes while it runs waits for its end.
  if (parts_.on_end_signal) {
    std::weak_ptr<AppCore> weak = weak_from_this();
    backend_->watch_end_signals([weak, handler = *parts_.on_end_signal](std::string_view signal) {
      if (auto self = weak.lock()) guarded([&] { handler(self->handle(), signal); });
    });
  }
  if (parts_.setup) {
    std::expected<void, std::string> result;
    // Anything thrown by setup is turned into the same failure as a returned error, so nothing
    // leaves through the backend's loop.
    try {
      result = parts_.setup(handle());
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    } catch (...) {
      result = std::unexpected(std::string("unknown exception"));
    }
    if (!result) {
      std::fprintf(stderr, "Failed to setup app: %s\n", result.error().c_str());
      std::fflush(stderr);
      // A failed setup goes past finish() and end_run(): the program sees neither exit_requested
      // nor exit, and with finished_ set a later exit() does nothing.
      finished_ = true;
      exit_code_ = 1;
      backend_->quit_loop();
      backend_->end_process(1);
      return;
    }
  }
  deliver_run_event({RunEvent::Kind::ready, std::nullopt});
}

void AppCore::exit(int code) {
  // On the main thread the exit runs inside this call; from elsewhere it is queued and this
  // returns first.
  std::weak_ptr<AppCore> weak = weak_from_this();
  (void)run_on_main([weak, code] {
    if (auto self = weak.lock()) self->finish(code);
  });
}

// Empty as long as the run has not ended, which keeps "still running" apart from exit code 0.
std::optional<int> AppCore::exit_code() const {
  if (!finished_) return std::nullopt;
  return exit_code_.load();
}

void AppCore::finish(int code) {
  if (finished_) return;
  // The handler is told, but exit_prevented is not consulted here: an exit asked for with a code
  // goes through. Only the exit that follows the last window can be prevented.
  deliver_run_event({RunEvent::Kind::exit_requested, code});
  end_run(code);
}

void AppCore::end_run(int code) {
  // exchange() lets one caller through, so `exit` is delivered once even if a handler asks to exit
  // again while it runs.
  if (finished_.exchange(true)) return;
  exit_code_ = code;
  deliver_run_event({RunEvent::Kind::exit, code});
  backend_->quit_loop();
  backend_->end_process(code);
}

void AppCore::deliver_run_event(RunEvent event) {
  // Before start() has stored a handler, or if the program gave none, run events are dropped.
  if (!on_run_event_) return;
  guarded([&] { on_run_event_(handle(), event); });
}

// Answers one command from a page. The authority check comes first, then the arguments are parsed,
// then the command goes to a built-in plugin or to the program's invoke handler.
void AppCore::handle_ipc(IpcRequest request) {
  const std::string label = request.webview_label;
  InvokeCaller caller{label, label, request.origin_header.value_or(""), false};
  // A caller is local only if both the request's origin and the address of the page are the app's
  // own. A missing Origin header becomes an empty string and does not match.
  caller.local = caller.origin == kAppOrigin && url_origin(request.page_url) == kAppOrigin;
  InvokeResponder responder = make_invoke_responder(std::move(request.finish));

  if (context_.authority) {
    std::optional<std::string> refusal;
    try {
      refusal = context_.authority(caller, request.command);
    } catch (...) {
      // A check that throws counts as a refusal, so an error in it cannot let a command through.
      refusal = "the authority check failed";
    }
    if (refusal) return responder.reject(*refusal);
  }

  // No body is no arguments. A body that is not a JSON object is handed on
  // as bytes: the commands answer it in their own words.
  common::Json args = common::Json::object();
  bool bytes_payload = false;
  if (!request.body.empty()) {
    // A body of {"a":1} becomes the arguments. [1,2] or broken JSON gives null arguments and sets
    // bytes_payload, and the raw body is passed on beside them.
    auto parsed = common::json_parse(request.body);
    bytes_payload = !parsed || !parsed->is_object();
    args = parsed && !bytes_payload ? std::move(*parsed) : common::Json(nullptr);
  }

  if (request.command.starts_with(kPluginPrefix)) {
    // The plugin commands read their arguments by name, so they cannot work with bytes.
    if (bytes_payload) return responder.reject("invalid arguments for " + request.command + ": expected an object");
    // A returned text is the error; no text means success, and the page gets null.
    if (auto error = handle_plugin_command(request.command, args, label)) return responder.reject(*error);
    return responder.resolve(common::Json(nullptr));
  }
  if (!parts_.invoke_handler) return responder.reject("command " + request.command + " not found");
  guarded([&] {
    parts_.invoke_handler(handle(), Invoke{request.command, std::move(args), std::move(request.body), bytes_payload,
                                           caller, responder});
  });
}

std::optional<std::string> AppCore::handle_plugin_command(const std::string& command, const common::Json& args,
                                                          const std::string& webview_label) {
  const std::string_view key = std::string_view(command).substr(kPluginPrefix.size());
  // For "plugin:window|start_resize_dragging" the key is what follows the 7-character prefix, and
  // the module is "window". Without a '|', find() gives npos and the whole key is the module.
  const std::string_view module = key.substr(0, key.find('|'));
  if (module == "event") return handle_event_command(command, args, webview_label);
  if (module == "window") return handle_window_command(command, args, webview_label);
  return "plugin " + std::string(module) + " not found";
}

std::optional<std::string> AppCore::handle_window_command(const std::string& command, const common::Json& args,
                                                          const std::string& webview_label) {
  if (command != "plugin:window|start_resize_dragging") return "command " + command + " not found";
  // The names as the page sends them. The comparison is exact, so "east" is refused where "East"
  // is taken.
  static constexpr std::pair<std::string_view, ResizeDirection> directions[] = {
      {"East", ResizeDirection::east},           {"North", ResizeDirection::north},
      {"NorthEast", ResizeDirection::north_east}, {"NorthWest", ResizeDirection::north_west},
      {"South", ResizeDirection::south},         {"SouthEast", ResizeDirection::south_east},
      {"SouthWest", ResizeDirection::south_west}, {"West", ResizeDirection::west},
  };
  auto value = common::json_get_string(args, "value");
  if (!value) return value.error();
  const auto* found = std::ranges::find(directions, *value, &std::pair<std::string_view, ResizeDirection>::first);
  if (found == std::end(directions)) return "unknown resize direction " + *value;
  // The window comes from the caller's label and not from the arguments, so with this command a
  // page can resize only its own window.
  auto window = find_window(webview_label);
  if (!window || window->destroyed()) return std::string("the calling window is gone");
  if (auto started = Window(window).start_resize_dragging(found->second); !started) return started.error();
  return std::nullopt;
}

std::optional<std::string> AppCore::handle_event_command(const std::string& command, const common::Json& args,
                                                         const std::string& webview_label) {
  // Both listen and unlisten need the event name, so it is checked before the command is told
  // apart.
  auto event = common::json_get_string(args, "event");
  if (!event) return event.error();
  if (event->empty()) return std::string("the event name is empty");
  if (command == "plugin:event|listen") {
    auto id = common::json_get_i64(args, "handler");
    if (!id) return id.error();
    // Without a target, a null value is parsed in its place, so the default is decided by
    // parse_listener_target().
    auto target = parse_listener_target(args.contains("target") ? args["target"] : common::Json());
    if (!target) return target.error();
    // The id is the number the page chose for its handler, and unlisten gives it back as
    // "eventId". It is stored with the webview's label, so equal ids in two windows do not clash.
    listeners_.add({webview_label, *id, *event, *target});
    return std::nullopt;
  }
  if (command == "plugin:event|unlisten") {
    auto id = common::json_get_i64(args, "eventId");
    if (!id) return id.error();
    listeners_.remove(webview_label, *event, *id);
    return std::nullopt;
  }
  return "command " + command + " not found";
}

void AppCore::handle_scheme(const std::string& scheme, SchemeRequest request, SchemeResponder responder) {
  const auto found = parts_.schemes.find(scheme);
  // The responder is answered here too, so a request for an unknown scheme does not stay open.
  if (found == parts_.schemes.end()) return responder.respond({404, {}, "not found"});
  guarded([&] { found->second(handle(), std::move(request), responder); });
}

// A newly committed page has none of the old page's script handlers, so the listeners registered
// under this label are dropped.
void AppCore::page_committed(const std::string& webview_label) { listeners_.drop_webview(webview_label); }

void AppCore::session_ending() {
  // Goes through a copy, because a handler may destroy windows; each one is therefore tested just
  // before its turn.
  for (const auto& window : all_windows()) {
    if (!window->destroyed()) window->dispatch_session_end();
  }
}

// Takes a destroyed window out of the app and, when it was the last, starts the end of the run.
// With two windows open, the first to go only sends Destroyed; the second also leads to exit code
// 0, unless that is prevented.
void AppCore::window_destroyed(const std::string& label) {
  std::shared_ptr<WindowImpl> window;
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    const auto found = windows_.find(label);
    // A second report for the same label ends here, so Destroyed is not sent twice.
    if (found == windows_.end()) return;
    // This reference keeps the window alive after the erase, so Destroyed can be dispatched
    // without the lock and its handlers can look up windows without a deadlock.
    window = found->second;
    windows_.erase(found);
    last = windows_.empty();
  }
  listeners_.drop_webview(label);
  window->dispatch(window_event::Destroyed{});
  // `last` was settled before the Destroyed handlers ran. A window opened by one of them does not
  // stop the exit; the program must prevent it below.
  if (!last || finished_) return;
  RunEvent requested{RunEvent::Kind::exit_requested, std::nullopt};
  deliver_run_event(requested);
  // deliver_run_event() takes a copy of the event, but exit_prevented is reached through a pointer
  // the copy shares, so the handler's answer can be read here.
  if (!*requested.exit_prevented) end_run(0);
}

}  // namespace plexa::fw
