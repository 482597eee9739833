// The PC tuning of the real program beside the League client double: the
// monitor's start line; a game that the page declares puts the program's
// threads on SCHED_BATCH (read back from the kernel) and writes the "game
// start" report; the game's end restores SCHED_OTHER; game mode and the
// fullscreen fix through the page against a prepared hive.
#include <gtest/gtest.h>
#include <sched.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "file_text.hpp"
#include "league_double_process.hpp"
#include "loopback_port.hpp"
#include "webkit_remote_page.hpp"
#include "platform/power_plans.hpp"
#include "platform/registry.hpp"
#include "plexa_home.hpp"
// Last: Xlib's macros would clash with the headers above.
#include "page_pointer.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::RegHive;
using platform::RegValue;

constexpr std::string_view token = "E2e-D0uble-T0ken";
const std::string game_path = "C:\\Riot Games\\League of Legends\\Game\\League of Legends.exe";
const std::string layers = "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";

// Every thread of `pid` on `policy`; false when none could be read.
// The threads of pid not on policy, as "tid name policy" lines; empty when
// every thread is on it.
std::string threads_off(pid_t pid, int policy) {
  std::string off;
  int seen = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
    const pid_t tid = std::stoi(task.path().filename().string());
    const int current = ::sched_getscheduler(tid);
    if (current < 0) continue;  // ended meanwhile
    ++seen;
    if (current == policy) continue;
    // A thread that carries the reset-on-fork flag has set its own policy
    // and may set it again after ours, whatever the process asked for
    // (WebKit's vblank monitor does).
    if ((current & SCHED_RESET_ON_FORK) != 0) continue;
    std::string name = test::read_file_text(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    off += fmt::format("{} {} {}\n", tid, name, current);
  }
  return seen > 0 ? off : "no threads";
}

class PerfE2e : public test::PlexaHome {
 protected:
  void SetUp() override {
    PlexaHome::SetUp();
    if (test::test_trust_dir.empty()) GTEST_SKIP() << "needs the test build's trust material";
    hive = platform::make_file_registry(home() / "registry");
    const std::string schemes(platform::power_schemes_key);
    for (std::string_view plan : {platform::plan_high_performance, platform::plan_balanced}) {
      ASSERT_TRUE(hive->set_value(RegHive::local_machine, schemes + "\\" + std::string(plan), "FriendlyName",
                                  RegValue::text("plan"), true));
    }
    ASSERT_TRUE(hive->set_value(RegHive::local_machine, schemes, "ActivePowerScheme",
                                RegValue::text(platform::plan_balanced), true));
    ASSERT_TRUE(hive->set_value(RegHive::current_user, "Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR",
                                "HistoricalCaptureEnabled", RegValue::dword(1), true));
    ASSERT_TRUE(hive->set_value(RegHive::current_user, layers, game_path,
                                RegValue::text("~ DISABLEDXMAXIMIZEDWINDOWEDMODE"), true));
  }

  std::unique_ptr<test::ChildProcess> start_program() {
    auto environment = env();
    environment["VORTA_LOCKFILE"] = (home() / "league" / "install" / "lockfile").string();
    environment["WEBKIT_INSPECTOR_HTTP_SERVER"] = fmt::format("127.0.0.1:{}", inspector_port);
    environment["PLEXA_REGISTRY_ROOT"] = (home() / "registry").string();
    // No power-profiles-daemon: the hive's stand-in serves the plans.
    environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (home() / "no-bus").string();
    fs::create_directories(home() / "program");
    auto program = std::make_unique<test::ChildProcess>(PLEXA_BIN, std::vector<std::string>{}, environment,
                                                        home() / "program");
    EXPECT_TRUE(program->started());
    return program;
  }

  bool logged(std::string_view text, std::chrono::milliseconds limit = test::kWaitLimit) const {
    return test::eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }

  // A command called by the page; its answer as JSON text, or "error: ...".
  std::string page_call(const std::string& command, const common::Json& args) {
    const auto started = page.evaluate(fmt::format(
        R"(window.__answer = undefined; window.__PLEXA__.invoke({}, {}).then()"
        R"((r) => {{ window.__answer = JSON.stringify(r); }}, (e) => {{ window.__answer = "error: " + e; }}); "ok")",
        common::Json(command).dump(), args.dump()));
    if (!started) return "<" + started.error() + ">";
    std::string answer = "<no answer>";
    test::eventually([&] {
      auto value = page.evaluate("String(window.__answer)");
      if (value && *value != "undefined") answer = *value;
      return value && *value != "undefined";
    });
    return answer;
  }

  std::shared_ptr<platform::Registry> hive;
  std::uint16_t inspector_port = test::program_listen_port();
  test::PageInspector page{inspector_port};
};

TEST_F(PerfE2e, GameEfficiencyModeReportGameModeAndFix) {
  test::LeagueDoubleProcess client(home() / "league" / "install", home() / "double", token, "loopback");
  ASSERT_TRUE(client.started());
  auto program = start_program();
  ASSERT_TRUE(logged("[perf] this PC: ")) << log();
  ASSERT_TRUE(logged("[core] main page ready at ")) << log() << program->standard_error();
  auto opened = page.open("native://localhost/index.html");
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(logged("subscribed to")) << log();

  EXPECT_EQ(client.control("phase", {{"phase", "InProgress"}}), 200);
  // The lower priority is named only where it could be applied and undone.
  ASSERT_TRUE(logged("[perf] efficiency mode on (a game runs): EcoQoS")) << log();
  EXPECT_EQ(threads_off(program->pid(), SCHED_BATCH), "");
  ASSERT_TRUE(logged("[perf] in a game (game start, ")) << log();
  EXPECT_TRUE(logged("panels: 0 open (none), shown: none; suspended webviews: none", 0ms)) << log();

  EXPECT_EQ(client.control("phase", {{"phase", "EndOfGame"}}), 200);
  ASSERT_TRUE(logged("[perf] efficiency mode off (no game): normal priority for ")) << log();
  EXPECT_EQ(threads_off(program->pid(), SCHED_OTHER), "");

  // Game mode through the page, on the hive's stand-in.
  const std::string applied = page_call("gamemode_set", {{"item", "power"}, {"on", true}});
  EXPECT_NE(applied.find(R"("active":"high")"), std::string::npos) << applied;
  EXPECT_EQ(platform::registry_read_text(*hive, RegHive::local_machine, platform::power_schemes_key,
                                         "ActivePowerScheme"),
            std::string(platform::plan_high_performance));
  EXPECT_TRUE(logged("[gamemode] power plans: the settings hive's stand-in", 0ms)) << log();
  const std::string undone = page_call("gamemode_set", {{"item", "power"}, {"on", false}});
  EXPECT_NE(undone.find(R"("active":"other")"), std::string::npos) << undone;
  EXPECT_TRUE(logged("[gamemode] power undo: restored", 0ms)) << log();

  // The fix through the page.
  EXPECT_EQ(page_call("fullscreen_fix", {{"path", game_path}}), "null");
  EXPECT_FALSE(hive->get_value(RegHive::current_user, layers, game_path));
  EXPECT_TRUE(fs::exists(roaming() / "plexa-app" / "userData" / "fullscreen-backup.json"));
  EXPECT_TRUE(logged("[fullscreen] turned fullscreen optimisations back on for ", 0ms)) << log();

  auto quitter = launch({"--quit"}, "quitter");
  EXPECT_EQ(quitter->wait(), 0);
  EXPECT_EQ(program->wait(), 0) << program->standard_error();
}

// The game-mode switches of the Performance view, clicked as a player
// clicks them: each shows what is true of the PC, whoever made it so.
TEST_F(PerfE2e, TheGameModeSwitchesShowWhatIsTrueOfThePc) {
  // No High performance plan; background recording already off.
  ASSERT_TRUE(hive->delete_tree(RegHive::local_machine, std::string(platform::power_schemes_key) + "\\" +
                                                            std::string(platform::plan_high_performance)));
  const std::string dvr_key = "Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR";
  ASSERT_TRUE(hive->set_value(RegHive::current_user, dvr_key, "HistoricalCaptureEnabled", RegValue::dword(0), true));
  auto program = start_program();
  ASSERT_TRUE(logged("[core] main page ready at ")) << log() << program->standard_error();
  ASSERT_TRUE(page.open("native://localhost/index.html"));
  test::X11Windows x11;
  ASSERT_TRUE(x11.open());
  std::optional<Window> main;
  ASSERT_TRUE(test::eventually([&] { return (main = x11.find(program->pid(), "Plexa")).has_value(); }));

  // Each switch as the view draws it: "checked disabled note".
  const auto shown = [&](const std::string& item) {
    return test::evaluate_text(page, fmt::format(R"((() => {{
        const input = document.querySelector("input[data-item={}]");
        if (!input) return "<none>";
        return `${{input.checked}} ${{input.disabled}} ${{input.closest("label").nextElementSibling.textContent}}`;
      }})())",
                                                 item));
  };
  // Opens the view afresh: away to Diagnostics first, then back.
  const auto open_view = [&] {
    test::evaluate_text(page, R"((location.hash = "#/", "away"))");
    EXPECT_TRUE(test::eventually([&] { return shown("gamedvr") == "<none>"; }));
    test::evaluate_text(page, R"((location.hash = "#/perf", "shown"))");
  };
  const auto click = [&](const std::string& item) {
    EXPECT_TRUE(test::click_element(page, x11, *main, fmt::format(R"((() => {{
        const track = document.querySelector("input[data-item={}] + .switch-track");
        if (track) track.scrollIntoView({{ block: "nearest" }});
        return track; }})())",
                                                                 item)))
        << item;
  };
  open_view();
  EXPECT_TRUE(test::eventually([&] {
    return shown("power") == "false true This PC has no High performance power plan.";
  })) << shown("power");
  EXPECT_TRUE(test::eventually([&] {
    return shown("gamedvr") == "true true Background recording is already off on this PC.";
  })) << shown("gamedvr");

  // The player turns recording on: the switch says so, and turned on it
  // stays on, with recording off.
  ASSERT_TRUE(hive->set_value(RegHive::current_user, dvr_key, "HistoricalCaptureEnabled", RegValue::dword(1), true));
  open_view();
  ASSERT_TRUE(test::eventually([&] { return shown("gamedvr") == "false false Background recording is on."; }))
      << shown("gamedvr");
  click("gamedvr");
  EXPECT_TRUE(test::eventually([&] { return shown("gamedvr").starts_with("true false Plexa turned"); }))
      << shown("gamedvr") << log();
  EXPECT_EQ(platform::registry_read_dword(*hive, RegHive::current_user, dvr_key, "HistoricalCaptureEnabled"), 0u);
  // Turned off, recording is back as the player had it.
  click("gamedvr");
  EXPECT_TRUE(test::eventually([&] { return shown("gamedvr") == "false false Background recording is on."; }))
      << shown("gamedvr") << log();
  EXPECT_EQ(platform::registry_read_dword(*hive, RegHive::current_user, dvr_key, "HistoricalCaptureEnabled"), 1u);
  EXPECT_TRUE(logged("[gamemode] gamedvr on: applied", 0ms)) << log();
  EXPECT_TRUE(logged("[gamemode] gamedvr undo: restored", 0ms)) << log();

  auto quitter = launch({"--quit"}, "quitter");
  EXPECT_EQ(quitter->wait(20s), 0);
  EXPECT_EQ(program->wait(20s), 0) << program->standard_error();
}

}  // namespace
}  // namespace plexa
