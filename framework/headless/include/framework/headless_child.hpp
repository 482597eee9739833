// The headless backend's child webviews: what was done to them, and the
// page's own actions for tests to play (on the test's main thread).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/child_webview.hpp"

namespace plexa::fw::headless {

struct ChildWebviewState {
  ChildWebviewSettings settings;
  std::string url;
  PhysicalPosition position;
  PhysicalSize size;
  bool visible = true;
  std::vector<std::string> evals;
  int loads = 0;
  // Its page answers every navigation by staying where it is.
  bool stays = false;
  // Its process ended; the next navigation shows a page again.
  bool ended = false;
};

std::optional<ChildWebviewState> child_state(const App& app, const std::string& label);
// The page navigates its top frame: the view's rule for the top frame
// decides; allowed, the new page loads, refused, the hook hears of it. True
// when it loaded.
bool child_navigate(const App& app, const std::string& label, const std::string& url, bool user_gesture);
// A load of the page fails.
void child_load_failed(const App& app, const std::string& label, const std::string& url, const std::string& error);
// The page asks for a new window.
void child_new_window(const App& app, const std::string& label, const Navigation& navigation);
// From now on the page keeps every navigation from starting (`stays`), or
// lets them start again.
void child_stays(const App& app, const std::string& label, bool stays);
// The process that shows the page ends, and why.
void child_end(const App& app, const std::string& label, const std::string& why);
// What the next evals answer (default: empty text).
void child_set_eval_result(const App& app, const std::string& label, std::expected<std::string, std::string> result);
void child_set_web_process_id(const App& app, const std::string& label, std::optional<std::uint32_t> pid);

}  // namespace plexa::fw::headless
