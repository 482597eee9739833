#include "platform/keyboard.hpp"

#include <vector>

// Xlib's headers come last: they define macros (None, Status, ...) that
// clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace plexa::platform {
namespace {

KeySym keysym_of(Key key) {
  switch (key) {
    case Key::super_left:
      return XK_Super_L;
    case Key::z:
      return XK_z;
  }
  return NoSymbol;
}

}  // namespace

std::size_t keyboard_send(std::span<const KeyInput> inputs) {
  // A connection of our own: the caller may be any thread, and GTK's
  // connection belongs to the main loop.
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  std::size_t inserted = 0;
  if (XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::vector<KeyCode> held;
    for (const KeyInput& input : inputs) {
      KeyCode code = XKeysymToKeycode(display, keysym_of(input.key));
      if (code == 0 || !XTestFakeKeyEvent(display, code, input.release ? False : True, CurrentTime)) break;
      ++inserted;
      if (input.release) {
        std::erase(held, code);
      } else {
        held.push_back(code);
      }
    }
    // Never leave a key down when the sequence stopped half way.
    for (KeyCode code : held) XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
  }
  XCloseDisplay(display);
  return inserted;
}

}  // namespace plexa::platform
