// Whether the user can see the main window: not hidden to the tray, not
// minimised, not on another desktop and not buried under other windows. The
// thread "main-shown" re-decides it four times a second; the main window's
// own events ask for an immediate decision.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace plexa::fw {
class App;
}

namespace plexa {

enum class ShownReason : std::uint8_t { shown = 0, in_tray = 1, minimised = 2, other_desktop = 3, covered = 4 };

// The place of the followed game window relative to the main window, as the
// last walk up the stacking order found it.
enum class LeagueRelation : std::uint8_t { above = 0, above_see_through = 1, none_followed = 2, below = 3 };

std::string_view shown_reason_text(ShownReason reason);

// The last decision; before the first one, shown.
ShownReason shown_last_reason();

// {show, why} of a reason.
common::Json shown_payload(ShownReason reason);

}  // namespace plexa

namespace plexa::platform {
class Desktop;
}

namespace plexa {

// A screen rectangle; right and bottom exclusive.
struct CoverRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const CoverRect&) const = default;
};

// How many pixels of `window` stay visible on the monitors once every
// covering rectangle (nearest first) is taken away; nothing when the pieces
// left would pass 256.
std::optional<std::uint64_t> shown_visible_area(CoverRect window, const std::vector<CoverRect>& monitors,
                                                const std::vector<CoverRect>& covering);

struct CoverageFacts {
  enum class Outcome { no_window, not_measured, measured } outcome = Outcome::no_window;
  std::uint64_t visible_area = 0;
  bool visible = false;
  bool minimised = false;
  bool other_desktop = false;
};

// One measurement of the main window (`main_handle`, with its shown and
// minimised flags as the framework keeps them); stores the game window's
// relation as it goes.
CoverageFacts shown_coverage_facts(platform::Desktop& desktop, std::uint64_t main_handle, bool main_visible,
                                   bool main_minimised);

// The reason the facts give; nothing for no window.
std::optional<ShownReason> shown_decide(const CoverageFacts& facts);

// Records a reason; on a change tells the main page and logs.
void shown_update(const fw::App& app, ShownReason reason);
// Measures now and records the outcome.
void shown_check_now(const fw::App& app);

// What the watcher measured last, and from what.
struct ShownWatch {
  struct Inputs {
    std::uint64_t main_handle = 0;
    std::uint64_t followed = 0;
    bool visible = false;
    bool minimised = false;
    bool operator==(const Inputs&) const = default;
  };
  std::optional<Inputs> inputs;
  CoverageFacts facts;
};

// One check of the watcher, on a desktop that tells it of changes: it
// measures again only when the desktop, the main window's flags, its handle
// or the followed game window changed since its last measurement (another
// measurement would find what that one found), and records the outcome.
void shown_watch_check(const fw::App& app, platform::Desktop& desktop, ShownWatch& watch);
// The body of the thread "main-shown": forever, a check every 250 ms.
void shown_watch_loop(const fw::App& app);
// Starts "main-shown" once per process.
void shown_start_watch(const fw::App& app);

}  // namespace plexa
