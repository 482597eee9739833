// Setup beside a Secret Service that answers late (an activatable service
// that is slow to start, or hangs): the first window never waits for it.
#include <gtest/gtest.h>

#include <filesystem>

#include "child_process.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "core/core.hpp"
#include "core/status.hpp"
#include "env_guard.hpp"
#include "framework/headless.hpp"
#include "lib/dispatch.hpp"
#include "lib/lib.hpp"
#include "manifest/context/app_context.hpp"
#include "manifest/context/asset_index.hpp"
#include "private_bus.hpp"
#include "temp_dir.hpp"

namespace plexa::test {
namespace {

namespace fs = std::filesystem;

// A private session bus with the late Secret Service on it
// (tests/support/dbus/late_secret_service.py); DBUS_SESSION_BUS_ADDRESS
// points there for the test.
class LateSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ready());
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    fs::create_directories(dir.path() / "secrets");
    // Each call is held for 20 s unless released (below the 25 s a D-Bus
    // caller waits): setup that waited for one ends only after the service
    // answered it.
    service.emplace("/usr/bin/python3",
                    std::vector<std::string>{std::string(PLEXA_SOURCE_DIR) + "/tests/support/dbus/late_secret_service.py",
                                             "20"},
                    std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                    dir.path() / "secrets");
    ASSERT_TRUE(eventually([&] { return service->standard_output().starts_with("ready\n"); }))
        << service->standard_error();
  }

  void release() {
    fs::create_directories(dir.path() / "gdbus");
    ChildProcess call("/usr/bin/gdbus",
                      {"call", "--address", bus.address(), "--dest", "org.freedesktop.secrets", "--object-path", "/",
                       "--method", "org.plexa.Test.Release"},
                      {}, dir.path() / "gdbus");
    EXPECT_EQ(call.wait(std::chrono::seconds(60)), 0) << call.standard_error();
  }

  TempDir dir;
  PrivateBus bus{dir.path() / "bus"};
  EnvGuard env;
  std::optional<ChildProcess> service;
};

// Setup ends, with its window, before the service answered anything; the
// device key's thread then hears the late answer as a store that cannot
// answer, and the cached answers of the signed-in account stay.
TEST_F(LateSecretService, StartUpDoesNotWaitForIt) {
  const fs::path cache = dir.path() / "local" / "plexa-app" / "plhttp-cache";
  const fs::path account =
      cache / ("account-" + common::hex_encode(common::sha256("token")).substr(0, 32)) / "record.json";
  fs::create_directories(account.parent_path());
  ASSERT_TRUE(common::atomic_write(account, "{}"));

  fw::AppBuilder builder;
  builder.setup(lib_setup);
  builder.invoke_handler(lib_invoke_handler);
  auto driver = fw::headless::Driver::create(std::move(builder), app_context_build(builtin_asset_index()),
                                             fw::UserFolders{dir.path() / "roaming", dir.path() / "local"});
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->start());
  const std::string heard_during_setup = service->standard_output();
  EXPECT_EQ(heard_during_setup.find("answered"), std::string::npos)
      << "setup waited for the Secret Service:\n" << heard_during_setup;
  EXPECT_TRUE(driver->window("main"));

  release();
  auto core = driver->app().try_state<Core>();
  ASSERT_TRUE(core);
  const auto key_line = [&] {
    for (const std::string& line : status_log_copy(core->status)) {
      if (line.find("[device] no key yet: ") != std::string::npos) return line;
    }
    return std::string();
  };
  ASSERT_TRUE(eventually([&] { return !key_line().empty(); }));
  EXPECT_NE(key_line().find("the Secret Service answered late"), std::string::npos) << key_line();
  EXPECT_TRUE(fs::exists(account));
}

}  // namespace
}  // namespace plexa::test
