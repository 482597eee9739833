// Power plans as game mode sees them: whether the High performance plan is
// there, which plan is active, and switching plans. Plans are named by the
// identifiers Windows gives them, which the game-mode backup stores.
//
// On this desktop power-profiles-daemon serves them over the system bus
// (its "power-saver", "balanced" and "performance" profiles are the Power
// saver, Balanced and High performance plans); without the daemon a
// stand-in recorded in the settings hive serves, and changes nothing on the
// PC.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.hpp"

namespace plexa::platform {

inline constexpr std::string_view plan_high_performance = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
inline constexpr std::string_view plan_balanced = "381b4222-f694-41f0-9685-ff5bb260df2e";
inline constexpr std::string_view plan_power_saver = "a1841308-3541-4fab-bc81-f71556f20b4a";

// The hive key of the plans: one subkey per plan (present when its value
// "FriendlyName" can be read), and the active plan in "ActivePowerScheme".
inline constexpr std::string_view power_schemes_key = "SYSTEM\\CurrentControlSet\\Control\\Power\\User\\PowerSchemes";

class PowerPlans {
 public:
  virtual ~PowerPlans() = default;
  // What serves the plans, for the log ("power-profiles-daemon (<bus
  // name>)" or "the settings hive's stand-in").
  virtual std::string served_by() = 0;
  virtual bool plan_present(std::string_view plan_id) = 0;
  // The active plan's identifier in lower case; "other" for a plan that has
  // no identifier here; nothing when it cannot be read.
  virtual std::optional<std::string> active_plan() = 0;
  // Fails with the refusal's code (a D-Bus error name, or a Windows error
  // code in decimal).
  virtual std::expected<void, std::string> set_active_plan(std::string_view plan_id) = 0;
};

// power-profiles-daemon on the system bus ($DBUS_SYSTEM_BUS_ADDRESS when
// set), under org.freedesktop.UPower.PowerProfiles or else
// net.hadess.PowerProfiles; nothing when neither answers.
std::shared_ptr<PowerPlans> power_plans_daemon();

// The stand-in in the hive.
std::shared_ptr<PowerPlans> power_plans_hive(std::shared_ptr<Registry> registry);

// A plan identifier: 8-4-4-4-12 hexadecimal digits (either case).
bool power_plan_id_valid(std::string_view text);

}  // namespace plexa::platform
