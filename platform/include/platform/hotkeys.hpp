// System-wide hot keys: a key with modifiers grabbed on the root window, so
// that its presses reach us whatever window has the focus.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace plexa::platform {

// Modifier bits of a chord.
inline constexpr std::uint32_t hotkey_shift = 1, hotkey_control = 2, hotkey_alt = 4, hotkey_super = 8;

struct HotkeyChord {
  std::uint32_t modifiers = 0;
  std::uint32_t keysym = 0;  // an X keysym
  bool operator==(const HotkeyChord&) const = default;
};

class HotkeyGrabber {
 public:
  virtual ~HotkeyGrabber() = default;
  // Grabs the chord (whatever Caps Lock and Num Lock say) under `id`; fails
  // when another program holds it or the key does not exist here.
  virtual std::expected<void, std::string> grab(std::uint32_t id, HotkeyChord chord) = 0;
  virtual void ungrab_all() = 0;
};

// Presses and releases of grabbed chords, by id; holding a chord gives one
// press, however long the key repeats.
using HotkeyHandler = std::function<void(std::uint32_t id, bool pressed)>;
using HotkeyGrabberMaker = std::function<std::unique_ptr<HotkeyGrabber>(HotkeyHandler)>;

// The display's grabber, on a thread and connection of its own; nothing
// when there is no display.
std::unique_ptr<HotkeyGrabber> make_x11_hotkeys(HotkeyHandler on_key);

}  // namespace plexa::platform
