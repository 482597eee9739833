// The performance monitor in fake time over fake process facts: light mode,
// kinds and renderer roles, the tree, the window and hysteresis, the summary
// line, the status object, the game flag with efficiency mode, the report.
#include "ingame/perf.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "page_host_app.hpp"
#include "overlay/overlay_app.hpp"
#include "platform/fake_process_facts.hpp"
#include "platform/fake_scheduling.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;
using platform::FakeProcessFacts;
using platform::ProcessDetails;
using platform::ProcessIdentity;
using platform::ProcessStat;

// The identifier the fake facts give to the app's own process. It is the root of the process tree
// in the tests below, and 101 and up serve as its children.
constexpr std::uint32_t self_pid = 100;

TEST(PerfLight, FromMemoryAndProcessors) {
  constexpr std::uint64_t gib = 1ull << 30;
  struct Case {
    std::uint64_t memory;
    std::uint64_t processors;
    std::optional<std::string> want;
  };
  // The edges are four processors and 4 GiB: 3 processors or 3.9 GiB give a reason, exactly 4 of
  // each gives none. When both fall short, memory is the reason named. A zero means the figure is
  // not known and gives no reason, while a single byte counts as a real figure.
  const Case cases[] = {
      {8 * gib, 2, "threads"},  {39 * gib / 10, 8, "memory"}, {39 * gib / 10, 2, "memory"},
      {4 * gib, 4, std::nullopt}, {0, 8, std::nullopt},        {0, 0, std::nullopt},
      {8 * gib, 1, "threads"},  {8 * gib, 3, "threads"},     {1, 16, "memory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(perf_light_reason(c.memory, c.processors), c.want) << c.memory << " " << c.processors;
  }
  EXPECT_EQ(perf_start_line(2, 8192, "threads"),
            "this PC: 2 threads, 8192 MB of memory; light mode ON: fewer threads than League's recommended "
            "processors (4)");
  // 3993 is the 3.9 GiB of the table above in whole megabytes, 3993.6 with the fraction dropped.
  EXPECT_EQ(perf_start_line(8, 3993, "memory"),
            "this PC: 8 threads, 3993 MB of memory; light mode ON: less memory than League recommends (4 GB)");
  EXPECT_EQ(perf_start_line(8, 16384, std::nullopt), "this PC: 8 threads, 16384 MB of memory; light mode off");
}

TEST(PerfKinds, FromExecutableAndCommandLine) {
  struct Case {
    std::string executable;
    std::vector<std::string> arguments;
    std::string want;
  };
  // The first --type decides, so ppapi wins over the renderer after it. The executable name
  // matches in either case and with or without its extension, and without a --type it is the
  // browser process. WebKit processes are told apart by executable name alone. With no executable
  // name, the last part of the first argument is used, also after a backslash.
  const Case cases[] = {
      {"msedgewebview2.exe", {"x", "--type=utility", "--utility-sub-type=network.mojom.NetworkService"}, "network"},
      {"msedgewebview2.exe", {"x", "--type=utility", "--utility-sub-type=storage.mojom.StorageService"}, "storage"},
      {"msedgewebview2.exe", {"x", "--type=utility", "--utility-sub-type=audio.mojom.AudioService"}, "utility audio"},
      {"msedgewebview2.exe", {"x", "--type=utility"}, "utility"},
      {"msedgewebview2.exe", {"x", "--type=renderer"}, "renderer"},
      {"msedgewebview2.exe", {"x", "--type=gpu-process"}, "GPU"},
      {"msedgewebview2.exe", {"x", "--type=crashpad-handler"}, "crashpad"},
      {"msedgewebview2.exe", {"x", "--type=ppapi", "--type=renderer"}, "ppapi"},
      {"MSEdgeWebView2.EXE", {"x"}, "WebView2 browser"},
      {"msedgewebview2", {"x"}, "WebView2 browser"},
      {"WebKitWebProcess", {"/usr/lib/x/WebKitWebProcess", "7", "38"}, "renderer"},
      {"WebKitNetworkProcess", {"/usr/lib/x/WebKitNetworkProcess", "8"}, "network"},
      {"WebKitGPUProcess", {"/usr/lib/x/WebKitGPUProcess"}, "GPU"},
      {"sh", {"/bin/sh", "-c", "x"}, "sh"},
      {"", {"C:\\Riot\\helper.exe"}, "helper.exe"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(perf_kind(false, ProcessDetails{c.executable, c.arguments}), c.want) << c.want;
  }
  // The flag for our own process is enough by itself, so its details need not be read.
  EXPECT_EQ(perf_kind(true, std::nullopt), "Plexa");
  EXPECT_EQ(perf_kind(false, std::nullopt), "") << "details that cannot be read";
}

// The last argument is the page renderer as the watchdog knows it, with 0 for unknown. Only when
// the page renderer is known can the remaining renderers be called panel renderers. Until then
// they keep the plain name, apart from the ad's, which is known by its own list.
TEST(PerfKinds, RendererRoles) {
  PerfState state;
  state.kinds = {{1, "renderer"}, {2, "renderer"}, {3, "renderer"}, {4, "network"}};
  state.ad_pids = {3};
  EXPECT_EQ(perf_shown_kind(state, 1, 0), "renderer");
  EXPECT_EQ(perf_shown_kind(state, 3, 0), "ad page renderer");
  EXPECT_EQ(perf_shown_kind(state, 1, 2), "panel renderer") << "the watchdog's page renderer";
  EXPECT_EQ(perf_shown_kind(state, 2, 2), "app page renderer");
  state.app_renderer_pid = 1;
  EXPECT_EQ(perf_shown_kind(state, 1, 2), "app page renderer") << "the recorded one wins";
  EXPECT_EQ(perf_shown_kind(state, 2, 2), "panel renderer");
  // Roles apply to renderers only. Another kind is shown as it is, and a process without a
  // recorded kind is shown as unknown.
  EXPECT_EQ(perf_shown_kind(state, 4, 2), "network");
  EXPECT_EQ(perf_shown_kind(state, 9, 2), "unknown");
}

TEST(PerfTree, BreadthFirstWithoutReusedIds) {
  // Each entry is process, parent, start time and processor time. Process 104 started at 400,
  // before its parent 102 at 520, so it is left out, and 105 goes with it although its own start
  // time fits. 106 hangs on process 1, outside the tree.
  const std::vector<ProcessStat> all = {
      {1, 0, 1, 0},      {self_pid, 1, 500, 0}, {101, self_pid, 510, 0}, {102, self_pid, 520, 0},
      {103, 101, 530, 0}, {104, 102, 400, 0},   // started before its "parent": a reused id
      {105, 104, 600, 0}, {106, 1, 600, 0},
  };
  std::vector<std::uint32_t> pids;
  // The order matters as well: both children come before the grandchild 103.
  for (const auto& p : perf_process_tree(self_pid, all)) pids.push_back(p.pid);
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{self_pid, 101, 102, 103}));
  EXPECT_TRUE(perf_process_tree(999, all).empty());
}

TEST(PerfGameNote, LinesAndCut) {
  EXPECT_EQ(perf_game_note("a\nb"), "a b");
  // Each line character becomes one space of its own, so a carriage return with a line feed leaves
  // two.
  EXPECT_EQ(perf_game_note("a\r\nb"), "a  b");
  EXPECT_EQ(perf_game_note("\n"), " ");
  EXPECT_EQ(perf_game_note(std::string(500, 'x')), std::string(300, 'x'));
  std::string wide;
  // The letter takes two bytes in UTF-8, so 301 of them are 602 bytes and the cut after 300
  // characters falls at byte 600. A cut at 300 bytes would keep only half of the text.
  for (int i = 0; i < 301; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(perf_game_note(wide), wide.substr(0, 600)) << "300 characters, not bytes";
}

TEST(PerfStatus, RoundingAndNulls) {
  PerfState state;
  auto status = perf_status_json(state);
  // Before the first full window there is no share to show. Null says so, where 0 would read as an
  // idle app.
  EXPECT_TRUE(status["cpuPct"].is_null());
  EXPECT_EQ(status["windowMs"], 0);
  EXPECT_TRUE(status["light"].is_null());
  // The processor share is rounded to two decimals and the memory figures to one. The double
  // nearest to 1.005 lies just below it and gives 1.0, while 12.25 is exact and goes up to 12.3.
  state.cpu_pct = 1.005;
  state.private_mb = 12.25;
  state.working_set_mb = 99.96;
  state.light_reason = "threads";
  state.eco_ok = 3;
  state.eco_fail = 1;
  status = perf_status_json(state);
  EXPECT_EQ(status.dump(),
            R"({"cpuPct":1.0,"windowMs":0,"memoryMB":12.3,"workingSetMB":100.0,"processes":0,"budgetPct":2.0,)"
            R"("over":false,"light":"threads","threads":0,"ramMB":0,"game":false,"eco":{"ok":3,"fail":1}})");
  state.cpu_pct = 2.345;
  EXPECT_EQ(perf_status_json(state)["cpuPct"], 2.35);
}

TEST(PerfSummary, LineWithKindsAndThreads) {
  PerfState state;
  state.window_ms = 60'000;
  state.cpu_pct = 1.5;
  state.private_mb = 300.4;
  state.working_set_mb = 512.6;
  state.processes = 4;
  state.kinds = {{1, "Plexa"}, {2, "renderer"}, {3, "renderer"}, {4, "network"}};
  state.private_bytes = {{1, 100 << 20}, {2, 150 << 20}, {3, 50 << 20}};
  // Shares are differences over the 60,000 ms between the snapshots. Process 1 goes from 100 to
  // 400 ms, which is 300 ms or 0.50 %. Process 3 falls from 70 to 20 and counts as 0, never as
  // negative. Process 4 is new and counts whole: 60 ms or 0.10 %.
  state.process_snapshots = {{0, {{1, 100}, {2, 50}, {3, 70}}}, {60'000, {{1, 400}, {2, 350}, {3, 20}, {4, 60}}}};
  // Threads with one name are added up: 60 ms for thread 7 and 30 ms for the new thread 8 make
  // "perf x2" with 0.15 %. There are seven names but the line shows six, so "a" with its 1 ms
  // drops out.
  state.thread_snapshots = {{0, {{1, 10}, {7, 5}}},
                            {60'000, {{1, 130}, {7, 65}, {8, 30}, {9, 1}, {10, 2}, {11, 3}, {12, 4}, {13, 5}}}};
  state.thread_names = {{1, "main"}, {7, "perf"}, {8, "perf"}, {9, "a"}, {10, "b"}, {11, "c"}, {12, "d"}, {13, "e"}};
  // Process 4 has no entry in the private bytes and is shown with 0 MB instead of being left out.
  // The second argument names process 2 as the app page, which makes process 3 a panel renderer.
  EXPECT_EQ(perf_summary_line(state, 2),
            "last 60 s: 1.50 % of one core (budget 2 %; the ad page not counted), 300 MB in memory (private working "
            "set; 513 MB working set, shared pages counted once per process) in 4 processes; by kind: "
            "app page renderer 0.50 % 150 MB, Plexa 0.50 % 100 MB, network 0.10 % 0 MB, panel renderer 0.00 % 50 MB; "
            "Plexa's own threads: main 0.20 %, perf x2 0.15 %, e 0.01 %, d 0.01 %, c 0.01 %, b 0.00 %");
  state.over_budget = true;
  // Without snapshots the line is still written: the kinds stay empty and the threads are reported
  // as not read.
  state.thread_snapshots.clear();
  state.process_snapshots.clear();
  EXPECT_EQ(perf_summary_line(state, 0),
            "last 60 s: 1.50 % of one core (budget 2 %; the ad page not counted), 300 MB in memory (private working "
            "set; 513 MB working set, shared pages counted once per process) in 4 processes; OVER budget: the page "
            "scales back; by kind: ; Plexa's own threads: not read");
}

// The monitor over fake facts, a fake scheduler and fake time, in an app
// with `Core` and the window `main` listening for `perf:budget`.
class PerfMonitorTest : public ::testing::Test {
 protected:
  // The tree under test starts as one process, with its parent 1 outside it. The window has to
  // listen for the event before the first pass, as the tests count budget events by what this
  // window received.
  void SetUp() override {
    facts->set_self(self_pid);
    put(self_pid, 1, 500, {"plexa", {"/usr/bin/plexa"}});
    put(1, 0, 1, {"init", {"/sbin/init"}});
    facts->set_threads({{self_pid, 10, "plexa", false}, {self_pid + 1, 5, "perf", false}});
    ASSERT_TRUE(host.driver->listen("main", "perf:budget"));
  }

  void put(std::uint32_t pid, std::uint32_t parent, std::uint64_t start, ProcessDetails details,
           std::uint64_t private_bytes = 10 << 20) {
    FakeProcessFacts::Process process;
    process.stat = {pid, parent, start, 0};
    process.details = std::move(details);
    // The first figure is twice the private bytes, so a monitor that took the wrong one would
    // double the private memory the tests expect.
    process.memory = platform::ProcessMemory{private_bytes * 2, private_bytes};
    facts->put(process);
  }

  // Passes 15 s apart, each after `ms` more processor time of this process.
  void passes(int count, double ms) {
    for (int i = 0; i < count; ++i) {
      clock->advance(15s);
      // The processor time is added before the pass, so that this pass already sees it. With 15 s
      // between passes, 150 ms is one percent of a core, and four passes fill the 60 s window.
      facts->add_cpu(self_pid, ms);
      perf_pass(host.app(), perf);
    }
  }

  std::vector<std::string> lines(std::string_view containing) const {
    std::vector<std::string> found;
    for (const std::string& line : status_log_copy(host.core->status)) {
      // The status log is shared with the rest of the app, so only lines with the monitor's own
      // tag are looked at.
      if (line.find("[perf]") != std::string::npos && line.find(containing) != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  }

  std::vector<fw::headless::ReceivedEvent> events() {
    // Events wait in the driver until it is pumped. The list is never emptied, so the counts in
    // the tests are totals since the start of the test.
    host.driver->pump();
    return host.driver->events("main");
  }
  std::size_t budget_events() { return events().size(); }

  PerfState state() {
    // The copy is made under the lock, as passes may run on another thread. Each call gives a new
    // snapshot, and changing it does not change the monitor.
    const std::lock_guard lock(perf.mutex);
    return perf.state;
  }

  test::PageHostApp host;
  std::shared_ptr<common::FakeClock> clock = host.clock;
  std::shared_ptr<FakeProcessFacts> facts = std::make_shared<FakeProcessFacts>();
  std::shared_ptr<platform::FakeProcessScheduling> scheduling = std::make_shared<platform::FakeProcessScheduling>();
  // Declared last because it is built from the three members above, and members are initialised in
  // the order of their declaration.
  Perf perf{facts, scheduling, clock};
};

TEST_F(PerfMonitorTest, WindowHysteresisAndRelog) {
  perf_pass(host.app(), perf);  // baseline; stamps the log time
  passes(3, 375);
  EXPECT_FALSE(state().cpu_pct) << "45 s is no window yet";
  // The fourth pass completes the window: 4 x 375 ms = 1500 ms in 60 s, or 2.5 %. Crossing the 2 %
  // budget writes one line and sends one event.
  passes(1, 375);
  ASSERT_TRUE(state().cpu_pct);
  EXPECT_DOUBLE_EQ(*state().cpu_pct, 2.5);
  EXPECT_EQ(state().window_ms, 60'000u);
  EXPECT_TRUE(state().over_budget);
  ASSERT_EQ(lines("OVER budget").size(), 1u);
  EXPECT_NE(lines("OVER budget")[0].find("last 60 s: 2.50 % of one core"), std::string::npos);
  EXPECT_EQ(budget_events(), 1u);

  // 225 ms in 15 s is 1.5 %. Six passes are more than the window holds, so none of the earlier 375
  // ms is left in it.
  passes(6, 225);
  EXPECT_DOUBLE_EQ(*state().cpu_pct, 1.5);
  EXPECT_TRUE(state().over_budget) << "1.5 % is above the 1.19 % that ends it";
  EXPECT_EQ(budget_events(), 1u);
  EXPECT_EQ(lines("% of one core").size(), 1u);

  int clearing = 0;
  // 165 ms in 15 s is 1.1 %, but the window still holds passes of 225 ms. It reads 1.4, 1.3 and
  // 1.2 % at first and gets under 1.19 % with the fourth pass. The limit of 10 keeps a state that
  // never clears from looping forever.
  while (state().over_budget && clearing < 10) {
    passes(1, 165);
    ++clearing;
  }
  EXPECT_FALSE(state().over_budget);
  passes(6, 165);
  EXPECT_NEAR(*state().cpu_pct, 1.1, 1e-9);
  EXPECT_EQ(budget_events(), 2u);
  EXPECT_EQ(lines("% of one core").size(), 2u);
  EXPECT_EQ(events().back().payload["over"], false);

  // Unchanged: a line again 5 minutes after the last one.
  const auto before = lines("% of one core").size();
  // Six passes have gone by since the line that ended the excess. With 13 more it is 19 x 15 s =
  // 285 s, still short of the 5 minutes, and one further pass reaches 300 s. Only the line is
  // repeated, not the event.
  passes(19 - 6, 165);
  EXPECT_EQ(lines("% of one core").size(), before);
  passes(1, 165);
  EXPECT_EQ(lines("% of one core").size(), before + 1);
  EXPECT_EQ(budget_events(), 2u);
}

TEST_F(PerfMonitorTest, NewProcessesCountWholeEndingOnesLowerNothingAdsNever) {
  perf_pass(host.app(), perf);
  put(200, self_pid, 600, {"WebKitWebProcess", {"WebKitWebProcess"}});
  facts->add_cpu(200, 40);
  put(201, self_pid, 600, {"WebKitWebProcess", {"WebKitWebProcess"}});
  facts->add_cpu(201, 1000);
  {
    // The ad's process has to be marked before the pass that first sees it, or its 1000 ms would
    // enter the sum.
    const std::lock_guard lock(perf.mutex);
    perf.state.ad_pids = {201};
  }
  clock->advance(15s);
  perf_pass(host.app(), perf);
  EXPECT_DOUBLE_EQ(state().cumulative_cpu_ms, 40) << "a new process counts whole; the ad's never";
  // The ad is left out of the processor time only. It still counts as a process and with its
  // memory: three processes of 10 MB give the 30 MB below.
  EXPECT_EQ(state().processes, 3u);
  EXPECT_EQ(state().kinds.at(200), "renderer");
  EXPECT_DOUBLE_EQ(state().private_mb, 30);

  facts->remove(200);
  clock->advance(15s);
  perf_pass(host.app(), perf);
  // The sum only grows: the 40 ms of the ended process stay in it, while its kind is forgotten so
  // that a reused identifier is not shown under the old one.
  EXPECT_DOUBLE_EQ(state().cumulative_cpu_ms, 40);
  EXPECT_EQ(state().kinds.count(200), 0u);
  // Command lines are read once per process.
  clock->advance(15s);
  perf_pass(host.app(), perf);
  // Process 201 was present in three passes, yet its details were read in the first of them only.
  EXPECT_EQ(facts->details_reads(201), 1);
  EXPECT_EQ(facts->details_reads(self_pid), 0) << "this process needs no reading";
}

TEST_F(PerfMonitorTest, VanishingProcessesAndUnreadableDetails) {
  // Such a process is in the list but can no longer be asked for details or memory. The pass
  // carries on: it is counted, gets an empty kind, and has no memory entry rather than one of 0.
  FakeProcessFacts::Process gone;
  gone.stat = {300, self_pid, 600, 5};
  gone.details = std::nullopt;
  gone.memory = std::nullopt;
  facts->put(gone);
  perf_pass(host.app(), perf);
  EXPECT_EQ(state().kinds.at(300), "");
  EXPECT_EQ(state().processes, 2u);
  EXPECT_EQ(state().private_bytes.count(300), 0u);
}

TEST_F(PerfMonitorTest, GameOnOffWithEfficiencyModeAndReports) {
  put(200, self_pid, 600, {"WebKitWebProcess", {"WebKitWebProcess"}});
  put(201, self_pid, 600, {"WebKitNetworkProcess", {"WebKitNetworkProcess"}});
  scheduling->refuse(201);
  // Set before the game starts, since the start itself already writes a report that uses it.
  perf.seams.game_events = [] { return std::pair<std::uint64_t, std::uint64_t>{10, 4}; };

  perf_game(host.app(), perf, true, std::string("raf 16 ms\nlive 1 s"));
  perf_game(host.app(), perf, true, std::nullopt);
  EXPECT_EQ(scheduling->calls().size(), 3u) << "a repeated on changes nothing";
  EXPECT_EQ(lines("efficiency mode on").size(), 1u);
  EXPECT_NE(lines("efficiency mode on")[0].find(
                "efficiency mode on (a game runs): EcoQoS and below-normal priority for 2 of 3 processes, 1 refused"),
            std::string::npos);
  // The report is longer than a log line: the log keeps its first 600 bytes.
  ASSERT_EQ(lines("in a game (game start, 0 s in)").size(), 1u);
  // The second call brought no note, and the one from the first is kept, with its line break
  // turned into a space.
  EXPECT_EQ(state().game_note, "raf 16 ms live 1 s");
  EXPECT_NE(perf_report(perf, "x").find("; page timers: raf 16 ms live 1 s"), std::string::npos);
  EXPECT_EQ(state().eco_ok, 2u);
  EXPECT_EQ(state().eco_fail, 1u);
  EXPECT_EQ(budget_events(), 1u);
  EXPECT_EQ(events().back().payload["game"], true);

  // A process that joins during the game gets efficiency mode once.
  put(202, self_pid, 700, {"WebKitWebProcess", {"WebKitWebProcess"}});
  clock->advance(30s);
  perf_pass(host.app(), perf);
  clock->advance(30s);
  perf_pass(host.app(), perf);
  // One call more than the three at the start of the game. The second pass did not ask again for
  // 202, and neither pass tried the refused 201 again.
  EXPECT_EQ(scheduling->calls().size(), 4u);
  EXPECT_TRUE(scheduling->in_efficiency().contains(ProcessIdentity{202, 700}));
  EXPECT_EQ(state().eco_ok, 3u);
  // A reused id is another process: it gets efficiency mode too.
  facts->remove(202);
  // The identity is the identifier together with the start time, so 202 started at 800 is not the
  // 202 started at 700. Compared by identifier alone, the new process would be left unthrottled.
  put(202, self_pid, 800, {"WebKitWebProcess", {"WebKitWebProcess"}});
  clock->advance(30s);
  perf_pass(host.app(), perf);
  EXPECT_TRUE(scheduling->in_efficiency().contains(ProcessIdentity{202, 800}));

  clock->advance(30s);
  // The passes since the game began are 30 s apart, and this fourth one stands at 120 s, where the
  // second report is due. The pass at 150 s must not write it again.
  perf_pass(host.app(), perf);  // 2 minutes in
  clock->advance(30s);
  perf_pass(host.app(), perf);
  ASSERT_EQ(lines("in a game (two minutes in, 150 s in)").size(), 0u);
  EXPECT_EQ(lines("in a game (two minutes in, 120 s in)").size(), 1u) << "once per game";

  perf_game(host.app(), perf, false, std::nullopt);
  // Off releases every process of the tree; only the one that ended during
  // the game is left in the fake's record.
  EXPECT_EQ(scheduling->in_efficiency(), (std::set<ProcessIdentity>{{202, 700}}));
  // The tree holds four processes at this point: the app, 200, 201 and the later 202. The refused
  // 201 is asked again on the way out and refuses again, so three are back to normal.
  EXPECT_EQ(lines("efficiency mode off (no game): normal priority for 3 of 4 processes, 1 refused").size(), 1u);
  EXPECT_TRUE(state().eco_pids.empty());

  // After the game a pass throttles nothing.
  const auto calls = scheduling->calls().size();
  // A process that joins after the game must cause no call to the scheduler, or it would stay
  // throttled with no game end to release it.
  put(203, self_pid, 900, {"WebKitWebProcess", {"WebKitWebProcess"}});
  clock->advance(15s);
  perf_pass(host.app(), perf);
  EXPECT_EQ(scheduling->calls().size(), calls);
}

TEST_F(PerfMonitorTest, TheEfficiencyLineLeavesOutThePriorityWhenItWasNotLowered) {
  // The scheduler says that a lowered priority could not be raised again, so only EcoQoS is
  // applied and the line says why. Process 1 is outside the tree, hence 1 of 1.
  scheduling->priority_undoable = false;
  perf_game(host.app(), perf, true, std::nullopt);
  ASSERT_EQ(lines("efficiency mode on").size(), 1u);
  EXPECT_NE(lines("efficiency mode on")[0].find("efficiency mode on (a game runs): EcoQoS (below-normal priority left "
                                                "out: it could not be undone) for 1 of 1 processes"),
            std::string::npos)
      << lines("efficiency mode on")[0];
}

TEST_F(PerfMonitorTest, QuickOnOffNeverLeavesProcessesThrottled) {
  put(200, self_pid, 600, {"WebKitWebProcess", {"WebKitWebProcess"}});
  // The danger is a pass that finds the game on, then throttles the new process after the game has
  // gone off and released the rest. Each round brings a new process for the pass to find, and
  // fifty rounds give the two threads many ways to interleave.
  for (int round = 0; round < 50; ++round) {
    std::thread game([&] {
      perf_game(host.app(), perf, true, std::nullopt);
      perf_game(host.app(), perf, false, std::nullopt);
    });
    std::thread pass([&] {
      put(1000 + round, self_pid, 1000 + round, {"x", {"x"}});
      perf_pass(host.app(), perf);
    });
    game.join();
    pass.join();
    // Checked after both threads have ended. The last game call in each round is off, so nothing
    // may be left throttled, whichever thread finished first.
    ASSERT_TRUE(scheduling->in_efficiency().empty()) << "round " << round;
  }
}

TEST_F(PerfMonitorTest, ReportDefaultsAndSeams) {
  perf_game(host.app(), perf, true, std::nullopt);
  const std::string defaults = perf_report(perf, "t");
  // With no seam set, each part of the report falls back to a fixed text. The comparison stops
  // before the timers, which are looked for separately below.
  EXPECT_EQ(defaults.substr(0, defaults.find("; the host's own timers")),
            "in a game (t, 0 s in): our windows on screen: shown none, 0 hidden; main page: shown, its UI awake; ad "
            "rail: none (no rail: Premium, a narrow window, or not placed yet); panels: 0 open (none), shown: none; "
            "suspended webviews: none (none is ever suspended: the ad by the owner's order, the main page because "
            "its core drives the panels); League window hook: 0 events, 0 of them League's frame, since the game "
            "started");
  EXPECT_NE(defaults.find("perf every 30 s, settings watch every 250 ms, main-thread stall probe only during a Tab "
                          "hold (else a look every 250 ms), hang watch every 1000 ms, main-window watch every 250 ms, "
                          "foreground poll every 500 ms, ad watch every 1000 ms (its cost every 5 ticks); page "
                          "timers: not given"),
            std::string::npos);

  perf.seams.our_windows = [] {
    // The flags after the title are shown, minimised, topmost, layered and click-through. A blank
    // title is reported as untitled, and a window that is not shown only adds to the hidden count,
    // without its name.
    return std::vector<PerfWindow>{{"Plexa", true, false, false, false, false},
                                   {" ", true, true, true, true, true},
                                   {"hidden one", false}};
  };
  // A reason takes the place of "shown" for the main page and also turns its UI to asleep. Without
  // a reason the page counts as shown and awake.
  perf.seams.not_shown_reason = [] { return std::optional<std::string>("covered"); };
  perf.seams.ad_rail_hidden = [] { return std::optional<bool>(true); };
  perf.seams.panels = [] {
    return std::vector<std::pair<std::string, bool>>{{"build", true}, {"gold-read", false}};
  };
  perf.seams.game_events = [] { return std::pair<std::uint64_t, std::uint64_t>{7, 3}; };
  clock->advance(42s);
  const std::string report = perf_report(perf, "t");
  EXPECT_NE(report.find("in a game (t, 42 s in): our windows on screen: shown Plexa, untitled [minimised topmost "
                        "layered click-through], 1 hidden; main page: covered, its UI asleep (CSS still, re-asks "
                        "held); ad rail: hidden, running (never suspended: the owner's order), below normal, EcoQoS; "
                        "panels: 2 open (build, gold-read), shown: build;"),
            std::string::npos);
  EXPECT_NE(report.find("League window hook: 7 events, 3 of them League's frame"), std::string::npos);
  perf.seams.ad_rail_hidden = [] { return std::optional<bool>(false); };
  EXPECT_NE(perf_report(perf, "t").find("ad rail: shown, running, below normal, EcoQoS in a game;"),
            std::string::npos);
}

TEST_F(PerfMonitorTest, CommandsFromThePage) {
  using Kind = fw::headless::Answer::Kind;
  // The argument is complete here, so the rejection is about the calling window. Further down the
  // right window calls without it and is rejected as well.
  auto refused = host.driver->invoke("overlay-build", "perf_game", {{"on", true}});
  EXPECT_EQ(refused.kind, Kind::rejection);
  EXPECT_EQ(refused.error, "only the main window may drive the overlay");
  auto status = host.driver->invoke("main", "perf_status");
  ASSERT_EQ(status.kind, Kind::json);
  EXPECT_EQ(status.json["budgetPct"], 2.0);
  EXPECT_EQ(host.driver->invoke("main", "perf_game", common::Json::object()).kind, Kind::rejection)
      << "on is required";
}

TEST(PerfWindows, OurWindowsTitlesAreCutToWholeCharactersWithin127Utf16Units) {
  test::OverlayApp app;
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    std::string title;
    // The limit counts UTF-16 units, and the emoji takes two. After 126 letters it would end at
    // 128, so it is dropped whole and 126 remain. After 125 letters it ends at exactly 127 and
    // stays, and the letter behind it goes. Each case uses its own letter, so the cut titles stay
    // distinct.
    std::string reported;
  } cases[] = {
      {"Plexa", "Plexa"},
      {std::string(127, 'x'), std::string(127, 'x')},
      {std::string(128, 'y'), std::string(127, 'y')},
      {std::string(126, 'z') + emoji, std::string(126, 'z')},
      {std::string(125, 'w') + emoji + "w", std::string(125, 'w') + emoji},
  };
  platform::XWindow handle = 0x500;
  for (const Case& c : cases) {
    platform::FakeDesktop::FakeWindow window;
    window.facts.viewable = true;
    // The real process identifier is needed, because the seam reports the windows that belong to
    // the running process.
    window.pid = static_cast<std::uint32_t>(::getpid());
    window.title = c.title;
    app.desktop->add(++handle, window);
  }
  std::vector<std::string> titles;
  for (const PerfWindow& window : perf_seams_of(app.app()).our_windows()) titles.push_back(window.title);
  for (const Case& c : cases) EXPECT_EQ(std::ranges::count(titles, c.reported), 1) << c.reported;
}

}  // namespace
}  // namespace plexa
