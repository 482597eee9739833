// Start at sign-in through an XDG autostart entry. Framework internals;
// public for tests.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/services.hpp"

namespace plexa::fw::autostart {

// The Exec value: program and arguments quoted as the desktop-entry
// format requires ("%" doubled, reserved characters in double quotes,
// then the value's own escaping). Control characters are refused.
std::expected<std::string, std::string> exec_line(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args);
std::string entry_text(const std::string& name, const std::string& exec);
// Present and not hidden (Hidden=true: disabled by the user).
bool entry_enabled(std::string_view text);
// $XDG_CONFIG_HOME/autostart/<name>.desktop (default ~/.config).
std::expected<std::filesystem::path, std::string> entry_path(const std::string& identifier);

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
