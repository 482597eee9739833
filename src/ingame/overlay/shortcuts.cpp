/*
 * Registers the global shortcuts the page asks for and turns a press into an event for the main
 * window; the cycle shortcut's id, shared through an atomic, decides which event is sent.
 */
#include "ingame/overlay/shortcuts.hpp"

#include "manifest/commands/commands.hpp"
#include "core/ipc.hpp"
#include "core/window.hpp"

namespace plexa {

std::atomic<std::uint32_t> cycle_shortcut_id{0};

void shortcut_on_press(const fw::App& app, const fw::Shortcut& shortcut, fw::ShortcutState state) {
  if (state != fw::ShortcutState::pressed) return;
  (void)window_emit_to_main(app, shortcut.id == cycle_shortcut_id.load() ? "overlay:cycle" : "overlay:hotkey");
}

}  // namespace plexa

namespace plexa::commands {

CommandResult cmd_shortcut_set(const CommandCall& call, const ShortcutSetArgs& args) {
  if (auto guard = require_main_window(call.caller.window_label); !guard) return std::unexpected(guard.error());
  fw::GlobalShortcuts* shortcuts = call.app.services().shortcuts;
  if (!shortcuts) return common::Json(false);
  (void)shortcuts->unregister_all();
  // A cycle shortcut that does not parse leaves none: the old one is gone.
  const auto id = shortcuts->parse(args.accelerator);
  // Stored before registering, so that a press arriving at once is already compared with the new
  // id.
  cycle_shortcut_id = id ? *id : 0;
  const bool registered = shortcuts->register_shortcut({args.accelerator, id.value_or(0)}).has_value();
  // Failures among the others are not reported; the answer speaks for the cycle shortcut alone.
  for (const std::string& other : args.others.value_or(std::vector<std::string>{})) {
    (void)shortcuts->register_shortcut({other, 0});
  }
  return common::Json(registered);
}

}  // namespace plexa::commands
