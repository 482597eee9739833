/*
 * Records hotkey grabs in state shared by the grabber and its owner. A grabber made by maker()
 * changes the owner's State under the owner's mutex, and key() plays a press back through the
 * stored handler. Grabbers keep a reference, so the owner must outlive them.
 */
#include "platform/fake_hotkeys.hpp"

namespace plexa::platform {

class FakeGrabber final : public HotkeyGrabber {
 public:
  explicit FakeGrabber(FakeHotkeys& owner) : owner_(owner) {}
  std::expected<void, std::string> grab(std::uint32_t id, HotkeyChord chord) override {
    std::lock_guard lock(owner_.mutex_);
    if (owner_.state_.refused.contains(chord.keysym)) {
      return std::unexpected(std::string("another program holds this shortcut"));
    }
    owner_.state_.grabbed[id] = chord;
    return {};
  }
  void ungrab_all() override {
    std::lock_guard lock(owner_.mutex_);
    owner_.state_.grabbed.clear();
    ++owner_.state_.ungrabs;
  }

 private:
  FakeHotkeys& owner_;
};

HotkeyGrabberMaker FakeHotkeys::maker() {
  return [this](HotkeyHandler handler) -> std::unique_ptr<HotkeyGrabber> {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    return std::make_unique<FakeGrabber>(*this);
  };
}

FakeHotkeys::State FakeHotkeys::state() {
  std::lock_guard lock(mutex_);
  return state_;
}

void FakeHotkeys::refuse(std::uint32_t keysym) {
  std::lock_guard lock(mutex_);
  state_.refused.insert(keysym);
}

bool FakeHotkeys::key(std::uint32_t id, bool pressed) {
  HotkeyHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!state_.grabbed.contains(id)) return false;
    handler = handler_;
  }
  // Called with the mutex released: it is not recursive, so a handler that grabs or ungrabs would
  // otherwise deadlock.
  handler(id, pressed);
  return true;
}

}  // namespace plexa::platform
