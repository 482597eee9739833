/*
 * Converts between overlay surface names and window labels, which are a fixed prefix plus the
 * name, and accepts only names listed in overlay_surfaces. The command guard uses the reverse
 * lookup to refuse overlay windows.
 */
#include "core/window_labels.hpp"

#include <algorithm>

namespace plexa {

namespace {

std::optional<std::string_view> known_surface(std::string_view name) {
  const auto found = std::ranges::find(overlay_surfaces, name);
  if (found == overlay_surfaces.end()) return std::nullopt;
  // Returns the table's entry rather than the argument, so the result does not depend on the
  // caller's string.
  return *found;
}

}  // namespace

std::optional<std::string> overlay_label(std::string_view surface) {
  if (!known_surface(surface)) return std::nullopt;
  return std::string(overlay_label_prefix) + std::string(surface);
}

std::optional<std::string_view> overlay_surface_of_label(std::string_view label) {
  if (!label.starts_with(overlay_label_prefix)) return std::nullopt;
  return known_surface(label.substr(overlay_label_prefix.size()));
}

std::expected<void, std::string> overlay_window_command_guard(std::string_view label) {
  if (overlay_surface_of_label(label)) {
    return std::unexpected(std::string(
        "an overlay panel never starts a system move or a maximise (it would take the foreground from League)"));
  }
  return {};
}

}  // namespace plexa
