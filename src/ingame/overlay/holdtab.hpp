// The hold-Tab listener, the panel tracker that follows each Tab hold, and
// the grip window it places over a panel's move bar or corner. Tab is only
// observed: the game still gets every key. Log category `overlay`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "ingame/overlay/panels.hpp"
#include "ingame/overlay/state.hpp"
#include "platform/desktop.hpp"

namespace plexa {

// The hook thread's id while it runs (0 when none); quit waits for 0.
extern std::atomic<std::uint32_t> hold_tab_hook_thread_id;

// Turns the listener on (waits up to 2 s for it to listen) or off.
void overlay_set_hold_tab_listener(const fw::App& app, bool on);
// One Tab edge.
void overlay_on_tab(const fw::App& app, bool down);
// Ends the panel tracker (at quit) and waits up to `limit` for its thread;
// false when it had not ended by then (a hold it follows may be waiting for
// the main thread): it is left to end by itself. The next need starts a new
// one.
bool overlay_end_panel_tracker(std::chrono::milliseconds limit);

// ---- grip zones ------------------------------------------------------------

enum class GripKind : std::uint8_t { bar, corner };

// A panel the tracker may hit: the page's grip facts of a visible panel.
struct GripCandidate {
  std::string surface;
  std::optional<PanelRect> plate;
  double grab_width = 0;
  double grab_height = 0;
  double zoom = 1.0;
  bool grip_on_right = true;
};

struct GripZones {
  platform::ScreenRect corner;  // a square
  bool corner_right = true;
  platform::ScreenRect bar;
};

// The zones of a panel whose client area is at `inner` with `client` size.
GripZones overlay_grip_zones(const GripCandidate& candidate, platform::ScreenPoint inner, PixelSize client,
                             double scale);

struct GripHit {
  std::string surface;
  platform::ScreenRect zone;
  WindowHandle panel_window = 0;
  platform::ScreenPoint inner;
  double scale = 1.0;
  double zoom = 1.0;
  GripKind kind = GripKind::bar;
  bool right = true;
  bool operator==(const GripHit&) const = default;
};

// The corner first, then the bar; nothing when the cursor is on neither.
std::optional<GripHit> overlay_grip_hit(const GripZones& zones, platform::ScreenPoint cursor);

// The tracker's memory of the last hit: a hit counts for 89 ms after the
// cursor left it.
class GripMemory {
 public:
  std::optional<GripHit> pass(std::optional<GripHit> found, std::chrono::steady_clock::time_point now);

 private:
  std::optional<GripHit> remembered_;
  std::chrono::steady_clock::time_point at_;
};

// Counts passes without Tab down; a release was missed after 3 such passes,
// no earlier than 150 ms after the tracker started.
class MissedRelease {
 public:
  explicit MissedRelease(std::chrono::steady_clock::time_point start) : start_(start) {}
  bool pass(bool tab_down, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::time_point start_;
  int passes_ = 0;
};

// The press point relative to the panel, in the page's CSS pixels.
struct HandPoint {
  double x = 0, y = 0;
};
HandPoint overlay_hand_point(platform::ScreenPoint cursor, platform::ScreenPoint panel_origin, double scale,
                             double zoom);

// The grip window of `app`'s desktop, once it was made.
std::optional<WindowHandle> overlay_grip_handle(const fw::App& app);

// Shows the grip window over the hit, or hides it.
void overlay_grip_update(const fw::App& app, const std::optional<GripHit>& hit);

}  // namespace plexa
