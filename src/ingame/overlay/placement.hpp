// Placing the panels: the main page's layout (`overlay_apply`), the drag of
// a panel by its own page, the keeper that holds visible panels on top, and
// the panel commands around them. Log category `overlay`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "manifest/commands/args.hpp"
#include "common/clock.hpp"
#include "framework/app.hpp"
#include "framework/panel.hpp"
#include "ingame/overlay/state.hpp"
#include "platform/desktop.hpp"

namespace plexa {

// The page's bounds in physical pixels: each value times the scale,
// rounded, clamped to 32 bits (NaN = 0), the size at least 1.
fw::PhysicalRect overlay_physical_rect(const commands::Rect& bounds, double scale);

// What `overlay_apply` does, decided before any window is touched.
struct ApplyPlan {
  PanelEntry entry;
  bool zoom_changed = false;
  std::optional<fw::PhysicalRect> move;  // nothing: bounds absent, or dragging
  bool set_click_through = false;        // the click-through state changes
  enum class Show { none, show, hide, recheck } show = Show::none;
};

struct ApplyRequest {
  bool visible = false;
  bool take_mouse = false;
  std::optional<double> grab_width;
  std::optional<double> grab_height;
  std::optional<double> zoom;
  std::optional<commands::Rect> bounds;
  std::optional<commands::Rect> plate;
  std::optional<std::string> anchor;
};

ApplyPlan overlay_apply_plan(const ApplyRequest& request, const std::optional<PanelEntry>& old, bool dragging_this,
                             double scale);

// Raises every visible panel.
void overlay_keep_topmost(const fw::App& app);
// The keeper thread's body: forever, every 5 s, overlay_keep_topmost.
void overlay_topmost_keeper(const fw::App& app);

// Marks the surface as dragged and tells the main page the drag began.
void overlay_drag_begin(const fw::App& app, const std::string& surface);
// Ends the drag of that surface and tells the main page the final bounds
// (physical pixels over the scale).
void overlay_drag_end(const fw::App& app, const std::string& surface, fw::PhysicalRect rect, double scale);

struct DragStart {
  std::string surface;
  WindowHandle window = 0;
  platform::ScreenRect rect;
  platform::ScreenPoint cursor;
  double scale = 1.0;
  // The followed game's client area, which the panel stays within; nothing
  // when no game is followed.
  std::optional<platform::ScreenRect> within;
};

// Where a panel dragged from `start` (its window when the button went down
// with the pointer at `press`) goes with the pointer at `at`: it keeps its
// offset to the pointer, and stays whole within `within` when there is one
// (a panel larger than that keeps to its top-left corner).
platform::ScreenPoint overlay_drag_point(const platform::ScreenRect& start, platform::ScreenPoint press,
                                         platform::ScreenPoint at, const std::optional<platform::ScreenRect>& within);

// Follows the mouse while its left button is down (at most 60 s), every
// 8 ms, then ends the drag.
void overlay_drag_follow(const fw::App& app, platform::Desktop& desktop, common::Clock& clock, const DragStart& start);

}  // namespace plexa
