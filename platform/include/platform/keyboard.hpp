// Synthetic key presses, as the desktop sees them from a real keyboard.
#pragma once

#include <cstddef>
#include <span>

namespace plexa::platform {

enum class Key { super_left, z };

struct KeyInput {
  Key key;
  bool release = false;
};

// Sends the inputs in order to the display; answers how many were inserted
// (0 when there is no display or it refuses synthetic input).
std::size_t keyboard_send(std::span<const KeyInput> inputs);

}  // namespace plexa::platform
