// Global shortcuts that drive the panels: the page's "cycle" shortcut and
// any others, each press told to the main page.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/app.hpp"

namespace plexa {

// The cycle shortcut's identifier; 0 when there is none.
extern std::atomic<std::uint32_t> cycle_shortcut_id;

// The global-shortcut facility's press handler: a press of the cycle
// shortcut is "overlay:cycle", any other "overlay:hotkey"; releases are
// ignored.
void shortcut_on_press(const fw::App& app, const fw::Shortcut& shortcut, fw::ShortcutState state);

}  // namespace plexa
