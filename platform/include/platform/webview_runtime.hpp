// Whether pages can be shown here: the webview library (WebKitGTK 4.1) is
// installed and a display can be opened.
#pragma once

#include <optional>
#include <string>

namespace plexa::platform {

// The webview library's version ("2.44.2") when it loads and the display
// ($DISPLAY) opens; nothing otherwise. The library is only looked at, never
// initialised.
std::optional<std::string> webview_runtime_version();

// Whether the display ($DISPLAY) opens: a desktop to show windows on.
bool display_reachable();

}  // namespace plexa::platform
