// A stand-in for the game's window as Wine shows it on X11: a top-level
// window whose WM_CLASS is the executable's name and whose _NET_WM_PID is
// this process. It prints "window <id>" once mapped, then takes one command
// per line on standard input and prints every key and button it receives:
//
//   move X Y | resize W H | minimise | restore | fullscreen | activate
//   desktop N | retitle TEXT | opacity FRACTION | input-empty | second
//   destroy | quit
//
// Output lines: "window <id>", "second <id>", "key press|release <keysym>",
// "button press|release <n> <x> <y>", "ok <command>", "gone",
// "unknown <command>". The README tells how to bring plexa's in-game panels
// up over it.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace {

// Serves as both the instance and the class part of WM_CLASS.
constexpr const char* kExecutable = "League of Legends.exe";

// The one X connection; main opens it before any other function here runs.
Display* display = nullptr;
// The window that commands act on. The one made by "second" is not kept here.
Window window = 0;

// False makes the server create an atom that does not exist yet, so a name no other client has
// used still works.
Atom atom(const char* name) { return XInternAtom(display, name, False); }

void say(const std::string& line) {
  // std::endl flushes, so a reader on a pipe gets each line at once.
  std::cout << line << std::endl;
}

// Only requests the mapping; call wait_mapped before relying on the window being up.
Window make_window(int x, int y, int width, int height, const char* title) {
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
  // StructureNotifyMask has to be selected before XMapWindow, or wait_mapped would miss the
  // MapNotify and block.
  attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask |
                          ExposureMask;
  Window made = XCreateWindow(display, DefaultRootWindow(display), x, y, width, height, 0, CopyFromParent,
                              InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  XClassHint hint{const_cast<char*>(kExecutable), const_cast<char*>(kExecutable)};
  XSetClassHint(display, made, &hint);
  // Xlib takes format 32 data as an array of long, even where long has 64 bits, so a pid_t would
  // be too short.
  const long pid = getpid();
  XChangeProperty(display, made, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XStoreName(display, made, title);
  // The title is set twice: WM_NAME for older readers, _NET_WM_NAME as UTF-8. The length counts
  // bytes, without the terminator.
  XChangeProperty(display, made, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title), static_cast<int>(std::string(title).size()));
  XMapWindow(display, made);
  return made;
}

// XWindowEvent sends buffered requests, then blocks. It takes only this window's structure events
// from the queue, so keys and buttons that arrive meanwhile stay for main's loop.
void wait_mapped(Window target) {
  for (;;) {
    XEvent event;
    XWindowEvent(display, target, StructureNotifyMask, &event);
    if (event.type == MapNotify) return;
  }
}

// Window managers listen on the root window with these two masks, so the message goes there and
// names its target inside the event. The data longs not set here stay zero.
void client_message(Window target, const char* type, long a, long b, long c) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = atom(type);
  event.xclient.format = 32;
  event.xclient.data.l[0] = a;
  event.xclient.data.l[1] = b;
  event.xclient.data.l[2] = c;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

// Runs one line and returns false only for "quit". Commands end with "ok", except "destroy", which
// prints "gone", and an unrecognised verb.
bool command(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "move") {
    int x = 0, y = 0;
    in >> x >> y;
    XMoveWindow(display, window, x, y);
  } else if (verb == "resize") {
    // A missing number keeps its default: "resize 300" gives 300 by 1.
    int w = 1, h = 1;
    in >> w >> h;
    XResizeWindow(display, window, static_cast<unsigned>(w), static_cast<unsigned>(h));
  } else if (verb == "minimise") {
    XIconifyWindow(display, window, DefaultScreen(display));
  } else if (verb == "restore") {
    XMapWindow(display, window);
    // Mapping undoes the minimising, then the window manager is asked for focus. The 2 marks the
    // request as coming from a pager, which managers tend to honour where they might refuse an
    // application's own.
    client_message(window, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
  } else if (verb == "fullscreen") {
    // 1 adds the state rather than toggling it, so repeating the command changes nothing.
    client_message(window, "_NET_WM_STATE", 1, static_cast<long>(atom("_NET_WM_STATE_FULLSCREEN")), 0);
  } else if (verb == "activate") {
    client_message(window, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
  } else if (verb == "desktop") {
    long desktop = 0;
    in >> desktop;
    client_message(window, "_NET_WM_DESKTOP", desktop, 2, 0);
  } else if (verb == "retitle") {
    std::string title;
    // std::ws drops the blanks after the verb; getline keeps those inside the title.
    std::getline(in >> std::ws, title);
    XStoreName(display, window, title.c_str());
    XChangeProperty(display, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  } else if (verb == "opacity") {
    double fraction = 1;
    in >> fraction;
    // Scales 0..1 to the full 32-bit range: 0.5 becomes 2147483647. It is a long for the same
    // reason as the pid.
    const unsigned long value = static_cast<unsigned long>(fraction * 0xFFFFFFFFUL);
    XChangeProperty(display, window, atom("_NET_WM_WINDOW_OPACITY"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
  } else if (verb == "input-empty") {
    // Setting the input shape to no rectangles lets the pointer through to whatever lies below,
    // while the window stays visible.
    XShapeCombineRectangles(display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  } else if (verb == "second") {
    Window second = make_window(50, 50, 200, 100, "League of Legends second");
    // The id is printed only once the window is mapped, so a reader can use it at once.
    wait_mapped(second);
    say("second " + std::to_string(second));
  } else if (verb == "destroy") {
    XDestroyWindow(display, window);
    XSync(display, False);
    say("gone");
    return true;
  } else if (verb == "quit") {
    return false;
  } else {
    say("unknown " + verb);
    return true;
  }
  // Waits until the server has handled the requests, so "ok" follows their effect there. A window
  // manager may still act on a client message later.
  XSync(display, False);
  say("ok " + verb);
  return true;
}

void report(const XEvent& event) {
  if (event.type == KeyPress || event.type == KeyRelease) {
    XKeyEvent key = event.xkey;
    // Index 0 ignores modifiers: Shift with the A key reports "a". The event is copied because
    // XLookupKeysym takes a non-const pointer.
    const KeySym sym = XLookupKeysym(&key, 0);
    const char* name = XKeysymToString(sym);
    say(std::string("key ") + (event.type == KeyPress ? "press " : "release ") + (name ? name : "?"));
  } else if (event.type == ButtonPress || event.type == ButtonRelease) {
    // Positions are relative to the root window, not to this one.
    say(std::string("button ") + (event.type == ButtonPress ? "press " : "release ") +
        std::to_string(event.xbutton.button) + " " + std::to_string(event.xbutton.x_root) + " " +
        std::to_string(event.xbutton.y_root));
  }
}

}  // namespace

int main(int argc, char** argv) {
  display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  // Both sizes must be given; a lone width is ignored.
  const int width = argc > 2 ? std::atoi(argv[1]) : 640;
  const int height = argc > 2 ? std::atoi(argv[2]) : 480;
  window = make_window(100, 100, width, height, "League of Legends (TM) Client");
  wait_mapped(window);
  say("window " + std::to_string(window));
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // Xlib may already have read events into its own queue, where poll cannot see them, so poll
    // runs only when that queue is empty. When it is skipped, revents stays 0 and standard input
    // waits for the next pass.
    if (XPending(display) == 0) poll(fds, 2, -1);
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      report(event);
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[256];
      const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
      // End of input ends the program just as "quit" does; an unfinished last line is not run.
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t end = 0;
      // One read may hold several lines or part of one: "mo" stays in pending until "ve 1 2" and
      // its newline arrive.
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!command(line)) {
          XCloseDisplay(display);
          return 0;
        }
      }
    }
  }
  XCloseDisplay(display);
  return 0;
}
