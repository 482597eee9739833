/*
 * Parses shortcut text into a modifier mask and one X keysym, and packs both into an id that ties
 * a grab to its text. Registering grabs the chord and then records the text under the id; the
 * grabber's callback brings the id back, and on_key looks up the text and calls the handler. The
 * mutex guards that map, while the parsing functions keep no state.
 */
#include "shortcuts.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

namespace plexa::fw {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Expects a lowercased word. "cmdorctrl" means Control, while "cmd" alone means Super.
std::optional<std::uint32_t> modifier_of(const std::string& word) {
  if (word == "ctrl" || word == "control" || word == "cmdorctrl" || word == "commandorcontrol") {
    return platform::hotkey_control;
  }
  if (word == "shift") return platform::hotkey_shift;
  if (word == "alt" || word == "option" || word == "altgr") return platform::hotkey_alt;
  if (word == "super" || word == "meta" || word == "cmd" || word == "command") return platform::hotkey_super;
  return std::nullopt;
}

// X keysyms of the keys an accelerator may name.
std::optional<std::uint32_t> keysym_of(const std::string& word) {
  if (word.size() == 1) {
    const char c = word[0];
    // The keysyms of these characters equal their ASCII codes: "k" gives 0x6b.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return static_cast<std::uint32_t>(c);
    static constexpr std::pair<char, std::uint32_t> punctuation[] = {
        {'-', 0x2d}, {'=', 0x3d}, {',', 0x2c}, {'.', 0x2e}, {'/', 0x2f}, {';', 0x3b},
        {'\'', 0x27}, {'[', 0x5b}, {']', 0x5d}, {'\\', 0x5c}, {'`', 0x60}};
    for (const auto& [ch, sym] : punctuation) {
      if (c == ch) return sym;
    }
    return std::nullopt;
  }
  // The digit check keeps stoi from throwing. Comparing the number's text with the word refuses
  // "f05" and "f1x", which stoi would read as 5 and 1. F12 gives 0xffbe + 11 = 0xffc9.
  if (word.size() >= 2 && word.size() <= 3 && word[0] == 'f' && std::isdigit(static_cast<unsigned char>(word[1]))) {
    const int n = std::stoi(word.substr(1));
    if (n >= 1 && n <= 24 && std::to_string(n) == word.substr(1)) return 0xffbe + static_cast<std::uint32_t>(n - 1);
    return std::nullopt;
  }
  static constexpr std::pair<std::string_view, std::uint32_t> named[] = {
      {"space", 0x20},     {"tab", 0xff09},       {"enter", 0xff0d},   {"return", 0xff0d},  {"escape", 0xff1b},
      {"esc", 0xff1b},     {"backspace", 0xff08}, {"delete", 0xffff},  {"insert", 0xff63},  {"home", 0xff50},
      {"end", 0xff57},     {"pageup", 0xff55},    {"pagedown", 0xff56}, {"left", 0xff51},   {"up", 0xff52},
      {"right", 0xff53},   {"down", 0xff54},      {"arrowleft", 0xff51}, {"arrowup", 0xff52},
      {"arrowright", 0xff53}, {"arrowdown", 0xff54}, {"minus", 0x2d},  {"equal", 0x3d},    {"comma", 0x2c},
      {"period", 0x2e},    {"slash", 0x2f},       {"backquote", 0x60}};
  for (const auto& [name, sym] : named) {
    if (word == name) return sym;
  }
  return std::nullopt;
}

}  // namespace

std::expected<platform::HotkeyChord, std::string> accelerator_parse(const std::string& accelerator) {
  if (accelerator.empty()) return std::unexpected(std::string("an empty shortcut"));
  platform::HotkeyChord chord;
  std::optional<std::uint32_t> key;
  std::size_t start = 0;
  // The bound includes the size so that a trailing plus is noticed: "Ctrl+" leaves start at 5,
  // equal to the size, and the empty last word is an error. For "K" start becomes 2, past the size
  // of 1, and the loop ends.
  while (start <= accelerator.size()) {
    std::size_t plus = accelerator.find('+', start);
    if (plus == std::string::npos) plus = accelerator.size();
    const std::string word = lower(accelerator.substr(start, plus - start));
    if (word.empty()) return std::unexpected("an empty part in shortcut " + accelerator);
    if (auto modifier = modifier_of(word)) {
      // Modifiers must come before the key; a repeated modifier changes nothing, as the masks are
      // ORed.
      if (key) return std::unexpected("a modifier after the key in shortcut " + accelerator);
      chord.modifiers |= *modifier;
    } else if (auto sym = keysym_of(word)) {
      if (key) return std::unexpected("two keys in shortcut " + accelerator);
      key = sym;
    } else {
      return std::unexpected("unknown key " + word + " in shortcut " + accelerator);
    }
    start = plus + 1;
  }
  if (!key) return std::unexpected("no key in shortcut " + accelerator);
  chord.keysym = *key;
  return chord;
}

std::uint32_t accelerator_id(const platform::HotkeyChord& chord) {
  // The modifiers take the top 8 bits and the keysym the low 24, so ids stay distinct only while
  // both fit. "Ctrl+K" and "control+k" share an id.
  return (chord.modifiers << 24) | (chord.keysym & 0xFFFFFF);
}

GrabbedShortcuts::GrabbedShortcuts(std::function<void(const Shortcut&, ShortcutState)> on_press,
                                   const platform::HotkeyGrabberMaker& make_grabber)
    : on_press_(std::move(on_press)) {
  // The callback holds this, so the object must stay in place while the grabber lives. As the last
  // member declared, grabber_ is destroyed first, before the map and mutex that on_key uses.
  if (make_grabber) grabber_ = make_grabber([this](std::uint32_t id, bool pressed) { on_key(id, pressed); });
}

std::expected<std::uint32_t, std::string> GrabbedShortcuts::parse(const std::string& accelerator) {
  auto chord = accelerator_parse(accelerator);
  if (!chord) return std::unexpected(chord.error());
  return accelerator_id(*chord);
}

std::expected<void, std::string> GrabbedShortcuts::register_shortcut(const Shortcut& shortcut) {
  auto chord = accelerator_parse(shortcut.accelerator);
  if (!chord) return std::unexpected(chord.error());
  // Checked after parsing, so a malformed accelerator gets its own error even without a grabber.
  if (!grabber_) return std::unexpected(std::string("global shortcuts need a display"));
  const std::uint32_t id = accelerator_id(*chord);
  if (auto grabbed = grabber_->grab(id, *chord); !grabbed) return grabbed;
  std::lock_guard lock(mutex_);
  // Reached only after a successful grab, so a refused chord leaves no record; another spelling of
  // a recorded chord replaces its text.
  registered_[id] = shortcut.accelerator;
  return {};
}

std::expected<void, std::string> GrabbedShortcuts::unregister_all() {
  if (grabber_) grabber_->ungrab_all();
  std::lock_guard lock(mutex_);
  registered_.clear();
  return {};
}

void GrabbedShortcuts::on_key(std::uint32_t id, bool pressed) {
  Shortcut shortcut;
  {
    std::lock_guard lock(mutex_);
    auto found = registered_.find(id);
    if (found == registered_.end()) return;
    // Copied so that the handler runs without the lock and can itself register or unregister
    // shortcuts without deadlocking on mutex_.
    shortcut = {found->second, id};
  }
  on_press_(shortcut, pressed ? ShortcutState::pressed : ShortcutState::released);
}

}  // namespace plexa::fw
