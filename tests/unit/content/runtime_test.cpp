/*
 * Checks how a web bundle is chosen at start, watched until its page says ready, and replaced when
 * it fails, with the baked-in bundle as the last resort. The first tests call the rules on a bare
 * state value: its text form, the miss count, the ready timeout. The runtime tests then put
 * bundles and a state file in a folder, start on it, and compare messages, memory and disk. The
 * live tests begin with a bundle already running and drive ready, time-out, fall-back and switch
 * through a headless host and a fake clock. Order matters throughout: a state file has to be
 * written before the start that reads it.
 */
#include "content/webbundle/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <thread>

#include "killed_writer.hpp"
#include "runtime_fixture.hpp"

namespace plexa {
namespace {

using test::RuntimeTest;
using webbundle::State;

// The comparison is byte for byte, so indentation, member order and the null or empty form of
// unset members are all part of the format. A change to any of them fails here even if the text
// still parses.
TEST(WebBundleStateFile, BytesAndMemberOrder) {
  State state = test::aligned_state();
  state.install_id = std::string(32, 'a');
  state.feed_seq = 7;
  state.current = "1.3.0";
  state.misses = {{"1.4.0", 1}};
  // Keys are sorted as text, not as versions: 1.10.0 comes out before 1.5.0 because the character
  // 1 sorts before 5. The pair is given in the other order here to show it.
  state.bad = {{"1.5.0", "broken"}, {"1.10.0", "b"}};
  state.ready_ms = {1200, 900};
  EXPECT_EQ(webbundle_state_text(state),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"shell\": \"1.2.0\",\n"
            "  \"channel\": \"release\",\n"
            "  \"installId\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
            "  \"feedSeq\": 7,\n"
            "  \"current\": \"1.3.0\",\n"
            "  \"staged\": null,\n"
            "  \"pending\": null,\n"
            "  \"misses\": {\n"
            "    \"1.4.0\": 1\n"
            "  },\n"
            "  \"bad\": {\n"
            "    \"1.10.0\": \"b\",\n"
            "    \"1.5.0\": \"broken\"\n"
            "  },\n"
            "  \"killed\": [],\n"
            "  \"pin\": null,\n"
            "  \"readyMs\": [\n"
            "    1200,\n"
            "    900\n"
            "  ]\n"
            "}");
  EXPECT_EQ(webbundle_parse_state(webbundle_state_text(state)), state);
}

// An unknown member is tolerated and a missing one takes its default, but a known member with a
// wrong value makes the whole text unreadable rather than being skipped.
TEST(WebBundleStateFile, ReadingIsStrict) {
  EXPECT_TRUE(webbundle_parse_state(R"({"unknown": 1})"));
  EXPECT_EQ(webbundle_parse_state("{}"), webbundle_new_state());
  // Covers a repeated key, a negative or fractional number, wrong types, a null where text is
  // required, a second value after the first, and a top level that is not an object. 4294967296 is
  // 2^32, one more than the 32-bit miss count can hold.
  for (std::string_view bad : {R"({"misses": {"1.4.0": 1, "1.4.0": 1}})", R"({"feedSeq": -1})", R"({"current": 5})",
                               R"({"misses": {"1.4.0": 4294967296}})", R"({"readyMs": [1.5]})", R"({"shell": null})",
                               R"({} {})", "[]", R"({"bad": {"1.2.3": 1}})"}) {
    EXPECT_FALSE(webbundle_parse_state(bad)) << bad;
  }
}

TEST(WebBundleStateRules, MissesAndBad) {
  State state = webbundle_new_state();
  state.pending = "1.4.0";
  // The result says whether this miss made the bundle bad. The first one only counts, and it
  // clears pending so that the same start is not counted again.
  EXPECT_FALSE(webbundle_record_miss(state, "1.4.0"));
  EXPECT_FALSE(state.pending);
  EXPECT_EQ(state.misses["1.4.0"], 1u);
  state.staged = "1.4.0";
  // The second miss reaches the limit: the version moves from misses to bad and also leaves
  // staged, so no later start finds it there.
  EXPECT_TRUE(webbundle_record_miss(state, "1.4.0"));
  EXPECT_EQ(state.bad["1.4.0"], "did not reach ready in 2 starts");
  EXPECT_FALSE(state.misses.contains("1.4.0"));
  EXPECT_FALSE(state.staged);

  // The count saturates instead of wrapping back under the limit.
  state.misses["1.5.0"] = UINT32_MAX;
  // Adding 1 to UINT32_MAX would wrap to 0, which is below the limit of 2, and the bundle would
  // get another chance.
  EXPECT_TRUE(webbundle_record_miss(state, "1.5.0"));

  // Reasons are cut to 300 characters, not bytes.
  std::string reason;
  // Each of these characters takes two bytes in UTF-8, so the reason is 400 characters in 800
  // bytes. Cut to 300 characters it has 600 bytes; a cut by bytes would leave 300.
  for (int i = 0; i < 400; ++i) reason += "\xc3\xa9";
  webbundle_mark_bad(state, "1.6.0", reason);
  EXPECT_EQ(state.bad["1.6.0"].size(), 600u);
}

// The wait is the slowest remembered ready time plus 25 000 ms, held between a floor of 50 000 ms
// and the cap. 24 999 gives 49 999, which the floor raises to 50 000; 30 000 gives 55 000. The
// position of the slowest time in the list does not matter.
TEST(WebBundleReadyTimeout, FloorMarginAndCap) {
  using std::chrono::milliseconds;
  EXPECT_EQ(webbundle_ready_timeout_for({}), milliseconds(50'000));
  EXPECT_EQ(webbundle_ready_timeout_for({1200, 24'999, 900}), milliseconds(50'000));
  EXPECT_EQ(webbundle_ready_timeout_for({1200, 30'000, 900}), milliseconds(55'000));
  EXPECT_EQ(webbundle_ready_timeout_for({30'500}), milliseconds(55'500));
  // Adding the margin to UINT64_MAX in 64 bits would wrap to a small number, so this also shows
  // that a huge remembered time ends at the cap and not at the floor.
  EXPECT_EQ(webbundle_ready_timeout_for({UINT64_MAX}), milliseconds(ready_timeout_cap_ms));
  EXPECT_EQ(webbundle_ready_timeout_for({ready_timeout_cap_ms}), milliseconds(ready_timeout_cap_ms));
}

TEST_F(RuntimeTest, FirstStartEver) {
  start();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(start_messages,
            (std::vector<std::string>{"this start runs the baked-in bundle (shell 1.2.0, API 1.1, release channel)"}));
  const State saved = disk_state();
  EXPECT_EQ(saved.shell, "1.2.0");
  EXPECT_EQ(saved.channel, "release");
  EXPECT_EQ(saved.install_id.size(), 32u);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits. What is left says that the owner alone may list, enter or
  // change the folder.
  EXPECT_EQ(info.st_mode & 0777, 0700);
}

TEST_F(RuntimeTest, StartRefusesAnUnusableShellVersion) {
  // Two parts are not enough, since bundles are compared with the shell's version. The start then
  // yields no runtime at all, and the one message is the only trace.
  start("1.2");
  EXPECT_FALSE(runtime);
  EXPECT_EQ(start_messages,
            (std::vector<std::string>{"the shell's own version 1.2 is not x.y.z: the baked-in bundle runs"}));
}

TEST_F(RuntimeTest, TestChannelAndInstallIds) {
  // The surrounding blanks, the newline and the capitals show that the text is trimmed and
  // lowercased before it is compared.
  test::write_text(folder / "channel.txt", "  TEST \n");
  State state = webbundle_new_state();
  state.install_id = std::string(32, 'A');
  write_state(state);
  start();
  EXPECT_EQ(runtime->shell.channel, "test");
  EXPECT_EQ(start_messages.front(), "this PC follows the TEST channel (" + (folder / "channel.txt").string() +
                                        "): delete that file to go back");
  EXPECT_EQ(this->state().install_id, std::string(32, 'A'));
}

TEST_F(RuntimeTest, ShortInstallIdIsReplaced) {
  State state = webbundle_new_state();
  // One character short of the 32 that an id needs, so the start makes a new one instead of
  // keeping or padding this one.
  state.install_id = std::string(31, 'a');
  write_state(state);
  start();
  EXPECT_NE(this->state().install_id, std::string(31, 'a'));
  EXPECT_EQ(this->state().install_id.size(), 32u);
}

// A bundle has to be strictly newer than the shell's own to be kept. With shell 1.3.0 the current
// 1.2.5 goes, and the same test prunes misses and bad, so their entries for old versions do not
// pile up.
TEST_F(RuntimeTest, ShellChangeDropsWhatIsNoLongerNewer) {
  install("1.4.0");
  State state = test::aligned_state();
  state.install_id = std::string(32, 'b');
  state.current = "1.2.5";
  state.staged = "1.4.0";
  // 1.3.0 equals the new shell version and is dropped as well: equal is not newer.
  state.misses = {{"1.3.0", 1}, {"1.4.0", 1}};
  state.bad = {{"1.2.9", "x"}, {"1.5.0", "y"}};
  write_state(state);
  start("1.3.0");
  EXPECT_EQ(start_messages[0], "1.2.5 is not newer than this shell's own bundle 1.3.0: dropped");
  EXPECT_EQ(start_messages[1], "shell changed from 1.2.0 to 1.3.0");
  EXPECT_FALSE(this->state().current);
  EXPECT_EQ(runtime->run.loaded, "1.4.0");
  EXPECT_EQ(this->state().misses, (std::map<std::string, std::uint32_t>{{"1.4.0", 1}}));
  EXPECT_EQ(this->state().bad, (std::map<std::string, std::string>{{"1.5.0", "y"}}));
}

// The state is checked member by member, not version by version, so the same version in current
// and staged is reported twice. The lines are counted because a shell change is reported in the
// same start.
TEST_F(RuntimeTest, OneVersionInTwoMembersGivesTwoLines) {
  State state = webbundle_new_state();
  state.shell = "1.0.0";
  state.channel = "release";
  state.current = "1.1.0";
  state.staged = "1.1.0";
  write_state(state);
  start();
  EXPECT_EQ(std::count(start_messages.begin(), start_messages.end(),
                       "1.1.0 is not newer than this shell's own bundle 1.2.0: dropped"),
            2);
}

// A pending version found at start means that the last start loaded it and never heard ready. That
// counts as a miss, after which the bundle may be chosen again until the second miss.
TEST_F(RuntimeTest, MissedReadyTwiceMakesABundleBad) {
  install("1.4.0");
  State state = test::aligned_state();
  state.pending = "1.4.0";
  state.staged = "1.4.0";
  write_state(state);
  start();
  EXPECT_EQ(start_messages[0], "1.4.0 did not say ready at the last start");
  EXPECT_EQ(this->state().misses["1.4.0"], 1u);
  EXPECT_EQ(runtime->run.loaded, "1.4.0");  // still a candidate, and pending again
  // Pending must be on disk while the bundle runs. If it were only in memory, a process that dies
  // early would leave nothing for the next start to count.
  EXPECT_EQ(disk_state().pending, "1.4.0");

  // The process ends before the page says ready; the next start:
  runtime.reset();
  start();
  EXPECT_EQ(start_messages[0], "1.4.0 did not say ready at the last start; it is bad on this PC now");
  EXPECT_EQ(this->state().bad["1.4.0"], "did not reach ready in 2 starts");
  // The bad bundle was the only candidate, so no live bundle is loaded and the baked-in one runs.
  EXPECT_FALSE(runtime->run.loaded);
}

// Staged is tried before current, and a refused candidate leaves its line and lets the next one
// have its turn.
TEST_F(RuntimeTest, CandidatesAndTheirRefusals) {
  install("1.6.0");
  install("1.5.0");
  State state = test::aligned_state();
  state.pin = "1.5.0";
  state.staged = "1.6.0";
  state.current = "1.5.0";
  write_state(state);
  start();
  EXPECT_EQ(start_messages[0], "1.6.0 skipped: the feed pins another version");
  EXPECT_EQ(runtime->run.loaded, "1.5.0");
  EXPECT_EQ(this->state().pending, "1.5.0");
  // The staged folder stays: it is in the keep list.
  EXPECT_TRUE(std::filesystem::exists(folder / "1.6.0"));

  runtime.reset();
  state.pin = "baked";
  state.killed = {"1.5.0"};
  // The local state has no pending version, so writing it also erases the 1.5.0 that the last
  // start saved as pending. Otherwise this start would open with a line about a miss.
  write_state(state);
  start();
  EXPECT_EQ(start_messages[0], "the feed pins the baked-in bundle");
  EXPECT_FALSE(runtime->run.loaded);

  runtime.reset();
  // Without the pin the candidates are looked at one by one again, and the two reasons stay apart:
  // bad is this PC's own finding, killed is the feed's decision.
  state.pin.reset();
  state.bad = {{"1.6.0", "x"}};
  write_state(state);
  start();
  EXPECT_EQ(start_messages[0], "1.6.0 skipped: bad on this PC");
  EXPECT_EQ(start_messages[1], "1.5.0 skipped: killed by the feed");
}

TEST_F(RuntimeTest, ACandidateThatDoesNotVerifyIsBadAndTheNextRuns) {
  install("1.6.0", {{"index.html", "six"}, {"app.js", "code"}});
  install("1.5.0");
  State state = test::aligned_state();
  state.staged = "1.6.0";
  state.current = "1.5.0";
  write_state(state);
  // The file goes missing after the install, so only a check of the files at start can notice.
  // Trusting the earlier install would load a page without its script.
  std::filesystem::remove(folder / "1.6.0/files/app.js");
  // Stands for an install that was cut short. The start clears such a folder away together with
  // the bundles it no longer keeps.
  test::write_text(folder / ".incoming-1.7.0/tmp/x.part", "partial");
  start();
  EXPECT_EQ(start_messages[0],
            "1.6.0, does not verify and is bad on this PC now: app.js: No such file or directory (os error 2)");
  EXPECT_EQ(runtime->run.loaded, "1.5.0");
  EXPECT_EQ(this->state().bad["1.6.0"], "app.js: No such file or directory (os error 2)");
  // The order in which a folder lists its entries is not fixed, so both orders of the two names
  // are accepted.
  EXPECT_TRUE(start_messages[1] == "removed .incoming-1.7.0, 1.6.0" || start_messages[1] == "removed 1.6.0, .incoming-1.7.0")
      << start_messages[1];
  EXPECT_EQ(start_messages[2], "this start runs live bundle 1.5.0 (shell 1.2.0, API 1.1, release channel)");
  // The provider serves the live bundle.
  webbundle::BundleAssets assets(provider);
  // 1.6.0 was installed with other text for this page, so the answer also proves which bundle is
  // being served.
  EXPECT_EQ(assets.get("/index.html"), "live page");
}

TEST_F(RuntimeTest, NonVersionMembersNeverBecomePaths) {
  // The folder really exists, so a name used as a path without a check would have something to
  // find.
  test::write_text(folder / "escape/manifest.json", "{}");
  State state = test::aligned_state();
  write_state(state);
  start();
  // The choice is called directly here, outside a start, so the test holds the runtime's mutex
  // around it.
  std::lock_guard lock(runtime->mutex);
  std::vector<std::string> messages;
  EXPECT_FALSE(webbundle_choose(*runtime, runtime->run, {"../web-bundles/escape", "escape"}, messages));
  // Names that are not versions are passed over in silence, unlike real versions, whose refusal
  // gets a line.
  EXPECT_TRUE(messages.empty());
}

// Bundles of one channel must not run on another, so what the feed and the installs left behind is
// dropped. The install id and the ready times belong to this PC and survive. The feed sequence
// goes back to 0, as 9 was counted on the other channel.
TEST_F(RuntimeTest, ChannelChangeEmptiesTheState) {
  install("1.5.0");
  State state = webbundle_new_state();
  state.shell = "1.2.0";
  state.channel = "test";
  state.install_id = std::string(32, 'c');
  state.current = "1.5.0";
  state.feed_seq = 9;
  state.ready_ms = {100};
  // Pending is set to show that the channel change comes before the miss count: the dropped bundle
  // gets no miss.
  state.pending = "1.5.0";
  write_state(state);
  start();
  EXPECT_EQ(start_messages[0], "channel changed from test to release: the test bundles are dropped");
  EXPECT_EQ(start_messages[1], "removed 1.5.0");
  EXPECT_EQ(this->state().install_id, std::string(32, 'c'));
  EXPECT_EQ(this->state().ready_ms, std::vector<std::uint64_t>{100});
  EXPECT_EQ(this->state().feed_seq, 0u);
  EXPECT_FALSE(this->state().current);
  EXPECT_TRUE(this->state().misses.empty());
}

TEST_F(RuntimeTest, StateFileThatIsAFifoDoesNotBlockTheStart) {
  std::filesystem::create_directories(folder);
  // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does
  // here, so a plain open would hang the start; both files must instead count as absent or
  // unreadable.
  ASSERT_EQ(::mkfifo((folder / "state.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((folder / "channel.txt").c_str(), 0600), 0);
  start();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->shell.channel, "release");
}

TEST_F(RuntimeTest, AStateWriterKilledAtAnyPointLeavesAWholeStateAndTheStartNoTemporary) {
  std::filesystem::create_directories(folder);
  State state = test::aligned_state();
  // The seed differs from run to run, so the kill lands at other points each time. A failure may
  // therefore not repeat at once; the round number is printed with it.
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 8; ++round) {
    test::kill_writer_at_random_point(
        [&](int n) {
          state.feed_seq = static_cast<std::uint64_t>(round * 10 + n);
          webbundle_write_state(folder, state);
        },
        random);
    // A writer killed before its first complete write leaves no state file, which is fine. Once
    // the file is there it has to parse, whatever the moment of the kill.
    if (std::filesystem::exists(folder / "state.json")) {
      EXPECT_TRUE(webbundle_parse_state(test::read_file_text(folder / "state.json"))) << "round " << round;
    }
  }
  // Temporaries left by the killed writers may have gathered over the eight rounds. The start has
  // to remove them all, since no writer is left to do it.
  start();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(test::temporaries_in(folder), std::vector<std::string>{});
}

// Starts with 1.4.0 loaded from staged and still waiting for ready, and 1.3.0 as current, the
// bundle to fall back to.
class LiveRuntimeTest : public RuntimeTest {
 protected:
  void SetUp() override {
    install("1.4.0");
    install("1.3.0");
    State state = test::aligned_state();
    state.staged = "1.4.0";
    state.current = "1.3.0";
    write_state(state);
    start();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with the wrong
    // bundle loaded.
    ASSERT_EQ(runtime->run.loaded, "1.4.0");
  }
};

TEST_F(LiveRuntimeTest, ReadyMakesTheBundleCurrent) {
  webbundle_start_ready_timer(host.app());
  // The timer sleeps on another thread. Without this wait the list of sleeps could still be empty
  // when its first entry is read.
  ASSERT_TRUE(clock->wait_for_sleeps(1));
  EXPECT_EQ(clock->sleeps()[0], std::chrono::milliseconds(50'000));
  clock->fake.advance(std::chrono::milliseconds(1234));
  auto answer = host.driver->invoke("main", "web_bundle_ready", {{"version", "1.4.0"}});
  ASSERT_TRUE(answer.kind == fw::headless::Answer::Kind::json) << answer.error;
  EXPECT_EQ(answer.json, (common::Json{{"ms", 1234}}));
  EXPECT_EQ(state().current, "1.4.0");
  EXPECT_FALSE(state().staged);
  EXPECT_FALSE(state().pending);
  EXPECT_EQ(disk_state().ready_ms, std::vector<std::uint64_t>{1234});
  // A repeated ready is answered with the first time and marked as a repeat.
  auto again = host.driver->invoke("main", "web_bundle_ready", {{"version", "1.4.0"}});
  EXPECT_EQ(again.json, (common::Json{{"ms", 1234}, {"again", true}}));
  EXPECT_EQ(bundle_lines().back(), "ready in 1234 ms (live bundle 1.4.0)");

  // The clock of that load finds the page ready and does nothing.
  clock->let_through(1);
  // Version and generation both match the running load, so it is the ready already received that
  // stops the clock from causing a fall-back.
  webbundle_ready_timeout(host.app(), "1.4.0", std::chrono::milliseconds(0), runtime->run.generation);
  EXPECT_EQ(runtime->run.loaded, "1.4.0");

  EXPECT_EQ(host.driver->invoke("overlay-build", "web_bundle_ready", {{"version", "1.4.0"}}).error,
            "only the main window may drive the overlay");
}

TEST_F(LiveRuntimeTest, SixthReadyTimeDropsTheOldest) {
  // Five times are already stored. The new one is 0 because no fake time passes between the
  // timer's start and ready, and the 1 at the front makes room for it.
  state().ready_ms = {1, 2, 3, 4, 5};
  webbundle_start_ready_timer(host.app());
  ASSERT_TRUE(webbundle_ready(host.app(), "1.4.0"));
  EXPECT_EQ(state().ready_ms, (std::vector<std::uint64_t>{2, 3, 4, 5, 0}));
}

TEST_F(LiveRuntimeTest, AnotherVersionFromTheLivePageIsBadAndFallsBack) {
  auto answer = webbundle_ready(host.app(), "1.3.9");
  EXPECT_EQ(answer.error(), "the page says it is 1.3.9, the shell loaded 1.4.0");
  // The blame goes to the loaded 1.4.0, whose files gave the wrong answer, not to the 1.3.9 that
  // the page named.
  EXPECT_EQ(state().bad["1.4.0"], "the page says it is 1.3.9, the shell loaded 1.4.0");
  // The fall-back runs on its own thread.
  ASSERT_TRUE(host.driver->run_until([&] {
    // The fall-back thread changes the run under this mutex, so the condition takes it for each
    // look.
    std::lock_guard lock(runtime->mutex);
    return runtime->run.loaded == "1.3.0";
  }));
  // The page reload can come later than the change of the loaded version, so it gets a wait of its
  // own.
  ASSERT_TRUE(host.driver->run_until([&] { return reloads() == 1; }));
  EXPECT_TRUE(logged("falling back to 1.3.0 (the page reported another version)"));
  EXPECT_EQ(closed_panels.size(), 10u);
  EXPECT_EQ(closed_panels.front(), "build");
}

TEST_F(LiveRuntimeTest, SilentBundleMissesAndFallsBack) {
  const auto generation = runtime->run.generation;
  // Lets one sleep end at once, so the call below runs its whole course on this thread and the
  // results can be read right after it.
  clock->let_through(1);
  webbundle_ready_timeout(host.app(), "1.4.0", std::chrono::milliseconds(50'000), generation);
  EXPECT_EQ(state().misses["1.4.0"], 1u);
  // One miss is below the limit of two, so a later start may try 1.4.0 again. Within this process
  // the failed list keeps it out.
  EXPECT_FALSE(state().bad.contains("1.4.0"));
  EXPECT_EQ(runtime->run.loaded, "1.3.0");
  EXPECT_EQ(runtime->run.failed, std::vector<std::string>{"1.4.0"});
  EXPECT_TRUE(logged("1.4.0 did not say ready within 50 s"));
  EXPECT_TRUE(logged("falling back to 1.3.0 (1.4.0 did not say ready in time)"));

  // A stale clock does nothing. The fall-back started 1.3.0's own readiness
  // clock on a thread: it must be asleep before one more sleep is let
  // through, or it may take that one and leave the call below waiting.
  ASSERT_TRUE(clock->wait_for_sleeps(2));
  clock->let_through(1);
  // 1.3.0 is the loaded version, so only the old generation number tells that this clock belongs
  // to an earlier load.
  webbundle_ready_timeout(host.app(), "1.3.0", std::chrono::milliseconds(0), generation);
  EXPECT_EQ(runtime->run.loaded, "1.3.0");
}

TEST_F(LiveRuntimeTest, AFileChangedOnDiskFallsBackOnce) {
  webbundle::BundleAssets assets(provider);
  // Connects the provider to the runtime: a file that fails its check while being served reports
  // its version, and that starts the fall-back.
  provider->set_failure_hook([this](const std::string& version, const std::string& error) {
    webbundle_on_file_failure(host.app(), version, error);
  });
  // The new text has the same length as the old one, so a check of the size alone would let it
  // pass; the bytes have to be compared.
  test::write_text(folder / "1.4.0/files/index.html", "live pagE");
  EXPECT_FALSE(assets.get("/index.html"));
  EXPECT_EQ(state().bad["1.4.0"], "a file changed on disk while the app ran: index.html: its bytes are not the signed ones");
  EXPECT_EQ(runtime->run.loaded, "1.3.0");
  // A late report about the bundle that is gone does nothing.
  webbundle_on_file_failure(host.app(), "1.4.0", "again");
  // A single entry shows that the late report was ignored. Acting on it would have taken down
  // 1.3.0, which did nothing wrong.
  EXPECT_EQ(runtime->run.failed, std::vector<std::string>{"1.4.0"});
  EXPECT_EQ(assets.get("/index.html"), "live page");
}

TEST_F(LiveRuntimeTest, FallBackSkipsWhatFailedInThisProcess) {
  // 1.3.0 is the only other bundle, so with it marked as failed the fall-back has nothing left but
  // the baked-in one.
  runtime->run.failed = {"1.3.0"};
  webbundle_fall_back(host.app(), "test");
  EXPECT_FALSE(runtime->run.loaded);
  EXPECT_TRUE(logged("falling back to baked (test)"));
  webbundle::BundleAssets assets(provider);
  EXPECT_EQ(assets.get("/index.html"), "baked page");
}

// Walks through the refusals in turn and then through real switches. The steps build on each
// other: each one starts from the bundle that the last one left running.
TEST_F(LiveRuntimeTest, SwitchRules) {
  auto apply = [&] { return host.driver->invoke("main", "web_bundle_apply"); };
  EXPECT_EQ(apply().error, "the main window is on screen: the bundle switches when it is not, or at the next start");
  // The same refusal twice: the page gets its answer both times, but the log takes the line once,
  // so a page that keeps asking does not fill it.
  EXPECT_EQ(apply().error, "the main window is on screen: the bundle switches when it is not, or at the next start");
  auto lines = bundle_lines();
  EXPECT_EQ(std::ranges::count(lines, std::string("switch refused: the main window is on screen: the bundle switches "
                                                  "when it is not, or at the next start")),
            1);
  main_shown = false;
  EXPECT_EQ(apply().error, "no check has decided anything");
  EXPECT_EQ(host.driver->invoke("main", "web_bundle_switch_now", {{"why", "later"}}).error,
            "web_bundle_switch_now: later is neither idle nor player");

  // The target is what already runs. That is a normal answer, not an error, and nothing is
  // reloaded.
  runtime->run.switch_target = webbundle::SwitchTarget{"1.4.0", std::nullopt};
  EXPECT_EQ(apply().json, "nothing to do");

  // Switch to the baked-in front end with the player's reason, while shown.
  main_shown = true;
  // A target without a version means the baked-in front end. Since switch_now carries a reason, it
  // may act while the window is on screen, which apply may not.
  runtime->run.switch_target = webbundle::SwitchTarget{std::nullopt, std::nullopt};
  auto switched = host.driver->invoke("main", "web_bundle_switch_now", {{"why", "player"}});
  EXPECT_EQ(switched.json, "baked");
  EXPECT_FALSE(runtime->run.loaded);
  // The baked-in front end is not put on trial, so no pending version is left for the next start
  // to count as a miss.
  EXPECT_FALSE(state().pending);
  EXPECT_TRUE(logged("switching from 1.4.0 to baked (the player pressed Restart to update)"));
  EXPECT_EQ(reloads(), 1);

  // Back to 1.4.0 (not put into failed by the switch), when idle.
  runtime->run.switch_target = webbundle::SwitchTarget{"1.4.0", std::nullopt};
  EXPECT_EQ(host.driver->invoke("main", "web_bundle_switch_now", {{"why", "idle"}}).json, "1.4.0");
  EXPECT_EQ(state().pending, "1.4.0");
  EXPECT_TRUE(logged("switching from baked to 1.4.0 (on screen, the player is not using Plexa)"));
  EXPECT_TRUE(logged("1.4.0 has 50 s to say ready"));

  // A target that lost a file is bad and nothing switches.
  runtime->run.switch_target = webbundle::SwitchTarget{"1.3.0", std::nullopt};
  std::filesystem::remove(folder / "1.3.0/files/index.html");
  // The target is verified before anything is switched, so the running 1.4.0 stays in place when
  // the check fails.
  EXPECT_EQ(host.driver->invoke("main", "web_bundle_switch_now", {{"why", "idle"}}).error,
            "index.html: No such file or directory (os error 2)");
  EXPECT_TRUE(state().bad.contains("1.3.0"));
  EXPECT_EQ(runtime->run.loaded, "1.4.0");
  // The second try is refused because of the first failure, with a shorter text.
  EXPECT_EQ(host.driver->invoke("main", "web_bundle_switch_now", {{"why", "idle"}}).error, "1.3.0 failed on this PC");
}

// No ready has arrived yet, so 1.4.0 is running but still staged, and 1.3.0 is still current.
TEST_F(LiveRuntimeTest, Info) {
  runtime->run.last_refusal = "feed: no signature";
  auto info = host.driver->invoke("main", "web_bundle_info");
  ASSERT_EQ(info.kind, fw::headless::Answer::Kind::json);
  EXPECT_EQ(info.json, (common::Json{{"shell", "1.2.0"},
                                     {"shellApi", "1.1"},
                                     {"channel", "release"},
                                     {"running", "1.4.0"},
                                     {"version", "1.4.0"},
                                     {"source", "live"},
                                     {"current", "1.3.0"},
                                     {"staged", "1.4.0"},
                                     {"bad", common::Json::object()},
                                     {"feedSeq", 0},
                                     {"readyMs", common::Json::array()},
                                     {"lastRefusal", "feed: no signature"}}));
}

// With no runtime the info command still answers, so a page can ask without handling an error,
// while the commands that would change something are rejected.
TEST(WebBundleInfoOff, WithoutRuntime) {
  test::PageHostApp host;
  EXPECT_EQ(host.driver->invoke("main", "web_bundle_info").json, (common::Json{{"running", "baked"}, {"state", "off"}}));
  EXPECT_EQ(host.driver->invoke("main", "web_bundle_ready", {{"version", "1"}}).error, "no web bundle state");
  EXPECT_EQ(host.driver->invoke("main", "web_bundle_apply").error, "no web bundle state");
}

}  // namespace
}  // namespace plexa
