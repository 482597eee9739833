// An application on the display as the overlay runs in `plexa`: the GTK
// backend, the program's core and the X11 desktop, pages held in memory, and
// its main window open on main.html. The caller runs GTK's loop.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "framework/app.hpp"
#include "framework/gtk.hpp"
#include "core/core.hpp"
#include "platform/desktop.hpp"
#include "../unit/framework/memory_assets.hpp"

namespace plexa::test {

struct OverlayHost {
  std::shared_ptr<platform::Desktop> desktop;
  std::shared_ptr<Core> core;
  std::optional<fw::App> app;
};

// Builds the application from the caller's builder (its invoke handler and
// services) with its core storing under `store`.
inline std::expected<OverlayHost, std::string> overlay_host_start(fw::AppBuilder builder,
                                                                  const std::filesystem::path& store,
                                                                  std::map<std::string, std::string> pages,
                                                                  fw::LogicalPosition main_at) {
  auto backend = fw::make_gtk_backend();
  if (!backend) return std::unexpected(backend.error());
  OverlayHost host;
  host.desktop = platform::make_x11_desktop();
  builder.manage(host.desktop);
  host.core = std::make_shared<Core>(store, std::nullopt, std::make_shared<common::SystemClock>());
  builder.manage(host.core);
  fw::Context context;
  context.product_name = "Plexa";
  context.version = "0.99.0";
  context.identifier = "plexa-app";
  context.assets = std::make_shared<fw::test::MemoryAssets>(std::move(pages));
  auto app = builder.build(std::move(context), std::move(*backend));
  if (!app) return std::unexpected(app.error());
  host.app = *app;
  fw::WindowSettings settings;
  settings.label = "main";
  settings.url = "main.html";
  settings.title = "Plexa";
  settings.inner_size = fw::LogicalSize{400, 300};
  settings.position = main_at;
  if (auto window = fw::create_window(*host.app, settings); !window) return std::unexpected(window.error());
  return host;
}

}  // namespace plexa::test
