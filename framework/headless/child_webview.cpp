/*
 * Plays a child webview without a browser: loads, visibility and scripts only change a recorded
 * state, and the hooks in the settings are called synchronously by whatever causes them. The
 * host's navigate() and the page-side child_navigate() both go through navigation(), which applies
 * the top-frame rule before load() records the URL. The free functions at the end find a view by
 * its label, then read its state or play an event on it; for an unknown label they do nothing or
 * return nullopt or false.
 */
#include "framework/headless_child.hpp"

#include <regex>

#include "headless_backend.hpp"

namespace plexa::fw::headless {
namespace {

class HeadlessChildWebview final : public ChildWebviewImpl {
 public:
  HeadlessChildWebview(const ChildWebviewSettings& settings, std::weak_ptr<AppCore> core)
      : ChildWebviewImpl(settings.label, std::move(core)) {
    state.settings = settings;
    // Position and size are copied out because set_bounds() changes them, while state.settings
    // keeps the values the view was created with.
    state.position = settings.position;
    state.size = settings.size;
  }

  void load(const std::string& url) {
    const auto& on_load = state.settings.on_page_load;
    // During the started hook the state still holds the previous URL and load count; the finished
    // hook sees the new ones.
    if (on_load) guarded([&] { on_load({PageLoad::Phase::started, url}); });
    state.url = url;
    ++state.loads;
    if (on_load) guarded([&] { on_load({PageLoad::Phase::finished, url}); });
  }
  // A top-frame navigation, under the view's rule for the top frame.
  bool navigation(const std::string& url, bool user_gesture) {
    // A view told to stay refuses silently: the rule is not consulted and on_refused_navigation
    // does not run.
    if (state.stays) return false;
    state.ended = false;
    const std::string& rule = state.settings.top_frame_documents;
    // An empty rule allows every URL. Otherwise the pattern may match anywhere in the URL, so a
    // rule needs its own anchors: "docs" allows "page:/a/docs", "^docs" does not.
    const bool allowed = rule.empty() || std::regex_search(url, std::regex(rule));
    if (allowed) {
      load(url);
    } else if (state.settings.on_refused_navigation) {
      guarded([&] { state.settings.on_refused_navigation({url, user_gesture}); });
    }
    return allowed;
  }

  void set_bounds(PhysicalPosition position, PhysicalSize size) override {
    state.position = position;
    state.size = size;
  }
  void show() override { state.visible = true; }
  void hide() override { state.visible = false; }
  bool is_visible() override { return state.visible; }
  // The host's own navigations pass the same hook as the page's.
  void navigate(const std::string& url) override { navigation(url, false); }
  std::string url() override { return state.url; }
  void close() override {}
  void eval(const std::string& script, std::size_t, std::function<void(std::expected<std::string, std::string>)> done)
      override {
    state.evals.push_back(script);
    // The script is recorded, not run. The answer comes before eval() returns and is an empty
    // string until child_set_eval_result() replaces it.
    if (done) guarded([&] { done(eval_result); });
  }
  void web_process_id(WebProcessIdCallback done) override {
    if (!done) return;
    if (pid) {
      done(*pid);
    } else {
      done(std::unexpected(std::string("the page has no web process")));
    }
  }

  ChildWebviewState state;
  std::expected<std::string, std::string> eval_result = std::string();
  std::optional<std::uint32_t> pid;
};

// Null when no view has the label, and also when its implementation is of another class, since the
// cast is checked.
HeadlessChildWebview* find(const App& app, const std::string& label) {
  auto view = get_child_webview(app, label);
  return view ? dynamic_cast<HeadlessChildWebview*>(view->impl().get()) : nullptr;
}

}  // namespace

std::expected<std::shared_ptr<ChildWebviewImpl>, std::string> HeadlessBackend::create_child_webview(
    const ChildWebviewSettings& settings, const std::shared_ptr<WindowImpl>&, std::weak_ptr<AppCore> core) {
  auto view = std::make_shared<HeadlessChildWebview>(settings, std::move(core));
  // The first page skips navigation() and so the top-frame rule. The caller receives a view whose
  // load count is 1 and whose load hooks have both run.
  view->load(settings.url);
  return view;
}

std::optional<ChildWebviewState> child_state(const App& app, const std::string& label) {
  auto* view = find(app, label);
  if (!view) return std::nullopt;
  return view->state;
}

bool child_navigate(const App& app, const std::string& label, const std::string& url, bool user_gesture) {
  auto* view = find(app, label);
  return view && view->navigation(url, user_gesture);
}

void child_load_failed(const App& app, const std::string& label, const std::string& url, const std::string& error) {
  auto* view = find(app, label);
  // Only the hook is told; the recorded URL and load count stay as they were.
  if (view && view->state.settings.on_load_failed) {
    guarded([&] { view->state.settings.on_load_failed(url, error); });
  }
}

void child_new_window(const App& app, const std::string& label, const Navigation& navigation) {
  auto* view = find(app, label);
  if (view && view->state.settings.on_new_window) {
    guarded([&] { view->state.settings.on_new_window(navigation); });
  }
}

void child_stays(const App& app, const std::string& label, bool stays) {
  if (auto* view = find(app, label)) view->state.stays = stays;
}

void child_end(const App& app, const std::string& label, const std::string& why) {
  auto* view = find(app, label);
  if (!view) return;
  // Set before the hook runs, so a hook that asks for child_state() already sees the view as
  // ended.
  view->state.ended = true;
  if (view->state.settings.on_ended) guarded([&] { view->state.settings.on_ended(why); });
}

void child_set_eval_result(const App& app, const std::string& label, std::expected<std::string, std::string> result) {
  if (auto* view = find(app, label)) view->eval_result = std::move(result);
}

void child_set_web_process_id(const App& app, const std::string& label, std::optional<std::uint32_t> pid) {
  if (auto* view = find(app, label)) view->pid = pid;
}

}  // namespace plexa::fw::headless
