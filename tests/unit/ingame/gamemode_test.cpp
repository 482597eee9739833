// Game mode over an in-memory hive with the hive's power-plan stand-in:
// every apply and undo row with the backup afterwards, the backup record's
// reader, refusals, an unwritable folder and overlapping calls.
#include "ingame/gamemode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "killed_writer.hpp"
#include "page_host_app.hpp"
#include "platform/fake_registry.hpp"
#include "core/status.hpp"

namespace plexa {
namespace {

using platform::RegHive;
using platform::RegValue;

// Plan ids held as std::string, so they can be joined into key paths and compared with the
// optional strings that active() and the backup record give.
const std::string high(platform::plan_high_performance);
const std::string balanced(platform::plan_balanced);

// Each test gets its own fake registry, and the power plans are built over that same registry. A
// plan switched by game mode therefore shows up in active(), and a refusal set on the registry
// also hits plan changes.
class GameModeTest : public ::testing::Test {
 protected:
  // Seeds two plans and makes Balanced the active one. Power saver gets no key here, so a test
  // that activates it names a plan the hive does not list.
  void SetUp() override {
    for (const std::string& plan : {high, balanced}) {
      ASSERT_TRUE(registry->set_value(RegHive::local_machine, std::string(platform::power_schemes_key) + "\\" + plan,
                                      "FriendlyName", RegValue::text(plan), true));
    }
    set_active(balanced);
  }

  void set_active(const std::string& plan) {
    ASSERT_TRUE(registry->set_value(RegHive::local_machine, platform::power_schemes_key, "ActivePowerScheme",
                                    RegValue::text(plan), true));
  }
  std::optional<std::string> active() {
    return platform::registry_read_text(*registry, RegHive::local_machine, platform::power_schemes_key,
                                        "ActivePowerScheme");
  }
  void set_capture(std::uint32_t value) {
    ASSERT_TRUE(registry->set_value(RegHive::current_user, gamedvr_key, gamedvr_value, RegValue::dword(value), true));
  }
  std::optional<std::uint32_t> capture() {
    return platform::registry_read_dword(*registry, RegHive::current_user, gamedvr_key, gamedvr_value);
  }
  // Reads the record from disk, not from the GameMode object. A missing file gives empty text,
  // which parses to the empty record, so a test that must tell "no file" from "nothing saved" has
  // to check the path itself.
  GameModeBackup backup() {
    std::ifstream in(mode->backup_path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return gamemode_parse_backup(text);
  }
  std::expected<common::OrderedJson, std::string> set(std::string_view item, bool on) {
    return gamemode_set(host.app(), *mode, item, on);
  }
  // Call this after something has been logged, because back() on an empty log is undefined.
  std::string last_line() { return status_log_copy(host.core->status).back(); }

  test::PageHostApp host;
  std::shared_ptr<platform::FakeRegistry> registry = std::make_shared<platform::FakeRegistry>();
  // Declared after host and registry because members are initialised in declaration order and this
  // initialiser uses both. The "roaming" folder is only named here. Tests that place a backup file
  // by hand create the folder first.
  std::shared_ptr<GameMode> mode = std::make_shared<GameMode>(
      registry, platform::power_plans_hive(registry), host.dir.path() / "roaming" / "gamemode-backup.json");
};

TEST(GameModeBackupRecord, ReadAndWrite) {
  // The dvr field is an optional inside an optional. The outer one says whether there is an entry,
  // the inner one whether the value existed before the apply. So {"value":null} is an entry for an
  // absent value, while "dvr":null is no entry at all.
  struct Case {
    const char* text;
    GameModeBackup want;
  };
  // One bad part empties the whole record: trailing text discards the readable "x" before it, and
  // a repeated key is refused instead of the last one winning. 4294967296 is 2^32, one more than a
  // 32-bit value can hold.
  const Case cases[] = {
      {R"({"power":"381b4222-f694-41f0-9685-ff5bb260df2e","dvr":{"value":1}})", {balanced, std::optional<std::uint32_t>(1)}},
      {R"({"power":null,"dvr":{"value":null}})", {std::nullopt, std::optional<std::uint32_t>()}},
      {R"({"power":null,"dvr":null})", {}},
      {R"({})", {}},
      {R"({"power":"x","dvr":null} trailing)", {}},
      {R"({"power":"x","power":"y"})", {}},
      {R"({"power":1})", {}},
      {R"({"dvr":{"value":-1}})", {}},
      {R"({"dvr":{"value":4294967296}})", {}},
      {R"({"dvr":[]})", {}},
      {"", {}},
      {"\xff", {}},
      {"[]", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(gamemode_parse_backup(c.text), c.want) << c.text;
  // A missing entry is written as an explicit null, so both keys stay in the text.
  EXPECT_EQ(gamemode_write_backup({balanced, std::optional<std::uint32_t>()}),
            R"({"power":"381b4222-f694-41f0-9685-ff5bb260df2e","dvr":{"value":null}})");
  EXPECT_EQ(gamemode_write_backup({}), R"({"power":null,"dvr":null})");
}

TEST_F(GameModeTest, PowerApplyThenUndoRestores) {
  auto state = set("power", true);
  ASSERT_TRUE(state) << state.error();
  // Comparing the dumped text also pins the key order. Capture counts as not applied because the
  // backup holds no entry for it, and as not recording because its value is absent.
  EXPECT_EQ(state->dump(),
            R"({"gamedvr":{"applied":false,"recording":false},"power":{"active":"high","applied":true,"available":true}})");
  EXPECT_EQ(active(), high);
  EXPECT_EQ(backup().power, balanced);
  EXPECT_TRUE(last_line().ends_with("[gamemode] power on: applied"));
  // If this call saved the plan active now, the backup would hold High performance and undo could
  // no longer get back to Balanced.
  EXPECT_TRUE(set("power", true)) << "a second apply changes nothing";
  EXPECT_EQ(backup().power, balanced);

  ASSERT_TRUE(set("power", false));
  EXPECT_TRUE(last_line().ends_with("[gamemode] power undo: restored"));
  EXPECT_EQ(active(), balanced);
  // Undo removes its entry as well as restoring the plan, which is why the next undo finds nothing
  // to do.
  EXPECT_EQ(backup(), GameModeBackup{});
  ASSERT_TRUE(set("power", false));
  EXPECT_TRUE(last_line().ends_with("[gamemode] power undo: nothing to undo"));
}

// The rows share one fixture, so each starts from the registry and backup that the row before it
// left.
TEST_F(GameModeTest, PowerRows) {
  // Already High performance: applied, no backup, nothing to undo.
  set_active(high);
  ASSERT_TRUE(set("power", true));
  // The plan was already the wanted one, so there is nothing to save and not even an empty record
  // is written.
  EXPECT_FALSE(std::filesystem::exists(mode->backup_path));
  ASSERT_TRUE(set("power", false));
  EXPECT_TRUE(last_line().ends_with("power undo: nothing to undo"));

  // The player picks another plan: left as set, entry cleared.
  set_active(balanced);
  ASSERT_TRUE(set("power", true));
  // This is neither the plan that the apply set nor the saved one, so undo has to see it as a
  // later choice and keep it.
  set_active(std::string(platform::plan_power_saver));
  ASSERT_TRUE(set("power", false));
  EXPECT_TRUE(last_line().ends_with("power undo: left as the player set it"));
  EXPECT_EQ(active(), std::string(platform::plan_power_saver));
  EXPECT_EQ(backup(), GameModeBackup{});

  // No active plan readable.
  ASSERT_TRUE(registry->delete_value(RegHive::local_machine, platform::power_schemes_key, "ActivePowerScheme"));
  EXPECT_EQ(set("power", true).error(), "the active power plan could not be read");
  auto state = gamemode_state(*mode);
  EXPECT_TRUE(state["power"]["active"].is_null());

  // No High performance plan.
  ASSERT_TRUE(registry->delete_tree(RegHive::local_machine, std::string(platform::power_schemes_key) + "\\" + high));
  // The active plan is readable again, so the refusal below can come only from the deleted High
  // performance key and not from the previous row's error.
  set_active(balanced);
  EXPECT_EQ(set("power", true).error(), "this PC has no High performance plan");
  EXPECT_TRUE(last_line().ends_with("power on: this PC has no High performance plan"));
  EXPECT_EQ(backup(), GameModeBackup{});
}

TEST_F(GameModeTest, SavedPlansThatCannotBeUsedAreCleared) {
  // High performance must be active for undo to go on to the saved plan. With another plan active
  // it would stop at "left as the player set it".
  set_active(high);
  // The first id is malformed, the second is well formed but has no key in the hive. They fail
  // with different messages, and both must lose their entry.
  for (const std::string& saved : {std::string("not-a-plan"), std::string("11111111-2222-3333-4444-555555555555")}) {
    std::filesystem::create_directories(mode->backup_path.parent_path());
    ASSERT_TRUE(common::atomic_write(mode->backup_path, gamemode_write_backup({saved, std::nullopt})));
    auto undo = set("power", false);
    ASSERT_FALSE(undo);
    EXPECT_EQ(undo.error(), saved == "not-a-plan" ? "not a plan id: not-a-plan"
                                                  : "the saved power plan " + saved + " no longer exists");
    EXPECT_EQ(backup(), GameModeBackup{}) << "the entry no longer blocks undo";
    EXPECT_EQ(active(), high);
  }
}

TEST_F(GameModeTest, RefusedPlanChangeLeavesNoEntry) {
  registry->fail_changes(5);
  // The stand-in refuses with Windows' "access denied".
  auto applied = set("power", true);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "Windows refused the power plan change (5)");
  // An entry left behind would make the state report power as applied and give a later undo
  // something to work on, although the plan never changed.
  EXPECT_EQ(backup(), GameModeBackup{});
  registry->fail_changes(std::nullopt);
}

TEST_F(GameModeTest, CaptureRows) {
  // Absent value: applied, nothing written.
  auto state = set("gamedvr", true);
  ASSERT_TRUE(state);
  // "applied" follows the backup entry, and an absent value needed no change, so none was saved.
  EXPECT_EQ((*state)["gamedvr"]["applied"], false);
  EXPECT_FALSE(capture());

  set_capture(1);
  state = set("gamedvr", true);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["gamedvr"].dump(), R"({"applied":true,"recording":false})");
  EXPECT_EQ(capture(), 0u);
  EXPECT_EQ(backup().dvr, std::optional<std::optional<std::uint32_t>>(1u));
  ASSERT_TRUE(set("gamedvr", false));
  EXPECT_EQ(capture(), 1u);
  EXPECT_TRUE(last_line().ends_with("gamedvr undo: restored"));

  // A backup of a value that did not exist: undo deletes it.
  ASSERT_TRUE(common::atomic_write(mode->backup_path, R"({"power":null,"dvr":{"value":null}})"));
  // The value is 1 at this point, put back by the undo above, so finding it absent afterwards
  // shows that undo deleted it.
  ASSERT_TRUE(set("gamedvr", false));
  EXPECT_FALSE(capture());
  EXPECT_EQ(backup(), GameModeBackup{});

  // A refused write: the entry goes back to null.
  set_capture(2);
  registry->fail_changes(5);
  auto refused = set("gamedvr", true);
  registry->fail_changes(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Windows refused the setting HistoricalCaptureEnabled (5)");
  EXPECT_EQ(backup(), GameModeBackup{});
  EXPECT_EQ(capture(), 2u);
}

TEST_F(GameModeTest, BadInput) {
  EXPECT_EQ(set("Power", true).error(), "game mode: no item Power");
  EXPECT_TRUE(last_line().ends_with("[gamemode] Power on: game mode: no item Power"));
  std::filesystem::create_directories(mode->backup_path.parent_path());
  // The first text is cut short. The second starts with a usable plan id, yet the text after it
  // makes the record count as empty, so undo does not act on it.
  for (const char* corrupt : {"{", R"({"power":"381b4222-f694-41f0-9685-ff5bb260df2e"} x)"}) {
    ASSERT_TRUE(common::atomic_write(mode->backup_path, corrupt));
    ASSERT_TRUE(set("power", false));
    EXPECT_TRUE(last_line().ends_with("power undo: nothing to undo"));
    ASSERT_TRUE(set("gamedvr", false));
    EXPECT_TRUE(last_line().ends_with("gamedvr undo: nothing to undo"));
  }
}

TEST_F(GameModeTest, UnwritableFolderLeavesThePlan) {
  // Root is not held back by the permission bits, so the write would succeed and the test would
  // fail for no reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  std::filesystem::create_directories(mode->backup_path.parent_path());
  ::chmod(mode->backup_path.parent_path().c_str(), 0500);
  // The result is kept and checked later, so the folder gets its permissions back before a failing
  // ASSERT can leave the test.
  auto applied = set("power", true);
  ::chmod(mode->backup_path.parent_path().c_str(), 0700);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "Permission denied");
  // The plan must not change unless the old one could be saved first, otherwise undo would not
  // know what to restore.
  EXPECT_EQ(active(), balanced);
}

TEST_F(GameModeTest, UnusableFolderLeavesThePlan) {
  // The folder's place is taken by a file: the OS text, the plan untouched.
  std::filesystem::create_directories(host.dir.path());
  std::ofstream(host.dir.path() / "roaming") << "x";
  auto applied = set("power", true);
  ASSERT_FALSE(applied);
  // The wording comes from the system, so the test asks only that there is some.
  EXPECT_FALSE(applied.error().empty());
  EXPECT_EQ(active(), balanced);
}

TEST_F(GameModeTest, OverlappingCallsKeepBothEntries) {
  set_capture(1);
  // Both items live in one record, so two unserialised read-change-write steps could each write
  // back a copy lacking the other's entry. Many rounds give such an overlap a chance to happen.
  for (int round = 0; round < 20; ++round) {
    std::thread power([&] { ASSERT_TRUE(set("power", true)); });
    std::thread dvr([&] { ASSERT_TRUE(set("gamedvr", true)); });
    power.join();
    dvr.join();
    const GameModeBackup saved = backup();
    ASSERT_EQ(saved.power, balanced) << round;
    ASSERT_EQ(saved.dvr, std::optional<std::optional<std::uint32_t>>(1u)) << round;
    // Undoing both puts the plan back to Balanced and capture back to 1, so the next round expects
    // the same saved values.
    ASSERT_TRUE(set("power", false));
    ASSERT_TRUE(set("gamedvr", false));
  }
}

TEST_F(GameModeTest, AWriterKilledAtAnyPointLeavesAWholeBackupAndTheNextStartNoTemporary) {
  const auto folder = mode->backup_path.parent_path();
  ASSERT_TRUE(common::create_private_dirs(folder));
  // A long saved plan, so that kills land inside writes too.
  constexpr std::size_t kSize = 32 * 1024;
  test::kill_writers_then_reopen(
      12,
      [&](int round, int n) {
        // A record made of one letter lets the check below notice a file that is cut short or
        // mixes two writes.
        const GameModeBackup saved{test::one_letter_record(round + n, kSize), std::nullopt};
        if (!common::atomic_write(mode->backup_path, gamemode_write_backup(saved))) ::_exit(2);
      },
      [&](int round, bool any_finished) {
        // A new GameMode on the same path plays the next start. It must be built before the folder
        // is checked for temporaries.
        mode = std::make_shared<GameMode>(registry, platform::power_plans_hive(registry), mode->backup_path);
        EXPECT_EQ(test::temporaries_in(folder), std::vector<std::string>{}) << "round " << round;
        const GameModeBackup saved = backup();
        // "applied" depends only on whether a plan is saved. The saved text here is no real plan
        // id, and that does not matter.
        EXPECT_EQ(gamemode_state(*mode)["power"]["applied"], saved.power.has_value());
        if (!saved.power) {
          // An empty record is acceptable only while no writer has finished. After one has, its
          // entry must be there.
          EXPECT_FALSE(any_finished) << "a finished write was lost";
          return;
        }
        EXPECT_TRUE(test::whole_one_letter_record(*saved.power, kSize)) << "round " << round;
      });
}

TEST_F(GameModeTest, CommandsRefuseOtherWindows) {
  using Kind = fw::headless::Answer::Kind;
  // Hands the fixture's GameMode to the app, so the commands below work on the registry that SetUp
  // filled.
  host.app().manage(mode);
  auto refused = host.driver->invoke("overlay-build", "gamemode_set", {{"item", "power"}, {"on", true}});
  EXPECT_EQ(refused.error, "only the main window may drive the overlay");
  auto status = host.driver->invoke("main", "gamemode_status");
  ASSERT_EQ(status.kind, Kind::json) << status.error;
  // Balanced is active, and a plan that is not High performance is reported as "other" here.
  EXPECT_EQ(status.json["power"]["active"], "other");
  auto applied = host.driver->invoke("main", "gamemode_set", {{"item", "power"}, {"on", true}});
  ASSERT_EQ(applied.kind, Kind::json) << applied.error;
  EXPECT_EQ(applied.json["power"]["active"], "high");
}

}  // namespace
}  // namespace plexa
