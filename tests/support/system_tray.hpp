// A system tray as a desktop panel offers it (the freedesktop XEmbed tray
// protocol, reduced to what one icon needs): it owns the tray selection, at
// (100, 100) on the screen, embeds each icon that asks to dock, and is
// clicked as a user would, through XTest. It reads its requests whenever it
// is asked something.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <string>

#include "child_process.hpp"
#include "x11_windows.hpp"

namespace plexa::test {

class SystemTray {
 public:
  SystemTray() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    // An icon window may be gone by the time its request is read: that error
    // is expected, not fatal.
    previous_handler_ = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Window root = DefaultRootWindow(display_);
    XSetWindowAttributes unmanaged{};
    unmanaged.override_redirect = True;  // a panel's place is its own, not the window manager's
    tray_ = XCreateWindow(display_, root, origin, origin, slot, slot, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect, &unmanaged);
    XSelectInput(display_, tray_, StructureNotifyMask);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
    XSetSelectionOwner(display_, atom(selection.c_str()), tray_, CurrentTime);
    send_client_message(display_, root, root, "MANAGER",
                        {CurrentTime, static_cast<long>(atom(selection.c_str())), static_cast<long>(tray_)},
                        StructureNotifyMask);
    XMapRaised(display_, tray_);
    XFlush(display_);
  }
  ~SystemTray() {
    if (display_ == nullptr) return;
    XCloseDisplay(display_);
    XSetErrorHandler(previous_handler_);
  }
  SystemTray(const SystemTray&) = delete;
  SystemTray& operator=(const SystemTray&) = delete;

  // Waits until an icon has docked (its request read, the icon embedded).
  bool dock(std::chrono::milliseconds limit) {
    return display_ != nullptr && eventually([&] { return docks() > 0; }, limit);
  }

  // How many times an icon docked so far.
  std::size_t docks() { return (pump(), docks_); }

  // An icon is docked and asks to be seen (its _XEMBED_INFO says mapped, or
  // says nothing).
  bool shows_icon() {
    pump();
    XWindowAttributes attributes;
    if (icon_ == None || XGetWindowAttributes(display_, icon_, &attributes) == 0) return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool mapped = true;
    if (XGetWindowProperty(display_, icon_, atom("_XEMBED_INFO"), 0, 2, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && format == 32 && count == 2) {
      mapped = (reinterpret_cast<unsigned long*>(data)[1] & 1) != 0;
    }
    if (data != nullptr) XFree(data);
    return mapped && attributes.map_state == IsViewable;
  }

  // A left click on the icon.
  void click_icon() {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), origin + slot / 2, origin + slot / 2, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
  }

  // A right click on the icon until its menu is open, then the menu's last
  // item chosen with the keyboard (Up from no selection is the last item).
  // An open menu holds the keyboard. A click that reaches the icon before
  // it is ready for clicks opens nothing: after a while without a menu the
  // icon is clicked again, each time after a longer while, so that a slow
  // menu is not closed by the next click. False when no menu ever opened.
  bool choose_last_menu_item() {
    using namespace std::chrono_literals;
    bool opened = false;
    for (auto patience = 2s; !opened && patience <= 64s; patience *= 2) {
      XTestFakeMotionEvent(display_, DefaultScreen(display_), origin + slot / 2, origin + slot / 2, CurrentTime);
      XTestFakeButtonEvent(display_, 3, True, CurrentTime);
      XTestFakeButtonEvent(display_, 3, False, CurrentTime);
      XFlush(display_);
      opened = eventually([&] { return keyboard_held_by_another_client(); }, patience);
    }
    if (!opened) return false;
    for (KeySym key : {XK_Up, XK_Return}) {
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), True, CurrentTime);
      XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, key), False, CurrentTime);
    }
    XFlush(display_);
    return true;
  }

 private:
  static constexpr int origin = 100;
  static constexpr int slot = 24;

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  bool keyboard_held_by_another_client() {
    const int grabbed =
        XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (grabbed == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);
    XSync(display_, False);
    return grabbed == AlreadyGrabbed;
  }

  // Embeds every icon that asked to dock since the last look.
  void pump() {
    if (display_ == nullptr) return;
    const Atom opcode = atom("_NET_SYSTEM_TRAY_OPCODE");
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type != ClientMessage || event.xclient.message_type != opcode || event.xclient.data.l[1] != 0) continue;
      // GTK may replace its icon window right after the first request.
      const auto icon = static_cast<Window>(event.xclient.data.l[2]);
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display_, icon, &attributes) == 0) continue;
      embed(icon);
    }
  }

  void embed(Window icon) {
    // As the protocol asks: when the tray ends, the icon goes back to the
    // root window instead of being destroyed with it.
    XAddToSaveSet(display_, icon);
    XReparentWindow(display_, icon, tray_, 0, 0);
    XResizeWindow(display_, icon, slot, slot);
    constexpr long embedded_notify = 0;
    send_client_message(display_, icon, icon, "_XEMBED", {CurrentTime, embedded_notify, 0, static_cast<long>(tray_)});
    XMapWindow(display_, icon);
    XFlush(display_);
    icon_ = icon;
    ++docks_;
  }

  Display* display_;
  Window tray_ = 0;
  Window icon_ = None;
  std::size_t docks_ = 0;
  XErrorHandler previous_handler_ = nullptr;
};

}  // namespace plexa::test
