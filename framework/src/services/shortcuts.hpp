// Global shortcuts: accelerators parsed to chords and grabbed on the
// display; presses and releases go to the handler with the shortcut.
#pragma once

#include <map>
#include <mutex>

#include "framework/app.hpp"
#include "platform/hotkeys.hpp"

namespace plexa::fw {

// "Ctrl+Shift+K" -> its chord; the error names what is wrong.
std::expected<platform::HotkeyChord, std::string> accelerator_parse(const std::string& accelerator);
// One identifier per chord.
std::uint32_t accelerator_id(const platform::HotkeyChord& chord);

class GrabbedShortcuts : public GlobalShortcuts {
 public:
  GrabbedShortcuts(std::function<void(const Shortcut&, ShortcutState)> on_press,
                   const platform::HotkeyGrabberMaker& make_grabber);
  std::expected<std::uint32_t, std::string> parse(const std::string& accelerator) override;
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_all() override;

 private:
  void on_key(std::uint32_t id, bool pressed);
  std::function<void(const Shortcut&, ShortcutState)> on_press_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::string> registered_;
  std::unique_ptr<platform::HotkeyGrabber> grabber_;
};

}  // namespace plexa::fw
