/*
 * Reads and switches the active power plan through one interface with two backings: a profile
 * daemon on the system bus, or keys in a registry. The daemon speaks of profiles and callers of
 * plan ids, so one table translates in both directions. power_plans_daemon() probes the known bus
 * names and returns null when none answers, which leaves the choice of the registry backing to the
 * caller. Neither backing caches the state; a query goes to the daemon or the registry anew.
 */
#include "platform/power_plans.hpp"

#include <gio/gio.h>

#include <array>
#include <utility>

namespace plexa::platform {
namespace {

struct ProfilePlan {
  std::string_view profile;
  std::string_view plan;
};

// plan_of() searches this by profile, set_active_plan() by plan. The plan ids have to be lower
// case, since they are compared with input that went through lower().
constexpr std::array<ProfilePlan, 3> profile_plans = {{
    {"power-saver", plan_power_saver},
    {"balanced", plan_balanced},
    {"performance", plan_high_performance},
}};

struct BusName {
  const char* name;
  const char* path;
};

// Probed in this order, so the first name wins when both answer. `name` serves as the bus name and
// as the interface name of the properties.
constexpr std::array<BusName, 2> daemon_names = {{
    {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
    {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
}};

// Bounds one blocking call. power_plans_daemon() makes up to two of them, so it can hold its
// caller for about ten seconds beyond the time to connect.
constexpr int call_timeout_ms = 5000;

// Changes ASCII letters alone, so the result does not depend on the process's locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Owns one GLib value and releases it with `Free` on scope exit. It may start out null so that a
// call can fill `ptr` as its out-parameter, as set_active_plan() does with its error.
template <typename T, void (*Free)(T*)>
struct GPtr {
  T* ptr = nullptr;
  GPtr() = default;
  explicit GPtr(T* p) : ptr(p) {}
  ~GPtr() {
    if (ptr != nullptr) Free(ptr);
  }
  GPtr(const GPtr&) = delete;
  GPtr& operator=(const GPtr&) = delete;
};

void unref_object(GDBusConnection* c) { g_object_unref(c); }
using Connection = GPtr<GDBusConnection, unref_object>;
using Variant = GPtr<GVariant, g_variant_unref>;
using Error = GPtr<GError, g_error_free>;

// The D-Bus error name of a failed call, else its message.
std::string error_code(GError* error) {
  if (error == nullptr) return "unknown error";
  // The returned text is allocated for us, so it is copied and freed before the name goes out.
  if (gchar* remote = g_dbus_error_get_remote_error(error)) {
    std::string name(remote);
    g_free(remote);
    return name;
  }
  return error->message != nullptr ? error->message : "unknown error";
}

// Takes over the bus reference given to the constructor and drops it in the destructor; whoever
// creates one must pass a reference of its own.
class DaemonPlans final : public PowerPlans {
 public:
  DaemonPlans(GDBusConnection* bus, BusName name) : bus_(bus), name_(name) {}
  ~DaemonPlans() override { g_object_unref(bus_); }

  std::string served_by() override { return std::string("power-profiles-daemon (") + name_.name + ")"; }

  bool plan_present(std::string_view plan_id) override {
    const std::string wanted = lower(plan_id);
    Variant profiles(get("Profiles"));
    // The reply is only known to hold some variant, so its type is checked before it is walked as
    // an array of dictionaries.
    if (profiles.ptr == nullptr || !g_variant_is_of_type(profiles.ptr, G_VARIANT_TYPE("aa{sv}"))) return false;
    GVariantIter iter;
    g_variant_iter_init(&iter, profiles.ptr);
    GVariant* entry = nullptr;
    bool found = false;
    while (!found && (entry = g_variant_iter_next_value(&iter)) != nullptr) {
      const gchar* profile = nullptr;
      // "&s" lends a pointer into `entry`, so the profile has to be compared before the unref
      // below.
      if (g_variant_lookup(entry, "Profile", "&s", &profile) && plan_of(profile) == wanted) found = true;
      g_variant_unref(entry);
    }
    return found;
  }

  std::optional<std::string> active_plan() override {
    Variant active(get("ActiveProfile"));
    if (active.ptr == nullptr || !g_variant_is_of_type(active.ptr, G_VARIANT_TYPE_STRING)) return std::nullopt;
    return plan_of(g_variant_get_string(active.ptr, nullptr));
  }

  std::expected<void, std::string> set_active_plan(std::string_view plan_id) override {
    const std::string wanted = lower(plan_id);
    const ProfilePlan* match = nullptr;
    for (const ProfilePlan& pair : profile_plans) {
      if (pair.plan == wanted) match = &pair;
    }
    // A plan without a profile is refused before any call, with an error name of the same form as
    // error_code() gives for a refusal by the daemon.
    if (match == nullptr) return std::unexpected(std::string("org.freedesktop.DBus.Error.InvalidArgs"));
    const std::string profile(match->profile);
    Error error;
    // The call consumes the floating parameter variant, so there is nothing to free for it. An
    // empty reply is a success; null means failure.
    Variant reply(g_dbus_connection_call_sync(
        bus_, name_.name, name_.path, "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", name_.name, "ActiveProfile", g_variant_new_string(profile.c_str())), nullptr,
        G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error.ptr));
    if (reply.ptr == nullptr) return std::unexpected(error_code(error.ptr));
    return {};
  }

  // The property's value; null when it cannot be read.
  GVariant* get(const char* property) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, name_.name, name_.path, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", name_.name, property), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    // Unpacks the inner value as a reference of its own, which outlives the reply and belongs to
    // the caller.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

 private:
  // A profile outside the table becomes "other", which keeps an unfamiliar active profile apart
  // from one that could not be read (absent).
  static std::string plan_of(std::string_view profile) {
    for (const ProfilePlan& pair : profile_plans) {
      if (pair.profile == profile) return std::string(pair.plan);
    }
    return "other";
  }

  GDBusConnection* bus_;
  BusName name_;
};

// Keeps the plans in the registry: a plan is present when its subkey of power_schemes_key has a
// FriendlyName, and the active one is named by a value on power_schemes_key itself.
class HivePlans final : public PowerPlans {
 public:
  explicit HivePlans(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}

  std::string served_by() override { return "the settings hive's stand-in"; }

  bool plan_present(std::string_view plan_id) override {
    const std::string key = std::string(power_schemes_key) + "\\" + lower(plan_id);
    return registry_->get_value(RegHive::local_machine, key, "FriendlyName").has_value();
  }

  std::optional<std::string> active_plan() override {
    auto active = registry_read_text(*registry_, RegHive::local_machine, power_schemes_key, "ActivePowerScheme");
    if (!active) return std::nullopt;
    // Text that is not shaped like a plan id is reported as "other", as the daemon's unknown
    // profiles are.
    if (!power_plan_id_valid(*active)) return "other";
    return lower(*active);
  }

  std::expected<void, std::string> set_active_plan(std::string_view plan_id) override {
    auto set = registry_->set_value(RegHive::local_machine, power_schemes_key, "ActivePowerScheme",
                                    RegValue::text(lower(plan_id)), false);
    // The error is the registry's number in decimal, not a D-Bus error name.
    if (!set) return std::unexpected(std::to_string(set.error()));
    return {};
  }

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace

std::shared_ptr<PowerPlans> power_plans_daemon() {
  // A connection of our own: the shared one would keep a bus that went
  // away for the rest of the process.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  // Without the message bus flag the connection would not register with the bus and could not
  // address a daemon by name.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (bus == nullptr) return nullptr;
  // Each candidate holds its own bus reference and drops it when its probe fails; ours is released
  // on both ways out.
  for (const BusName& name : daemon_names) {
    // The daemon is there when it answers for its profiles.
    auto plans = std::make_shared<DaemonPlans>(G_DBUS_CONNECTION(g_object_ref(bus)), name);
    if (GVariant* profiles = plans->get("Profiles")) {
      g_variant_unref(profiles);
      g_object_unref(bus);
      return plans;
    }
  }
  g_object_unref(bus);
  return nullptr;
}

std::shared_ptr<PowerPlans> power_plans_hive(std::shared_ptr<Registry> registry) {
  return std::make_shared<HivePlans>(std::move(registry));
}

// Accepts 8-4-4-4-12 hex digits in either case: 32 digits and 4 hyphens make 36 characters, so a
// form in braces (38) fails on its length.
bool power_plan_id_valid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace plexa::platform
