// Fullscreen optimisation facts and the fix over an in-memory hive: the
// token cases, the facts object, the record written before the change and
// put back when the change fails, and the commands' log lines.
#include "ingame/fullscreen.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/files.hpp"
#include "killed_writer.hpp"
#include "page_host_app.hpp"
#include "platform/fake_registry.hpp"
#include "core/status.hpp"

namespace plexa {
namespace {

using platform::RegHive;
using platform::RegValue;

const std::string game = "C:\\Riot Games\\League of Legends\\Game\\League of Legends.exe";

TEST(FullscreenToken, Cases) {
  struct Case {
    std::string text;
    bool has;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"~ DISABLEDXMAXIMIZEDWINDOWEDMODE", true, std::nullopt},
      {"~ HIGHDPIAWARE disabledxmaximizedwindowedmode", true, "~ HIGHDPIAWARE"},
      {"DISABLEDXMAXIMIZEDWINDOWEDMODE  RUNASADMIN\tDISABLEDXMAXIMIZEDWINDOWEDMODE", true, "RUNASADMIN"},
      {"DISABLEDXMAXIMIZEDWINDOWEDMODEX", false, "DISABLEDXMAXIMIZEDWINDOWEDMODEX"},
      {"~\xE2\x80\x83" "DISABLEDXMAXIMIZEDWINDOWEDMODE\xC2\xA0~", true, std::nullopt},  // Unicode spaces
      {"DISABLEDXMAXIMIZEDWINDOWEDMODE", true, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fullscreen_has_token(c.text), c.has) << c.text;
    EXPECT_EQ(fullscreen_without_token(c.text), c.after) << c.text;
  }
}

TEST(FullscreenGamePath, Cases) {
  EXPECT_TRUE(fullscreen_is_game_path(game));
  EXPECT_TRUE(fullscreen_is_game_path("C:/RIOT/LEAGUE OF LEGENDS.EXE"));
  EXPECT_FALSE(fullscreen_is_game_path("League of Legends.exe")) << "needs a folder";
  EXPECT_FALSE(fullscreen_is_game_path("C:\\x\\LeagueClient.exe"));
  EXPECT_FALSE(fullscreen_is_game_path("C:\\x\\League of Legends.exe.bak"));
}

TEST(FullscreenBuild, Numbers) {
  EXPECT_EQ(fullscreen_parse_build("19045"), 19045u);
  EXPECT_EQ(fullscreen_parse_build("+22631"), 22631u);
  EXPECT_EQ(fullscreen_parse_build(""), std::nullopt);
  EXPECT_EQ(fullscreen_parse_build("+"), std::nullopt);
  EXPECT_EQ(fullscreen_parse_build("-1"), std::nullopt);
  EXPECT_EQ(fullscreen_parse_build("12a"), std::nullopt);
  EXPECT_EQ(fullscreen_parse_build("4294967296"), std::nullopt);
}

class FullscreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.app().manage(std::static_pointer_cast<platform::Registry>(registry));
    std::filesystem::create_directories(host.core->store_dir);
  }
  void layer(RegHive hive, const std::string& path, const RegValue& value) {
    ASSERT_TRUE(registry->set_value(hive, layers_key, path, value, true));
  }
  std::optional<std::string> entry(const std::string& path) {
    return platform::registry_read_text(*registry, RegHive::current_user, layers_key, path);
  }
  std::filesystem::path backup() const { return host.core->store_dir / "fullscreen-backup.json"; }
  std::string backup_text() const {
    std::ifstream in(backup());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  fw::headless::Answer fix(const std::string& path) {
    return host.driver->invoke("main", "fullscreen_fix", {{"path", path}});
  }
  std::string last_line() { return status_log_copy(host.core->status).back(); }

  test::PageHostApp host;
  std::shared_ptr<platform::FakeRegistry> registry = std::make_shared<platform::FakeRegistry>();
};

TEST_F(FullscreenTest, FactsFromTheHive) {
  auto facts = host.driver->invoke("main", "fullscreen_facts");
  EXPECT_EQ(facts.json.dump(),
            R"({"dxgiHonorFseWindowsCompatible":null,"fseBehavior":null,"fseBehaviorMode":null,)"
            R"("honorUserFseBehaviorMode":null,"perExe":[],"quns":null,"windowsBuild":null})")
      << "the page gets the keys sorted by the JSON reader; the order is the command's";
  const auto ordered = fullscreen_facts(*registry);
  EXPECT_EQ(ordered.dump(),
            R"({"fseBehaviorMode":null,"fseBehavior":null,"honorUserFseBehaviorMode":null,)"
            R"("dxgiHonorFseWindowsCompatible":null,"perExe":[],"windowsBuild":null,"quns":null})");

  ASSERT_TRUE(registry->set_value(RegHive::current_user, "System\\GameConfigStore", "GameDVR_FSEBehaviorMode",
                                  RegValue::dword(2), true));
  ASSERT_TRUE(registry->set_value(RegHive::local_machine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                  "CurrentBuildNumber", RegValue::text("+19045"), true));
  layer(RegHive::current_user, game, RegValue::text(std::string("~ DISABLEDXMAXIMIZEDWINDOWEDMODE") + '\0'));
  layer(RegHive::current_user, "C:\\other.exe", RegValue::text("~ RUNASADMIN"));
  layer(RegHive::current_user, "D:/Games/league of legends.exe", RegValue::dword(1));  // not text
  layer(RegHive::local_machine, "D:/Games/league of legends.exe", RegValue::text("HIGHDPIAWARE"));
  const auto facts2 = fullscreen_facts(*registry);
  EXPECT_EQ(facts2["fseBehaviorMode"], 2);
  EXPECT_EQ(facts2["windowsBuild"], 19045);
  EXPECT_EQ(facts2["perExe"].dump(),
            R"([{"hive":"HKCU","path":"C:\\Riot Games\\League of Legends\\Game\\League of Legends.exe",)"
            R"("data":"~ DISABLEDXMAXIMIZEDWINDOWEDMODE","hasToken":true},)"
            R"({"hive":"HKLM","path":"D:/Games/league of legends.exe","data":"HIGHDPIAWARE","hasToken":false}])");
}

TEST_F(FullscreenTest, EnumerationStopsAtAValueTooLargeToReturn) {
  layer(RegHive::current_user, game, RegValue::text("~ DISABLEDXMAXIMIZEDWINDOWEDMODE"));
  layer(RegHive::current_user, "C:\\big.exe", RegValue::text(std::string(2048, 'x')));
  layer(RegHive::current_user, "D:\\League of Legends.exe", RegValue::text("~"));
  EXPECT_EQ(fullscreen_facts(*registry)["perExe"].size(), 1u);
}

TEST_F(FullscreenTest, FixWritesTheRecordThenTheHive) {
  layer(RegHive::current_user, game, RegValue::text("~ HIGHDPIAWARE disabledxmaximizedwindowedmode"));
  auto fixed = fix(game);
  ASSERT_EQ(fixed.kind, fw::headless::Answer::Kind::json) << fixed.error;
  EXPECT_TRUE(fixed.json.is_null());
  EXPECT_EQ(entry(game), "~ HIGHDPIAWARE");
  EXPECT_EQ(backup_text(), "{\n  \"at\": 1700000000000,\n  \"hive\": \"HKCU\",\n  \"key\": "
                           "\"Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\AppCompatFlags\\\\Layers\",\n"
                           "  \"old\": \"~ HIGHDPIAWARE disabledxmaximizedwindowedmode\",\n  \"value\": "
                           "\"C:\\\\Riot Games\\\\League of Legends\\\\Game\\\\League of Legends.exe\"\n}");
  EXPECT_TRUE(last_line().ends_with("[fullscreen] turned fullscreen optimisations back on for " + game +
                                    " (HKCU Layers; old value \"~ HIGHDPIAWARE disabledxmaximizedwindowedmode\" "
                                    "backed up)"));

  // A second fix finds no token; the first record stays.
  const std::string record = backup_text();
  auto again = fix(game);
  EXPECT_EQ(again.error, "the value does not carry the fullscreen-optimisations flag");
  EXPECT_EQ(backup_text(), record);
  EXPECT_TRUE(last_line().ends_with("[fullscreen] could not turn fullscreen optimisations back on for " + game +
                                    ": the value does not carry the fullscreen-optimisations flag"));
}

TEST_F(FullscreenTest, MarkerAndTokenOnlyDeletesTheEntry) {
  layer(RegHive::current_user, game, RegValue::text("~ DISABLEDXMAXIMIZEDWINDOWEDMODE"));
  ASSERT_EQ(fix(game).kind, fw::headless::Answer::Kind::json);
  EXPECT_FALSE(registry->get_value(RegHive::current_user, layers_key, game));
}

TEST_F(FullscreenTest, Refusals) {
  EXPECT_EQ(fix("C:\\x\\LeagueClient.exe").error, "not League's game executable");
  EXPECT_EQ(fix(game).error, "no such value in HKCU");
  layer(RegHive::current_user, game, RegValue::dword(1));
  EXPECT_EQ(fix(game).error, "no such value in HKCU") << "another type";
  // Looked up by the path exactly as given (names compare without case, as
  // on Windows; a different slash is another name).
  layer(RegHive::current_user, game, RegValue::text("DISABLEDXMAXIMIZEDWINDOWEDMODE"));
  std::string slashed = game;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  EXPECT_EQ(fix(slashed).error, "no such value in HKCU");
  EXPECT_FALSE(std::filesystem::exists(backup()));
  EXPECT_EQ(host.driver->invoke("overlay-build", "fullscreen_fix", {{"path", game}}).error,
            "only the main window may drive the overlay");
}

TEST_F(FullscreenTest, AFailedRecordLeavesTheHiveAndAFailedChangePutsTheRecordBack) {
  layer(RegHive::current_user, game, RegValue::text("~ DISABLEDXMAXIMIZEDWINDOWEDMODE HIGHDPIAWARE"));
  // The record's place is taken by a folder: it cannot be written.
  std::filesystem::create_directories(backup() / "x");
  auto failed = fix(game);
  EXPECT_TRUE(failed.error.starts_with("the backup could not be written: ")) << failed.error;
  EXPECT_EQ(entry(game), "~ DISABLEDXMAXIMIZEDWINDOWEDMODE HIGHDPIAWARE");
  std::filesystem::remove_all(backup());

  // An earlier record, then a change the hive refuses: the earlier record
  // comes back.
  ASSERT_TRUE(common::atomic_write(backup(), "earlier"));
  registry->fail_changes(5);
  EXPECT_EQ(fix(game).error, "the write failed (5)");
  registry->fail_changes(std::nullopt);
  EXPECT_EQ(backup_text(), "earlier");
  EXPECT_EQ(entry(game), "~ DISABLEDXMAXIMIZEDWINDOWEDMODE HIGHDPIAWARE");

  // No earlier record: none is left behind.
  std::filesystem::remove(backup());
  registry->fail_changes(5);
  EXPECT_EQ(fix(game).error, "the write failed (5)");
  registry->fail_changes(std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(backup()));
}

TEST_F(FullscreenTest, AWriterKilledAtAnyPointLeavesAWholeRecordAndTheNextStartNoTemporary) {
  // Long records, so that kills land inside writes too.
  constexpr std::size_t kSize = 64 * 1024;
  test::kill_writers_then_reopen(
      12,
      [&](int round, int n) {
        if (!common::atomic_write(backup(), test::one_letter_record(round + n, kSize))) ::_exit(2);
      },
      [&](int round, bool any_finished) {
        fullscreen_remove_stale(host.core->store_dir);
        EXPECT_EQ(test::temporaries_in(host.core->store_dir), std::vector<std::string>{}) << "round " << round;
        if (!std::filesystem::exists(backup())) {
          EXPECT_FALSE(any_finished) << "a finished write was lost";
          return;
        }
        EXPECT_TRUE(test::whole_one_letter_record(backup_text(), kSize)) << "round " << round;
      });
}

}  // namespace
}  // namespace plexa
