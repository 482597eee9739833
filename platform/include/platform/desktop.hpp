// The X11 desktop as the in-game windows see it: top-level windows and their
// facts, the stacking order, the active window, monitors, the pointer, and
// the few actions the overlay takes on windows (activate, move, raise). All
// geometry is in physical pixels, root-window coordinates.
//
// The X11 implementation opens one connection per calling thread, so any
// thread may use it; a window that vanishes mid-call makes that call fail
// (answer nothing or false), never the program.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plexa::platform {

using XWindow = std::uint64_t;

struct ScreenRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct ScreenPoint {
  std::int32_t x = 0, y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// Where the pointer is and whether its first button is down, at one instant.
struct PointerState {
  ScreenPoint at;
  bool button1 = false;
};

// Borders a frame adds around a window's own area.
struct FrameExtents {
  std::int32_t left = 0, right = 0, top = 0, bottom = 0;
  bool operator==(const FrameExtents&) const = default;
};

struct DesktopMonitor {
  ScreenRect rect;
  double scale = 1.0;
  bool operator==(const DesktopMonitor&) const = default;
};

// What one look at a window finds.
struct WindowFacts {
  bool viewable = false;           // mapped, with every ancestor mapped
  bool iconic = false;             // WM_STATE Iconic or _NET_WM_STATE_HIDDEN
  bool sticky = false;             // on every desktop
  std::optional<std::uint32_t> desktop;  // _NET_WM_DESKTOP
  bool argb = false;               // a 32-bit (alpha) visual
  bool translucent = false;        // _NET_WM_WINDOW_OPACITY below full
  bool input_empty = false;        // the input shape lets every click through
  bool override_redirect = false;  // never managed by the window manager
  bool caption = true;             // decorated with a title bar (_MOTIF_WM_HINTS)
  ScreenRect client;               // the window's own area
  FrameExtents frame;              // _NET_FRAME_EXTENTS, the manager's frame
  FrameExtents client_frame;       // _GTK_FRAME_EXTENTS, drawn by the client
  bool operator==(const WindowFacts&) const = default;
};

// Observes the Tab key on the whole display without taking it from anyone.
class TabListener {
 public:
  virtual ~TabListener() = default;
  // Runs on the calling thread until stop(): calls `started` once it
  // listens, then on_tab for every Tab press (auto-repeat included) and
  // release. Any other key is dropped at the first comparison. False when it
  // could not start listening (`started` is not called).
  virtual bool run(const std::function<void()>& started, const std::function<void(bool down)>& on_tab) = 0;
  // Ends run() from any thread.
  virtual void stop() = 0;
};

// What happens on the grip window.
struct GripInput {
  enum class Kind { press, motion, release, grab_lost } kind = Kind::press;
  // Where the pointer was; none for a release posted by the program.
  std::optional<ScreenPoint> at;
};

enum class GripCursor { move, corner_right, corner_left };

// A small input-only window that catches the mouse under the cursor.
class GripWindow {
 public:
  virtual ~GripWindow() = default;
  virtual XWindow handle() const = 0;
  virtual bool show_at(ScreenRect rect) = 0;
  virtual void hide() = 0;
  virtual void set_cursor(GripCursor cursor) = 0;
  // Holds the pointer for the window until release_capture().
  virtual bool capture() = 0;
  virtual void release_capture() = 0;
  // Runs on the calling thread until stop(), calling on_input.
  virtual void run(const std::function<void(const GripInput&)>& on_input) = 0;
  virtual void stop() = 0;
  // Asks run() to deliver a completed release (from any thread).
  virtual void post_release() = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual bool is_window(XWindow window) = 0;
  // Nothing when the window is gone or cannot be read.
  virtual std::optional<WindowFacts> facts(XWindow window) = 0;
  virtual XWindow active_window() = 0;
  // _NET_CLIENT_LIST_STACKING, bottom to top.
  virtual std::vector<XWindow> stacking() = 0;
  virtual std::optional<std::uint32_t> current_desktop() = 0;
  virtual std::optional<std::uint32_t> window_pid(XWindow window) = 0;
  // The class part of WM_CLASS; the title from _NET_WM_NAME, else WM_NAME.
  virtual std::string window_class(XWindow window) = 0;
  virtual std::string window_title(XWindow window) = 0;
  // The window's own size and place as X knows it (for our own windows), or
  // the display's text for the error that refused the reading.
  virtual std::expected<ScreenRect, std::string> geometry(XWindow window) = 0;
  virtual std::vector<DesktopMonitor> monitors() = 0;
  virtual std::optional<ScreenPoint> pointer() = 0;
  virtual bool button1_down() = 0;
  // Both in one reading: one round trip where the two take two.
  virtual std::optional<PointerState> pointer_state() = 0;
  virtual bool tab_down() = 0;
  // Asks the window manager to activate the window.
  virtual bool activate(XWindow window) = 0;
  // Moves a window (no activation, no size or stacking change).
  virtual bool move(XWindow window, ScreenPoint to) = 0;
  virtual bool raise(XWindow window) = 0;
  virtual std::unique_ptr<TabListener> tab_listener() = 0;
  virtual std::unique_ptr<GripWindow> grip_window() = 0;
  // Waits up to `timeout_ms` for changes of the root window's properties
  // (active window, client list) or of a watched window (moved, resized,
  // mapped, state); answers the window of each change, in order, and
  // nothing when the calling thread has no connection to the display (no
  // change ever comes then). Watches belong to the calling thread's
  // connection.
  virtual void watch(XWindow window) = 0;
  // Stops watching a window (a window that is gone is no failure).
  virtual void unwatch(XWindow window) = 0;
  virtual XWindow root() = 0;
  virtual std::optional<std::vector<XWindow>> wait_change(int timeout_ms) = 0;
  // For a thread that reads the same windows again and again. After
  // hear_changes() its connection hears of every change to what it reads
  // from then on: the facts, process, class and title of each window it
  // reads, the root's lists and the monitors. unchanged() answers true when
  // none of that changed since the thread's previous unchanged(): its next
  // readings would give what the last ones gave. False the first time, and
  // always on a thread that never asked to hear changes or has no display.
  // Not for a thread that also waits for changes with wait_change().
  virtual void hear_changes() = 0;
  virtual bool unchanged() = 0;
};

// The display's desktop. Needs x11_prepare() first.
std::shared_ptr<Desktop> make_x11_desktop();

// Before any other Xlib call (so before GTK): makes Xlib safe for threads.
void x11_prepare();
// After GTK opened its display: one process-wide X error handler in front of
// GDK's. Errors on our own connections fail only the call that caused them;
// a vanished window on GDK's connection is not fatal either; everything else
// goes on to GDK.
void x11_install_error_handler(void* gdk_display);

}  // namespace plexa::platform
