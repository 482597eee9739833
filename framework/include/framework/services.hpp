// The framework's services: single instance, start at sign-in, external
// opener, global shortcuts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace plexa::fw {

class App;

// A second launch's arguments (argv[0] included) and working folder,
// delivered to the running instance on its main thread.
using SecondLaunchHandler =
    std::function<void(const App&, const std::vector<std::string>& argv, const std::string& cwd)>;

struct Shortcut {
  std::string accelerator;  // "Ctrl+Shift+K"
  std::uint32_t id = 0;     // the same for every spelling of one chord
};
enum class ShortcutState { pressed, released };
using ShortcutHandler = std::function<void(const App&, const Shortcut&, ShortcutState)>;

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
  virtual std::expected<bool, std::string> is_enabled() = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an absolute URL with the desktop's handler, as one argv element.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // The identifier of an accelerator ("Ctrl+Shift+K": modifiers and one
  // key joined by "+"), or why it does not parse.
  virtual std::expected<std::uint32_t, std::string> parse(const std::string& accelerator) = 0;
  virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) = 0;
  virtual std::expected<void, std::string> unregister_all() = 0;
};

// The services the builder was given; a service not added is nullptr.
struct Services {
  Autostart* autostart = nullptr;
  Opener* opener = nullptr;
  GlobalShortcuts* shortcuts = nullptr;
};

}  // namespace plexa::fw
