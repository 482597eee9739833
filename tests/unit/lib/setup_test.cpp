// Setup on the headless framework: data folders, the first line, `Core`, the
// panic hook, the snapshot's change rule and the main window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/threads.hpp"
#include "manifest/context/app_context.hpp"
#include "manifest/context/asset_index.hpp"
#include "framework/headless.hpp"
#include "online/ads.hpp"
#include "framework/headless_child.hpp"
#include "content/plasset.hpp"
#include "core/core.hpp"
#include "lib/dispatch.hpp"
#include "lib/lib.hpp"
#include "ingame/perf.hpp"
#include "online/devicekey.hpp"
#include "online/plhttp/state.hpp"
#include "core/status.hpp"
#include "core/vfs.hpp"
#include "content/webbundle/runtime.hpp"
#include "file_text.hpp"
#include "killed_writer.hpp"
#include "standard_error_capture.hpp"
#include "temp_dir.hpp"

namespace plexa {
namespace {

namespace headless = fw::headless;

// Runs the program's setup on a headless driver over a temporary roaming and local folder, then
// reads the outcome back from files, managed state, windows and the status log. Setup looks at the
// folders while the driver starts, so a test plants its files, or a plain file where a folder
// should go, before starting. Tests that need a failing start, another command handler or a
// refused thread build the driver themselves instead of calling start(). The log is read either
// from vorta.log on disk or from the copy kept in Core's status, which is there even when the file
// cannot be written.
class Setup : public ::testing::Test {
 protected:
  // Returns paths only and creates neither folder, which lets a test put a plain file at one of
  // them and make every directory below it impossible.
  fw::UserFolders folders() const { return {dir_.path() / "roaming", dir_.path() / "local"}; }

  // Brings the application up with the program's own setup and command handler, and hands the
  // started driver to the test. The checks are EXPECT because gtest's ASSERT macros return without
  // a value and so do not compile in a function that returns one.
  headless::Driver start() {
    fw::AppBuilder builder;
    builder.setup(lib_setup);
    builder.invoke_handler(lib_invoke_handler);
    auto driver = headless::Driver::create(std::move(builder), app_context_build(builtin_asset_index()), folders());
    EXPECT_TRUE(driver.has_value());
    EXPECT_TRUE(driver->start());
    return std::move(*driver);
  }

  std::filesystem::path roaming() const { return dir_.path() / "roaming" / "plexa-app"; }

  // As a fixture member it outlives the driver, which each test holds as a local: the application
  // is destroyed before this object is.
  test::TempDir dir_;
};

TEST_F(Setup, CreatesTheStoreWritesTheFirstLineAndRegistersCore) {
  auto driver = start();
  EXPECT_TRUE(std::filesystem::is_directory(roaming() / "userData"));
  auto core = driver.app().try_state<Core>();
  ASSERT_TRUE(core);
  EXPECT_EQ(core->store_dir, roaming() / "userData");

  std::string log = test::read_file_text(roaming() / "vorta.log");
  std::string first = log.substr(0, log.find('\n'));
  // The first 20 characters vary from run to run and are skipped, so the comparison starts at the
  // space before "[app]". A shorter or empty first line makes substr throw, which fails the test
  // too.
  EXPECT_EQ(first.substr(20), " [app] Plexa native test 0.99.0 starting");

  auto main = driver.window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_FALSE(main->settings.decorations);
  EXPECT_EQ(main->settings.title, "Plexa");
  ASSERT_TRUE(main->settings.min_inner_size.has_value());
  EXPECT_EQ(main->settings.min_inner_size->width, 640);
  EXPECT_EQ(main->settings.min_inner_size->height, 560);
}

// Writes of the page file store killed part way (and a temporary an earlier
// version's killed write left) are gone once the program starts again; the
// record is one whole write.
TEST_F(Setup, TheStartRemovesWhatKilledWritesOfThePageFileStoreLeft) {
  const std::filesystem::path store = roaming() / "userData";
  std::filesystem::create_directories(store);
  std::ofstream(store / "settings.json.tmp-vfs.Ab12Cd") << "half";
  // 4 << 20 is 4,194,304 bytes; a record this large keeps each write busy long enough for a kill
  // to land inside it.
  constexpr std::size_t kSize = 4 << 20;
  bool any_finished = false;
  test::kill_writers_then_reopen(
      4,
      [&](int round, int n) {
        // The first argument differs by round and write, for example round 2 and write 3 give 23.
        // A failed write leaves through _exit with status 2, which skips exit handlers and static
        // destructors.
        if (!vfs_write_file(store, "notes.json", test::one_letter_record(round * 10 + n, kSize))) ::_exit(2);
      },
      [&](int, bool finished) { any_finished = finished; });
  // Must come after the writers are done: the removal under test happens during this start.
  auto driver = start();
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(store)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) left.push_back(name);
  }
  // Comparing the names with an empty list, rather than checking a count, makes a failure print
  // which temporaries were left.
  EXPECT_EQ(left, std::vector<std::string>{});
  // The record may be missing only if the kills came before a write finished. If it is there, it
  // must be one complete record of kSize and not a mixture or a stump.
  if (std::filesystem::exists(store / "notes.json")) {
    EXPECT_TRUE(test::whole_one_letter_record(test::read_file_text(store / "notes.json"), kSize));
  } else {
    EXPECT_FALSE(any_finished) << "a finished write was lost";
  }
}

TEST_F(Setup, CarriesOverFromTheAppsOwnRoamingFolder) {
  // The predecessor's folder beside the app's own, in the roaming folder the
  // framework gave the app (not the process environment's).
  std::filesystem::create_directories(dir_.path() / "roaming" / "Plexa");
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // setup looks for it. Setup should bring it from "Plexa" into "plexa-app/userData".
  std::ofstream(dir_.path() / "roaming" / "Plexa" / "config.json") << R"({"theme":"dark"})";
  auto driver = start();
  EXPECT_EQ(test::read_file_text(roaming() / "userData" / "config.json"), R"({"theme":"dark"})");
}

// The error names the folder that could not be made, so that the player
// knows which one to mend.
TEST_F(Setup, ARoamingFolderThatCannotBeCreatedFailsSetupBeforeAnyWindow) {
  std::filesystem::create_directories(dir_.path());
  std::ofstream(dir_.path() / "roaming") << "a file, not a folder";
  fw::AppBuilder builder;
  builder.setup(lib_setup);
  auto driver = headless::Driver::create(std::move(builder), app_context_build(builtin_asset_index()), folders());
  ASSERT_TRUE(driver.has_value());
  // Capture has to begin before start(), because the message is written to standard error while
  // start() fails.
  test::StandardErrorCapture errors(dir_.path() / "stderr.txt");
  EXPECT_FALSE(driver->start());
  EXPECT_EQ(errors.text(), "Failed to setup app: " + (roaming() / "userData").string() +
                               " cannot be made: Not a directory (os error 20)\n");
  // The exit code is optional; value_or(0) makes a missing code fail here just as a code of zero
  // does.
  EXPECT_NE(driver->exit_code().value_or(0), 0);
  EXPECT_FALSE(driver->window("main").has_value());
  // The path runs through a plain file. The filesystem library counts that as not found, so exists
  // answers false instead of throwing.
  EXPECT_FALSE(std::filesystem::exists(roaming() / "vorta.log"));
}

// The thread "device-key" cannot be created: the log says so once and setup
// goes on with everything else (the key is made when a page first needs it).
TEST_F(Setup, ADeviceKeyThreadThatCannotStartIsLoggedAndSetupGoesOn) {
  std::vector<std::string> refused;
  fw::AppBuilder builder;
  builder.setup([&](const fw::App& app) {
    // Setup asks this callback for its thread instead of creating one. The callback notes the name
    // and refuses, and the error text it returns must come back at the end of the log line checked
    // below.
    return lib_setup_with(
        app, [&](std::string name, std::move_only_function<void()>) -> std::expected<void, std::string> {
          refused.push_back(std::move(name));
          return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
        });
  });
  builder.invoke_handler(lib_invoke_handler);
  auto driver =
      headless::Driver::create(std::move(builder), app_context_build(builtin_asset_index()), folders());
  ASSERT_TRUE(driver.has_value());
  ASSERT_TRUE(driver->start());
  // Equality with a one-element list shows that setup asked for this thread once, did not retry
  // after the refusal, and asked for no other through the callback.
  EXPECT_EQ(refused, std::vector<std::string>{"device-key"});
  EXPECT_TRUE(driver->window("main").has_value());
  EXPECT_TRUE(driver->app().try_state<Core>());
  const std::string log = test::read_file_text(roaming() / "vorta.log");
  EXPECT_EQ(
      test::count_occurrences(
          log,
          "[device] the device-key thread could not start: Resource temporarily unavailable (os error 11)\n"),
      1u)
      << log;
}

TEST_F(Setup, WithoutALocalDataFolderTheProgramRunsTheBakedInPagesAndKeepsNothing) {
  std::filesystem::create_directories(dir_.path());
  std::ofstream(dir_.path() / "local") << "a file, not a folder";
  auto driver = start();
  ASSERT_TRUE(driver.window("main").has_value());
  auto core = driver.app().try_state<Core>();
  ASSERT_TRUE(core);

  // One reason text, brackets included, is expected in three places: the two log lines and the
  // device key's error.
  const std::string missing = "(" + (dir_.path() / "local" / "plexa-app").string() + " cannot be made: Not a directory (os error 20))";
  const std::string log = test::read_file_text(roaming() / "vorta.log");
  EXPECT_EQ(test::count_occurrences(log, "[app] no local data folder " + missing +
                                             ": the web views keep their data in memory for this run; the asset "
                                             "cache, the proxy's disk cache and the credential store are off"),
            1u)
      << log;
  EXPECT_EQ(test::count_occurrences(log, "[bundle] no local data folder " + missing + ": the baked-in bundle runs"), 1u)
      << log;
  EXPECT_FALSE(driver.app().try_state<webbundle::WebBundleRuntime>());

  // An empty root is how the asset cache shows that it is off.
  EXPECT_TRUE(core->plasset->root.empty());
  {
    // cache_dir is read under its mutex, since the application is running and may use it from
    // other threads. The block releases the lock before the device key is asked for.
    std::lock_guard lock(core->plhttp->cache_dir_mutex);
    EXPECT_FALSE(core->plhttp->cache_dir.has_value());
  }
  const auto key = core->plhttp->device_keys.get();
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), "no local data folder " + missing);
}

// Data folders that cannot be written (a read-only file system, here a
// folder where the log file goes and a file where the local folder goes):
// the program runs and says once, in the player's words, what is not kept
// and why the device key cannot be had.
TEST_F(Setup, DataFoldersThatCannotBeWrittenSaySoOnceAndTheProgramRuns) {
  // A directory with the log file's name makes opening the file fail with error 21, while the
  // roaming folder around it stays usable.
  std::filesystem::create_directories(roaming() / "vorta.log");
  std::ofstream(dir_.path() / "local") << "a file, not a folder";
  auto driver = start();
  ASSERT_TRUE(driver.window("main").has_value());
  auto core = driver.app().try_state<Core>();
  ASSERT_TRUE(core);

  // Reads the lines kept in memory, the one place to find them here because vorta.log is a
  // directory.
  const auto ring = [&] {
    std::string all;
    for (const auto& line : status_log_copy(core->status)) all += line + "\n";
    return all;
  };
  EXPECT_EQ(test::count_occurrences(ring(), "[app] the status log cannot be written to " +
                                                (roaming() / "vorta.log").string() +
                                                " (Is a directory (os error 21)): this run's lines are kept in memory only"),
            1u)
      << ring();
  const std::string no_key = "device key: the keyring or the credential files did not answer (no local data folder (" +
                             (dir_.path() / "local" / "plexa-app").string() +
                             " cannot be made: Not a directory (os error 20)))";
  // Asking directly gives the error at once. The same text also reaches the log from setup's own
  // attempt, which may come later, so the next check polls for it.
  EXPECT_EQ(devicekey_load(*core->plhttp).error(), no_key);
  EXPECT_TRUE(driver.run_until([&] { return ring().find("[device] no key yet: " + no_key) != std::string::npos; }))
      << ring();
}

TEST_F(Setup, APanicInAWorkerLeavesOnePanicLineAndOnlyThatThreadEnds) {
  auto driver = start();
  auto core = driver.app().try_state<Core>();
  ASSERT_TRUE(core);

  auto worker = common::spawn_named("worker", [] { throw std::runtime_error("the sky fell"); });
  ASSERT_TRUE(worker.has_value());
  // join answers false for a thread whose body ended with an exception; the exception itself does
  // not reach this thread.
  EXPECT_FALSE(worker->join());

  std::vector<std::string> panic_lines;
  for (const auto& line : status_log_copy(core->status)) {
    if (line.find(" [panic] ") != std::string::npos) panic_lines.push_back(line);
  }
  ASSERT_EQ(panic_lines.size(), 1u);
  const std::string& line = panic_lines[0];
  EXPECT_NE(line.find("[panic] panicked at "), std::string::npos) << line;
  EXPECT_NE(line.find("setup_test.cpp:"), std::string::npos) << line;
  // The message's line feed is escaped: the panic stays one line of the log.
  EXPECT_TRUE(line.ends_with(":\\nthe sky fell")) << line;

  // The process and its other threads go on.
  status_log_line(core->status, "app", "still here");
  const auto lines = status_log_copy(core->status);
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) { return l.ends_with("[app] still here"); }));
}

TEST_F(Setup, AnExceptionEscapingACommandATaskOrAMainThreadClosureLeavesOnePanicLine) {
  // The program's setup, with a command body that throws in place of the
  // dispatcher's.
  fw::AppBuilder builder;
  builder.setup(lib_setup);
  builder.invoke_handler([](const fw::App&, fw::Invoke) { throw std::runtime_error("the body fell"); });
  auto made = headless::Driver::create(std::move(builder), app_context_build(builtin_asset_index()), folders());
  ASSERT_TRUE(made.has_value());
  headless::Driver& driver = *made;
  ASSERT_TRUE(driver.start());
  auto core = driver.app().try_state<Core>();
  ASSERT_TRUE(core);
  // Copies the log afresh on each call, so it can serve as the condition of a wait as well as for
  // the final reading.
  const auto panic_lines = [&] {
    std::vector<std::string> found;
    for (const auto& line : status_log_copy(core->status)) {
      if (line.find(" [panic] panicked at ") != std::string::npos) found.push_back(line);
    }
    return found;
  };

  (void)driver.call("main", "app_version", common::Json::object());
  driver.app().spawn_task([] { throw std::runtime_error("the task fell"); });
  // The closure is posted from a second thread, which is joined while the main thread stands still
  // here. This works because run_on_main does not wait for the closure, which runs later, inside
  // run_until.
  std::thread([app = driver.app()] {
    (void)app.run_on_main([] { throw std::runtime_error("the closure fell"); });
  }).join();
  ASSERT_TRUE(driver.run_until([&] { return panic_lines().size() == 3; })) << panic_lines().size();

  std::vector<std::string> messages;
  for (const std::string& line : panic_lines()) {
    EXPECT_NE(line.find(".cpp:"), std::string::npos) << line;
    // The searched text is three characters, a colon, a backslash and the letter n, so adding 3
    // lands on the message: "x.cpp:7:\nthe task fell" gives "the task fell".
    messages.push_back(line.substr(line.find(":\\n") + 3));
  }
  // The three failures happen on different threads and may be logged in any order.
  std::ranges::sort(messages);
  EXPECT_EQ(messages, (std::vector<std::string>{"the body fell", "the closure fell", "the task fell"}));
  // The main thread and the pool go on.
  bool ran = false;
  // Goes through the pool and then back to the main thread. The flag is written and read on the
  // main thread alone, so a plain bool is enough.
  driver.app().spawn_task([&] { (void)driver.app().run_on_main([&] { ran = true; }); });
  EXPECT_TRUE(driver.run_until([&] { return ran; }));
}

TEST_F(Setup, TheSnapshotEmitsOnlyWhenAFieldChanges) {
  auto driver = start();
  auto core = driver.app().try_state<Core>();
  ASSERT_TRUE(core);
  // Listening starts before the first change, otherwise its event could be missed.
  ASSERT_TRUE(driver.listen("main", "vorta-diag:status").has_value());

  auto to_waiting = [](StatusSnapshot& s) { s.live_client = "waiting"; };
  EXPECT_TRUE(status_snapshot_change(*core, driver.app(), to_waiting));
  // The same change applied again leaves the field at "waiting", so nothing differs and the call
  // reports false.
  EXPECT_FALSE(status_snapshot_change(*core, driver.app(), to_waiting));
  // Waits for the first event and then pumps once more, giving a wrongly sent second event the
  // chance to show up before the count is checked.
  driver.run_until([&] { return !driver.events("main").empty(); });
  driver.pump();

  auto events = driver.events("main");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["liveClient"], "waiting");
  EXPECT_GT(events[0].payload["lastUpdate"].get<std::uint64_t>(), 0u);

  auto json = status_snapshot_json(status_snapshot(*core));
  EXPECT_EQ(json.size(), 8u);
  EXPECT_TRUE(json["lockfilePath"].is_null());
  // Compared as text, so key order counts: alphabetical here. Unset optional fields are written as
  // null, not left out.
  EXPECT_EQ(common::json_write(status_snapshot_json(StatusSnapshot{})),
            R"({"clientRunning":false,"gameflowPhase":"None","lastUpdate":0,"lcu":"off","lcuError":null,)"
            R"("liveClient":"off","liveClientError":null,"lockfilePath":null})");
  // The ordered form holds the same eight fields and values but keeps its own sequence, with
  // lockfilePath second and lastUpdate last.
  EXPECT_EQ(common::json_write(status_snapshot_ordered_json(StatusSnapshot{})),
            R"({"clientRunning":false,"lockfilePath":null,"lcu":"off","lcuError":null,"liveClient":"off",)"
            R"("liveClientError":null,"gameflowPhase":"None","lastUpdate":0})");
}

TEST_F(Setup, ThePerformanceReportSeesTheAdRailThePagePlaced) {
  auto driver = start();
  // The rectangle fits inside the 1280 by 720 view: its right edge is 960 + 300 = 1260 and its
  // bottom edge 100 + 580 = 680.
  const auto placed = driver.invoke("main", "ads_place",
                                    {{"page", ads_page_url(std::nullopt)}, {"x", 960}, {"y", 100}, {"width", 300},
                                     {"height", 580}, {"viewW", 1280}, {"viewH", 720}});
  ASSERT_EQ(placed.kind, headless::Answer::Kind::json) << placed.error;
  // Lets work queued for the main thread run before the child view is looked up.
  driver.pump();
  ASSERT_TRUE(headless::child_state(driver.app(), "ads"));
  const std::string report = perf_report(perf_global(), "t");
  EXPECT_NE(report.find("; ad rail: shown, running, below normal, EcoQoS in a game;"), std::string::npos) << report;
  if (auto view = fw::get_child_webview(driver.app(), "ads")) (void)view->close();
}

}  // namespace
}  // namespace plexa
