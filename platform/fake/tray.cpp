/*
 * Stands in for a tray by writing to a State shared between host and icon. build() stores the
 * settings with their handlers, and pick(), act() and show_by() later call those handlers directly
 * on the caller's thread. Nothing here locks the state.
 */
#include "platform/fake_tray.hpp"

namespace plexa::platform {
namespace {

class FakeTrayIcon final : public TrayIcon {
 public:
  explicit FakeTrayIcon(std::shared_ptr<FakeTrayHost::State> state) : state_(std::move(state)) {}
  ~FakeTrayIcon() override { state_->destroyed_on = std::this_thread::get_id(); }

  std::expected<void, std::string> set_item_text(const std::string& item_id,
                                                 const std::string& text) override {
    // An injected error wins over the lookup, so it is reported even for an id the menu lacks.
    if (auto error = state_->text_errors.find(item_id); error != state_->text_errors.end()) {
      return std::unexpected(error->second);
    }
    auto item = state_->texts.find(item_id);
    if (item == state_->texts.end()) return std::unexpected("no menu item " + item_id);
    item->second = text;
    return {};
  }

  TrayShownBy shown_by() const override { return state_->shown_by; }

 private:
  std::shared_ptr<FakeTrayHost::State> state_;
};

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> FakeTrayHost::build(TrayIconSettings settings) {
  if (state->build_error) return std::unexpected(*state->build_error);
  // Texts are copied before the settings are moved away below.
  for (const TrayMenuItem& item : settings.menu) state->texts[item.id] = item.text;
  state->built = std::move(settings);
  return std::make_unique<FakeTrayIcon>(state);
}

bool FakeTrayHost::pick(const std::string& item_id) const {
  if (!state->built || !state->built->on_menu) return false;
  state->built->on_menu(item_id);
  return true;
}

bool FakeTrayHost::act(const TrayIconEvent& event) const {
  if (!state->built || !state->built->on_icon) return false;
  state->built->on_icon(event);
  return true;
}

bool FakeTrayHost::show_by(TrayShownBy by) const {
  if (!state->built) return false;
  // Stored before the handler runs, so a handler that asks the icon's shown_by() sees the new
  // value.
  state->shown_by = by;
  if (state->built->on_shown) state->built->on_shown(by);
  return true;
}

}  // namespace plexa::platform
