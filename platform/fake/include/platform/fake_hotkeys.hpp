// A hot-key grabber for tests: records the grabs, refuses the chords it is
// told to, and lets the test press and release grabbed chords.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "platform/hotkeys.hpp"

namespace plexa::platform {

class FakeHotkeys {
 public:
  struct State {
    std::map<std::uint32_t, HotkeyChord> grabbed;
    std::set<std::uint32_t> refused;  // keysyms another program holds
    int ungrabs = 0;
  };
  // The maker to give the app builder.
  HotkeyGrabberMaker maker();
  State state();
  void refuse(std::uint32_t keysym);
  // Delivers a press or release of a grabbed id; false when not grabbed.
  bool key(std::uint32_t id, bool pressed);

 private:
  friend class FakeGrabber;
  std::mutex mutex_;
  State state_;
  HotkeyHandler handler_;
};

}  // namespace plexa::platform
