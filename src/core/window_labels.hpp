// Window labels of the overlay panels: "overlay-" followed by one of the ten
// surface names.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace plexa {

inline constexpr std::string_view overlay_label_prefix = "overlay-";

inline constexpr std::array<std::string_view, 10> overlay_surfaces = {
    "build",        "math-items",   "skill-sequence", "gold-read",  "duel-check",
    "focus-target", "live-intel",   "pathfinder",     "skill-hud",  "plan-reminder",
};

// The panel's window label when `surface` is one of the ten names (exact,
// case-sensitive); nothing otherwise.
std::optional<std::string> overlay_label(std::string_view surface);

// The surface of a panel's window label; nothing for any other label.
std::optional<std::string_view> overlay_surface_of_label(std::string_view label);

// Refuses a panel: a system move or a maximise would take the foreground
// from the game.
std::expected<void, std::string> overlay_window_command_guard(std::string_view label);

}  // namespace plexa
