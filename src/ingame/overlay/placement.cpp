/*
 * Lays out the overlay panels as the main page asks and lets a panel's own page drag it. A layout
 * request is compared with the stored entry to make a plan, which is then carried out on the
 * window. A drag runs on a detached thread that follows the pointer and reports the final bounds.
 * Both share the overlay state under its mutex: while a surface is marked as dragged, a layout
 * request leaves its bounds alone.
 */
#include "ingame/overlay/placement.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <thread>

#include "manifest/commands/commands.hpp"
#include "common/threads.hpp"
#include "core/ipc.hpp"
#include "core/core.hpp"
#include "core/window_labels.hpp"
#include "ingame/overlay/panels.hpp"
#include "ingame/overlay/track.hpp"
#include "core/status.hpp"

namespace plexa {
namespace {

constexpr double zoom_epsilon = 1e-6;
constexpr std::size_t title_max_bytes = 512;
constexpr auto keeper_period = std::chrono::seconds(5);
constexpr auto drag_step = std::chrono::milliseconds(8);
constexpr auto drag_limit = std::chrono::seconds(60);

// Clamps before the cast, because converting an out-of-range double to an integer is undefined
// behaviour: 3e9 becomes 2147483647.
std::int32_t clamp_i32(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<std::int32_t>(std::clamp(value, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                              static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

double normalised_zoom(const std::optional<double>& zoom) {
  if (!zoom || !std::isfinite(*zoom)) return 1.0;
  return std::clamp(*zoom, 0.5, 2.0);
}

common::Json finite_or_null(double value) { return std::isfinite(value) ? common::Json(value) : common::Json(nullptr); }

// The scale serves as a factor and as a divisor, so an unknown, zero, negative or non-finite one
// becomes 1.0.
double usable_scale(const fw::Window& window) {
  const double scale = window.scale_factor().value_or(1.0);
  return std::isfinite(scale) && scale > 0 ? scale : 1.0;
}

}  // namespace

// std::round takes halves away from zero: at scale 1.5 an x of -10 gives -15, and a width of 101
// gives 151.5, hence 152.
fw::PhysicalRect overlay_physical_rect(const commands::Rect& bounds, double scale) {
  const std::int32_t width = std::max(clamp_i32(std::round(bounds.width * scale)), 1);
  const std::int32_t height = std::max(clamp_i32(std::round(bounds.height * scale)), 1);
  return {clamp_i32(std::round(bounds.x * scale)), clamp_i32(std::round(bounds.y * scale)),
          static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// The entry is built from the request alone: a plate or grab height left out is not carried over
// from `old`, which serves just for comparison. With no old entry the panel counts as hidden,
// click-through and at zoom 1.0.
ApplyPlan overlay_apply_plan(const ApplyRequest& request, const std::optional<PanelEntry>& old, bool dragging_this,
                             double scale) {
  ApplyPlan plan;
  PanelEntry& entry = plan.entry;
  entry.zoom = normalised_zoom(request.zoom);
  const double old_zoom = old ? old->zoom : 1.0;
  plan.zoom_changed = std::abs(entry.zoom - old_zoom) > zoom_epsilon;
  if (request.bounds && !dragging_this) plan.move = overlay_physical_rect(*request.bounds, scale);
  if (request.visible) entry.grab_width = request.grab_width;
  if (const auto& plate = request.plate;
      plate && std::isfinite(plate->x) && std::isfinite(plate->y) && plate->width > 0 && plate->height > 0) {
    entry.plate = PanelRect{plate->x, plate->y, plate->width, plate->height};
  }
  const double grab_height = request.grab_height.value_or(0.0);
  entry.grab_height = std::isfinite(grab_height) && grab_height >= 0 ? grab_height : 0.0;
  entry.grip_on_right = !(request.anchor == "tr" || request.anchor == "br");
  entry.visible = request.visible;
  entry.take_mouse = request.take_mouse;
  // A hidden panel is click-through even with take_mouse set; a visible one takes the mouse when
  // asked to.
  entry.click_through = !(request.visible && request.take_mouse);
  // A new panel starts click-through.
  plan.set_click_through = entry.click_through != (old ? old->click_through : true);
  // Becoming visible wins over the recheck, so a first show with bounds gives `show` alone. An
  // already visible panel is rechecked when bounds come, even if a drag held back the move.
  const bool was_visible = old && old->visible;
  if (request.visible && !was_visible) {
    plan.show = ApplyPlan::Show::show;
  } else if (request.visible && request.bounds) {
    plan.show = ApplyPlan::Show::recheck;
  } else if (!request.visible && was_visible) {
    plan.show = ApplyPlan::Show::hide;
  }
  return plan;
}

void overlay_keep_topmost(const fw::App& app) {
  auto core = app.try_state<Core>();
  if (!core) return;
  std::vector<std::string> visible;
  {
    // The names are copied so that the window calls below run without the mutex held.
    std::lock_guard lock(core->overlay->mutex);
    for (const auto& [surface, entry] : core->overlay->panels) {
      if (entry.visible) visible.push_back(surface);
    }
  }
  for (const std::string& surface : visible) {
    if (auto panel = app.get_window(*overlay_label(surface))) (void)fw::window_raise(*panel);
  }
}

// Never returns, so it needs its own thread; the first raise comes 5 s after the start.
void overlay_topmost_keeper(const fw::App& app) {
  for (;;) {
    std::this_thread::sleep_for(keeper_period);
    overlay_keep_topmost(app);
  }
}

void overlay_drag_begin(const fw::App& app, const std::string& surface) {
  if (auto core = app.try_state<Core>()) {
    std::lock_guard lock(core->overlay->mutex);
    core->overlay->dragging = surface;
  }
  (void)app.emit_to("main", "overlay:drag", common::Json{{"surface", surface}, {"phase", "begin"}});
}

void overlay_drag_end(const fw::App& app, const std::string& surface, fw::PhysicalRect rect, double scale) {
  if (auto core = app.try_state<Core>()) {
    std::lock_guard lock(core->overlay->mutex);
    // The mark is cleared just when it is still this surface's; the event below is sent in both
    // cases.
    if (core->overlay->dragging == surface) core->overlay->dragging.reset();
  }
  const double s = std::isfinite(scale) && scale > 0 ? scale : 1.0;
  const common::Json bounds{{"x", finite_or_null(rect.x / s)},
                            {"y", finite_or_null(rect.y / s)},
                            {"width", finite_or_null(rect.width / s)},
                            {"height", finite_or_null(rect.height / s)}};
  (void)app.emit_to("main", "overlay:drag", common::Json{{"surface", surface}, {"phase", "end"}, {"bounds", bounds}});
}

// A 200x50 panel at (100, 100), pressed at (110, 105) with the pointer now at (150, 125), goes to
// (140, 120). Within a 300x200 area at the origin, x is at most 300 - 200 = 100, giving (100,
// 120).
platform::ScreenPoint overlay_drag_point(const platform::ScreenRect& start, platform::ScreenPoint press,
                                         platform::ScreenPoint at, const std::optional<platform::ScreenRect>& within) {
  platform::ScreenPoint next{start.x + at.x - press.x, start.y + at.y - press.y};
  if (!within) return next;
  // The max comes last so that the left and top edges win for a panel larger than the area;
  // std::clamp requires its bounds in order.
  next.x = std::max(std::min(next.x, within->x + within->width - start.width), within->x);
  next.y = std::max(std::min(next.y, within->y + within->height - start.height), within->y);
  return next;
}

// Blocks until the button is up or the limit is reached. Positions are worked out from the press,
// not from the last step, so missed readings do not add up; a failed reading leaves the panel in
// place.
void overlay_drag_follow(const fw::App& app, platform::Desktop& desktop, common::Clock& clock, const DragStart& start) {
  const auto began = clock.monotonic_now();
  platform::ScreenPoint last{start.rect.x, start.rect.y};
  while (desktop.button1_down() && clock.monotonic_now() - began < drag_limit) {
    if (const auto cursor = desktop.pointer()) {
      const platform::ScreenPoint next = overlay_drag_point(start.rect, start.cursor, *cursor, start.within);
      if (next != last) {
        (void)desktop.move(start.window, next);
        last = next;
      }
    }
    clock.sleep_for(drag_step);
  }
  // Reports the last position asked for, not one read back. A negative size becomes 0, since the
  // cast would make it huge.
  overlay_drag_end(app, start.surface,
                   {last.x, last.y, static_cast<std::uint32_t>(std::max(start.rect.width, 0)),
                    static_cast<std::uint32_t>(std::max(start.rect.height, 0))},
                   start.scale);
}

}  // namespace plexa

namespace plexa::commands {

// The checks that can fail come before anything is changed. Later window calls have their results
// dropped, so a null answer does not prove that they succeeded.
CommandResult cmd_overlay_apply(const CommandCall& call, const OverlayApplyArgs& args) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  const auto label = overlay_label(args.surface);
  if (!label) return std::unexpected(std::string("unknown surface"));
  auto panel = call.app.get_window(*label);
  if (!panel) return std::unexpected(std::string("overlay not open"));
  auto core = core_state(call.app);
  if (!core) return std::unexpected(core.error());
  OverlayPanels& overlay = *(*core)->overlay;

  std::optional<PanelEntry> old;
  bool dragging_this = false;
  {
    std::lock_guard lock(overlay.mutex);
    if (auto found = overlay.panels.find(args.surface); found != overlay.panels.end()) old = found->second;
    dragging_this = overlay.dragging == args.surface;
  }
  const ApplyRequest request{args.visible, args.take_mouse, args.grab_width, args.grab_height, args.zoom,
                             args.bounds,  args.plate,      args.anchor};
  const ApplyPlan plan = overlay_apply_plan(request, old, dragging_this, usable_scale(*panel));
  const double old_zoom = old ? old->zoom : 1.0;
  // Shrink the page before the window, grow it after: it never overflows.
  if (plan.zoom_changed && plan.entry.zoom < old_zoom) (void)fw::window_set_zoom(*panel, plan.entry.zoom);
  if (plan.move) (void)fw::window_set_physical_bounds(*panel, *plan.move);
  if (plan.zoom_changed && plan.entry.zoom > old_zoom) (void)fw::window_set_zoom(*panel, plan.entry.zoom);
  {
    std::lock_guard lock(overlay.mutex);
    overlay.panels[args.surface] = plan.entry;
  }
  if (plan.set_click_through) overlay_set_click_through(*panel, plan.entry.click_through);
  switch (plan.show) {
    // The page hears it is visible before the window is shown; on hiding it is told after the hide
    // call.
    case ApplyPlan::Show::show:
      (void)call.app.emit_to(*label, "native:visible", common::Json{{"on", true}});
      (void)panel->show();
      (void)fw::window_raise(*panel);
      overlay_frameless_check_panel(call.app, args.surface, *panel, "a show");
      break;
    case ApplyPlan::Show::recheck:
      overlay_frameless_check_panel(call.app, args.surface, *panel, "a resize");
      break;
    case ApplyPlan::Show::hide:
      (void)panel->hide();
      (void)call.app.emit_to(*label, "native:visible", common::Json{{"on", false}});
      break;
    case ApplyPlan::Show::none:
      break;
  }
  return common::Json(nullptr);
}

CommandResult cmd_overlay_close(const CommandCall& call, const OverlayCloseArgs& args) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  overlay_close_panel(call.app, args.surface);
  return common::Json(nullptr);
}

CommandResult cmd_overlay_topmost(const CommandCall& call, const OverlayTopmostArgs&) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  overlay_keep_topmost(call.app);
  return common::Json(nullptr);
}

CommandResult cmd_overlay_displays(const CommandCall& call, const OverlayDisplaysArgs&) {
  common::Json out = common::Json::array();
  if (!call.app.get_window("main")) return out;
  const auto monitors = call.app.monitors();
  if (!monitors) return out;
  for (const fw::Monitor& monitor : *monitors) {
    // A monitor 2560 pixels wide at scale 1.25 is reported as 2048, with the raw 2560 under `px`.
    // Non-finite quotients become null.
    const double scale = monitor.scale_factor;
    out.push_back(common::Json{{"x", finite_or_null(monitor.position.x / scale)},
                               {"y", finite_or_null(monitor.position.y / scale)},
                               {"width", finite_or_null(monitor.size.width / scale)},
                               {"height", finite_or_null(monitor.size.height / scale)},
                               {"scale", finite_or_null(scale)},
                               {"px",
                                {{"x", monitor.position.x},
                                 {"y", monitor.position.y},
                                 {"width", monitor.size.width},
                                 {"height", monitor.size.height}}}});
  }
  return out;
}

CommandResult cmd_overlay_title(const CommandCall& call, const OverlayTitleArgs& args) {
  // The surface comes from the caller's window label, so a panel sets no title but its own.
  const auto surface = overlay_surface_of_label(call.caller.window_label);
  if (!surface) return std::unexpected(std::string("not an overlay window"));
  // Counts bytes, not characters: 200 characters of three UTF-8 bytes each make 600 and are
  // refused.
  if (args.title.size() > title_max_bytes) return std::unexpected(std::string("title too long"));
  if (auto sent = call.app.emit_to("main", "overlay:title",
                                   common::Json{{"surface", std::string(*surface)}, {"title", args.title}});
      !sent) {
    return std::unexpected(sent.error());
  }
  return common::Json(nullptr);
}

// Measures once, marks the surface as dragged and leaves the following to a thread. A null answer
// means the drag has started or one was already running; the end reaches the main page as an
// event.
CommandResult cmd_overlay_drag(const CommandCall& call, const OverlayDragArgs&) {
  const auto surface = overlay_surface_of_label(call.caller.window_label);
  if (!surface) return std::unexpected(std::string("not an overlay window"));
  const auto label = overlay_label(*surface);
  if (!label) return std::unexpected(std::string("unknown surface"));
  auto panel = call.app.get_window(*label);
  if (!panel) return std::unexpected(std::string("overlay not open"));
  auto core = core_state(call.app);
  if (!core) return std::unexpected(core.error());
  {
    // An early way out that spares the measuring; the binding test is the later one, made together
    // with the set.
    std::lock_guard lock((*core)->overlay->mutex);
    if ((*core)->overlay->dragging) return common::Json(nullptr);
  }
  auto desktop = call.app.try_state<platform::Desktop>();
  if (!desktop) return std::unexpected(std::string("no cursor position"));
  const auto handle = panel->native_handle();
  if (!handle) return std::unexpected(handle.error());
  DragStart start{std::string(*surface), *handle, {}, {}, usable_scale(*panel)};
  const auto cursor = desktop->pointer();
  if (!cursor) return std::unexpected(std::string("no cursor position"));
  const auto rect = desktop->geometry(*handle);
  if (!rect) return std::unexpected(rect.error());
  start.cursor = *cursor;
  start.rect = *rect;
  // Read once, so the area stays fixed even if the game window moves during the drag.
  start.within = overlay_followed_game_client(*desktop);
  {
    // Test and set in one hold: two presses never start two movers.
    std::lock_guard lock((*core)->overlay->mutex);
    if ((*core)->overlay->dragging) return common::Json(nullptr);
    (*core)->overlay->dragging = start.surface;
  }
  (void)call.app.emit_to("main", "overlay:drag", common::Json{{"surface", start.surface}, {"phase", "begin"}});
  // The thread outlives this call, so it captures its own copies and no reference to `call` or the
  // locals.
  const fw::App app = call.app;
  auto thread = common::spawn_named("", [app, desktop, clock = (*core)->clock, start] {
    overlay_drag_follow(app, *desktop, *clock, start);
  });
  // With no thread to clear the mark, later drags would be turned away, so the drag ends here with
  // the starting rectangle as its final bounds.
  if (!thread) {
    overlay_drag_end(app, start.surface,
                     {start.rect.x, start.rect.y, static_cast<std::uint32_t>(start.rect.width),
                      static_cast<std::uint32_t>(start.rect.height)},
                     start.scale);
    return std::unexpected(thread.error());
  }
  thread->detach();
  return common::Json(nullptr);
}

}  // namespace plexa::commands
