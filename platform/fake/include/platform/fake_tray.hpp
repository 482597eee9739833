// A tray host for tests: records the icon it was asked to build, lets the
// test play the user's clicks, and can be made to fail.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/tray.hpp"

namespace plexa::platform {

class FakeTrayHost final : public TrayHost {
 public:
  struct State {
    // When set, build() fails with this text.
    std::optional<std::string> build_error;
    // Item id -> error text that set_item_text of that item fails with.
    std::map<std::string, std::string> text_errors;
    // The settings of the built icon (handlers included).
    std::optional<TrayIconSettings> built;
    // Item id -> its text now.
    std::map<std::string, std::string> texts;
    // The thread that destroyed the icon, once it is gone.
    std::optional<std::thread::id> destroyed_on;
    // What shows the built icon: a tray, unless the test says otherwise.
    TrayShownBy shown_by = TrayShownBy::system_tray;
  };

  std::expected<std::unique_ptr<TrayIcon>, std::string> build(TrayIconSettings settings) override;

  // The user picks a menu item / acts on the icon; false when no icon was built.
  bool pick(const std::string& item_id) const;
  bool act(const TrayIconEvent& event) const;
  // A tray starts or ends showing the icon; false when no icon was built.
  bool show_by(TrayShownBy by) const;

  std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace plexa::platform
