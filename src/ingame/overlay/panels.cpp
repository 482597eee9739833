/*
 * Opens, closes and watches the overlay's panel windows. An open request is checked for caller,
 * surface and route, then builds a hidden, undecorated, click-through window. A task posted to the
 * main thread records that window's geometry and subscribes to its events, so the panel tracker's
 * facts follow each move, resize and destruction. A panel that gains focus gives it back to the
 * game when the game was the last window in front. A separate check measures window, client area
 * and page, refits the page if it differs, and yields a log line that is rate-limited except at
 * open.
 */
#include "ingame/overlay/panels.hpp"

#include <fmt/format.h>

#include <array>
#include <unordered_map>

#include "manifest/commands/commands.hpp"
#include "framework/panel.hpp"
#include "core/ipc.hpp"
#include "core/core.hpp"
#include "core/window_labels.hpp"
#include "ingame/overlay/placement.hpp"
#include "platform/desktop.hpp"
#include "core/status.hpp"
#include "core/watchdog.hpp"
#include "core/window.hpp"

namespace plexa {
namespace {

// Guards app_slot, which is filled by the command that opens a panel and read by the logging
// paths.
std::mutex app_slot_mutex;
std::optional<fw::App> app_slot;

// The window styles a panel is tested against. ws_popup is in the mask on purpose: it must be
// present while the others must be absent, so one masked comparison covers both.
constexpr std::uint32_t frame_styles =
    ws_popup | ws_border | ws_dlgframe | ws_sysmenu | ws_thickframe | ws_minimizebox | ws_maximizebox;
constexpr std::uint32_t edge_styles = ws_ex_dlgmodalframe | ws_ex_windowedge | ws_ex_clientedge | ws_ex_staticedge;
// Minimum time between two identical frame lines for the same surface.
constexpr auto frame_log_gap = std::chrono::seconds(60);
// Minimum time between two activation lines, counted over all panels together.
constexpr auto activation_log_gap = std::chrono::seconds(10);

std::string size_text(PixelSize size) { return fmt::format("{}x{}", size.width, size.height); }

// One open at a time per surface: a second open for the same surface waits
// for the first and then finds its window.
std::mutex& open_lock(std::string_view surface) {
  // One mutex per entry of overlay_surfaces, so opens of different surfaces don't block each
  // other. The surface must be in that list: a name that isn't there gives an index one past the
  // last lock, which is why the caller validates the name first.
  static std::array<std::mutex, overlay_surfaces.size()> locks;
  const auto at = std::ranges::find(overlay_surfaces, surface);
  return locks[static_cast<std::size_t>(at - overlay_surfaces.begin())];
}

}  // namespace

// The first app stored stays; later calls change nothing, so calling this on each open is
// harmless.
void overlay_app_fill(const fw::App& app) {
  std::lock_guard lock(app_slot_mutex);
  if (!app_slot) app_slot = app;
}

// Hands out a copy taken under the lock, so the caller can use it after the lock is released.
// Empty until a panel has been opened.
std::optional<fw::App> overlay_app() {
  std::lock_guard lock(app_slot_mutex);
  return app_slot;
}

// Drops the message while the app slot is still empty, that is, until overlay_app_fill has run
// once.
void overlay_log(const fw::App& app, std::string_view message) {
  if (overlay_app()) status_log_to(app, "overlay", message);
}

// Ties each surface to its own pages. The two fixed surfaces have exactly one route each; any
// other known surface may show the main page or the tool page carrying its own name. A surface
// "notes", if known, could load /overlay/tool/notes but not /overlay/tool/map.
bool overlay_route_allowed(std::string_view surface, std::string_view route) {
  if (surface == "skill-hud") return route == "/overlay/hud";
  if (surface == "plan-reminder") return route == "/overlay/reminder";
  if (!overlay_label(surface)) return false;
  return route == "/overlay/main" || route == fmt::format("/overlay/tool/{}", surface);
}

fw::WindowSettings overlay_panel_settings(std::string_view surface, std::string_view route,
                                          const commands::Rect& bounds) {
  fw::WindowSettings settings;
  settings.label = fmt::format("overlay-{}", surface);
  settings.url = fmt::format("index.html#{}", route);
  settings.title = fmt::format("Plexa {}", surface);
  // Whole pixels in the window system's range and a size of at least one,
  // as for the panel's later placements.
  const fw::PhysicalRect place = overlay_physical_rect(bounds, 1.0);
  // The rectangle was computed at scale 1.0, so its numbers are still logical units and are passed
  // on as such.
  settings.position = fw::LogicalPosition{static_cast<double>(place.x), static_cast<double>(place.y)};
  settings.inner_size = fw::LogicalSize{static_cast<double>(place.width), static_cast<double>(place.height)};
  // Created hidden and unable to take focus, so opening a panel neither flashes an unfinished page
  // nor pulls the keyboard from the game.
  settings.visible = false;
  settings.decorations = false;
  settings.transparent = true;
  settings.background_color = fw::Color{0, 0, 0, 0};
  settings.always_on_top = true;
  settings.resizable = false;
  settings.focused = false;
  settings.focusable = false;
  settings.skip_taskbar = true;
  settings.initialization_script = std::string(overlay_transparent_script);
  window_browser_args(settings);
  return settings;
}

void overlay_set_click_through(const fw::Window& panel, bool on) { (void)fw::window_set_click_through(panel, on); }

// Closes the window if there is one and drops the surface's entry from the shared overlay state.
// The entry is erased even when no window was found, so state can't outlive a panel that is
// already gone. Unknown surfaces are ignored.
void overlay_close_panel(const fw::App& app, std::string_view surface) {
  const auto label = overlay_label(surface);
  if (!label) return;
  if (auto panel = app.get_window(*label)) (void)panel->close();
  if (auto core = app.try_state<Core>()) {
    std::lock_guard lock(core->overlay->mutex);
    core->overlay->panels.erase(std::string(surface));
  }
}

// ---- frameless check -------------------------------------------------------

std::optional<std::string_view> overlay_frame_problem(const FrameMeasure& m) {
  // The tests run in this order and only the first problem is reported. A page of unknown size is
  // not counted as a problem.
  if (m.client != m.window) return "the client area is smaller than the window";
  // With ws_popup alone the masked value equals ws_popup and passes; adding ws_thickframe makes it
  // differ, and so does a missing ws_popup.
  if ((m.style & frame_styles) != ws_popup || (m.ex_style & edge_styles) != 0) return "the window carries frame styles";
  if (m.page && *m.page != m.client) return "the page is not the size of the window";
  return std::nullopt;
}

std::string overlay_frame_line(std::string_view surface, const FrameMeasure& m) {
  return fmt::format("FRAME on {}: window {} client {}{}{}, style 0x{:08x} ex 0x{:08x}", surface, size_text(m.window),
                     size_text(m.client),
                     m.extended_frame ? fmt::format(", extended frame {}", size_text(*m.extended_frame)) : "",
                     m.page ? fmt::format(", page {}", size_text(*m.page)) : "", m.style, m.ex_style);
}

// Measures up to three times: to find a problem, to decide on the mend with current sizes, and to
// see what the mend achieved. Returns the line to log, or nothing when the window can't be
// measured, is fine outside an open, or the same line was given recently.
std::optional<std::string> overlay_frameless_check(std::string_view surface, std::string_view reason,
                                                   const FramelessProbe& probe,
                                                   std::chrono::steady_clock::time_point now) {
  // Shared by all calls, so the limit on repeated lines holds across threads. The map keeps the
  // last key and its time per surface.
  static std::mutex log_mutex;
  static std::unordered_map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> logged;

  const auto first = probe.measure();
  if (!first) return std::nullopt;
  const auto problem = overlay_frame_problem(*first);
  if (!problem) {
    if (reason == "open") return fmt::format("{}: frameless at open, window = client = {}", surface, size_text(first->window));
    return std::nullopt;
  }
  // The frame styles of a Windows panel have no X counterpart to clear (the
  // panel is override-redirect): what can be mended is the page's size.
  auto second = probe.measure();
  // Only a page that differs from the client area is refitted; a frame style or a client smaller
  // than its window stays as it is and shows up as NOT corrected.
  if (second && second->page && *second->page != second->client) {
    // A client side of 0 is raised to 1, so the page is never given an empty rectangle.
    probe.fit_page({std::max(second->client.width, 1u), std::max(second->client.height, 1u)});
  }
  const auto last = probe.measure();
  // If the window vanished during the check, the first measurement stands in, and the outcome
  // still describes the original problem.
  const FrameMeasure& final_measure = last ? *last : *first;
  const auto remaining = overlay_frame_problem(final_measure);
  const std::string outcome =
      remaining ? fmt::format("NOT corrected ({}): {}", *remaining, overlay_frame_line(surface, final_measure))
                : fmt::format("corrected: window = client = {}{}", size_text(final_measure.client),
                              final_measure.page ? fmt::format(", page {}", size_text(*final_measure.page)) : "");
  // An open is reported every time and leaves the repeat memory untouched.
  if (reason == "open") {
    return fmt::format("{}: made frameless at open (window {}, client was {}): {}", surface, size_text(first->window),
                       size_text(first->client), outcome);
  }
  // The outcome text contains the sizes, so a change of size makes a new key and is logged at
  // once.
  const std::string key = fmt::format("{}|{}", *problem, outcome);
  {
    std::lock_guard lock(log_mutex);
    auto found = logged.find(std::string(surface));
    // A dropped repeat does not renew the stored time. With the same problem at 0 s, 30 s and 60
    // s, the first is logged, the second dropped and the third logged again.
    if (found != logged.end() && found->second.first == key && now - found->second.second < frame_log_gap) {
      return std::nullopt;
    }
    logged[std::string(surface)] = {key, now};
  }
  return fmt::format("{} after {} ({}); {}", overlay_frame_line(surface, *first), reason, *problem, outcome);
}

// The probe keeps a reference to the desktop, which must outlive it, but its own copy of the panel
// handle.
FramelessProbe overlay_frameless_probe(platform::Desktop& desktop, const fw::Window& panel) {
  FramelessProbe probe;
  probe.measure = [&desktop, panel]() -> std::optional<FrameMeasure> {
    const auto handle = panel.native_handle();
    const auto client = panel.inner_size();
    if (!handle || !client) return std::nullopt;
    const auto facts = desktop.facts(*handle);
    if (!facts) return std::nullopt;
    FrameMeasure m;
    // The window size comes from the desktop's facts and the client size from the framework, so
    // comparing the two sets independent sources against each other. Negative sizes become 0
    // before the unsigned cast.
    m.window = {static_cast<std::uint32_t>(std::max(facts->client.width, 0)),
                static_cast<std::uint32_t>(std::max(facts->client.height, 0))};
    m.client = {client->width, client->height};
    const platform::FrameExtents& frame = facts->frame;
    if (frame != platform::FrameExtents{}) {
      // A 400x300 window with frame extents of 1 left, 1 right, 24 top and 1 bottom gives an
      // extended frame of 402x325.
      m.extended_frame = PixelSize{m.window.width + static_cast<std::uint32_t>(frame.left + frame.right),
                                   m.window.height + static_cast<std::uint32_t>(frame.top + frame.bottom)};
    }
    // An absent or empty page rectangle leaves the page unset, which the frame test then skips.
    if (auto page = fw::window_webview_bounds(panel); page && page->width > 0 && page->height > 0) {
      m.page = PixelSize{page->width, page->height};
    }
    // The style words, from what X says of the window.
    m.style = ws_popup;
    // A caption or non-zero frame extents add bits from frame_styles, and that is how a decorated
    // window fails the test. The extended bits set below include none of edge_styles.
    if (facts->caption) m.style |= ws_border | ws_dlgframe | ws_sysmenu;
    if (frame != platform::FrameExtents{}) m.style |= ws_thickframe;
    m.ex_style = ws_ex_noactivate | ws_ex_layered | ws_ex_toolwindow | ws_ex_topmost;
    if (facts->input_empty) m.ex_style |= ws_ex_transparent;
    return m;
  };
  probe.fit_page = [panel](PixelSize size) {
    (void)fw::window_set_webview_bounds(panel, fw::PhysicalRect{0, 0, size.width, size.height});
  };
  return probe;
}

void overlay_frameless_check_panel(const fw::App& app, std::string_view surface, const fw::Window& panel,
                                   std::string_view reason) {
  auto desktop = app.try_state<platform::Desktop>();
  if (!desktop) return;
  if (auto line = overlay_frameless_check(surface, reason, overlay_frameless_probe(*desktop, panel),
                                          std::chrono::steady_clock::now())) {
    status_log_to(app, "overlay", *line);
  }
}

// ---- activation guard ------------------------------------------------------

std::optional<std::string> overlay_hand_back(platform::Desktop& desktop, WindowHandle panel,
                                             std::chrono::steady_clock::time_point now) {
  // One time stamp for all panels: a line about one panel also silences the others for the gap.
  static std::mutex log_mutex;
  static std::optional<std::chrono::steady_clock::time_point> last_line;

  const std::string surface = panel_windows_find(panel).value_or("a panel");
  const WindowHandle game = followed_game_window.load();
  const WindowHandle last = last_foreground_window.load();
  // Focus is returned only when the last foreground window is the followed game, so a user who
  // came from another program isn't thrown into the game. This runs before the log limit, so a
  // suppressed line doesn't suppress the hand-back.
  const bool handed = last != 0 && last == game && desktop.activate(last);
  {
    std::lock_guard lock(log_mutex);
    if (last_line && now - *last_line < activation_log_gap) return std::nullopt;
    last_line = now;
  }
  return fmt::format("PANEL ACTIVATED: {} became the active window, which no panel may; {}", surface,
                     handed ? "the foreground went straight back to League"
                            : "League was not the window in front, so nothing was handed back");
}

void overlay_guard_activation(const fw::App& app, const fw::Window& panel, const std::string& surface) {
  const auto handle = panel.native_handle();
  if (!handle || *handle == 0) return;
  // The window's facts, for the panel tracker, from now on as the window's
  // own events report them. A panel has no frame: its window's position is
  // where its client area begins.
  const auto origin = panel.outer_position();
  const auto size = panel.inner_size();
  const auto scale = panel.scale_factor();
  std::optional<PanelWindowFacts> facts;
  // The facts are stored only if position, size and scale are all known; otherwise the panel is
  // registered by handle and surface alone.
  if (origin && size && scale) {
    facts = PanelWindowFacts{*handle, origin->x, origin->y, size->width, size->height, *scale};
  }
  // Registered before the event handler is attached, so the handler's updates find an entry for
  // this handle.
  panel_windows_add(*handle, surface, facts);
  // The handler holds its own copies of the app and the handle value, since it outlives this call.
  panel.on_window_event([app, handle = *handle](const fw::WindowEvent& event) {
    if (const auto* resized = std::get_if<fw::window_event::Resized>(&event)) {
      panel_windows_resize(handle, resized->size.width, resized->size.height);
    } else if (const auto* moved = std::get_if<fw::window_event::Moved>(&event)) {
      panel_windows_move(handle, moved->position.x, moved->position.y);
    } else if (const auto* scaled = std::get_if<fw::window_event::ScaleFactorChanged>(&event)) {
      panel_windows_resize(handle, scaled->new_inner_size.width, scaled->new_inner_size.height,
                           scaled->scale_factor);
    } else if (const auto* focus = std::get_if<fw::window_event::Focused>(&event); focus && focus->focused) {
      auto desktop = app.try_state<platform::Desktop>();
      if (!desktop) return;
      // The hand-back is attempted first; the filled app slot matters only for writing the line.
      if (auto line = overlay_hand_back(*desktop, handle, std::chrono::steady_clock::now()); line && overlay_app()) {
        status_log_to(app, "overlay", *line);
      }
    } else if (std::holds_alternative<fw::window_event::Destroyed>(event)) {
      // A closed panel's id may be handed to another window later.
      panel_windows_remove(handle);
    }
  });
}

}  // namespace plexa

namespace plexa::commands {

// Succeeds with null both for a new panel and for one that already exists. Checks run before the
// lock is taken, so a refused request waits for nobody and open_lock gets a surface that has
// passed them.
CommandResult cmd_overlay_open(const CommandCall& call, const OverlayOpenArgs& args) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  const auto label = overlay_label(args.surface);
  if (!label) return std::unexpected(fmt::format("unknown overlay surface {}", args.surface));
  if (!overlay_route_allowed(args.surface, args.route)) {
    return std::unexpected(fmt::format("overlay route {} is not allowed for {}", args.route, args.surface));
  }
  std::lock_guard opening(open_lock(args.surface));
  // Looked up under the surface's lock, so of two simultaneous opens only one creates the window.
  // An existing panel keeps its current route and bounds; the arguments of the second call are not
  // applied.
  if (call.app.get_window(*label)) return common::Json(nullptr);
  fw::WindowSettings settings = overlay_panel_settings(args.surface, args.route, args.bounds);
  // Must come before creation, because it works on the settings the window is built from.
  window_keep_to_app_pages(call.app, settings);
  auto panel = fw::create_window(call.app, std::move(settings));
  if (!panel) return std::unexpected(panel.error());
  watchdog_attach(call.app, *panel);
  window_guard_lone_alt(call.app, *panel);
  window_icon_for_dpi(*panel);
  overlay_set_click_through(*panel, true);
  // Filled before the guard is posted, since the guard's focus handler logs only once the slot
  // holds an app.
  overlay_app_fill(call.app);
  const fw::App app = call.app;
  // The task captures copies because it may run after this command has returned. If posting fails
  // the panel stays open without the guard, and that is only logged.
  if (auto posted = app.run_on_main([app, window = *panel, surface = args.surface] {
        overlay_guard_activation(app, window, surface);
      });
      !posted) {
    status_log_to(app, "overlay",
                  fmt::format("could not guard the {} panel against activation: {}", args.surface, posted.error()));
  }
  overlay_frameless_check_panel(app, args.surface, *panel, "open");
  return common::Json(nullptr);
}

}  // namespace plexa::commands
