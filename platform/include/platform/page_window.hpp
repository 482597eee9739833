// A small frameless window whose whole content is one page loaded from
// memory (GTK 3 + WebKitGTK): the page posts texts through
// window.ipc.postMessage and the host hands it JSON values as data. The view
// shows that page only: every other navigation (a link, a dropped link or
// file, a new window) is refused, and only that page's top document reaches
// the host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::platform {

struct PageWindowSettings {
  std::string title;
  int width = 0;
  int height = 0;
  std::uint8_t red = 0, green = 0, blue = 0;
  // The window's icon: PNG images of it in several sizes.
  std::vector<std::string_view> icons;
  // The page: a whole HTML document.
  std::string html;
  // WebKit's website data and cache.
  std::filesystem::path data_dir;
  // Each text the page posts, on the main thread.
  std::function<void(std::string)> on_page_message;
  // The system's close (Alt+F4, the window manager), on the main thread.
  std::function<void()> on_close_request;
};

// The page's own address.
inline constexpr const char* kPageAddress = "pl-page://page/";

enum class PageNavigation {
  // A load in the view or one of its frames (a link, a script, a drop).
  in_view,
  // A new window.
  new_window,
};
// Whether the view may go to `uri`: only the page itself, and never in a new
// window.
bool page_navigation_allowed(PageNavigation kind, std::string_view uri);

class PageWindow {
 public:
  virtual ~PageWindow() = default;
  // Runs the main loop until quit().
  virtual void run() = 0;
  virtual void quit() = 0;
  // From any thread: `task` runs on the main thread, in the order of the
  // calls; dropped once the loop has ended.
  virtual void post(std::function<void()> task) = 0;
  // Calls window.__pl(JSON.parse(json)) in the page; the text is an argument
  // of the call, never script. The result is not awaited.
  virtual void deliver(const std::string& json) = 0;
  // Shows, raises and focuses the window.
  virtual void show() = 0;
  virtual void iconify() = 0;
  // The window manager's move, from the pointer's position.
  virtual void begin_move() = 0;
  // The system's folder chooser over this window, opened in `start`;
  // nothing on cancel.
  virtual std::optional<std::filesystem::path> choose_folder(const std::filesystem::path& start,
                                                             const std::string& title) = 0;
};

// Initialises GTK on the calling (main) thread and builds the window, hidden
// and centred on its monitor; nothing when GTK or the webview cannot start.
std::unique_ptr<PageWindow> make_page_window(PageWindowSettings settings);

}  // namespace plexa::platform
