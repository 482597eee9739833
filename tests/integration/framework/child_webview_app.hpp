// The app of the child webview tests: a window with a page of its own and,
// over its right half, the child webview "ads". run() never returns, so the
// app runs in a death-test child and reports through its exit code.
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "framework/child_webview.hpp"
#include "framework/gtk.hpp"
#include "run_limit.hpp"
#include "../../unit/framework/memory_assets.hpp"

namespace plexa::fw::test {

// Runs the app `identifier`: its window "main", 600 x 400 logical px,
// showing `page`; when `fill` is given, over the window's right half the
// child webview "ads" (300 x 400), whose settings `fill` completes. Then
// `started` runs, on the main thread, before the main loop does.
[[noreturn]] inline void run_child_webview_app(const std::string& identifier, const std::string& page,
                                               std::function<void(const App&, ChildWebviewSettings&)> fill,
                                               std::function<void(const App&)> started = {}) {
  end_without_a_verdict_after_a_limit();
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  auto made = make_gtk_backend();
  if (!made) std::_Exit(5);
  Context context;
  context.product_name = "Plexa Test";
  context.identifier = identifier;
  context.assets = std::make_shared<MemoryAssets>(std::map<std::string, std::string>{{"/index.html", page}});
  AppBuilder builder;
  builder.setup([fill, started](const App& app) -> std::expected<void, std::string> {
    WindowSettings settings;
    settings.label = "main";
    settings.inner_size = LogicalSize{600, 400};
    if (auto window = create_window(app, settings); !window) return std::unexpected(window.error());
    if (fill) {
      ChildWebviewSettings child;
      child.label = "ads";
      child.parent = "main";
      child.position = {300, 0};
      child.size = {300, 400};
      fill(app, child);
      if (auto view = create_child_webview(app, child); !view) return std::unexpected(view.error());
    }
    if (started) started(app);
    return {};
  });
  auto app = builder.build(std::move(context), std::move(*made));
  if (!app) std::_Exit(6);
  run(*app, [](const App&, const RunEvent&) {});
}

}  // namespace plexa::fw::test
