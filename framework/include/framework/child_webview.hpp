// Webviews placed inside a window, over its own page: their own web context
// (none of the app's schemes, no invoke bridge), placed in physical pixels.
//
// On the GTK backend each view's page is shown by a process of its own (this
// program, started in an internal mode), whose window is embedded in the
// parent window: what the page makes of its addresses and the memory that
// costs stay there. Only bounded messages come over from it, and it is
// ended past its bound on memory. The program must call
// run_child_webview_process_if_asked() first thing in main (framework/gtk.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/web_proxy.hpp"
#include "framework/window.hpp"

namespace plexa::fw {

class App;
class ChildWebviewImpl;

// The most of an address a view hands over (see Navigation::cut).
inline constexpr std::size_t child_webview_address_max_bytes = 32 * 1024;

// A top-frame navigation the view refused, or a new window it asked for.
struct Navigation {
  std::string url;
  // The user started it (a click, a key), not a script or a redirect.
  bool user_gesture = false;
  // The address is longer than child_webview_address_max_bytes: `url` is
  // only its first part, and no address to open.
  bool cut = false;
};

struct ChildWebviewSettings {
  std::string label;
  std::string parent;  // label of the window it lives in
  std::string url;     // absolute
  PhysicalPosition position;
  PhysicalSize size;
  Color background_color;
  // Runs in the top frame at document start, in the host's own script
  // world (see ChildWebview::eval). The framework's own page script is
  // never injected: the page has no bridge to the host.
  std::string initialization_script;
  std::vector<std::string> browser_args;
  // The web context's data and cache, created 0700; none (empty) keeps them
  // in memory for this run only.
  std::filesystem::path data_dir;
  // The proxy of the view's requests; none: the app's (AppBuilder::web_proxy).
  std::optional<WebProxy> proxy;
  // Extra TLS roots trusted for the view's hosts (test builds only), PEM.
  std::optional<std::string> test_root_pem;
  std::function<void(const PageLoad&)> on_page_load;
  // The page did not load (the view shows nothing of it): its address and
  // why. A load the view refused or that a newer one replaced is no failure.
  std::function<void(const std::string& url, const std::string& error)> on_load_failed;
  // The only documents the top frame may load: a case-sensitive URL regular
  // expression as WebKit's content rules read it (from ^, a subset of
  // ECMAScript's). Every other top-frame navigation is stopped before its
  // request leaves and handed to on_refused_navigation; having started, it
  // still stops the page's loads in progress, as any top-frame navigation
  // does. Frames inside the page load freely and are never handed over.
  // Empty: the top frame loads anything.
  std::string top_frame_documents;
  std::function<void(const Navigation&)> on_refused_navigation;
  // A new window the page asked for; it is always refused.
  std::function<void(const Navigation&)> on_new_window;
  // The page went away with the process that showed it, and why (it went
  // past its bounds, it failed, its page's process ended). The view stays,
  // empty, until navigate() shows a page again, in a new process.
  std::function<void(const std::string& why)> on_ended;
  // The most private memory the process that shows the page may hold; past
  // it, the process is ended.
  std::uint64_t process_memory_max = 256ull << 20;
};

// A handle; operations run on the main thread, queries wait for it. Every
// operation on a closed view fails with "webview not found".
class ChildWebview {
 public:
  explicit ChildWebview(std::shared_ptr<ChildWebviewImpl> impl);
  const std::string& label() const;

  std::expected<void, std::string> set_bounds(PhysicalPosition position, PhysicalSize size) const;
  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> navigate(const std::string& url) const;
  std::expected<void, std::string> close() const;
  std::expected<std::string, std::string> url() const;
  std::expected<bool, std::string> is_visible() const;
  // Runs `script` in the top frame in the host's own script world: it shares
  // the page's document, never the page's script objects, so nothing the
  // page's scripts define or replace reaches it. `done` gets, on the main
  // thread, the script's result when that is text of at most `max_length`
  // UTF-16 code units; any other result is refused, with the reason, before
  // it is converted. The result crosses from the page's process before it is
  // checked: the script itself keeps it within its bound.
  std::expected<void, std::string> eval(const std::string& script, std::size_t max_length,
                                        std::function<void(std::expected<std::string, std::string>)> done) const;
  std::expected<void, std::string> web_process_id(WebProcessIdCallback done) const;

  const std::shared_ptr<ChildWebviewImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<ChildWebviewImpl> impl_;
};

// Creates the view (from any thread; it is built on the main thread).
std::expected<ChildWebview, std::string> create_child_webview(const App& app, ChildWebviewSettings settings);
std::optional<ChildWebview> get_child_webview(const App& app, const std::string& label);

}  // namespace plexa::fw
