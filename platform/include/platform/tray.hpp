// The notification-area ("tray") icon with its menu, as the desktop offers
// it. Everything runs on the main thread: the icon is built there and its
// events are delivered there.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plexa::platform {

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

// An RGBA image, 4 bytes a pixel, rows top to bottom.
struct TrayImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One mouse event on the icon.
struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class State { down, up };
  Kind kind = Kind::click;
  Button button = Button::left;
  State state = State::up;
};

// What shows the icon: nothing (no tray runs), a StatusNotifierItem host, or
// the X11 system tray.
enum class TrayShownBy { none, status_notifier_host, system_tray };

struct TrayIconSettings {
  std::string id;
  std::string tooltip;
  // In menu order; no separators, no submenus. The menu opens with the
  // right button only; a left click is the icon's event.
  std::vector<TrayMenuItem> menu;
  // The icon at each size a panel may draw it, smallest first; the X11
  // system tray is given the first. None: the icon is built without an image.
  std::vector<TrayImage> images;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
  // What shows the icon changed (a tray started or ended).
  std::function<void(TrayShownBy)> on_shown;
};

// A built icon; it stays until it is destroyed.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::expected<void, std::string> set_item_text(const std::string& item_id,
                                                         const std::string& text) = 0;
  // What shows the icon now.
  virtual TrayShownBy shown_by() const = 0;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual std::expected<std::unique_ptr<TrayIcon>, std::string> build(TrayIconSettings settings) = 0;
};

}  // namespace plexa::platform
