/*
 * Plays the pages' and the user's part against an app built on the headless backend. A page call
 * or a custom scheme request goes to the backend's host with a callback that stores the answer in
 * shared state; the blocking forms then pump the main-thread queue until that state is filled or
 * the time is up. User actions skip the queue and act on the window directly, and an unknown label
 * makes them do nothing. create() comes first, then start(), which claims the single instance
 * before the app's own start.
 */
#include <mutex>

#include "../src/app_core.hpp"
#include "headless_backend.hpp"

namespace plexa::fw::headless {
namespace {

Answer to_answer(const IpcAnswer& raw) {
  Answer answer;
  // The HTTP form is filled for every kind; of json, bytes and error, only the field that belongs
  // to the kind is set below.
  answer.http = ipc_http_response(raw);
  switch (raw.kind) {
    case IpcAnswer::Kind::json: {
      answer.kind = Answer::Kind::json;
      auto parsed = common::json_parse(raw.body);
      // A body that does not parse leaves json at its default value, and the kind is still json.
      if (parsed) answer.json = std::move(*parsed);
      break;
    }
    case IpcAnswer::Kind::bytes:
      answer.kind = Answer::Kind::bytes;
      answer.bytes.assign(raw.body.begin(), raw.body.end());
      break;
    case IpcAnswer::Kind::rejection:
      answer.kind = Answer::Kind::rejection;
      answer.error = raw.body;
      break;
  }
  return answer;
}

Answer rejection(std::string text) {
  return to_answer({IpcAnswer::Kind::rejection, std::move(text)});
}

}  // namespace

// Owned jointly by the PendingCall and the callback handed to the host, so an answer that arrives
// after the caller has dropped the call still has a place to go. The mutex is needed because that
// answer may come from another thread.
struct PendingCall::State {
  mutable std::mutex mutex;
  std::optional<Answer> answer;
  int answers = 0;
};

PendingCall::PendingCall() : state_(std::make_shared<State>()) {}

bool PendingCall::done() const { return answer().has_value(); }

std::optional<Answer> PendingCall::answer() const {
  std::lock_guard lock(state_->mutex);
  return state_->answer;
}

int PendingCall::answers() const {
  std::lock_guard lock(state_->mutex);
  return state_->answers;
}

Driver::Driver(App app, HeadlessBackend* backend)
    : app_(std::move(app)), backend_(backend), run_events_(std::make_shared<std::vector<RunEvent::Kind>>()) {}
Driver::Driver(Driver&&) noexcept = default;
Driver& Driver::operator=(Driver&&) noexcept = default;
Driver::~Driver() = default;

std::expected<Driver, std::string> Driver::create(AppBuilder builder, Context context,
                                                 std::optional<UserFolders> folders) {
  auto backend = std::make_unique<HeadlessBackend>(std::move(folders));
  // Taken before the unique_ptr is moved into the builder. Through it the driver reaches what only
  // this backend has, such as pump() and ended_with().
  HeadlessBackend* raw = backend.get();
  auto app = builder.build(std::move(context), std::move(backend));
  if (!app) return std::unexpected(app.error());
  return Driver(std::move(*app), raw);
}

bool Driver::start(RunEventHandler on_run_event) {
  auto core = app_.core();
  // A value here is the exit code of a launch that ends at the claim. It is recorded for
  // exit_code(), and as core->start() is never reached, run_events() stays empty.
  if (const auto ended = core->claim_single_instance()) {
    backend_->end_process(*ended);
    return false;
  }
  // The log is captured as a shared pointer instead of through this, because a Driver can be moved
  // after start() and the handler must not point at the old object.
  core->start([log = run_events_, handler = std::move(on_run_event)](const App& app, const RunEvent& event) {
    log->push_back(event.kind);
    if (handler) handler(app, event);
  });
  // Success is judged by the exit code alone, so an end_process() call during the start makes this
  // false.
  return !exit_code().has_value();
}

bool Driver::pump() { return backend_->pump(); }

bool Driver::run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is tested before the deadline, so a zero timeout still succeeds when it already
  // holds. The deadline is looked at only between pumps and does not interrupt a queued function
  // that is running. The short sleep happens only when the queue was empty.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!backend_->pump()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::shared_ptr<PendingCall> Driver::call(const std::string& label, const std::string& command,
                                          const common::Json& args, std::optional<std::string> origin) {
  return call_text(label, command, common::json_write(args), std::move(origin));
}

std::shared_ptr<PendingCall> Driver::call_text(const std::string& label, const std::string& command,
                                               std::string body, std::optional<std::string> origin) {
  auto pending = std::make_shared<PendingCall>();
  auto finish = [state = pending->state_](IpcAnswer raw) {
    std::lock_guard lock(state->mutex);
    // Every answer is counted but only the first is kept: two answers leave answers() at 2 and
    // answer() unchanged by the second.
    if (++state->answers == 1) state->answer = to_answer(raw);
  };
  auto window = app_.get_window(label);
  if (!window) {
    // A missing window is answered through the same callback, so the call is already done when
    // returned and callers need no separate error path.
    finish({IpcAnswer::Kind::rejection, "no window labelled " + label});
    return pending;
  }
  // The unchecked cast relies on the app's windows coming from HeadlessBackend::create_window(),
  // which makes only this type.
  auto impl = std::static_pointer_cast<HeadlessWindow>(window->impl());
  backend_->host().handle_ipc(
      IpcRequest{command, std::move(body), std::move(origin), label, impl->url(), std::move(finish)});
  return pending;
}

Answer Driver::invoke(const std::string& label, const std::string& command, const common::Json& args,
                      std::optional<std::string> origin) {
  return invoke_text(label, command, common::json_write(args), std::move(origin));
}

Answer Driver::invoke_text(const std::string& label, const std::string& command, std::string body,
                           std::optional<std::string> origin) {
  auto pending = call_text(label, command, std::move(body), std::move(origin));
  // After a timeout the call stays open, and a late answer goes into its state without reaching
  // this caller.
  if (!run_until([&] { return pending->done(); })) return rejection("no answer");
  return *pending->answer();
}

std::expected<std::int64_t, std::string> Driver::listen(const std::string& label, const std::string& event,
                                                        const common::Json& target) {
  // The id doubles as the handler sent to the app. The first call uses 1, and a rejected
  // registration still uses up its number.
  const std::int64_t id = next_listener_id_++;
  Answer answer = invoke(label, "plugin:event|listen", {{"event", event}, {"target", target}, {"handler", id}});
  if (answer.kind == Answer::Kind::rejection) return std::unexpected(answer.error);
  return id;
}

SchemeResponse Driver::fetch(const std::string& label, const std::string& uri) {
  const auto separator = uri.find("://");
  if (separator == std::string::npos) return {404, {}, "not found"};
  const std::string scheme = uri.substr(0, separator);
  const auto path_start = uri.find('/', separator + 3);
  const std::string full_path = path_start == std::string::npos ? "/" : uri.substr(path_start);
  const std::string path = full_path.substr(0, full_path.find_first_of("?#"));
  // Pages of this scheme are served directly, with no host request and no pumping.
  if (scheme == "native") return serve_app_page(app_.context(), path);

  // Result and mutex are shared with the responder because it can outlive this function: after a
  // timeout, a late response must not write into a dead stack frame.
  auto result = std::make_shared<std::optional<SchemeResponse>>();
  auto mutex = std::make_shared<std::mutex>();
  SchemeResponder responder = make_scheme_responder([result, mutex](SchemeResponse response) {
    std::lock_guard lock(*mutex);
    *result = std::move(response);
  });
  backend_->host().handle_scheme(scheme, SchemeRequest{"GET", uri, path, {}, {}, label}, std::move(responder));
  const bool answered = run_until([&] {
    std::lock_guard lock(*mutex);
    return result->has_value();
  });
  if (!answered) return {504, {}, "no answer"};
  std::lock_guard lock(*mutex);
  return **result;
}

namespace {

// Null for an unknown label, which each caller turns into no action, false, zero or an empty
// result.
std::shared_ptr<HeadlessWindow> headless_window(const App& app, const std::string& label) {
  auto window = app.get_window(label);
  return window ? std::static_pointer_cast<HeadlessWindow>(window->impl()) : nullptr;
}

}  // namespace

void Driver::user_close(const std::string& label) {
  if (auto window = headless_window(app_, label)) window->request_close();
}

void Driver::user_minimize(const std::string& label) {
  if (auto window = headless_window(app_, label)) window->minimize();
}

void Driver::user_focus(const std::string& label, bool focused) {
  if (auto window = headless_window(app_, label)) window->user_focus(focused);
}

void Driver::user_navigate(const std::string& label, const std::string& url) {
  if (auto window = headless_window(app_, label)) window->load(url);
}

bool Driver::user_key(const std::string& label, const KeyEvent& event) {
  auto window = headless_window(app_, label);
  return window && window->key_for_page_only(event);
}

void Driver::session_end() { backend_->host().session_ending(); }

void Driver::set_monitors(std::optional<std::vector<Monitor>> monitors) { backend_->set_monitors(std::move(monitors)); }

void Driver::web_process_event(const std::string& label, const WebProcessEvent& event) {
  if (auto window = headless_window(app_, label)) window->dispatch_web_process(event);
}

void Driver::set_web_process_id(const std::string& label, std::optional<std::uint32_t> pid) {
  if (auto window = headless_window(app_, label)) window->set_web_process_id(pid);
}

void Driver::set_confirms_events(const std::string& label, bool confirms) {
  if (auto window = headless_window(app_, label)) window->set_confirms_events(confirms);
}

std::optional<WindowState> Driver::window(const std::string& label) const {
  auto window = headless_window(app_, label);
  if (!window) return std::nullopt;
  return window->state();
}

std::vector<ReceivedEvent> Driver::events(const std::string& label) const {
  auto window = headless_window(app_, label);
  return window ? window->state().events : std::vector<ReceivedEvent>{};
}

std::size_t Driver::event_count(const std::string& label) const {
  auto window = headless_window(app_, label);
  return window ? window->event_count() : 0;
}

std::optional<int> Driver::exit_code() const { return backend_->ended_with(); }

// Returns a copy of the log, oldest event first; events that come later do not appear in it.
std::vector<RunEvent::Kind> Driver::run_events() const { return *run_events_; }

}  // namespace plexa::fw::headless
