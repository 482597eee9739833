/*
 * Gives each thread its own X connection and turns X errors, which Xlib reports through a
 * callback, into a per-thread mark that callers can test. One process-wide handler sorts them:
 * errors on the registered GDK display go on to the handler that was there before, others are
 * recorded for the thread the callback runs on. Requests are buffered, so a caller clears the
 * mark, sends its requests and syncs before it reads the mark.
 */
#include "x11_connection.hpp"

#include <atomic>
#include <mutex>

#include "platform/desktop.hpp"

namespace plexa::platform {
namespace {

std::atomic<Display*> gdk_display{nullptr};
std::atomic<XErrorHandler> gdk_handler{nullptr};
thread_local bool thread_error = false;
thread_local unsigned char thread_error_code = Success;

int on_x_error(Display* display, XErrorEvent* error) {
  if (display != nullptr && display == gdk_display.load()) {
    // A window that vanished under GDK is no reason to end the program.
    if (error->error_code == BadWindow || error->error_code == BadDrawable) return 0;
    if (XErrorHandler next = gdk_handler.load()) return next(display, error);
    return 0;
  }
  // One of our own connections: the call that caused it fails.
  thread_error = true;
  thread_error_code = error->error_code;
  return 0;
}

std::once_flag handler_once;

struct ThreadConnection {
  Display* display = nullptr;
  bool tried = false;
  ~ThreadConnection() {
    if (display) XCloseDisplay(display);
  }
};

}  // namespace

void x11_prepare() { XInitThreads(); }

void x11_install_error_handler(void* display) {
  gdk_display = static_cast<Display*>(display);
  XErrorHandler previous = XSetErrorHandler(on_x_error);
  // On a repeated install Xlib returns on_x_error itself; storing that would make the handler
  // forward to itself without end.
  if (previous != on_x_error) gdk_handler = previous;
}

namespace x11 {

Display* thread_display() {
  thread_local ThreadConnection connection;
  if (!connection.tried) {
    // Set before the attempt, so a thread that found no display keeps getting nullptr and does not
    // try again on each call.
    connection.tried = true;
    ensure_error_handler();
    connection.display = XOpenDisplay(nullptr);
  }
  return connection.display;
}

void ensure_error_handler() {
  std::call_once(handler_once, [] {
    XErrorHandler previous = XSetErrorHandler(on_x_error);
    if (previous != on_x_error && !gdk_handler.load()) gdk_handler = previous;
  });
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

void clear_error() {
  thread_error = false;
  thread_error_code = Success;
}

bool error_since_clear(Display* display) {
  XSync(display, False);
  return thread_error;
}

int last_error_code() { return thread_error_code; }

std::string error_text(Display* display, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return text;
}

std::optional<std::vector<unsigned long>> property_longs(Display* display, Window window, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  clear_error();
  // The call waits for its reply, so no extra sync is needed. A missing property still gives
  // Success, but with format 0, which the check below turns into nothing.
  const int status = XGetWindowProperty(display, window, atom(display, name), 0, 4096, False, AnyPropertyType, &type,
                                        &format, &count, &after, &data);
  if (status != Success || thread_error || format != 32 || !data) {
    if (data) XFree(data);
    return std::nullopt;
  }
  // Xlib delivers 32-bit items as an array of long, 8 bytes apiece on 64-bit Linux, so reading
  // them as 32-bit integers would go wrong.
  const auto* items = reinterpret_cast<const unsigned long*>(data);
  std::vector<unsigned long> out(items, items + count);
  XFree(data);
  return out;
}

std::optional<std::string> property_text(Display* display, Window window, const char* name, const char* type_name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  clear_error();
  const int status = XGetWindowProperty(display, window, atom(display, name), 0, 4096, False,
                                        atom(display, type_name), &type, &format, &count, &after, &data);
  if (status != Success || thread_error || format != 8 || !data) {
    if (data) XFree(data);
    return std::nullopt;
  }
  std::string out(reinterpret_cast<const char*>(data), count);
  XFree(data);
  return out;
}

}  // namespace x11
}  // namespace plexa::platform
