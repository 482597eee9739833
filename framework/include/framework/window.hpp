// Windows and their webviews, addressed by label.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "framework/context.hpp"

namespace plexa::fw {

class App;
class WindowImpl;

struct LogicalPosition { double x = 0, y = 0; };
struct LogicalSize { double width = 0, height = 0; };
struct PhysicalPosition { std::int32_t x = 0, y = 0; };
struct PhysicalSize { std::uint32_t width = 0, height = 0; };
struct Color { std::uint8_t r = 0, g = 0, b = 0, a = 255; };

// A display of the desktop: its whole area and its work area (without the
// panels and docks of the desktop) in physical pixels, and its scale factor.
struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1;
};

// A key going down or up in a window, before the window handles it.
struct KeyEvent {
  enum class Phase { pressed, released };
  Phase phase = Phase::pressed;
  std::string key;  // the X11 key name: "Alt_L", "F10", "a"
  // Modifiers held when the event happened (for a modifier key's own
  // release, that modifier itself too).
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool super = false;
};

namespace window_event {
// A minimise arrives as a resize to 0x0.
struct Resized { PhysicalSize size; };
struct Moved { PhysicalPosition position; };
struct Focused { bool focused = false; };
// The close button or a close(): the window closes unless a handler prevents it.
struct CloseRequested {
  std::shared_ptr<bool> prevented = std::make_shared<bool>(false);
  void prevent_close() const { *prevented = true; }
};
struct Destroyed {};
struct ScaleFactorChanged { double scale_factor = 1; PhysicalSize new_inner_size; };
}  // namespace window_event

using WindowEvent = std::variant<window_event::Resized, window_event::Moved, window_event::Focused,
                                 window_event::CloseRequested, window_event::Destroyed,
                                 window_event::ScaleFactorChanged>;

// What the web process that renders a window's page did. WebKitGTK tells two
// things: the process ended (with its reason), and it stopped or started
// answering again. The framework adds a third: a process started to render
// the page (it named itself as the page was created, before any script of
// the page ran).
struct WebProcessTerminated {
  enum class Reason { crashed, exceeded_memory_limit, terminated_by_api };
  Reason reason = Reason::crashed;
};
struct WebProcessResponsiveness {
  bool responsive = true;
};
struct WebProcessStarted {
  std::uint32_t pid = 0;
};
using WebProcessEvent = std::variant<WebProcessTerminated, WebProcessResponsiveness, WebProcessStarted>;

// Receives, on the main thread, the id of the process that renders a page,
// or the reason it is not known.
using WebProcessIdCallback = std::function<void(std::expected<std::uint32_t, std::string>)>;

struct PageLoad {
  enum class Phase { started, finished };
  Phase phase = Phase::started;
  std::string url;
};

// Everything a window is created with. `url` is either a path of the app's
// own pages ("index.html#/start", served at native://localhost/) or an
// absolute URL.
struct WindowSettings {
  std::string label;
  std::string url = "index.html";
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalPosition> position;
  bool center = false;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focused = true;
  bool visible = true;
  bool maximized = false;
  bool resizable = true;
  // false: a panel over other programs' windows. It is never activated,
  // moved or minimised by the window manager and has no taskbar entry.
  bool focusable = true;
  std::optional<Color> background_color;
  std::optional<Icon> icon;
  // Runs in the top frame before the page's own scripts.
  std::string initialization_script;
  // Recorded with the window; the WebKitGTK backend has no per-window
  // command line, so they are kept for diagnostics and tests.
  std::vector<std::string> browser_args;
  std::function<void(const PageLoad&)> on_page_load;
  // Asked before every top-frame navigation; false cancels it.
  std::function<bool(const std::string& url)> on_navigation;
};

// A handle to a window; copies name the same window. Operations may be called
// from any thread: they run on the main thread, queries wait for the answer.
// Every operation on a destroyed window fails with "window not found".
// The edge or corner a resize drag moves.
// Whether a window is visible and whether it is minimised.
struct WindowVisibility {
  bool visible = false;
  bool minimized = false;
  bool operator==(const WindowVisibility&) const = default;
};

enum class ResizeDirection { east, north, north_east, north_west, south, south_east, south_west, west };

class Window {
 public:
  explicit Window(std::shared_ptr<WindowImpl> impl);

  const std::string& label() const;

  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> minimize() const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> maximize() const;
  std::expected<void, std::string> unmaximize() const;
  std::expected<void, std::string> set_focus() const;
  // Asks to close: CloseRequested runs first and may prevent it.
  std::expected<void, std::string> close() const;
  // Destroys at once, without CloseRequested.
  std::expected<void, std::string> destroy() const;
  std::expected<void, std::string> set_position(LogicalPosition position) const;
  std::expected<void, std::string> set_size(LogicalSize size) const;
  std::expected<void, std::string> set_always_on_top(bool on) const;
  std::expected<void, std::string> set_title(const std::string& title) const;
  std::expected<void, std::string> start_dragging() const;
  // Starts resizing the window by its edge or corner `direction`, as a press
  // there would (frameless windows have no edges of their own to drag).
  std::expected<void, std::string> start_resize_dragging(ResizeDirection direction) const;
  // Ends whatever mode holds the program's input (asked from any thread, done
  // on the main thread once it runs): its open menus close and its pointer
  // and keyboard grabs end, as a cancel-mode message does.
  std::expected<void, std::string> cancel_mode() const;
  // The window's icons, PNG images of the sizes the desktop may pick from;
  // replaces the earlier ones.
  std::expected<void, std::string> set_icons(std::vector<std::string> png_images) const;

  std::expected<bool, std::string> is_visible() const;
  std::expected<bool, std::string> is_minimized() const;
  // The two as the main thread last set them, read without waiting for it:
  // for a watcher that asks several times a second. An operation queued but
  // not yet run on the main thread is not in it.
  std::expected<WindowVisibility, std::string> visibility_now() const;
  std::expected<bool, std::string> is_maximized() const;
  std::expected<bool, std::string> is_fullscreen() const;
  std::expected<bool, std::string> is_focused() const;
  std::expected<PhysicalPosition, std::string> outer_position() const;
  std::expected<PhysicalSize, std::string> inner_size() const;
  std::expected<double, std::string> scale_factor() const;
  // The X11 window id (0 where the backend has none).
  std::expected<std::uint64_t, std::string> native_handle() const;
  std::expected<std::string, std::string> url() const;
  const std::vector<std::string>& browser_args() const;

  std::expected<void, std::string> eval(const std::string& script) const;
  std::expected<void, std::string> reload() const;
  std::expected<void, std::string> navigate(const std::string& url) const;

  // Called on the main thread for each event of this window.
  void on_window_event(std::function<void(const WindowEvent&)> handler) const;

  // Called on the main thread for each event of the page's web process, for
  // the life of the window (a reloaded page keeps it).
  std::expected<void, std::string> on_web_process_event(std::function<void(const WebProcessEvent&)> handler) const;
  // Which process renders the page now, as the framework knows it without
  // asking the page (a page that hangs cannot answer). `done` runs once, on
  // the main thread, with a process id that descends from this program, or
  // the reason none is known. Fails (and `done` never runs) when the window
  // is gone.
  std::expected<void, std::string> web_process_id(WebProcessIdCallback done) const;
  // Asked on the main thread for each key before the window handles it
  // itself (mnemonics, accelerators, a menu bar's F10). A filter that
  // answers true keeps the key from that handling: it goes to the page only.
  void on_key(std::function<bool(const KeyEvent&)> filter) const;
  // Called on the main thread when the desktop session is ending (logout or
  // shutdown), for every window that registered.
  void on_session_end(std::function<void()> handler) const;

  const std::shared_ptr<WindowImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<WindowImpl> impl_;
};

std::expected<Window, std::string> create_window(const App& app, WindowSettings settings);

}  // namespace plexa::fw
