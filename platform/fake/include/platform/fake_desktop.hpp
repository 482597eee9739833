// An in-memory desktop for tests: windows with their facts, a stacking
// order, the active window, monitors and a pointer, all set by the test;
// what the program did to windows is recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/desktop.hpp"

namespace plexa::platform {

class FakeDesktop final : public Desktop {
 public:
  struct FakeWindow {
    WindowFacts facts;
    std::optional<std::uint32_t> pid;
    std::string window_class;
    std::string title;
    bool operator==(const FakeWindow&) const = default;
  };
  struct State {
    std::map<XWindow, FakeWindow> windows;
    std::vector<XWindow> stacking;  // bottom to top
    XWindow active = 0;
    std::optional<std::uint32_t> current_desktop = 0;
    std::vector<DesktopMonitor> monitors{{{0, 0, 1920, 1080}, 1.0}};
    std::optional<ScreenPoint> pointer = ScreenPoint{};
    bool button1 = false;
    bool tab = false;
    std::vector<XWindow> activated;
    std::vector<std::pair<XWindow, ScreenPoint>> moves;
    std::vector<XWindow> raised;
    // The windows whose changes the program watches (the root's included).
    std::set<XWindow> watched;
    // The threads (by OS thread id) that read the pointer: on the display
    // each of them has a connection of its own.
    std::set<int> pointer_readers;
  };

  // Runs fn on the state under its lock.
  template <class F>
  auto with(F fn) {
    std::lock_guard lock(mutex_);
    return fn(state_);
  }
  // Adds a window on top of the stacking order.
  void add(XWindow window, FakeWindow facts);
  void remove(XWindow window);

  bool is_window(XWindow window) override;
  std::optional<WindowFacts> facts(XWindow window) override;
  XWindow active_window() override;
  std::vector<XWindow> stacking() override;
  std::optional<std::uint32_t> current_desktop() override;
  std::optional<std::uint32_t> window_pid(XWindow window) override;
  std::string window_class(XWindow window) override;
  std::string window_title(XWindow window) override;
  // A window that is gone answers X's text for BadWindow.
  std::expected<ScreenRect, std::string> geometry(XWindow window) override;
  std::vector<DesktopMonitor> monitors() override;
  std::optional<ScreenPoint> pointer() override;
  bool button1_down() override;
  std::optional<PointerState> pointer_state() override;
  bool tab_down() override;
  bool activate(XWindow window) override;
  bool move(XWindow window, ScreenPoint to) override;
  bool raise(XWindow window) override;
  std::unique_ptr<TabListener> tab_listener() override;
  std::unique_ptr<GripWindow> grip_window() override;
  void watch(XWindow window) override;
  void unwatch(XWindow window) override;
  XWindow root() override { return 1; }
  std::optional<std::vector<XWindow>> wait_change(int timeout_ms) override;
  // A thread hears every change of the state's windows, lists and monitors,
  // whichever of them it reads.
  void hear_changes() override;
  bool unchanged() override;

  // Readings of windows, lists and monitors so far (facts, active window,
  // stacking, current desktop, process, class, title, monitors).
  int readings() const { return readings_.load(); }

  // Called before every pointer() reading, outside the state's lock: a test
  // can hold a reader between two readings. Set it before the reader starts.
  std::function<void()> before_pointer_read;
  // What a tab listener does: nothing set = it starts and runs until stop.
  // `tab_listener_fails`: run() answers false at once.
  // `tab_listener_delay_ms`: run() waits this long before it starts.
  std::atomic<bool> tab_listener_fails{false};
  std::atomic<int> tab_listener_delay_ms{0};
  // No connection to the display: waiting for a change answers nothing.
  std::atomic<bool> no_display{false};
  // Sends a Tab press or release to every running listener.
  void press_tab(bool down);
  // Listeners that are running now.
  int running_listeners();

  // The grip window the program made (its last state), and input on it.
  struct GripState {
    bool made = false;
    bool shown = false;
    ScreenRect rect;
    GripCursor cursor = GripCursor::move;
    bool captured = false;
    int shows = 0;
  };
  GripState grip();
  static constexpr XWindow grip_handle = 0x6710;
  // Delivers input to the grip window's loop; false when there is none.
  bool grip_input(const GripInput& input);

 private:
  friend class FakeTabListener;
  // What a thread that hears changes saw at its last unchanged().
  struct Seen {
    std::map<XWindow, FakeWindow> windows;
    std::vector<XWindow> stacking;
    XWindow active = 0;
    std::optional<std::uint32_t> current_desktop;
    std::vector<DesktopMonitor> monitors;
    bool operator==(const Seen&) const = default;
  };
  // Counts a reading (under the state's lock).
  void read() { ++readings_; }

  std::mutex mutex_;
  State state_;
  std::map<std::thread::id, std::optional<Seen>> hearing_;
  std::atomic<int> readings_{0};
  std::vector<std::function<void(bool)>*> listeners_;
  GripState grip_;
  std::deque<GripInput> grip_queue_;
  std::condition_variable grip_wake_;
  bool grip_stop_ = false;
  friend class FakeGripWindow;
};

}  // namespace plexa::platform
