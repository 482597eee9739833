#include <algorithm>
#include <memory>

#include "lib/core.hpp"
#include "lib/lib.hpp"
#include "lib/quit.hpp"
#include "status.hpp"

namespace plexa {
namespace {

constexpr fw::Color main_background{10, 11, 13, 255};
constexpr fw::LogicalSize main_default_size{1440, 900};
constexpr fw::LogicalSize main_min_size{640, 560};

}  // namespace

std::expected<fw::Window, std::string> lib_build_main_window(const fw::App& app) {
  fw::WindowSettings settings;
  settings.label = "main";
  settings.url = "index.html";
  settings.title = "Plexa";
  settings.inner_size = main_default_size;
  settings.min_inner_size = main_min_size;
  settings.center = true;
  settings.decorations = false;
  settings.background_color = main_background;
  return fw::create_window(app, std::move(settings));
}

void lib_on_second_launch(const fw::App& app, const std::vector<std::string>& argv,
                          const std::string& /*cwd*/) {
  if (std::ranges::find(argv, std::string("--quit")) != argv.end()) {
    lib_quit(app, "a second launch asked to quit");
    return;
  }
  if (auto main = app.get_window("main")) {
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
    status_log_app(app, "second launch: the open window brought forward");
    return;
  }
  status_log_app(app, "second launch with no main window: opening it again");
  app.spawn_task([app] { (void)lib_build_main_window(app); });
}

}  // namespace plexa
