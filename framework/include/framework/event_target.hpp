// What a page's event listener is bound to.
#pragma once

#include <string>

namespace plexa::fw {

// The page names it when it listens:
//   absent, null, {"kind":"any"}            any: hears every event of its name
//   {"kind":"anyLabel","label":L}           any window, webview or webview
//                                           window labelled L
//   {"kind":"app"}                          the application
//   L (a string), {"kind":"window","label":L},
//   {"kind":"webview","label":L}, {"kind":"webviewWindow","label":L}
//                                           that one window, webview or
//                                           webview window (a window's page
//                                           has the window's label)
struct EventTarget {
  enum class Kind { any, any_label, app, window, webview, webview_window };
  Kind kind = Kind::any;
  std::string label;  // empty for any and app

  bool has_label() const { return kind != Kind::any && kind != Kind::app; }
};

}  // namespace plexa::fw
