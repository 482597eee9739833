/*
 * Opens the main window, restores its placement after an update and carries out what its events
 * ask. Building reads the Core record and the updater's saved placement, turns them into a plan,
 * creates the window and then attaches its hooks. Closing the window only puts it away, unless a
 * quit has begun; its destruction closes the panels and exits the program. The hooks lock weak
 * handles at each event and do nothing once the application is gone.
 */
#include "lib/main_window.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "core/core.hpp"
#include "manifest/commands/commands.hpp"
#include "lib/lib.hpp"
#include "lib/quit.hpp"
#include "core/window_labels.hpp"
#include "ingame/overlay/panels.hpp"
#include "ingame/shown.hpp"
#include "core/status.hpp"
#include "core/tray.hpp"
#include "core/vfs.hpp"
#include "core/watchdog.hpp"
#include "core/window.hpp"

namespace plexa {

namespace {

// Closures that a window keeps hold the application weakly: a window must
// not keep its application alive.
using WeakApp = std::weak_ptr<fw::AppCore>;

// The page file store has no first-run marker yet: write it. True when this
// is the first launch (the marker was written just now).
bool main_first_launch(const Core& core) {
  // The overload with an error code keeps a file system error from throwing.
  std::error_code unreadable;
  const auto marker = std::filesystem::status(core.store_dir / main_first_run_marker, unreadable);
  if (std::filesystem::exists(marker)) return false;
  // When the marker cannot be written the answer is false, so the first-run screen stays away and
  // a later build of the window tries again.
  return vfs_write_file(core.store_dir, main_first_run_marker, main_first_run_marker_text).has_value();
}

// Takes the saved placement out of the updater's record, leaving none.
std::optional<WindowPlace> main_take_place(const fw::App& app) {
  auto resume = app.try_state<UpdateResumeState>();
  if (!resume) return std::nullopt;
  // Reading and clearing happen under one lock, so a placement serves a single build. A window
  // opened again later falls back to the size rule unless a new placement was stored.
  std::lock_guard lock(resume->place_mutex);
  return std::exchange(resume->place, std::nullopt);
}

void main_emit_controls_state(const fw::App& app, const fw::Window& window) {
  (void)app.emit("window-controls:state", common::Json{{"maximized", window.is_maximized().value_or(false)},
                                                       {"fullScreen", window.is_fullscreen().value_or(false)}});
}

void main_on_close_requested(const fw::App& app, const fw::Window& window,
                             const fw::window_event::CloseRequested& request) {
  // A quit released the hooks as it began (and said so); the window's
  // destruction releases any turned on since.
  if (quit_started) return;
  // Comes before the attempt to put the window away: if that fails, the window simply stays open.
  // Letting the close go through would destroy it and so exit the program.
  request.prevent_close();
  const auto to_tray = lib_main_window_put_away(app, window);
  if (!to_tray) {
    status_log_app(app, fmt::format("the main window could not be put away: {}", to_tray.error()));
  } else if (*to_tray) {
    (void)app.emit("window:to-tray", common::Json(nullptr));
    status_log_app(app, "main window closed to the tray (the app keeps running)");
  }
  shown_check_now(app);
}

// Ctrl+Q quits where no tray shows the icon to offer Quit; where one does,
// the key is the page's, as it always was.
void main_on_key(const fw::App& app, const fw::KeyEvent& event) {
  if (lib_main_window_quits_on(event, tray_shown(app))) lib_quit(app, main_quit_key_reason);
}

void main_on_destroyed(const fw::App& app) {
  // Stands outside the Core test, as does the exit below, so both happen even when the window goes
  // before Core is registered.
  lib_release_input_hooks(app, "main window closed");
  if (app.try_state<Core>()) {
    for (const std::string_view surface : overlay_surfaces) overlay_close_panel(app, surface);
    status_log_app(app, "main window closed: panels closed, quitting");
  }
  app.exit(0);
}

}  // namespace

fw::LogicalSize main_window_size_rule(const std::optional<fw::Monitor>& primary) {
  // Written as a negated comparison so that a NaN scale is caught along with zero and negative
  // ones; each would spoil the divisions below.
  if (!primary || !(primary->scale_factor > 0)) return main_default_size;
  const double width = primary->work_area_size.width / primary->scale_factor;
  const double height = primary->work_area_size.height / primary->scale_factor;
  if (width >= main_roomy_work_area.width && height >= main_roomy_work_area.height) return main_default_size;
  // Each axis is limited by itself. A work area of 2560x1400 at scale 2 is 1280x700 logical and
  // gives 1232x652; one of 1920x800 at scale 1 gives 1440x752. On a very small screen the minimum
  // wins, even if the window is then larger than the work area.
  return {std::max(std::min(width - main_work_area_margin, main_default_size.width), main_min_size.width),
          std::max(std::min(height - main_work_area_margin, main_default_size.height), main_min_size.height)};
}

bool main_window_place_on_monitors(const WindowPlace& place, const std::vector<fw::Monitor>& monitors) {
  // Only the centre counts. A placement at 1800,100 sized 800x600 has its centre at 2200,400, so a
  // lone 1920x1080 monitor at scale 1 rejects it although its left part would show there.
  const double x = place.x + place.w * 0.5;
  const double y = place.y + place.h * 0.5;
  return std::ranges::any_of(monitors, [&](const fw::Monitor& monitor) {
    if (!(monitor.scale_factor > 0)) return false;
    const double left = monitor.position.x / monitor.scale_factor;
    const double top = monitor.position.y / monitor.scale_factor;
    const double right = left + monitor.size.width / monitor.scale_factor;
    const double bottom = top + monitor.size.height / monitor.scale_factor;
    return x >= left && x < right && y >= top && y < bottom;
  });
}

MainWindowPlan main_window_plan(const std::expected<std::optional<fw::Monitor>, std::string>& primary,
                                const std::optional<WindowPlace>& place,
                                const std::expected<std::vector<fw::Monitor>, std::string>& monitors) {
  MainWindowPlan plan;
  // A failed monitor query is treated like an unknown monitor and gives the default size.
  plan.inner_size = main_window_size_rule(primary.value_or(std::nullopt));
  // Returning here drops the whole placement, not just its position: a window saved hidden on a
  // monitor that is gone opens visible, focused and centred.
  if (!place || !monitors || !main_window_place_on_monitors(*place, *monitors)) return plan;
  plan.inner_size = {place->w, place->h};
  plan.position = fw::LogicalPosition{place->x, place->y};
  plan.visible = place->visible;
  plan.focused = place->focused;
  plan.maximized = place->maximized;
  plan.minimize_after_build = place->minimized;
  return plan;
}

// Builds the JavaScript string by hand. Quotes and backslashes get a backslash in front, so a
// route a"b becomes "#a\"b"; line breaks are not escaped, so a route must not contain any.
std::string main_first_run_script(std::string_view route) {
  std::string literal = "\"#";
  for (const char c : route) {
    if (c == '"' || c == '\\') literal += '\\';
    literal += c;
  }
  literal += '"';
  return "if(!location.hash)location.hash=" + literal + ";";
}

void window_on_main_page_load(const fw::App& app, const fw::PageLoad& load) {
  if (load.phase == fw::PageLoad::Phase::finished) status_log_to(app, "window", "main page loaded");
}

bool lib_main_window_quits_on(const fw::KeyEvent& event, bool tray_shows_icon) {
  // Both letter cases are accepted because caps lock can give a capital Q without shift being
  // held.
  return !tray_shows_icon && event.phase == fw::KeyEvent::Phase::pressed && event.control && !event.shift &&
         !event.alt && !event.super && (event.key == "q" || event.key == "Q");
}

std::expected<bool, std::string> lib_main_window_put_away(const fw::App& app, const fw::Window& window) {
  // The tray is asked at each close, so the outcome follows its present state. If hiding fails,
  // the error is returned and minimising is not tried.
  if (tray_shown(app)) {
    if (auto hidden = window.hide(); !hidden) return std::unexpected(hidden.error());
    return true;
  }
  if (auto minimised = window.minimize(); !minimised) return std::unexpected(minimised.error());
  status_log_app(app, "main window minimised: no tray shows the icon to bring it back");
  return false;
}

void lib_on_main_window_event(const fw::App& app, const fw::Window& window, const fw::WindowEvent& event) {
  if (std::holds_alternative<fw::window_event::Resized>(event)) {
    main_emit_controls_state(app, window);
    // Gaining focus counts as being shown, while losing it matches no branch and is ignored.
    shown_check_now(app);
  } else if (const auto* focus = std::get_if<fw::window_event::Focused>(&event); focus && focus->focused) {
    shown_update(app, ShownReason::shown);
    shown_check_now(app);
  } else if (const auto* request = std::get_if<fw::window_event::CloseRequested>(&event)) {
    main_on_close_requested(app, window, *request);
  } else if (std::holds_alternative<fw::window_event::Destroyed>(event)) {
    main_on_destroyed(app);
  }
}

std::expected<fw::Window, std::string> lib_build_main_window(const fw::App& app) {
  auto core = app.try_state<Core>();
  // Checked before the first-run marker is written and the placement is taken, so a call that
  // comes too early uses up neither.
  if (!core) return std::unexpected(std::string("the main window needs the core record"));
  const bool first_launch = main_first_launch(*core);

  fw::WindowSettings settings;
  settings.label = "main";
  settings.url = "index.html";
  settings.title = "Plexa";
  if (first_launch) {
    status_log_app(app, "first launch: opening the first-run screen");
    settings.initialization_script = main_first_run_script(main_first_run_route);
  }

  const std::optional<WindowPlace> place = main_take_place(app);
  // The monitors are queried only when there is a placement to test. Otherwise an empty list
  // stands in, which the plan never looks at.
  const MainWindowPlan plan =
      main_window_plan(app.primary_monitor(), place,
                       place ? app.monitors() : std::expected<std::vector<fw::Monitor>, std::string>());
  settings.inner_size = plan.inner_size;
  settings.min_inner_size = main_min_size;
  settings.position = plan.position;
  // Centring is asked for only without a restored position, so the two settings do not compete.
  settings.center = !plan.position;
  settings.visible = plan.visible;
  settings.focused = plan.focused;
  settings.maximized = plan.maximized;
  settings.decorations = false;
  settings.background_color = main_background;
  window_browser_args(settings);
  const WeakApp weak_app = app.core();
  settings.on_page_load = [weak_app](const fw::PageLoad& load) {
    if (auto app_core = weak_app.lock()) window_on_main_page_load(fw::App(app_core), load);
  };
  window_keep_to_app_pages(app, settings);

  // The settings are moved away here, so anything they should carry, the page-load hook included,
  // must be set above this line.
  auto window = fw::create_window(app, std::move(settings));
  if (!window) return window;
  if (plan.minimize_after_build) (void)window->minimize();
  watchdog_attach(app, *window);
  window_guard_lone_alt(app, *window);
  window_icon_for_dpi(*window);
  if (const auto handle = window->native_handle(); handle && *handle != 0) {
    // The exchange returns the handle held before. Zero means that none was recorded, and the
    // watch is started; building over an earlier handle only replaces it.
    if (main_window_handle.exchange(*handle) == 0) shown_start_watch(app);
  }

  // The closure belongs to the window, so a strong handle to that same window would keep it alive
  // forever. Both locks must succeed before the event is handled.
  window->on_window_event(
      [weak_app, weak_window = std::weak_ptr(window->impl())](const fw::WindowEvent& event) {
        auto app_core = weak_app.lock();
        auto impl = weak_window.lock();
        if (app_core && impl) lib_on_main_window_event(fw::App(app_core), fw::Window(impl), event);
      });
  window->on_key([weak_app](const fw::KeyEvent& event) {
    if (auto app_core = weak_app.lock()) main_on_key(fw::App(app_core), event);
    return false;
  });
  return window;
}

void lib_reopen_main_window(const fw::App& app) {
  if (auto window = lib_build_main_window(app); !window) {
    status_log_app(app, fmt::format("could not open the main window again: {}", window.error()));
  }
}

void lib_on_second_launch(const fw::App& app, const std::vector<std::string>& argv,
                          const std::string& /*cwd*/) {
  // Tested first, so a launch that asks to quit neither raises the window nor opens it again.
  if (std::ranges::find(argv, quit_switch) != argv.end()) {
    lib_quit(app, "a second launch asked to quit");
    return;
  }
  // The window is restored and shown before it is given focus, since a minimised or hidden one has
  // nothing to focus. Failures are ignored, so each step is tried even if the one before it
  // failed.
  if (auto main = app.get_window("main")) {
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
    status_log_app(app, "second launch: the open window brought forward");
    return;
  }
  status_log_app(app, "second launch with no main window: opening it again");
  // The build runs as a task so that this handler returns without waiting for it; the copied
  // handle keeps the application alive until then.
  app.spawn_task([app] { lib_reopen_main_window(app); });
}

}  // namespace plexa

namespace plexa::commands {

CommandResult cmd_app_quit(const CommandCall& call, const AppQuitArgs&) {
  // The button passes its own reason, which sets this quit apart from the one by Ctrl+Q.
  lib_quit(call.app, main_quit_button_reason);
  return common::Json(nullptr);
}

}  // namespace plexa::commands
