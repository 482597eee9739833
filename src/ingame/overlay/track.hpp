// Following the game window the main page picked (`game:area`) and the
// desktop's active window (`fg:change`). Log category `overlay`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "framework/app.hpp"
#include "ingame/overlay/state.hpp"
#include "platform/desktop.hpp"

namespace plexa {

// The facts of one game window: its own area, the window with its frame,
// its monitor (the one it overlaps most) with that monitor's scale, whether
// it is minimised (hidden or iconic) and whether it has a title bar.
struct GameArea {
  platform::ScreenRect client;
  platform::ScreenRect window;
  platform::ScreenRect monitor;
  double scale = 1.0;
  bool minimized = false;
  bool caption = false;
  bool operator==(const GameArea&) const = default;
};

// Nothing: the window is gone.
std::optional<GameArea> overlay_game_area(platform::Desktop& desktop, WindowHandle window);
common::Json overlay_game_area_json(const GameArea& area);

// The last area reported, for one followed window.
class GameAreaState {
 public:
  // Whether `area` (nothing = gone) of `window` is news; records it if so.
  bool record(WindowHandle window, const std::optional<GameArea>& area);
  // The next report of any window is news.
  void reset();

 private:
  std::mutex mutex_;
  WindowHandle window_ = 0;
  bool reported_ = false;
  std::optional<GameArea> last_;
};

// Reports the followed window's area when it changed; a gone window stops
// being followed (only if it is still the one followed).
void overlay_report_game_area(const fw::App& app, platform::Desktop& desktop, GameAreaState& state);

// The client area of the game window followed now; nothing when none is
// followed, or it is gone or minimised.
std::optional<platform::ScreenRect> overlay_followed_game_client(platform::Desktop& desktop);
// What the desktop says of its active window.
struct ForegroundWindow {
  WindowHandle window = 0;
  std::optional<std::uint32_t> pid;
  std::string class_name;
  std::string title;
  std::optional<GameArea> area;
};
// Nothing when there is no active window.
std::optional<ForegroundWindow> overlay_foreground_window(platform::Desktop& desktop);
// Its facts as the page gets them: with this process's id and whether it is
// one of our panels.
common::Json overlay_foreground_json(const ForegroundWindow& foreground);

// The facts of the active window; nothing when there is none.
std::optional<common::Json> overlay_foreground_facts(platform::Desktop& desktop);

// Remembers the active window unless it is one of our panels.
void overlay_note_foreground(WindowHandle window);

// The poll's rule: emit when the key changed, or on the fourth unchanged
// poll in a row.
class ForegroundCadence {
 public:
  bool should_emit(const std::string& key);

 private:
  std::optional<std::string> last_key_;
  int unchanged_ = 0;
};
std::string overlay_foreground_key(const common::Json& facts);

// What the foreground poll keeps between its passes.
struct ForegroundPoll {
  bool read = false;
  WindowHandle followed = 0;
  std::optional<ForegroundWindow> foreground;
  ForegroundCadence cadence;
};
// One pass of the poll, on a desktop that tells it of changes: reports the
// followed window's area, notes the active window and sends `fg:change` by
// the cadence; the windows are read again only when the desktop or the
// followed window changed since the last reading.
void overlay_foreground_poll(const fw::App& app, platform::Desktop& desktop, ForegroundPoll& poll);

// Watches the changes of the process's top-level windows (and of the
// followed window) on the calling thread's connection, in place of those
// watched so far.
void overlay_watch_process(platform::Desktop& desktop, std::uint32_t pid, std::vector<platform::XWindow>& watched);

// The game-window tracker thread (the first `overlay_track` starts it).
void overlay_game_tracker_loop(const fw::App& app, std::shared_ptr<platform::Desktop> desktop);

// The two foreground threads (setup starts them; they run for good).
void overlay_foreground_hook_loop(const fw::App& app);
void overlay_foreground_poll_loop(const fw::App& app);

// The one game-area record of the program.
GameAreaState& overlay_game_area_state();

}  // namespace plexa
