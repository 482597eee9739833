// The display's top-level windows as the window manager and a user reach
// them through X11 (its lists, states and client messages, and XTest for the
// pointer).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace plexa::test {

// Opens the display for a test process that reads other processes' windows.
// A window can go between being listed and being read: that error is let
// pass (the call reports its failure), every other one goes to Xlib's own
// handler, which ends the process.
inline Display* open_display_of_others() {
  static const XErrorHandler xlib_handler = XSetErrorHandler(+[](Display* display, XErrorEvent* error) -> int {
    if (error->error_code == BadWindow || error->error_code == BadDrawable) return 0;
    return xlib_handler(display, error);
  });
  return XOpenDisplay(nullptr);
}

// A client message of 32-bit items about `about`, sent to `to`.
inline void send_client_message(Display* display, Window to, Window about, const char* type, std::array<long, 5> data,
                         long mask = NoEventMask) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = about;
  event.xclient.message_type = XInternAtom(display, type, False);
  event.xclient.format = 32;
  std::ranges::copy(data, event.xclient.data.l);
  XSendEvent(display, to, False, mask, &event);
  XFlush(display);
}

// The top-level windows of the display as the window manager lists them.
class X11Windows {
 public:
  X11Windows() : display_(open_display_of_others()) {}
  ~X11Windows() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  X11Windows(const X11Windows&) = delete;
  X11Windows& operator=(const X11Windows&) = delete;

  bool open() const { return display_ != nullptr; }

  // The managed window of process `pid` titled `title`.
  std::optional<Window> find(pid_t pid, const std::string& title) {
    for (Window window : cardinals<Window>(DefaultRootWindow(display_), "_NET_CLIENT_LIST", XA_WINDOW)) {
      const auto owner = cardinals<long>(window, "_NET_WM_PID", XA_CARDINAL);
      char* name = nullptr;
      const bool titled = XFetchName(display_, window, &name) != 0 && name != nullptr && title == name;
      if (name != nullptr) XFree(name);
      if (titled && owner.size() == 1 && owner[0] == pid) return window;
    }
    return std::nullopt;
  }

  // A window of the root titled `title` that no window manager manages (an
  // override-redirect window, such as an overlay panel).
  std::optional<Window> find_unmanaged(const std::string& title) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) return found;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (unmanaged(children[i]) && XFetchName(display_, children[i], &name) != 0 && name != nullptr &&
          title == name) {
        found = children[i];
      }
      if (name != nullptr) XFree(name);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // Override-redirect: placed by its program, never by the window manager.
  bool unmanaged(Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.override_redirect;
  }

  // The top-level window (or window manager's frame) that a click at (x, y)
  // of the screen reaches.
  Window top_level_at(int x, int y) {
    int child_x = 0, child_y = 0;
    Window child = None;
    XTranslateCoordinates(display_, DefaultRootWindow(display_), DefaultRootWindow(display_), x, y, &child_x,
                          &child_y, &child);
    return child;
  }

  // Mapped, whoever manages it.
  bool viewable(Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
  }

  // Mapped and not iconic: the user sees it (unless something covers it).
  bool shown(Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return false;
    const auto state = cardinals<long>(window, "WM_STATE", atom("WM_STATE"));
    return attributes.map_state == IsViewable && !state.empty() && state[0] == NormalState;
  }

  // Minimised: the window manager keeps it iconic.
  bool minimised(Window window) {
    const auto state = cardinals<long>(window, "WM_STATE", atom("WM_STATE"));
    return !state.empty() && state[0] == IconicState;
  }

  // What the window manager sends when the user closes the window.
  void request_close(Window window) {
    send_client_message(display_, window, window, "WM_PROTOCOLS",
                        {static_cast<long>(atom("WM_DELETE_WINDOW")), CurrentTime});
  }

  void minimise(Window window) {
    XIconifyWindow(display_, window, DefaultScreen(display_));
    XFlush(display_);
  }

  // What a task bar sends when the user picks the window: restored and raised.
  void activate(Window window) {
    send_client_message(display_, DefaultRootWindow(display_), window, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0},
                        SubstructureRedirectMask | SubstructureNotifyMask);
  }

  // What a pager sends to move a window: its top-left corner to (x, y).
  void move(Window window, int x, int y) {
    constexpr long x_y_given = (1 << 8) | (1 << 9);
    constexpr long from_a_pager = 2 << 12;
    send_client_message(display_, DefaultRootWindow(display_), window, "_NET_MOVERESIZE_WINDOW",
                        {StaticGravity | x_y_given | from_a_pager, x, y, 0, 0},
                        SubstructureRedirectMask | SubstructureNotifyMask);
  }

  // Where the window's top-left corner is on the screen.
  std::optional<std::pair<int, int>> origin(Window window) {
    int x = 0, y = 0;
    Window child = None;
    if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child)) {
      return std::nullopt;
    }
    return std::pair{x, y};
  }

  // The window's inner size.
  std::optional<std::pair<int, int>> size(Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return std::nullopt;
    return std::pair{attributes.width, attributes.height};
  }

  // Asks for a new inner size, as a user's drag of its edge would.
  void resize(Window window, int width, int height) {
    XResizeWindow(display_, window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(display_);
  }

  // The window manager has it maximised both ways.
  bool maximised(Window window) {
    const auto states = cardinals<Atom>(window, "_NET_WM_STATE", XA_ATOM);
    return std::ranges::count(states, atom("_NET_WM_STATE_MAXIMIZED_VERT")) == 1 &&
           std::ranges::count(states, atom("_NET_WM_STATE_MAXIMIZED_HORZ")) == 1;
  }

  // The user's pointer, through XTest: moves to a point of the screen, and
  // presses or releases the left button there.
  void pointer_to(int x, int y) {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    XFlush(display_);
  }
  void left_button(bool down) {
    XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
    XFlush(display_);
  }
  // A key of the user's keyboard, through XTest.
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
    XFlush(display_);
  }
  // One notch of the user's scroll wheel at the pointer: down or up.
  void wheel(bool down) {
    const unsigned button = down ? 5 : 4;
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XFlush(display_);
  }
  void click_at(int x, int y) {
    pointer_to(x, y);
    left_button(true);
    left_button(false);
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // A property of 32-bit items (X11 hands them over as longs).
  template <class Item>
  std::vector<Item> cardinals(Window window, const char* property, Atom type) {
    Atom actual_type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Item> values;
    if (XGetWindowProperty(display_, window, atom(property), 0, 4096, False, type, &actual_type, &format, &items,
                           &after, &data) == Success &&
        data != nullptr && format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + items);
    }
    if (data != nullptr) XFree(data);
    return values;
  }

  Display* display_;
};

}  // namespace plexa::test
