// Start at sign-in through the desktop's autostart entry (the one entry that
// `plexa` and `pl-setup` share). Framework internals; public for tests.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/services.hpp"

namespace plexa::fw::autostart {

// The entry `<autostart folder>/<identifier>.desktop` that starts `program`
// with `args`.
class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::string identifier, std::string name, std::filesystem::path program,
               std::vector<std::string> args);
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;

 private:
  std::string identifier_;
  std::string name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

}  // namespace plexa::fw::autostart
