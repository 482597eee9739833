// The calling thread's own X connection, its atoms, and the error record of
// the process-wide handler. Internal to the X11 implementations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace plexa::platform::x11 {

// The calling thread's connection (opened on first use, closed when the
// thread ends); nullptr when there is no display.
Display* thread_display();
// Installs the process-wide error handler when nothing did yet (a program
// without GTK, such as a test).
void ensure_error_handler();

Atom atom(Display* display, const char* name);

// Clears the calling thread's error mark, and answers whether an X error
// hit this thread's connections since the last clear (after a sync).
void clear_error();
bool error_since_clear(Display* display);
// The code of the last error that hit this thread's connections since the
// last clear (Success when none did), and the display's text for a code.
int last_error_code();
std::string error_text(Display* display, int code);

// A property of 32-bit items (CARDINAL, WINDOW, ATOM...); nothing when it
// is missing or the window is gone.
std::optional<std::vector<unsigned long>> property_longs(Display* display, Window window, const char* name);
std::optional<std::string> property_text(Display* display, Window window, const char* name, const char* type);

}  // namespace plexa::platform::x11
