// A global shortcut's accelerator as a page gives it ("Ctrl+Shift+K"). What
// parses must hold: known modifier bits only, a key, an identifier that keeps
// both apart, and the same chord whatever the case or the modifiers' order.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "services/shortcuts.hpp"

namespace {

constexpr std::uint32_t known_modifiers = plexa::platform::hotkey_shift | plexa::platform::hotkey_control |
                                          plexa::platform::hotkey_alt | plexa::platform::hotkey_super;

void check(bool holds) {
  if (!holds) std::abort();
}

// The same accelerator with its modifier words in reverse order.
std::string modifiers_reversed(const std::string& accelerator) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t plus; (plus = accelerator.find('+', start)) != std::string::npos; start = plus + 1) {
    words.push_back(accelerator.substr(start, plus - start));
  }
  std::string out;
  for (auto word = words.rbegin(); word != words.rend(); ++word) out += *word + "+";
  return out + accelerator.substr(start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string accelerator(reinterpret_cast<const char*>(data), size);
  const auto chord = plexa::fw::accelerator_parse(accelerator);
  if (!chord) {
    check(!chord.error().empty());
    return 0;
  }
  check((chord->modifiers & ~known_modifiers) == 0);
  check(chord->keysym != 0 && chord->keysym <= 0xFFFFFF);
  const std::uint32_t id = plexa::fw::accelerator_id(*chord);
  check(id >> 24 == chord->modifiers && (id & 0xFFFFFF) == chord->keysym);

  std::string upper = accelerator;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const auto upper_chord = plexa::fw::accelerator_parse(upper);
  check(upper_chord && *upper_chord == *chord);

  const auto reordered = plexa::fw::accelerator_parse(modifiers_reversed(accelerator));
  check(reordered && *reordered == *chord);
  return 0;
}
