// The GTK 3 + WebKitGTK backend: real windows on X11.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "framework/backend.hpp"
#include "framework/web_proxy.hpp"

typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace plexa::fw {

// Opens the X11 display on the calling thread, which becomes the main
// thread; an error when there is no display.
std::expected<std::unique_ptr<Backend>, std::string> make_gtk_backend();

// Gives the web contexts of `manager` their proxy. Every website data
// manager the program makes is given one here, before its first load: where
// the program read the desktop's setting itself, no web process reads it
// again.
void web_proxy_apply(WebKitWebsiteDataManager* manager, const WebProxy& proxy);

// When this process was started as a child webview's own process (see
// child_webview.hpp), runs it and never returns; else returns at once. Every
// program that shows child webviews calls it first thing in main, before it
// looks at its arguments or starts anything.
void run_child_webview_process_if_asked(int argc, char** argv);

}  // namespace plexa::fw
