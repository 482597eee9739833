/*
 * Plays a desktop in memory: windows, stacking, pointer and keys live in state_, which callers
 * change through the same object that answers their questions. The desktop's mutex_ guards that
 * state together with the listener list and the grip's state and queue, which the two helper
 * classes reach by reference, so the desktop must outlive them. Tab presses are delivered straight
 * from press_tab to the registered callbacks, while grip input is queued and handled by the thread
 * inside the grip's run.
 */
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/fake_desktop.hpp"

namespace plexa::platform {

// Its run registers a callback and then sleeps until stop. The callback is invoked on the thread
// that calls press_tab, not on the one in run.
class FakeTabListener final : public TabListener {
 public:
  explicit FakeTabListener(FakeDesktop& desktop) : desktop_(desktop) {}
  bool run(const std::function<void()>& started, const std::function<void(bool down)>& on_tab) override {
    if (const int delay = desktop_.tab_listener_delay_ms.load(); delay > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    // A failed start returns before started is called and before anything is registered.
    if (desktop_.tab_listener_fails) return false;
    // The desktop stores the address of this local, so it must be erased from listeners_ before
    // run returns.
    std::function<void(bool)> callback = on_tab;
    std::unique_lock lock(mutex_);
    {
      std::lock_guard desk(desktop_.mutex_);
      desktop_.listeners_.push_back(&callback);
    }
    // Unlocked so that started may call stop() itself. A stop arriving before the wait is not
    // lost, because the wait tests stopped_ first.
    lock.unlock();
    started();
    lock.lock();
    wake_.wait(lock, [&] { return stopped_; });
    // press_tab holds this mutex while calling listeners, so the erase waits until no call through
    // the pointer is under way.
    std::lock_guard desk(desktop_.mutex_);
    std::erase(desktop_.listeners_, &callback);
    return true;
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wake_.notify_all();
  }

 private:
  FakeDesktop& desktop_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Not reset, so a listener serves one run; a later run would return right after started.
  bool stopped_ = false;
};

// Keeps no state of its own: everything lands in the desktop, where grip() can read it.
class FakeGripWindow final : public GripWindow {
 public:
  explicit FakeGripWindow(FakeDesktop& desktop) : desktop_(desktop) {}
  XWindow handle() const override { return FakeDesktop::grip_handle; }
  bool show_at(ScreenRect rect) override {
    std::lock_guard lock(desktop_.mutex_);
    desktop_.grip_.shown = true;
    desktop_.grip_.rect = rect;
    // Counts each call, even when the grip is already shown.
    ++desktop_.grip_.shows;
    return true;
  }
  void hide() override {
    std::lock_guard lock(desktop_.mutex_);
    desktop_.grip_.shown = false;
  }
  void set_cursor(GripCursor cursor) override {
    std::lock_guard lock(desktop_.mutex_);
    desktop_.grip_.cursor = cursor;
  }
  bool capture() override {
    std::lock_guard lock(desktop_.mutex_);
    desktop_.grip_.captured = true;
    return true;
  }
  void release_capture() override {
    std::lock_guard lock(desktop_.mutex_);
    desktop_.grip_.captured = false;
  }
  void run(const std::function<void(const GripInput&)>& on_input) override {
    std::unique_lock lock(desktop_.mutex_);
    for (;;) {
      desktop_.grip_wake_.wait(lock, [&] { return desktop_.grip_stop_ || !desktop_.grip_queue_.empty(); });
      // Stop wins over queued input, so whatever is still in the queue is not delivered.
      if (desktop_.grip_stop_) break;
      GripInput input = desktop_.grip_queue_.front();
      desktop_.grip_queue_.pop_front();
      // Released during the callback, since on_input may call show_at, hide or stop, which take
      // the same mutex.
      lock.unlock();
      on_input(input);
      lock.lock();
    }
  }
  void stop() override {
    std::lock_guard lock(desktop_.mutex_);
    desktop_.grip_stop_ = true;
    desktop_.grip_wake_.notify_all();
  }
  void post_release() override {
    std::lock_guard lock(desktop_.mutex_);
    // The release joins the queue behind earlier input, so it is handled in order.
    desktop_.grip_queue_.push_back({GripInput::Kind::release, std::nullopt});
    desktop_.grip_wake_.notify_all();
  }

 private:
  FakeDesktop& desktop_;
};

void FakeDesktop::add(XWindow window, FakeWindow facts) {
  std::lock_guard lock(mutex_);
  state_.windows[window] = std::move(facts);
  state_.stacking.push_back(window);
}

void FakeDesktop::remove(XWindow window) {
  std::lock_guard lock(mutex_);
  state_.windows.erase(window);
  std::erase(state_.stacking, window);
}

bool FakeDesktop::is_window(XWindow window) {
  std::lock_guard lock(mutex_);
  return state_.windows.contains(window);
}

std::optional<WindowFacts> FakeDesktop::facts(XWindow window) {
  std::lock_guard lock(mutex_);
  read();
  auto found = state_.windows.find(window);
  if (found == state_.windows.end()) return std::nullopt;
  return found->second.facts;
}

XWindow FakeDesktop::active_window() {
  std::lock_guard lock(mutex_);
  read();
  return state_.active;
}

std::vector<XWindow> FakeDesktop::stacking() {
  std::lock_guard lock(mutex_);
  read();
  return state_.stacking;
}

std::optional<std::uint32_t> FakeDesktop::current_desktop() {
  std::lock_guard lock(mutex_);
  read();
  return state_.current_desktop;
}

std::optional<std::uint32_t> FakeDesktop::window_pid(XWindow window) {
  std::lock_guard lock(mutex_);
  read();
  auto found = state_.windows.find(window);
  return found == state_.windows.end() ? std::nullopt : found->second.pid;
}

std::string FakeDesktop::window_class(XWindow window) {
  std::lock_guard lock(mutex_);
  read();
  auto found = state_.windows.find(window);
  return found == state_.windows.end() ? std::string() : found->second.window_class;
}

std::string FakeDesktop::window_title(XWindow window) {
  std::lock_guard lock(mutex_);
  read();
  auto found = state_.windows.find(window);
  return found == state_.windows.end() ? std::string() : found->second.title;
}

// Takes no lock itself because facts does. An unknown window gives the X11 error text.
std::expected<ScreenRect, std::string> FakeDesktop::geometry(XWindow window) {
  auto found = facts(window);
  if (!found) return std::unexpected(std::string("BadWindow (invalid Window parameter)"));
  return found->client;
}

std::vector<DesktopMonitor> FakeDesktop::monitors() {
  std::lock_guard lock(mutex_);
  read();
  return state_.monitors;
}

std::optional<ScreenPoint> FakeDesktop::pointer() {
  // The hook runs before the lock is taken, so it can move the pointer or call other methods just
  // ahead of the read.
  if (before_pointer_read) before_pointer_read();
  std::lock_guard lock(mutex_);
  // Records which threads read the pointer, by kernel thread id, even when there is no pointer to
  // return.
  state_.pointer_readers.insert(::gettid());
  return state_.pointer;
}

std::optional<PointerState> FakeDesktop::pointer_state() {
  if (before_pointer_read) before_pointer_read();
  std::lock_guard lock(mutex_);
  state_.pointer_readers.insert(::gettid());
  // Without a pointer the button state is withheld too; button1_down still reports it.
  if (!state_.pointer) return std::nullopt;
  return PointerState{*state_.pointer, state_.button1};
}

bool FakeDesktop::button1_down() {
  std::lock_guard lock(mutex_);
  return state_.button1;
}

bool FakeDesktop::tab_down() {
  std::lock_guard lock(mutex_);
  return state_.tab;
}

bool FakeDesktop::activate(XWindow window) {
  std::lock_guard lock(mutex_);
  // The attempt is recorded before the check, so activating an unknown window is logged although
  // it fails and leaves the active window alone.
  state_.activated.push_back(window);
  if (!state_.windows.contains(window)) return false;
  state_.active = window;
  return true;
}

bool FakeDesktop::move(XWindow window, ScreenPoint to) {
  std::lock_guard lock(mutex_);
  state_.moves.emplace_back(window, to);
  auto found = state_.windows.find(window);
  if (found == state_.windows.end()) return false;
  // Only the corner of the client area changes: a window at 10, 20 moved to 50, 60 keeps its size.
  found->second.facts.client.x = to.x;
  found->second.facts.client.y = to.y;
  return true;
}

// Records the request but leaves the stacking order as it was.
bool FakeDesktop::raise(XWindow window) {
  std::lock_guard lock(mutex_);
  state_.raised.push_back(window);
  return state_.windows.contains(window);
}

std::unique_ptr<TabListener> FakeDesktop::tab_listener() { return std::make_unique<FakeTabListener>(*this); }

std::unique_ptr<GripWindow> FakeDesktop::grip_window() {
  std::lock_guard lock(mutex_);
  grip_.made = true;
  // Clears what an earlier grip left behind, so the new one neither stops at once nor receives old
  // input. The earlier grip's run should have returned first, as both share this flag and queue.
  grip_stop_ = false;
  grip_queue_.clear();
  return std::make_unique<FakeGripWindow>(*this);
}

void FakeDesktop::watch(XWindow window) {
  std::lock_guard lock(mutex_);
  // Window 0 stands for the root, which unwatch then refuses to drop.
  state_.watched.insert(window == 0 ? root() : window);
}

void FakeDesktop::unwatch(XWindow window) {
  std::lock_guard lock(mutex_);
  if (window != root()) state_.watched.erase(window);
}

std::optional<std::vector<XWindow>> FakeDesktop::wait_change(int timeout_ms) {
  if (no_display) return std::nullopt;
  // Sleeps at most 5 ms, so a timeout of 200 becomes 5 and one of 3 stays 3. The empty list names
  // no window, whatever changed.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 5)));
  return std::vector<XWindow>{};
}

void FakeDesktop::hear_changes() {
  std::lock_guard lock(mutex_);
  // Gives the calling thread an empty snapshot to compare against; a repeated call keeps the
  // existing one.
  hearing_.try_emplace(std::this_thread::get_id());
}

// Compares the desktop with what this thread saw last and stores the new view, so a change is
// reported once to each registered thread. A thread that has not called hear_changes gets false.
// Pointer, button and tab are not compared.
bool FakeDesktop::unchanged() {
  std::lock_guard lock(mutex_);
  const auto heard = hearing_.find(std::this_thread::get_id());
  if (heard == hearing_.end()) return false;
  Seen now{state_.windows, state_.stacking, state_.active, state_.current_desktop, state_.monitors};
  const bool same = heard->second == now;
  heard->second = std::move(now);
  return same;
}

void FakeDesktop::press_tab(bool down) {
  std::lock_guard lock(mutex_);
  state_.tab = down;
  // Callbacks run with mutex_ held, so they must not call desktop methods that lock it.
  for (auto* listener : listeners_) (*listener)(down);
}

int FakeDesktop::running_listeners() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(listeners_.size());
}

FakeDesktop::GripState FakeDesktop::grip() {
  std::lock_guard lock(mutex_);
  return grip_;
}

bool FakeDesktop::grip_input(const GripInput& input) {
  std::lock_guard lock(mutex_);
  // Like a real window's events, input waits for a grip whose thread has
  // not started reading yet.
  if (!grip_.made || grip_stop_) return false;
  grip_queue_.push_back(input);
  grip_wake_.notify_all();
  return true;
}

}  // namespace plexa::platform
