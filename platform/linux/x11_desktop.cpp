/*
 * Reads the state of X11 windows, monitors and the pointer, asks for windows to be moved, raised
 * or activated, and runs two blocking event loops, one for the Tab key and one for a grip window.
 * The desktop queries use the calling thread's connection, while each loop has a connection of its
 * own and a pipe that wakes it from another thread. Window readings clear the error mark first, so
 * a window that vanishes midway gives an empty answer. Change tracking is per thread: after
 * hear_changes, several readings also subscribe to the window they read, and unchanged tells
 * whether events came in since it was last asked.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/desktop.hpp"
#include "x11_connection.hpp"

// Xlib's headers come last: they define macros (None, Status, ...) that
// clash with ordinary names.
#include <X11/Xatom.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

namespace plexa::platform {
namespace {

using x11::atom;
using x11::property_longs;
using x11::thread_display;

constexpr unsigned long kFullOpacity = 0xFFFFFFFFUL;
constexpr unsigned long kAllDesktops = 0xFFFFFFFFUL;

// Both frame properties list left, right, top, bottom in this order. A missing or short list gives
// default extents.
FrameExtents extents_of(const std::optional<std::vector<unsigned long>>& values) {
  if (!values || values->size() < 4) return {};
  return {static_cast<std::int32_t>((*values)[0]), static_cast<std::int32_t>((*values)[1]),
          static_cast<std::int32_t>((*values)[2]), static_cast<std::int32_t>((*values)[3])};
}

bool has_atom(Display* display, const std::optional<std::vector<unsigned long>>& list, const char* name) {
  if (!list) return false;
  const Atom wanted = atom(display, name);
  return std::ranges::find(*list, wanted) != list->end();
}

// The desktop's DPI as the session sets it (Xft.dpi), over 96; never below 1.
double display_scale(Display* display) {
  // Xlib keeps this string from the moment the connection was opened, so a DPI changed later is
  // not seen on a connection that already exists.
  const char* resources = XResourceManagerString(display);
  if (!resources) return 1.0;
  const char* found = std::strstr(resources, "Xft.dpi:");
  if (!found) return 1.0;
  // Skips the eight characters of "Xft.dpi:"; strtod passes over the blanks that follow. A value
  // of 144 gives a scale of 1.5, while 96 or less, or text that is no number, gives 1.
  const double dpi = std::strtod(found + 8, nullptr);
  if (!std::isfinite(dpi) || dpi < 97) return 1.0;
  return dpi / 96.0;
}

// The keycodes that give Tab on this keyboard mapping.
std::set<int> tab_keycodes(Display* display) {
  std::set<int> codes;
  int low = 0, high = 0;
  XDisplayKeycodes(display, &low, &high);
  int per = 0;
  // The table is flat, with `per` symbols for each keycode from `low` on: with low 8 and per 7,
  // keycode 23 starts at index 105. Tab in any column, shifted or not, makes the keycode count.
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &per);
  if (!map) return codes;
  for (int code = low; code <= high; ++code) {
    for (int i = 0; i < per; ++i) {
      if (map[(code - low) * per + i] == XK_Tab) codes.insert(code);
    }
  }
  XFree(map);
  return codes;
}

// A pipe that wakes a poll loop from another thread: 'q' ends it, other
// bytes are requests.
class Wakeup {
 public:
  Wakeup() {
    // Both ends must be non-blocking: drain reads until the pipe is empty, where a blocking read
    // would hang, and send must not stall its caller on a full pipe.
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Wakeup() {
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  void send(char byte) const {
    if (fds_[1] >= 0) (void)!write(fds_[1], &byte, 1);
  }
  // The bytes waiting, in order.
  std::string drain() const {
    std::string out;
    char buffer[64];
    ssize_t got = 0;
    while ((got = read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Waits until the connection or the wakeup has something; false on a
// poll failure other than an interruption.
bool wait_either(Display* display, const Wakeup& wakeup, int timeout_ms) {
  // Events may already sit in Xlib's queue with nothing left on the socket, and poll alone would
  // then sleep on them. XPending also flushes the requests still buffered.
  if (XPending(display) > 0) return true;
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeup.read_end(), POLLIN, 0}};
  // An interruption counts as a wake with nothing to do: the caller's loop finds no events and
  // waits again.
  return poll(fds, 2, timeout_ms) >= 0 || errno == EINTR;
}

// Here run blocks its thread until stop. A false result means that listening never began and
// `started` was not called; once it was, the result is true however the loop ends.
class X11TabListener final : public TabListener {
 public:
  bool run(const std::function<void()>& started, const std::function<void(bool down)>& on_tab) override {
    x11::ensure_error_handler();
    Display* display = XOpenDisplay(nullptr);
    if (!display || !wakeup_.ok()) {
      if (display) XCloseDisplay(display);
      return false;
    }
    int opcode = 0, event = 0, error = 0;
    // XInput 2 wants the client to announce its version before it uses other requests; the call
    // overwrites both numbers with what the server offers.
    int major = 2, minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
      XCloseDisplay(display);
      return false;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    // Raw events can be selected only on a root window, and they arrive whichever window has the
    // focus.
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    // Makes the server process the selection before `started` is called, so a press right after
    // that call is already reported.
    XSync(display, False);
    std::set<int> tab = tab_keycodes(display);
    started();
    bool running = true;
    while (running) {
      if (!wait_either(display, wakeup_, -1)) break;
      // A 'q' ends the loop before the queued key events are handled, so on_tab is not called
      // again after it is read.
      if (wakeup_.drain().find('q') != std::string::npos) break;
      while (XPending(display) > 0) {
        XEvent ev;
        XNextEvent(display, &ev);
        // The server sends this event without being asked. A new mapping may put Tab on other
        // keycodes, so the set is built again.
        if (ev.type == MappingNotify) {
          XRefreshKeyboardMapping(&ev.xmapping);
          tab = tab_keycodes(display);
          continue;
        }
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode) continue;
        if (!XGetEventData(display, &ev.xcookie)) continue;
        const int type = ev.xcookie.evtype;
        // The key code lies in the event's separately allocated data, so it is copied out before
        // XFreeEventData releases that.
        const int code = static_cast<XIRawEvent*>(ev.xcookie.data)->detail;
        XFreeEventData(display, &ev.xcookie);
        // The only comparison any key passes through.
        if (!tab.contains(code)) continue;
        if (type == XI_RawKeyPress) on_tab(true);
        if (type == XI_RawKeyRelease) on_tab(false);
      }
    }
    XCloseDisplay(display);
    return true;
  }

  // Writes only to the pipe, so another thread may call it. A stop sent before run waits in the
  // pipe and ends the loop on its first turn.
  void stop() override { wakeup_.send('q'); }

 private:
  Wakeup wakeup_;
};

// An input-only window that draws nothing but receives the pointer over its area. All methods
// share one connection, so calling them while run loops on another thread relies on Xlib's thread
// support, which x11_prepare turns on.
class X11GripWindow final : public GripWindow {
 public:
  X11GripWindow() {
    x11::ensure_error_handler();
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    XSetWindowAttributes attributes{};
    // Keeps the window manager from framing, placing or listing the grip.
    attributes.override_redirect = True;
    attributes.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask |
                            LeaveWindowMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent,
                            CWOverrideRedirect | CWEventMask, &attributes);
    XStoreName(display_, window_, "Plexa panel grip");
    // set_cursor uses the number of a GripCursor value as the index here, so this order and the
    // enumerators must change together.
    cursors_[0] = XCreateFontCursor(display_, XC_fleur);
    cursors_[1] = XCreateFontCursor(display_, XC_bottom_right_corner);
    cursors_[2] = XCreateFontCursor(display_, XC_bottom_left_corner);
    XDefineCursor(display_, window_, cursors_[0]);
    XFlush(display_);
  }
  // The loop in run uses the connection closed here, so it must have returned before the object
  // goes.
  ~X11GripWindow() override {
    if (!display_) return;
    for (Cursor cursor : cursors_) XFreeCursor(display_, cursor);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  bool made() const { return display_ && window_ && wakeup_.ok(); }
  XWindow handle() const override { return window_; }

  bool show_at(ScreenRect rect) override {
    // X refuses a width or height of zero, so a 0 by 20 rectangle becomes 1 by 20.
    XMoveResizeWindow(display_, window_, rect.x, rect.y, static_cast<unsigned>(std::max(rect.width, 1)),
                      static_cast<unsigned>(std::max(rect.height, 1)));
    XMapRaised(display_, window_);
    // Requests stay in Xlib's buffer until something flushes it, and run may be asleep in poll on
    // another thread.
    XFlush(display_);
    return true;
  }
  void hide() override {
    XUnmapWindow(display_, window_);
    XFlush(display_);
  }
  void set_cursor(GripCursor cursor) override {
    current_ = cursors_[static_cast<int>(cursor)];
    XDefineCursor(display_, window_, current_);
    XFlush(display_);
  }
  bool capture() override {
    // With owner events off, the pointer is reported to the grip wherever it goes on the screen.
    // The grab fails while the window is not viewable or another client holds one, so show_at has
    // to come first. Until set_cursor is called, current_ is 0 and the move cursor is shown.
    const int grabbed = XGrabPointer(display_, window_, False, ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                                     GrabModeAsync, 0, current_ ? current_ : cursors_[0], CurrentTime);
    XFlush(display_);
    captured_ = grabbed == GrabSuccess;
    return captured_;
  }
  void release_capture() override {
    // Cleared before the ungrab, because the crossing events that follow carry NotifyUngrab and
    // would otherwise be reported as a lost grab.
    captured_ = false;
    XUngrabPointer(display_, CurrentTime);
    XFlush(display_);
  }
  void run(const std::function<void(const GripInput&)>& on_input) override {
    while (wait_either(display_, wakeup_, -1)) {
      // Requests from the pipe go ahead of X events. A 'q' returns at once and leaves whatever is
      // still queued unhandled.
      const std::string requests = wakeup_.drain();
      for (char request : requests) {
        if (request == 'q') return;
        // A release asked for through post_release has no pointer position, unlike one that comes
        // from the button.
        if (request == 'r') on_input({GripInput::Kind::release, std::nullopt});
      }
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        switch (ev.type) {
          case ButtonPress:
            // Positions are in root coordinates, here and below: relative ones would shift
            // whenever the grip itself moves under the pointer.
            if (ev.xbutton.button == Button1) on_input({GripInput::Kind::press, ScreenPoint{ev.xbutton.x_root, ev.xbutton.y_root}});
            break;
          case ButtonRelease:
            if (ev.xbutton.button == Button1) {
              on_input({GripInput::Kind::release, ScreenPoint{ev.xbutton.x_root, ev.xbutton.y_root}});
            }
            break;
          case MotionNotify:
            on_input({GripInput::Kind::motion, ScreenPoint{ev.xmotion.x_root, ev.xmotion.y_root}});
            break;
          case EnterNotify:
          case LeaveNotify:
            // The server ended our grab (another grab, or the window went).
            if (ev.xcrossing.mode == NotifyUngrab && captured_) {
              // Cleared first, so when both a leave and an enter event follow one lost grab, it is
              // reported once.
              captured_ = false;
              on_input({GripInput::Kind::grab_lost, ScreenPoint{ev.xcrossing.x_root, ev.xcrossing.y_root}});
            }
            break;
          default:
            break;
        }
      }
    }
  }
  void stop() override { wakeup_.send('q'); }
  // Hands the release to the thread in run, so on_input is called there and not on the caller's
  // thread.
  void post_release() override { wakeup_.send('r'); }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  Cursor cursors_[3] = {};
  Cursor current_ = 0;
  std::atomic<bool> captured_{false};
  Wakeup wakeup_;
};

// Whether this thread asked to hear changes (Desktop::hear_changes), and
// whether it asked unchanged() before.
struct Hearing {
  bool on = false;
  bool asked = false;
};

Hearing& hearing() {
  thread_local Hearing state;
  return state;
}

// On a thread that hears changes, its connection hears of what changes in
// `window`: place, size, mapping, properties and input shape. Asked at every
// reading: a window id that X hands out again is heard anew, and the request
// goes out with the reading's own.
void hear_window(Display* display, XWindow window) {
  // Threads that never called hear_changes send no extra requests and get no events from their
  // readings.
  if (!hearing().on || window == 0) return;
  XSelectInput(display, window, StructureNotifyMask | PropertyChangeMask);
  int shape_event = 0, shape_error = 0;
  // Shape changes belong to an extension and are not covered by the XSelectInput mask, so they
  // need a selection of their own.
  if (XShapeQueryExtension(display, &shape_event, &shape_error)) XShapeSelectInput(display, window, ShapeNotifyMask);
}

// The client area in root coordinates, with the window's attributes;
// nothing when the window is gone.
std::optional<ScreenRect> client_rect(Display* display, XWindow window, XWindowAttributes& attributes) {
  if (!display || window == 0) return std::nullopt;
  x11::clear_error();
  if (!XGetWindowAttributes(display, window, &attributes) || x11::error_since_clear(display)) return std::nullopt;
  int x = 0, y = 0;
  Window child = 0;
  // The position in the attributes is relative to the parent, which is often the manager's frame.
  // A client at 5,30 inside a frame at 100,200 has its corner at 105,230 on the root, and that is
  // what translating 0,0 gives.
  if (!XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child) ||
      x11::error_since_clear(display)) {
    return std::nullopt;
  }
  return ScreenRect{x, y, attributes.width, attributes.height};
}

class X11Desktop final : public Desktop {
 public:
  bool is_window(XWindow window) override {
    Display* display = thread_display();
    if (!display || window == 0) return false;
    XWindowAttributes attributes;
    x11::clear_error();
    const bool read = XGetWindowAttributes(display, window, &attributes) != 0;
    return read && !x11::error_since_clear(display);
  }

  // Only an unreadable client area makes the whole reading fail. A property that is missing
  // afterwards leaves its fact at the default.
  std::optional<WindowFacts> facts(XWindow window) override {
    Display* display = thread_display();
    // Subscribes before reading, so a change that falls between the two still raises an event.
    if (display) hear_window(display, window);
    XWindowAttributes attributes;
    const auto client = client_rect(display, window, attributes);
    if (!client) return std::nullopt;
    WindowFacts facts;
    facts.viewable = attributes.map_state == IsViewable;
    facts.override_redirect = attributes.override_redirect != 0;
    facts.argb = attributes.depth == 32;
    facts.client = *client;
    const auto wm_state = property_longs(display, window, "WM_STATE");
    const auto net_state = property_longs(display, window, "_NET_WM_STATE");
    // Either sign is enough: the older WM_STATE, whose first item is the state, or the hidden atom
    // among the newer state atoms.
    facts.iconic = (wm_state && !wm_state->empty() && (*wm_state)[0] == IconicState) ||
                   has_atom(display, net_state, "_NET_WM_STATE_HIDDEN");
    facts.sticky = has_atom(display, net_state, "_NET_WM_STATE_STICKY");
    if (auto desktop = property_longs(display, window, "_NET_WM_DESKTOP"); desktop && !desktop->empty()) {
      if ((*desktop)[0] == kAllDesktops) {
        facts.sticky = true;
      } else {
        facts.desktop = static_cast<std::uint32_t>((*desktop)[0]);
      }
    }
    if (auto opacity = property_longs(display, window, "_NET_WM_WINDOW_OPACITY"); opacity && !opacity->empty()) {
      // Only the low 32 bits count: 0xFFFFFFFF is fully opaque and gives false, 0x7FFFFFFF gives
      // true.
      facts.translucent = ((*opacity)[0] & kFullOpacity) < kFullOpacity;
    }
    int shape_event = 0, shape_error = 0;
    if (XShapeQueryExtension(display, &shape_event, &shape_error)) {
      int count = 0, ordering = 0;
      XRectangle* rectangles = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering);
      // No rectangles means that clicks pass through the window. A failed request also leaves the
      // count at 0, so the error mark is checked first.
      if (!x11::error_since_clear(display)) facts.input_empty = count == 0;
      if (rectangles) XFree(rectangles);
    }
    // A managed window is taken to have a title bar unless its Motif hints speak of decorations:
    // flags 2 with decorations 0 gives no caption, with decorations 8 it gives one.
    facts.caption = !facts.override_redirect;
    if (auto motif = property_longs(display, window, "_MOTIF_WM_HINTS"); motif && motif->size() >= 3) {
      constexpr unsigned long kDecorationsFlag = 2, kAll = 1, kTitle = 8;
      if ((*motif)[0] & kDecorationsFlag) facts.caption = ((*motif)[2] & (kAll | kTitle)) != 0;
    }
    facts.frame = extents_of(property_longs(display, window, "_NET_FRAME_EXTENTS"));
    // The manager sets the frame extents above for the border it adds outside the client; these
    // are set by the client for the margin, such as a shadow, that it draws inside its own window.
    facts.client_frame = extents_of(property_longs(display, window, "_GTK_FRAME_EXTENTS"));
    return facts;
  }

  XWindow active_window() override {
    Display* display = thread_display();
    if (!display) return 0;
    auto active = property_longs(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW");
    // The answer 0 stands for no display, for a manager that does not publish the property, and
    // for no active window, when the property itself holds 0.
    return active && !active->empty() ? (*active)[0] : 0;
  }

  std::vector<XWindow> stacking() override {
    Display* display = thread_display();
    if (!display) return {};
    auto list = property_longs(display, DefaultRootWindow(display), "_NET_CLIENT_LIST_STACKING");
    if (!list) return {};
    // EWMH orders this list from bottom to top. Windows outside the manager's care, such as
    // override-redirect ones, are not in it.
    return {list->begin(), list->end()};
  }

  std::optional<std::uint32_t> current_desktop() override {
    Display* display = thread_display();
    if (!display) return std::nullopt;
    auto current = property_longs(display, DefaultRootWindow(display), "_NET_CURRENT_DESKTOP");
    if (!current || current->empty()) return std::nullopt;
    return static_cast<std::uint32_t>((*current)[0]);
  }

  std::optional<std::uint32_t> window_pid(XWindow window) override {
    Display* display = thread_display();
    if (!display || window == 0) return std::nullopt;
    hear_window(display, window);
    // The client sets this property itself, so it can be missing, and for a program on another
    // machine it is a process id there.
    auto pid = property_longs(display, window, "_NET_WM_PID");
    if (!pid || pid->empty()) return std::nullopt;
    return static_cast<std::uint32_t>((*pid)[0]);
  }

  std::string window_class(XWindow window) override {
    Display* display = thread_display();
    if (!display || window == 0) return {};
    hear_window(display, window);
    XClassHint hint{};
    x11::clear_error();
    std::string out;
    if (XGetClassHint(display, window, &hint) && !x11::error_since_clear(display) && hint.res_class) {
      out = hint.res_class;
    }
    // Xlib allocates both strings, so the name is freed too although only the class is used.
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
  }

  std::string window_title(XWindow window) override {
    Display* display = thread_display();
    if (!display || window == 0) return {};
    hear_window(display, window);
    // The UTF-8 title comes first; WM_NAME is read only when that one cannot be, as with older
    // programs.
    if (auto name = x11::property_text(display, window, "_NET_WM_NAME", "UTF8_STRING")) return *name;
    if (auto name = x11::property_text(display, window, "WM_NAME", "STRING")) return *name;
    return {};
  }

  // Two round trips, where the whole facts take a dozen: the grip and the
  // drags read it on every press.
  std::expected<ScreenRect, std::string> geometry(XWindow window) override {
    Display* display = thread_display();
    if (!display) return std::unexpected(std::string("no connection to the X display"));
    XWindowAttributes attributes;
    if (auto rect = client_rect(display, window, attributes)) return *rect;
    // Window 0 is never asked for: X would refuse it as a bad window.
    return std::unexpected(x11::error_text(display, window == 0 ? BadWindow : x11::last_error_code()));
  }

  std::vector<DesktopMonitor> monitors() override {
    Display* display = thread_display();
    if (!display) return {};
    // Xft.dpi is one value for the session, so all monitors get the same scale.
    const double scale = display_scale(display);
    int count = 0;
    XRRMonitorInfo* infos = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    std::vector<DesktopMonitor> out;
    for (int i = 0; i < count; ++i) out.push_back({{infos[i].x, infos[i].y, infos[i].width, infos[i].height}, scale});
    if (infos) XRRFreeMonitors(infos);
    // Without a monitor list from RandR the whole X screen is given as one monitor, so with a
    // display the result is never empty.
    if (out.empty()) {
      const int screen = DefaultScreen(display);
      out.push_back({{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)}, scale});
    }
    return out;
  }

  std::optional<ScreenPoint> pointer() override {
    unsigned mask = 0;
    return query_pointer(mask);
  }

  bool button1_down() override {
    unsigned mask = 0;
    return query_pointer(mask) && (mask & Button1Mask) != 0;
  }

  std::optional<PointerState> pointer_state() override {
    unsigned mask = 0;
    const auto at = query_pointer(mask);
    if (!at) return std::nullopt;
    // Position and button come from a single reply and so belong to the same moment, which
    // separate calls to pointer and button1_down could not promise.
    return PointerState{*at, (mask & Button1Mask) != 0};
  }

  bool tab_down() override {
    Display* display = thread_display();
    if (!display) return false;
    char keys[32];
    XQueryKeymap(display, keys);
    for (int code : tab_keycodes(display)) {
      // The key map holds one bit per keycode, 256 in 32 bytes: keycode 23 is bit 7 of byte 2.
      if (keys[code / 8] & (1 << (code % 8))) return true;
    }
    return false;
  }

  bool activate(XWindow window) override {
    Display* display = thread_display();
    if (!display || window == 0) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(display, "_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager: the manager obeys
    event.xclient.data.l[1] = CurrentTime;
    x11::clear_error();
    // The message goes to the root with the masks a window manager listens on, and the manager
    // does the activating. True therefore means that X accepted the message, not that the window
    // is active.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    return !x11::error_since_clear(display);
  }

  bool move(XWindow window, ScreenPoint to) override {
    Display* display = thread_display();
    if (!display || window == 0) return false;
    x11::clear_error();
    // For a managed window the server redirects this request to the window manager, which may
    // choose another place.
    XMoveWindow(display, window, to.x, to.y);
    return !x11::error_since_clear(display);
  }

  bool raise(XWindow window) override {
    Display* display = thread_display();
    if (!display || window == 0) return false;
    x11::clear_error();
    XRaiseWindow(display, window);
    return !x11::error_since_clear(display);
  }

  std::unique_ptr<TabListener> tab_listener() override { return std::make_unique<X11TabListener>(); }

  std::unique_ptr<GripWindow> grip_window() override {
    auto grip = std::make_unique<X11GripWindow>();
    // No display or no wakeup pipe leaves the grip unusable, and the caller gets nullptr instead.
    if (!grip->made()) return nullptr;
    return grip;
  }

  void watch(XWindow window) override {
    Display* display = thread_display();
    if (!display) return;
    x11::clear_error();
    // The active window and the stacking order are properties of the root, so it is watched as
    // well; window 0 watches the root alone.
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
    if (window != 0) XSelectInput(display, window, StructureNotifyMask | PropertyChangeMask);
    (void)x11::error_since_clear(display);
  }

  void unwatch(XWindow window) override {
    Display* display = thread_display();
    // The root stays selected, since other watches on this thread still depend on it.
    if (!display || window == 0 || window == DefaultRootWindow(display)) return;
    x11::clear_error();
    XSelectInput(display, window, NoEventMask);
    (void)x11::error_since_clear(display);
  }

  XWindow root() override {
    Display* display = thread_display();
    return display ? DefaultRootWindow(display) : 0;
  }

  // Nothing at all means no display; an empty list means that the time ran out or poll failed. A
  // window appears once for each of its events, so the list can hold duplicates.
  std::optional<std::vector<XWindow>> wait_change(int timeout_ms) override {
    Display* display = thread_display();
    if (!display) return std::nullopt;
    std::vector<XWindow> changed;
    if (XPending(display) == 0) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      if (poll(&fd, 1, timeout_ms) <= 0) return changed;
    }
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      // Structure events name the changed window in their own field.
      const XWindow about = event.type == ConfigureNotify ? event.xconfigure.window
                            : event.type == MapNotify     ? event.xmap.window
                            : event.type == UnmapNotify   ? event.xunmap.window
                            : event.type == DestroyNotify ? event.xdestroywindow.window
                                                          : event.xany.window;
      changed.push_back(about);
    }
    return changed;
  }

  void hear_changes() override {
    Display* display = thread_display();
    if (!display) return;
    hearing().on = true;
    // The root's lists (stacking, active window, current desktop), every
    // top-level window's mapping, place and stacking, and the monitors.
    const Window root = DefaultRootWindow(display);
    // A connection has one event mask per window, and each XSelectInput replaces it. Since watch
    // sets the root's mask too, the later of the two calls on a thread decides what is heard.
    XSelectInput(display, root, PropertyChangeMask | SubstructureNotifyMask);
    int randr_event = 0, randr_error = 0;
    if (XRRQueryExtension(display, &randr_event, &randr_error)) {
      XRRSelectInput(display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    XFlush(display);
  }

  bool unchanged() override {
    Display* display = thread_display();
    Hearing& state = hearing();
    if (!display || !state.on) return false;
    // The first ask answers false even when no event waits, because there is no earlier ask to
    // compare with. Events that wait_change took from this thread's queue are gone and do not
    // count here.
    bool quiet = state.asked;
    state.asked = true;
    // Nothing waiting costs one read that finds nothing: no round trip.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      // Refreshes the screen size that Xlib caches, which the fallback in monitors reads through
      // DisplayWidth and DisplayHeight.
      XRRUpdateConfiguration(&event);
      quiet = false;
    }
    return quiet;
  }

 private:
  std::optional<ScreenPoint> query_pointer(unsigned& mask) {
    Display* display = thread_display();
    if (!display) return std::nullopt;
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    // Also fails when the pointer is on another X screen than this root, and then there is no
    // position to give.
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y, &mask)) {
      return std::nullopt;
    }
    return ScreenPoint{root_x, root_y};
  }
};

}  // namespace

// The object holds no state and opens no connection here; each calling thread gets its own on
// first use.
std::shared_ptr<Desktop> make_x11_desktop() { return std::make_shared<X11Desktop>(); }

}  // namespace plexa::platform
