// Global shortcuts: the service keeps the press handler; grabbing keys is not
// built yet, so registering answers "global shortcuts: not built".
#pragma once

#include "framework/app.hpp"

namespace plexa::fw {

class UnbuiltShortcuts : public GlobalShortcuts {
 public:
  explicit UnbuiltShortcuts(ShortcutHandler on_press) : on_press_(std::move(on_press)) {}
  std::expected<void, std::string> register_shortcut(const Shortcut&) override {
    return std::unexpected(std::string("global shortcuts: not built"));
  }
  std::expected<void, std::string> unregister_all() override { return {}; }

 private:
  ShortcutHandler on_press_;
};

}  // namespace plexa::fw
