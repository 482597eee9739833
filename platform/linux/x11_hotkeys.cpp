/*
 * Grabs key chords on the X root window and reports their events by id to one handler. A single
 * thread runs the event loop and, while it lives, makes the X calls. Other threads hand it work
 * through a queue guarded by a mutex, and a byte in a pipe wakes it to run that work. The maps of
 * grabs, chords and held ids therefore need no lock.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/hotkeys.hpp"
#include "x11_connection.hpp"

// Xlib's headers come last: they define macros that clash with ordinary names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace plexa::platform {
namespace {

unsigned x_modifiers(std::uint32_t modifiers) {
  unsigned mask = 0;
  if (modifiers & hotkey_shift) mask |= ShiftMask;
  if (modifiers & hotkey_control) mask |= ControlMask;
  if (modifiers & hotkey_alt) mask |= Mod1Mask;
  if (modifiers & hotkey_super) mask |= Mod4Mask;
  return mask;
}

// Caps Lock and Num Lock change nothing about a chord.
constexpr unsigned lock_variants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// The state bits that tell chords apart. Ctrl+Shift is 4 + 1 = 5 and is grabbed as 5, 7, 21 and
// 23; with Num Lock on, the event carries 21, and masking gives back 5, the value stored in
// grabs_.
constexpr unsigned chord_mask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

class X11Hotkeys final : public HotkeyGrabber {
 public:
  explicit X11Hotkeys(HotkeyHandler on_key) : on_key_(std::move(on_key)) {}
  ~X11Hotkeys() override {
    // Posted as a task so that the running loop is woken from poll and is the only thread to touch
    // quit_. The pipe and display are closed after the join because the loop uses them until it
    // ends.
    post([this] { quit_ = true; });
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
    if (display_) XCloseDisplay(display_);
  }

  bool start() {
    x11::ensure_error_handler();
    display_ = XOpenDisplay(nullptr);
    if (!display_ || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    Bool supported = False;
    // With detectable auto-repeat a held key sends presses without releases in between, which lets
    // held_ recognise the repeats.
    XkbSetDetectableAutoRepeat(display_, True, &supported);
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  std::expected<void, std::string> grab(std::uint32_t id, HotkeyChord chord) override {
    std::promise<std::expected<void, std::string>> answer;
    auto result = answer.get_future();
    // The task may capture locals by reference because grab() waits for the answer. The key
    // handler must not call this: it runs on the loop's thread, which would then wait for itself.
    post([&] { answer.set_value(grab_here(id, chord)); });
    return result.get();
  }

  void ungrab_all() override {
    std::promise<void> done;
    auto finished = done.get_future();
    post([&] {
      ungrab_here();
      chords_.clear();
      held_.clear();
      done.set_value();
    });
    finished.wait();
  }

 private:
  std::expected<void, std::string> grab_here(std::uint32_t id, HotkeyChord chord) {
    const KeyCode code = XKeysymToKeycode(display_, chord.keysym);
    if (code == 0) return std::unexpected(std::string("the key is not on this keyboard"));
    const unsigned mods = x_modifiers(chord.modifiers);
    x11::clear_error();
    for (unsigned variant : lock_variants) {
      XGrabKey(display_, code, mods | variant, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync);
    }
    // The server may refuse just some of the four variants, so all are released and no chord stays
    // half grabbed.
    if (x11::error_since_clear(display_)) {
      for (unsigned variant : lock_variants) XUngrabKey(display_, code, mods | variant, DefaultRootWindow(display_));
      XSync(display_, False);
      x11::clear_error();
      return std::unexpected(std::string("another program holds this shortcut"));
    }
    grabs_[{code, mods}] = id;
    chords_[id] = chord;
    return {};
  }

  void ungrab_here() {
    for (const auto& [key, id] : grabs_) {
      for (unsigned variant : lock_variants) {
        XUngrabKey(display_, key.first, key.second | variant, DefaultRootWindow(display_));
      }
    }
    grabs_.clear();
    XSync(display_, False);
  }

  void regrab() {
    ungrab_here();
    // A chord that cannot be grabbed here stays in chords_ and is tried again at the next mapping
    // change.
    const auto chords = chords_;
    for (const auto& [id, chord] : chords) (void)grab_here(id, chord);
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    const char byte = 1;
    // A full pipe may refuse the byte, which does no harm: the bytes already in it wake the loop.
    if (wake_[1] >= 0) (void)!write(wake_[1], &byte, 1);
    if (!thread_.joinable()) run_tasks();
  }

  void run_tasks() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

  void loop() {
    while (!quit_) {
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // Xlib may already have read events into its own queue, for which poll would not wake, so
      // that queue is asked first.
      if (XPending(display_) == 0 && poll(fds, 2, -1) < 0 && errno != EINTR) break;
      char drain[64];
      // The pipe is emptied before the tasks are taken, so a task posted afterwards leaves a byte
      // for the next poll.
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
      run_tasks();
      while (!quit_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MappingNotify) {
          // Another keyboard or layout: keys may sit on other codes now,
          // and the server may have dropped our grabs. Grab them anew.
          XRefreshKeyboardMapping(&event.xmapping);
          regrab();
          continue;
        }
        if (event.type != KeyPress && event.type != KeyRelease) continue;
        const auto found = grabs_.find({static_cast<KeyCode>(event.xkey.keycode), event.xkey.state & chord_mask});
        if (found == grabs_.end()) continue;
        const std::uint32_t id = found->second;
        if (event.type == KeyPress) {
          if (!held_.insert(id).second) continue;  // a repeat of a held chord
          on_key_(id, true);
        } else {
          held_.erase(id);
          on_key_(id, false);
        }
      }
    }
  }

  HotkeyHandler on_key_;
  Display* display_ = nullptr;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  std::map<std::pair<KeyCode, unsigned>, std::uint32_t> grabs_;
  std::map<std::uint32_t, HotkeyChord> chords_;
  std::set<std::uint32_t> held_;
};

}  // namespace

std::unique_ptr<HotkeyGrabber> make_x11_hotkeys(HotkeyHandler on_key) {
  auto grabber = std::make_unique<X11Hotkeys>(std::move(on_key));
  if (!grabber->start()) return nullptr;
  return grabber;
}

}  // namespace plexa::platform
