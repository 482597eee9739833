// Game mode's power plan against power-profiles-daemon as python-dbusmock
// serves it, on a private system bus with a polkit mock that grants or
// withholds the profile switch; and the hive's stand-in once the daemon is
// gone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "child_process.hpp"
#include "env_guard.hpp"
#include "framework/headless.hpp"
#include "ingame/gamemode.hpp"
#include "platform/fake_registry.hpp"
#include "platform/power_plans.hpp"
#include "private_bus.hpp"
#include "temp_dir.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;
using platform::plan_balanced;
using platform::plan_high_performance;
using platform::plan_power_saver;

// The one action id the tests grant or withhold; grant() pastes it into the list text for the
// polkit mock, so it must match the id the daemon mock asks about.
const std::string switch_action = "net.hadess.PowerProfiles.switch-profile";

// A private bus standing in for the system bus, with the polkit mock and the
// daemon mock on it. DBUS_SYSTEM_BUS_ADDRESS points there for the test.
class PrivateSystemBus : public ::testing::Test {
 protected:
  // The address goes into this process's environment before the driver starts. The polkit mock
  // answers before the daemon mock is launched, so the daemon has something to ask from its first
  // call on.
  void SetUp() override {
    ASSERT_TRUE(bus.ready());
    address = bus.address();
    env.set("DBUS_SYSTEM_BUS_ADDRESS", address);
    fw::Context context;
    context.product_name = "Plexa";
    context.version = "0.99.0";
    context.identifier = "plexa-app";
    auto made = fw::headless::Driver::create(fw::AppBuilder(), std::move(context));
    ASSERT_TRUE(made) << made.error();
    driver.emplace(std::move(*made));
    ASSERT_TRUE(driver->start());
    polkit = start_mock("polkitd", "polkit");
    // This call is also the readiness check: gdbus fails while the mock is not yet on the bus, so
    // it is repeated until one succeeds. With "false", an action that is not on the allowed list
    // is denied.
    ASSERT_TRUE(test::eventually([&] { return mock_call({"AllowUnknown", "false"}); }));
    daemon = start_mock(std::string(PLEXA_SOURCE_DIR) + "/tests/support/dbus/power_profiles_polkit.py", "ppd");
    // A started process has not necessarily claimed its bus name, so the test body begins only
    // once the platform code itself finds the daemon.
    ASSERT_TRUE(test::eventually([] { return platform::power_plans_daemon() != nullptr; }));
  }

  std::unique_ptr<test::ChildProcess> start_mock(const std::string& templ, const std::string& name) {
    fs::create_directories(dir.path() / name);
    auto child = std::make_unique<test::ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{"-m", "dbusmock", "--system", "--template", templ},
        std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", address}}, dir.path() / name);
    // EXPECT and not ASSERT, because a gtest ASSERT can only return from a void function and this
    // one returns the child.
    EXPECT_TRUE(child->started());
    return child;
  }

  // A call of the polkit mock's control interface through gdbus.
  bool mock_call(const std::vector<std::string>& method_and_args) {
    fs::create_directories(dir.path() / "gdbus");
    std::vector<std::string> args{"call", "--address", address, "--dest", "org.freedesktop.PolicyKit1",
                                  "--object-path", "/org/freedesktop/PolicyKit1/Authority", "--method",
                                  "org.freedesktop.DBus.Mock." + method_and_args.front()};
    // The first element has become the method name, so the vector must not be empty; the rest are
    // passed as gdbus reads them, in GVariant text.
    args.insert(args.end(), method_and_args.begin() + 1, method_and_args.end());
    test::ChildProcess call("/usr/bin/gdbus", args, {}, dir.path() / "gdbus");
    return call.wait(std::chrono::seconds(30)) == 0;
  }

  void grant(bool granted) {
    // An empty GVariant list carries no element type, so the withheld case spells it out as "@as
    // []". A failed ASSERT here leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(mock_call({"SetAllowed", granted ? "['" + switch_action + "']" : "@as []"}));
  }

  // The order of these members matters: bus is built from dir, and destruction runs backwards, so
  // both mocks and the driver go before the environment, the bus and the folder they use.
  test::TempDir dir;
  std::string address;
  test::PrivateBus bus{dir.path() / "bus"};
  test::EnvGuard env;
  std::optional<fw::headless::Driver> driver;
  std::unique_ptr<test::ChildProcess> polkit;
  std::unique_ptr<test::ChildProcess> daemon;
};

TEST_F(PrivateSystemBus, ApplyThePlayerPicksAnotherUndoLeavesIt) {
  auto plans = platform::power_plans_daemon();
  ASSERT_TRUE(plans);
  EXPECT_EQ(plans->served_by(), "power-profiles-daemon (net.hadess.PowerProfiles)");
  EXPECT_TRUE(plans->plan_present(plan_high_performance));
  EXPECT_EQ(plans->active_plan(), std::string(plan_balanced));

  grant(true);
  auto registry = std::make_shared<platform::FakeRegistry>();
  GameMode mode(registry, plans, dir.path() / "roaming" / "gamemode-backup.json");
  auto applied = gamemode_set(driver->app(), mode, "power", true);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ((*applied)["power"]["active"], "high");
  EXPECT_EQ(plans->active_plan(), std::string(plan_high_performance));

  // The player picks Power saver; undo leaves it.
  ASSERT_TRUE(plans->set_active_plan(plan_power_saver));
  // Undo finds Power saver active where apply had set High performance, so it restores nothing and
  // only reports the tweak as no longer applied.
  auto undone = gamemode_set(driver->app(), mode, "power", false);
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ((*undone)["power"]["applied"], false);
  EXPECT_EQ(plans->active_plan(), std::string(plan_power_saver));

  // Apply and undo proper.
  ASSERT_TRUE(gamemode_set(driver->app(), mode, "power", true));
  // Power saver was active when this second apply ran, so that is the plan undo goes back to, and
  // not the Balanced plan of the start.
  ASSERT_TRUE(gamemode_set(driver->app(), mode, "power", false));
  EXPECT_EQ(plans->active_plan(), std::string(plan_power_saver));
}

TEST_F(PrivateSystemBus, AWithheldSwitchIsTheFailure) {
  grant(false);
  auto plans = platform::power_plans_daemon();
  ASSERT_TRUE(plans);
  GameMode mode(std::make_shared<platform::FakeRegistry>(), plans, dir.path() / "roaming" / "gamemode-backup.json");
  auto applied = gamemode_set(driver->app(), mode, "power", true);
  ASSERT_FALSE(applied);
  // The D-Bus error name in the parentheses shows that the refusal came over the bus and was
  // passed on to the page.
  EXPECT_EQ(applied.error(), "Windows refused the power plan change (org.freedesktop.DBus.Error.AccessDenied)");
  EXPECT_EQ(plans->active_plan(), std::string(plan_balanced));
  auto state = gamemode_state(mode);
  EXPECT_EQ(state["power"]["applied"], false);
}

TEST_F(PrivateSystemBus, WithoutTheDaemonTheStandInServes) {
  daemon->terminate();
  ASSERT_TRUE(daemon->wait(std::chrono::seconds(30)));
  // The child's exit and the loss of its name on the bus are separate events, so the lookup is
  // polled until it gives null.
  EXPECT_TRUE(test::eventually([] { return platform::power_plans_daemon() == nullptr; }));
  auto registry = std::make_shared<platform::FakeRegistry>();
  EXPECT_EQ(platform::power_plans_hive(registry)->served_by(), "the settings hive's stand-in");
}

}  // namespace
}  // namespace plexa
