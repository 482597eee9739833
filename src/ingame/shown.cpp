/*
 * Works out whether the user can see the main window and tells the main page when the answer
 * changes. A measurement collects facts about the window, walks the windows stacked above it and
 * subtracts their rectangles from the part lying on the monitors; the facts are then turned into
 * one reason. The watcher thread and immediate checks both hand that reason to the same update
 * step, which drops repeats. The last reason and the game window's last relation are shared
 * between threads, each under its own mutex, and the measurement has to come before the update
 * because the log line reads the relation it stored.
 */
#include "ingame/shown.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "manifest/commands/commands.hpp"
#include "common/threads.hpp"
#include "core/core.hpp"
#include "core/window.hpp"
#include "ingame/overlay/state.hpp"
#include "platform/desktop.hpp"
#include "core/status.hpp"

namespace plexa {
namespace {

// Lies outside the values of ShownReason (0 to 4), so the first decision differs from it and is
// sent even when it is `shown`.
constexpr std::uint8_t kUnset = 255;
// Bounds the number of windows asked for their facts in one measurement; windows higher up than
// that are not subtracted.
constexpr std::size_t kMaxWalk = 2048;
constexpr std::size_t kMaxPieces = 256;
constexpr auto kWatchPeriod = std::chrono::milliseconds(250);

std::mutex reason_mutex;
std::uint8_t last_reason = kUnset;
std::mutex relation_mutex;
LeagueRelation last_relation = LeagueRelation::none_followed;

std::string_view relation_text(LeagueRelation relation) {
  switch (relation) {
    case LeagueRelation::above: return "League's window is above it";
    case LeagueRelation::above_see_through:
      return "League's window is above it and layered or click-through (counted as covering anyway)";
    case LeagueRelation::none_followed: return "";
    case LeagueRelation::below: return "League's window is below it";
  }
  return "";
}

bool empty(const CoverRect& r) { return r.right <= r.left || r.bottom <= r.top; }

// Rectangles that do not meet give an inverted result, not a zero one: spans 0 to 10 and 20 to 30
// give left 20 and right 10. Test the result with empty() before using it.
CoverRect intersect(const CoverRect& a, const CoverRect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}

std::uint64_t area(const CoverRect& r) {
  if (empty(r)) return 0;
  // Widened before subtracting, because the distance between two 32-bit edges can exceed 32 bits.
  // The empty() test above keeps both differences positive for the unsigned cast.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(r.right) - r.left) *
         static_cast<std::uint64_t>(static_cast<std::int64_t>(r.bottom) - r.top);
}

// Turns origin and size into edges. The sum is made in 64 bits and clamped, so x 2147483600 with
// width 100 ends at 2147483647 and does not wrap to a negative edge.
CoverRect cover_rect(const platform::ScreenRect& r) {
  auto clamp = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  };
  return {r.x, r.y, clamp(std::int64_t{r.x} + r.width), clamp(std::int64_t{r.y} + r.height)};
}

// The window as the user sees it: its own area, plus the manager's frame,
// less the shadow a client draws around itself.
CoverRect visible_bounds(const platform::WindowFacts& facts) {
  CoverRect r = cover_rect(facts.client);
  // A frame width moves an edge outwards and a client shadow moves it inwards: a 30 pixel title
  // bar raises the top by 30, a 20 pixel shadow moves the left edge right by 20.
  r.left += facts.client_frame.left - facts.frame.left;
  r.top += facts.client_frame.top - facts.frame.top;
  r.right += facts.frame.right - facts.client_frame.right;
  r.bottom += facts.frame.bottom - facts.client_frame.bottom;
  return r;
}

// An unknown desktop on either side counts as the current one, so missing information never hides
// a window here.
bool on_other_desktop(const platform::WindowFacts& facts, std::optional<std::uint32_t> current) {
  return !facts.sticky && facts.desktop && current && *facts.desktop != *current;
}

// Lets the main window show through: clicks pass it, or it is drawn at
// reduced opacity. An alpha visual alone says nothing: browsers and windows
// that draw their own frame use one and are opaque.
bool see_through(const platform::WindowFacts& facts) { return facts.translucent || facts.input_empty; }

}  // namespace

std::string_view shown_reason_text(ShownReason reason) {
  switch (reason) {
    case ShownReason::shown: return "shown";
    case ShownReason::in_tray: return "in the tray";
    case ShownReason::minimised: return "minimised";
    case ShownReason::other_desktop: return "on another desktop";
    case ShownReason::covered: return "covered";
  }
  return "shown";
}

ShownReason shown_last_reason() {
  std::lock_guard lock(reason_mutex);
  return last_reason == kUnset ? ShownReason::shown : static_cast<ShownReason>(last_reason);
}

common::Json shown_payload(ShownReason reason) {
  return common::Json{{"show", reason == ShownReason::shown}, {"why", std::string(shown_reason_text(reason))}};
}

std::optional<std::uint64_t> shown_visible_area(CoverRect window, const std::vector<CoverRect>& monitors,
                                                const std::vector<CoverRect>& covering) {
  // The parts of the window still uncovered. Cutting a piece gives parts that do not overlap,
  // which is why their areas can simply be added up at the end.
  std::vector<CoverRect> pieces;
  for (const CoverRect& monitor : monitors) {
    const CoverRect piece = intersect(window, monitor);
    if (!empty(piece)) pieces.push_back(piece);
  }
  std::vector<CoverRect> next;
  for (const CoverRect& cover : covering) {
    if (pieces.empty()) break;
    next.clear();
    for (const CoverRect& piece : pieces) {
      const CoverRect hit = intersect(piece, cover);
      if (empty(hit)) {
        next.push_back(piece);
        continue;
      }
      // The strips above and below the hit take the full width, those beside it only the hit's
      // height, so no corner counts twice. A 100 by 100 piece with a 50 by 50 hole in its centre
      // leaves 2500 + 2500 + 1250 + 1250 = 7500 pixels.
      const CoverRect parts[] = {{piece.left, piece.top, piece.right, hit.top},
                                 {piece.left, hit.bottom, piece.right, piece.bottom},
                                 {piece.left, hit.top, hit.left, hit.bottom},
                                 {hit.right, hit.top, piece.right, hit.bottom}};
      for (const CoverRect& part : parts) {
        if (!empty(part)) next.push_back(part);
      }
    }
    // Giving up means "unknown", which callers must keep apart from an area of 0, meaning fully
    // covered.
    if (next.size() > kMaxPieces) return std::nullopt;
    pieces.swap(next);
  }
  std::uint64_t total = 0;
  for (const CoverRect& piece : pieces) total += area(piece);
  return total;
}

CoverageFacts shown_coverage_facts(platform::Desktop& desktop, std::uint64_t main_handle, bool main_visible,
                                   bool main_minimised) {
  CoverageFacts out;
  if (main_handle == 0) return out;
  const auto main = desktop.facts(main_handle);
  if (!main) return out;
  out.visible = main_visible;
  out.minimised = main_minimised || main->iconic;
  // The window exists from here on. The early returns below keep this outcome, and shown_decide
  // then goes by the flags alone.
  out.outcome = CoverageFacts::Outcome::not_measured;
  if (!out.visible || out.minimised) return out;
  const auto current = desktop.current_desktop();
  out.other_desktop = on_other_desktop(*main, current);
  if (out.other_desktop) return out;

  const WindowHandle followed = followed_game_window.load();
  // A followed game counts as below until the walk meets it above the main window, so one absent
  // from the stacking list also reads as below.
  LeagueRelation relation = followed == 0 ? LeagueRelation::none_followed : LeagueRelation::below;
  std::vector<CoverRect> covering;
  const std::vector<platform::XWindow> stack = desktop.stacking();
  // When the main window is not in the list the walk is empty and nothing is taken to cover it.
  auto at = std::ranges::find(stack, main_handle);
  std::size_t walked = 0;
  // The list runs bottom to top: the windows after `main` are above it,
  // nearest first.
  for (auto it = at == stack.end() ? stack.end() : std::next(at); it != stack.end() && walked < kMaxWalk;
       ++it, ++walked) {
    const auto facts = desktop.facts(*it);
    if (!facts) continue;
    const bool is_game = followed != 0 && *it == followed;
    if (is_game) relation = see_through(*facts) ? LeagueRelation::above_see_through : LeagueRelation::above;
    // See-through windows do not cover what is under them, except the followed game, which counts
    // even then.
    const bool counted = facts->viewable && !facts->iconic && !on_other_desktop(*facts, current) &&
                         (is_game || !see_through(*facts));
    if (counted) covering.push_back(visible_bounds(*facts));
  }
  {
    std::lock_guard lock(relation_mutex);
    last_relation = relation;
  }
  std::vector<CoverRect> monitors;
  for (const auto& monitor : desktop.monitors()) monitors.push_back(cover_rect(monitor.rect));
  const auto visible = shown_visible_area(visible_bounds(*main), monitors, covering);
  // With too many pieces the outcome stays not_measured, which shown_decide reads as shown, not as
  // covered.
  if (!visible) return out;
  out.outcome = CoverageFacts::Outcome::measured;
  out.visible_area = *visible;
  return out;
}

// The order matters: a hidden or minimised window is never measured, so its flags have to be
// tested before the area. A single visible pixel is enough for `shown`.
std::optional<ShownReason> shown_decide(const CoverageFacts& facts) {
  if (facts.outcome == CoverageFacts::Outcome::no_window) return std::nullopt;
  if (!facts.visible) return ShownReason::in_tray;
  if (facts.minimised) return ShownReason::minimised;
  if (facts.other_desktop) return ShownReason::other_desktop;
  if (facts.outcome == CoverageFacts::Outcome::measured && facts.visible_area == 0) return ShownReason::covered;
  return ShownReason::shown;
}

void shown_update(const fw::App& app, ShownReason reason) {
  {
    // Comparing and storing under one lock lets only one of two threads with the same new reason
    // go on to emit it. The lock is released before the page is told.
    std::lock_guard lock(reason_mutex);
    if (last_reason == static_cast<std::uint8_t>(reason)) return;
    last_reason = static_cast<std::uint8_t>(reason);
  }
  (void)app.emit_to("main", "main:shown", shown_payload(reason));
  LeagueRelation relation;
  {
    std::lock_guard lock(relation_mutex);
    relation = last_relation;
  }
  // For these three reasons the measurement returned before the walk, so the stored relation would
  // belong to an earlier one.
  if (reason == ShownReason::in_tray || reason == ShownReason::minimised || reason == ShownReason::other_desktop ||
      relation == LeagueRelation::none_followed) {
    return;
  }
  if (auto core = app.try_state<Core>()) {
    status_log_line(core->status, "shown",
                    fmt::format("main window {}; {}", shown_reason_text(reason), relation_text(relation)));
  }
}

void shown_check_now(const fw::App& app) {
  auto desktop = app.try_state<platform::Desktop>();
  auto main = app.get_window("main");
  if (!desktop || !main) return;
  // A flag that cannot be read counts as false, so an unreadable visibility is decided as in the
  // tray.
  const bool visible = main->is_visible().value_or(false);
  const bool minimised = main->is_minimized().value_or(false);
  const auto facts = shown_coverage_facts(*desktop, main_window_handle.load(), visible, minimised);
  if (auto reason = shown_decide(facts)) shown_update(app, *reason);
}

void shown_watch_check(const fw::App& app, platform::Desktop& desktop, ShownWatch& watch) {
  auto main = app.get_window("main");
  if (!main) return;
  // The flags as the main thread last set them: no wait on it.
  const auto flags = main->visibility_now();
  if (!flags) return;
  const ShownWatch::Inputs inputs{main_window_handle.load(), followed_game_window.load(), flags->visible,
                                  flags->minimized};
  // Asked every check, so that what changed meanwhile is heard once.
  const bool unchanged = desktop.unchanged();
  // On the first check `inputs` is absent and so differs, which forces a measurement.
  if (!unchanged || watch.inputs != inputs) {
    watch.inputs = inputs;
    watch.facts = shown_coverage_facts(desktop, inputs.main_handle, inputs.visible, inputs.minimised);
  }
  // Recorded even when the facts are reused, since shown_check_now may have stored another reason
  // in between; an equal reason is dropped by shown_update.
  if (auto reason = shown_decide(watch.facts)) shown_update(app, *reason);
}

void shown_watch_loop(const fw::App& app) {
  auto desktop = app.try_state<platform::Desktop>();
  if (!desktop) return;
  // Comes before the first check, because shown_watch_check relies on the desktop reporting its
  // changes.
  desktop->hear_changes();
  ShownWatch watch;
  for (;;) {
    shown_watch_check(app, *desktop, watch);
    std::this_thread::sleep_for(kWatchPeriod);
  }
}

void shown_start_watch(const fw::App& app) {
  // Without a desktop to ask (tests on the headless backend) there is
  // nothing to watch.
  if (!app.try_state<platform::Desktop>()) return;
  // Reached only once a desktop exists, so an earlier call without one does not use up the single
  // start.
  static std::once_flag once;
  std::call_once(once, [&] {
    // The loop has no exit, so the thread is detached and keeps its own copy of `app`.
    if (auto thread = common::spawn_named("main-shown", [app] { shown_watch_loop(app); })) thread->detach();
  });
}

}  // namespace plexa

namespace plexa::commands {

// Answers from the stored reason without measuring, in the same form as the "main:shown" event.
CommandResult cmd_main_shown(const CommandCall&, const MainShownArgs&) {
  return shown_payload(shown_last_reason());
}

}  // namespace plexa::commands
