// The connection loop in fake time: its decision helpers as tables, then
// whole passes against a scripted client and process table.
#include "league/lcu/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <fstream>
#include <latch>

#include "lcu_harness.hpp"
#include "platform/processes.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;
using common::Json;
using Kind = ErrorClass::Kind;
using TimePoint = common::BootTime;

TEST(LcuLogThrottle, RepeatsOncePerIntervalAndNewTextsAtOnce) {
  LogThrottle throttle{30s};
  const TimePoint t0{std::chrono::hours(1)};
  const struct {
    std::chrono::milliseconds at;
    std::string text;
    bool allowed;
  } steps[] = {
      {0ms, "a", true},   {1ms, "a", false},   {29999ms, "a", false}, {30000ms, "a", true},
      {30001ms, "b", true}, {30002ms, "a", true}, {40000ms, "a", false},
      {1000ms, "a", false},  // the clock went backwards: no time passed
      {60002ms, "a", true},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(log_throttle_allow(throttle, step.text, t0 + step.at), step.allowed) << step.at.count() << " " << step.text;
  }
}

TEST(LcuStuckTracker, CountsOneKeyAndTurnsStuckAfter180s) {
  StuckTracker tracker;
  const TimePoint t0{std::chrono::hours(1)};
  EXPECT_EQ(stuck_tracker_elapsed(tracker, t0), 0u);
  EXPECT_FALSE(stuck_tracker_note(tracker, "k", t0));
  EXPECT_FALSE(stuck_tracker_note(tracker, "k", t0 + 179999ms));
  EXPECT_EQ(stuck_tracker_elapsed(tracker, t0 + 179999ms), 179u);
  EXPECT_TRUE(stuck_tracker_note(tracker, "k", t0 + 180s));
  EXPECT_EQ(tracker.count, 3u);
  EXPECT_EQ(stuck_tracker_elapsed(tracker, t0 - 1s), 0u) << "clock went backwards";
  EXPECT_FALSE(stuck_tracker_note(tracker, "other", t0 + 200s));
  EXPECT_EQ(tracker.count, 1u);
  stuck_tracker_clear(tracker);
  EXPECT_EQ(tracker.count, 0u);
  EXPECT_EQ(stuck_tracker_elapsed(tracker, t0 + 500s), 0u);
}

TEST(LcuBackoff, TwoFourEightThenFifteen) {
  const std::pair<std::uint32_t, long> cases[] = {{0, 2}, {1, 2}, {2, 4}, {3, 8}, {4, 15}, {8, 15}, {9, 15}, {UINT32_MAX, 15}};
  for (const auto& [count, seconds] : cases) EXPECT_EQ(lcu_backoff(count).count(), seconds) << count;
}

TEST(LcuErrorClass, ByStatusAndWords) {
  const struct {
    std::optional<std::string> text;
    ErrorClass error;
  } cases[] = {
      {std::nullopt, {Kind::no_error, 0}},
      {"HTTP 404", {Kind::http, 404}},
      {"http 401", {Kind::http, 401}},
      {"HTTP   +403 Forbidden", {Kind::http, 403}},
      {"HTTP 65535", {Kind::http, 65535}},
      {"HTTP 65536 refused", {Kind::refused, 0}},
      {"HTTP ++404", {Kind::unclassified, 0}},
      {"HTTP 4o4", {Kind::unclassified, 0}},
      {"HTTP", {Kind::unclassified, 0}},
      {"error sending request: Couldn't connect to server: Connection refused", {Kind::refused, 0}},
      {"os error 10061", {Kind::refused, 0}},
      {"error sending request: Timeout was reached: Operation timed out after 3000 milliseconds", {Kind::no_answer, 0}},
      {"no answer within 5 s", {Kind::no_answer, 0}},
      {"certificate is not signed by Riot's root", {Kind::unclassified, 0}},
      {"bad JSON: unexpected end of input", {Kind::unclassified, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(lcu_error_class(c.text), c.error) << c.text.value_or("<none>");
}

TEST(LcuOutcomeText, AnswerIs200AndFailuresAreCutAt220Characters) {
  EXPECT_EQ(lcu_outcome_text(Json::object()), "200");
  EXPECT_EQ(lcu_outcome_text(std::unexpected(std::string("HTTP 404"))), "HTTP 404");
  const std::string long_text = std::string(219, 'a') + "\xC3\xA9\xC3\xA9";  // 221 characters, 223 bytes
  EXPECT_EQ(lcu_outcome_text(std::unexpected(long_text)), std::string(219, 'a') + "\xC3\xA9");
  EXPECT_EQ(lcu_outcome_text(std::unexpected(std::string(220, 'b'))), std::string(220, 'b'));
}

TEST(LcuAttemptPhrase, FirstMatchingRuleWins) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET /x on 127.0.0.1 -> error sending request: Connection refused", "not listening yet (connection refused)"},
      {"GET /x on 127.0.0.1 -> HTTP 404", "answering, but its game-flow service is not loaded yet (404)"},
      {"same port on [::1] -> no answer within 5 s", "no answer in time"},
      {"GET /x -> Operation timed out", "no answer in time"},
      {"GET /x -> error: certificate is not signed", "the certificate check failed"},
      {"GET /x -> TLS connect error", "the certificate check failed"},
      {"GET /x -> HTTP 403", "refused the lockfile's password"},
      {"GET /x -> HTTP 500", "other"},
      {"GET /x -> HTTP 404 timed out", "answering, but its game-flow service is not loaded yet (404)"},
  };
  for (const auto& [attempt, phrase] : cases) EXPECT_EQ(lcu_attempt_phrase(attempt), phrase) << attempt;
}

// Whole passes.
class LcuWatch : public ::testing::Test {
 protected:
  static constexpr std::string_view secret = "Sup3rS3cret";

  // A lockfile named by VORTA_LOCKFILE.
  std::string write_lockfile(std::string_view content) {
    const auto path = h.dir.path() / "league" / "lockfile";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    h.env_guard.set("VORTA_LOCKFILE", path.string());
    return path.string();
  }

  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> found;
    for (const auto& line : h.lcu_lines()) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }

  std::vector<std::chrono::milliseconds> waits() const { return h.clock->sleeps(); }

  // The password shows nowhere: not in the log, the events or the record's
  // diagnostic fields.
  void expect_secret_hidden() const {
    for (const auto& line : status_log_copy(h.core->status)) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const auto& text : h.event_texts()) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(lcu_snapshot_json(lcu_snapshot(*h.core->lcu)).dump().find(secret), std::string::npos);
  }

  test::LcuHarness h;
};

constexpr std::string_view drives_missing =
    "C:\\Riot Games\\League of Legends\\lockfile : missing; D:\\Riot Games\\League of Legends\\lockfile : missing; "
    "E:\\Riot Games\\League of Legends\\lockfile : missing; F:\\Riot Games\\League of Legends\\lockfile : missing";

TEST_F(LcuWatch, LeagueClosedFromTheStart) {
  h.watch(61);
  const std::string pass_text =
      "running client: LeagueClientUx.exe is not running; lockfile: none found; lockfile pid owner: -; "
      "League processes: none";
  EXPECT_EQ(h.lcu_lines(), (std::vector<std::string>{
                               "pass 1: " + pass_text,
                               "no League client lockfile. Looked in: " + std::string(drives_missing),
                               "state: starting up -> closed (no League process)",
                               "pass 2: " + pass_text,
                               "pass 3: " + pass_text,
                               // 300 s later the repeated lines come back once.
                               "pass 61: " + pass_text,
                               "no League client lockfile. Looked in: " + std::string(drives_missing),
                           }));
  EXPECT_EQ(waits(), std::vector<std::chrono::milliseconds>(61, 5s));
  const LcuInner inner = h.inner();
  EXPECT_EQ(inner.state, "closed");
  EXPECT_EQ(inner.socket, "off");
  EXPECT_FALSE(inner.port.has_value());
  EXPECT_EQ(inner.candidates.size(), 4u);
  EXPECT_EQ(inner.process_probe, "LeagueClientUx.exe is not running");
  EXPECT_TRUE(h.payloads("vorta-diag:status").empty()) << "closed is the setup word \"off\"";
}

// No League process runs: the lockfile is stale, whatever program has its id
// now.
TEST_F(LcuWatch, StaleLockfileIsSetAsideThenTheSetIsCleared) {
  const std::string path = write_lockfile(fmt::format("LeagueClient:4242:50123:{}:https", secret));
  h.processes->add(4242, "notepad.exe");
  h.watch(2);
  const std::string shown = path + " = LeagueClient:4242:50123:<hidden>:https";
  EXPECT_EQ(h.lcu_lines(), (std::vector<std::string>{
                               "pass 1: running client: LeagueClientUx.exe is not running; lockfile: " + shown +
                                   "; lockfile pid owner: no such process; League processes: none",
                               "lockfile at " + path + " set aside as stale: pid 4242 is not running",
                               "pass 2: running client: LeagueClientUx.exe is not running; lockfile: none found; "
                               "lockfile pid owner: -; League processes: none",
                               "no League client lockfile. Looked in: " + path + " : valid; " + std::string(drives_missing),
                               "state: starting up -> closed (no League process)",
                               "pass 3: running client: LeagueClientUx.exe is not running; lockfile: " + shown +
                                   "; lockfile pid owner: no such process; League processes: none",
                               "pass 4: running client: LeagueClientUx.exe is not running; lockfile: none found; "
                               "lockfile pid owner: -; League processes: none",
                           }))
      << "the stale line repeats only after 300 s";
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{5s, 5s}));
  EXPECT_TRUE(h.link->asked().empty());
  expect_secret_hidden();
}

TEST_F(LcuWatch, ClientCommandLineWinsOverADisagreeingLockfile) {
  write_lockfile(fmt::format("LeagueClient:100:50123:{}:https", secret));
  h.processes->add(100, "LeagueClientUx.exe",
                   {"C:\\Riot Games\\League of Legends\\LeagueClientUx.exe", "--app-port=50123",
                    "--remoting-auth-token=client-token", "--app-pid=100",
                    "--install-directory=C:\\Riot Games\\League of Legends"});
  h.link->answer(false, "/lol-gameflow/v1/session", Json{{"phase", "Lobby"}});
  h.link->script_stream({{}, {}});
  h.link->script_stream({{}, {}});
  h.watch(2);

  EXPECT_EQ(lines_starting("WARNING: "),
            (std::vector<std::string>{"WARNING: the lockfile disagrees with the running client: a different password "
                                      "(using the running client)"}));
  EXPECT_EQ(lines_starting("League install folder"),
            (std::vector<std::string>{
                "League install folder from the running client: C:\\Riot Games\\League of Legends"}));
  const auto connected = lines_starting("connected to the League client: ");
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(connected[0],
            "connected to the League client: client command line port 50123 (pid 100) via 127.0.0.1; "
            "GET /lol-gameflow/v1/session on 127.0.0.1 -> 200");
  EXPECT_EQ(h.link->asked(), std::vector<std::string>(2, "127.0.0.1 /lol-gameflow/v1/session client-token"));
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1s, 1s}));

  EXPECT_EQ(h.app_events().front().payload,
            (Json{{"clientRunning", true}, {"lockfilePath", nullptr}, {"lcu", "connected"}, {"lcuError", nullptr},
                  {"liveClient", "off"}, {"liveClientError", nullptr}, {"gameflowPhase", "None"},
                  {"lastUpdate", 1700000000000}}));
  EXPECT_EQ(h.app_events().front().event, "vorta-diag:status");
  const auto statuses = h.payloads("lcu:status");
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[0], (Json{{"connected", true}}));
  EXPECT_EQ(statuses[1], (Json{{"connected", false}}));
  EXPECT_EQ(h.payloads("lcu:gameflow").front(), (Json{{"phase", "Lobby"}, {"session", {{"phase", "Lobby"}}}}));

  const LcuInner inner = h.inner();
  EXPECT_EQ(inner.using_, "client command line (port 50123, pid 100)");
  EXPECT_EQ(inner.install_dir, "C:\\Riot Games\\League of Legends");
  EXPECT_EQ(inner.client_command_line, "LeagueClientUx.exe pid 100: --app-port=50123 --app-pid=100 token present");
  EXPECT_EQ(inner.lockfile_pid_owner, "LeagueClientUx.exe (League)");
  ASSERT_EQ(inner.attempts.size(), 2u);
  EXPECT_EQ(inner.attempts[0].substr(8),
            " client command line port 50123 pid 100 via 127.0.0.1: GET /lol-gameflow/v1/session on 127.0.0.1 -> 200 "
            "=> connected");
  EXPECT_FALSE(inner.last_error.has_value());
  EXPECT_EQ(inner.socket, "closed by the client");
  expect_secret_hidden();
}

TEST_F(LcuWatch, RefusedOnIpv4AnsweredOnIpv6AfterTheRegionProbe) {
  write_lockfile(fmt::format("LeagueClient:100:50123:{}:https", secret));
  h.processes->add(100, "LeagueClient.exe");
  h.link->answer(true, "/lol-gameflow/v1/session", std::unexpected(std::string("HTTP 404")));
  h.link->answer(true, "/riotclient/region-locale", Json{{"region", "EUW"}});
  h.link->script_stream({{}, {}});
  h.watch(1);

  const LcuInner inner = h.inner();
  ASSERT_EQ(inner.attempts.size(), 1u);
  EXPECT_EQ(inner.attempts[0].substr(0, 8), "22:13:20") << "UTC time of day of the fake clock";
  EXPECT_EQ(inner.attempts[0].substr(8),
            " lockfile port 50123 pid 100 via [::1]: GET /lol-gameflow/v1/session on 127.0.0.1 -> error sending "
            "request: Couldn't connect to server: Connection refused; same port on [::1] -> HTTP 404; GET "
            "/riotclient/region-locale -> 200 => connected");
  EXPECT_EQ(h.link->asked(), (std::vector<std::string>{
                                 fmt::format("127.0.0.1 /lol-gameflow/v1/session {}", secret),
                                 fmt::format("[::1] /lol-gameflow/v1/session {}", secret),
                                 fmt::format("[::1] /riotclient/region-locale {}", secret),
                             }));
  EXPECT_EQ(h.payloads("lcu:gameflow").front(), (Json{{"phase", "None"}, {"session", {{"phase", "None"}}}}));
  EXPECT_TRUE(lines_starting("connected to").front().starts_with(
      "connected to the League client: lockfile port 50123 (pid 100) via [::1]; GET /lol-gameflow/v1/session on "
      "127.0.0.1 -> error sending request"));
  expect_secret_hidden();
}

TEST_F(LcuWatch, WrongPasswordRetriesEverySecondAndTurnsStuck) {
  write_lockfile(fmt::format("LeagueClient:100:50123:{}:https", secret));
  h.processes->add(100, "LeagueClient.exe");
  h.link->answer(false, "/lol-gameflow/v1/session", std::unexpected(std::string("HTTP 403")));
  h.watch(185);
  EXPECT_EQ(waits(), std::vector<std::chrono::milliseconds>(185, 1s));
  EXPECT_EQ(lines_starting("state: "),
            (std::vector<std::string>{
                "state: starting up -> starting (wrong password: reading the command line again)",
                "state: starting -> stuck (wrong password: reading the command line again)",
            }));
  const auto tries = lines_starting("try ");
  ASSERT_EQ(tries.size(), 7u) << "once per 30 s while the failure repeats";
  EXPECT_EQ(tries[0],
            "try 1 after 0 s: lockfile port 50123 (pid 100): GET /lol-gameflow/v1/session on 127.0.0.1 -> HTTP 403 => "
            "wrong password: reading the command line again; next try in 1 s");
  EXPECT_TRUE(tries[6].starts_with("try 181 after 180 s: ")) << tries[6];
  const auto statuses = h.payloads("vorta-diag:status");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0]["lcu"], "connecting");
  EXPECT_EQ(statuses[1]["lcu"], "error");
  EXPECT_EQ(h.inner().attempts.size(), 5u);
  EXPECT_EQ(h.inner().last_error, "GET /lol-gameflow/v1/session on 127.0.0.1 -> HTTP 403");
}

TEST_F(LcuWatch, NotReadyBacksOffAndNoLeagueProcessMeansClosed) {
  const std::string path = write_lockfile(fmt::format("LeagueClient:100:50123:{}:https", secret));
  h.processes->add(100, "LeagueClient.exe");
  h.link->answer(false, "/lol-gameflow/v1/session", std::unexpected(std::string("HTTP 404")));
  h.link->answer(false, "/riotclient/region-locale", std::unexpected(std::string("HTTP 404")));
  h.watch(5);
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 15s, 15s}));
  EXPECT_EQ(lines_starting("try ").front(),
            "try 1 after 0 s: lockfile port 50123 (pid 100): GET /lol-gameflow/v1/session on 127.0.0.1 -> HTTP 404; "
            "GET /riotclient/region-locale -> HTTP 404 => not ready yet; next try in 2 s");
  EXPECT_EQ(h.inner().state, "starting");

  // A fresh loop once the League process is gone: its lockfile is then
  // stale, and League is closed.
  h.processes->listed.clear();
  h.watch(1);
  EXPECT_EQ(waits().back(), 5s);
  EXPECT_EQ(lines_starting("lockfile at ").back(), "lockfile at " + path + " set aside as stale: pid 100 is not running");
  EXPECT_EQ(lines_starting("state: ").back(), "state: starting up -> closed (no League process)");
}

TEST_F(LcuWatch, RunningClientWithoutCredentials) {
  h.processes->add(200, "LeagueClientUx.exe", {});
  h.watch(5);
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 15s, 15s}));
  EXPECT_EQ(lines_starting("League is running"),
            (std::vector<std::string>{
                "League is running but there is nothing to connect with yet: LeagueClientUx.exe pid 200, command "
                "line not readable (League may run as administrator); lockfile none found"}));
  EXPECT_TRUE(lines_starting("no League client lockfile").empty()) << "a client process exists";
  EXPECT_TRUE(h.inner().candidates.empty());
  EXPECT_EQ(lines_starting("state: "),
            (std::vector<std::string>{"state: starting up -> starting (League runs, no credentials yet)"}));
}

// Under Wine a lockfile names the client by its Windows process id, which
// means nothing to /proc: the lockfile is the running client's when they
// share something (the client's own pid, its --app-pid or its --app-port),
// and stale only when no League process runs at all. The id is never looked
// up among the system's processes, where it may name any program.
TEST(LcuLockfileOwner, MatchedToTheRunningClientNotLookedUpInProc) {
  const std::string ux = "C:\\Riot Games\\League of Legends\\LeagueClientUx.exe";
  const struct {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> processes;  // name from the first word
    std::string owner;
  } cases[] = {
      {"--app-pid names it", {{300, {ux, "--app-pid=4242"}}, {4242, {"notepad.exe"}}}, "LeagueClientUx.exe (League)"},
      {"--app-port names it", {{300, {ux, "--app-port=50123"}}}, "LeagueClientUx.exe (League)"},
      {"the client's own pid", {{4242, {"LeagueClient.exe"}}}, "LeagueClient.exe (League)"},
      {"League runs, nothing ties them", {{300, {ux, "--app-pid=7", "--app-port=7"}}, {4242, {"notepad.exe"}}},
       "League runs, nothing ties the lockfile to it"},
      {"no League process", {{4242, {"notepad.exe"}}}, "no such process"},
  };
  for (const auto& c : cases) {
    test::LcuHarness h;
    const auto path = h.dir.path() / "lockfile";
    std::ofstream(path) << "LeagueClient:4242:50123:pw:https";
    h.env_guard.set("VORTA_LOCKFILE", path.string());
    for (const auto& [pid, words] : c.processes) h.processes->add(pid, platform::process_name_from_argument(words[0]), words);
    h.watch(1);
    const std::string first_pass = h.lcu_lines().front();
    const auto owner_at = first_pass.find("; lockfile pid owner: ");
    const auto owner_end = first_pass.find("; League processes: ");
    ASSERT_TRUE(owner_at != std::string::npos && owner_end != std::string::npos) << first_pass;
    const std::size_t from = owner_at + std::string_view("; lockfile pid owner: ").size();
    EXPECT_EQ(first_pass.substr(from, owner_end - from), c.owner) << c.what;
  }
}

// A client that names its install folder but not (yet) its port and token
// is found from its lockfile as soon as the lockfile is there, not after the
// back-off (2 + 4 + 8 + 15 s).
TEST_F(LcuWatch, TheLockfileOfTheNamedInstallFolderIsFoundAtOnce) {
  const auto install = h.dir.path() / "install";
  std::filesystem::create_directories(install);
  h.processes->add(300, "LeagueClientUx.exe", {"LeagueClientUx.exe", "--install-directory=" + install.string()});
  h.link->answer(false, "/lol-gameflow/v1/session", Json{{"phase", "Lobby"}});
  h.link->script_stream({{}, {}});
  // The lockfile comes 15 s after the start, one second into the wait of
  // 15 s; the loop can notice it at the end of any wait from then on.
  // Every time here is the loop's fake time, the sum of its waits on the
  // test clock: no real duration is measured, so load cannot move it.
  constexpr std::chrono::milliseconds written_at = 15s;
  std::chrono::milliseconds slept{0}, connected_at{0};
  bool written = false;
  h.on_sleep = [&] {
    slept += h.clock->sleeps().back();
    if (!written && slept >= written_at) {
      std::ofstream(install / "lockfile") << fmt::format("LeagueClient:300:50123:{}:https", secret);
      written = true;
    }
    if (connected_at == 0ms && !lines_starting("connected to the League client").empty()) connected_at = slept;
    if (connected_at != 0ms) throw test::StopWatching{};
  };
  h.watch(1000);
  ASSERT_NE(connected_at, 0ms) << fmt::format("{}", fmt::join(h.lcu_lines(), "\n"));
  // Connected within the second after the lockfile came, then the event
  // socket's end waited its 1 s.
  EXPECT_LE(connected_at, written_at + 2s) << "connected by " << connected_at.count() << " ms";
  expect_secret_hidden();
}

// The install folders the running client named are few; a client that
// named many keeps only the last four in the lockfile search.
TEST_F(LcuWatch, OnlyTheLastInstallFoldersAreKept) {
  h.processes->add(300, "LeagueClientUx.exe");
  const auto name_folder = [&](int n) {
    h.processes->command_lines[300] = {"LeagueClientUx.exe", "--app-port=50123", "--remoting-auth-token=t",
                                       fmt::format("--install-directory=C:\\Games\\LoL{}", n)};
  };
  int named = 1;
  name_folder(named);
  h.on_sleep = [&] {
    if (++named <= 6) {
      name_folder(named);
    } else {
      h.processes->listed.clear();
    }
  };
  h.watch(7);
  std::vector<std::string> searched;
  for (const std::string& candidate : h.inner().candidates) {
    if (candidate.starts_with("C:\\Games\\")) searched.push_back(candidate);
  }
  EXPECT_EQ(searched, (std::vector<std::string>{
                          "C:\\Games\\LoL3\\lockfile : missing", "C:\\Games\\LoL4\\lockfile : missing",
                          "C:\\Games\\LoL5\\lockfile : missing", "C:\\Games\\LoL6\\lockfile : missing"}));
}

// A pass learns the client's Wine prefix (its WINEPREFIX, else its HOME)
// from one read of its environment.
TEST_F(LcuWatch, EachPassReadsTheClientsEnvironmentOnce) {
  h.processes->add(300, "LeagueClientUx.exe", {"LeagueClientUx.exe"});
  h.processes->environments[300] = {{"HOME", "/home/player"}};
  h.watch(3);
  EXPECT_EQ(h.processes->environment_reads.load(), 3) << "reads of the environment in three passes";
  EXPECT_EQ(h.inner().wine_prefix, std::filesystem::path("/home/player/.wine"));
}

// A process scan that does not come back in time counts as no client at all.
// `stuck` runs as a listing gets stuck.
class HangingProcessTable final : public platform::ProcessTable {
 public:
  explicit HangingProcessTable(std::function<void()> stuck) : stuck_(std::move(stuck)) {}

  std::vector<platform::ProcessEntry> list() override {
    ++lists;
    stuck_();
    release.wait();
    return {{300, "LeagueClientUx.exe"}};
  }
  std::optional<std::vector<std::string>> command_line(std::uint32_t) override {
    return std::vector<std::string>{"LeagueClientUx.exe", "--app-port=1", "--remoting-auth-token=t"};
  }
  std::map<std::string, std::string, std::less<>> environment_variables(std::uint32_t,
                                                                       std::span<const std::string_view>) override {
    return {};
  }
  std::latch release{1};
  std::atomic<int> lists{0};

 private:
  std::function<void()> stuck_;
};

TEST_F(LcuWatch, AnOverrunScanIsAbandoned) {
  auto hanging = std::make_shared<HangingProcessTable>([this] { h.let_waits_give_up(); });
  auto env = h.env();
  env.processes = hanging;
  h.stop_after = 2;
  h.run(lcu_watch_loop(std::move(env)));
  hanging->release.count_down();
  EXPECT_EQ(lines_starting("pass 1: ").front(),
            "pass 1: running client: LeagueClientUx.exe is not running; lockfile: none found; lockfile pid owner: -; "
            "League processes: none");
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{5s, 5s}));
}

// Reads of /proc that never come back (a process stuck in the kernel): the
// stuck scan keeps a worker of its own, no second scan starts beside it, and
// the lockfile still connects, pass after pass. Whose the lockfile is, no
// scan could tell: the pass says so, and never sets the lockfile aside.
TEST_F(LcuWatch, AHungScanHoldsNeitherTheLoopNorTheConnection) {
  write_lockfile(fmt::format("LeagueClient:300:50123:{}:https", secret));
  h.link->answer(false, "/lol-gameflow/v1/session", Json{{"phase", "Lobby"}});
  for (int i = 0; i < 3; ++i) h.link->script_stream({{}, {}});
  auto hanging = std::make_shared<HangingProcessTable>([this] { h.let_waits_give_up(); });
  auto env = h.env();
  env.processes = hanging;
  h.stop_after = 3;
  h.run(lcu_watch_loop(std::move(env)));
  const int scans = hanging->lists;
  hanging->release.count_down();
  EXPECT_EQ(lines_starting("connected to the League client: lockfile port 50123").size(), 3u)
      << fmt::format("{}", fmt::join(h.lcu_lines(), "\n"));
  EXPECT_EQ(scans, 1) << "a scan started while the hung one still ran";
  const std::string pass = lines_starting("pass 1: ").front();
  EXPECT_NE(pass.find("; lockfile pid owner: the process list would not say; League processes: none"),
            std::string::npos)
      << pass;
  EXPECT_EQ(h.inner().lockfile_pid_owner, "the process list would not say");
  EXPECT_TRUE(lines_starting("lockfile at ").empty()) << "set aside as stale";
}

// The client's files below a prefix on a mount that stops answering: the
// chosen call blocks until the test lets it go (or a generous half minute
// passes), then answers nothing.
class HangingFiles final : public LcuFiles {
 public:
  // `hangs`: whether the call (the lockfile search "candidates", or the
  // read of a path) is the one that hangs, given how many times that same
  // call came before. `stuck` runs as it gets stuck.
  HangingFiles(std::function<bool(std::string_view call, int earlier)> hangs, std::function<void()> stuck)
      : hangs_(std::move(hangs)), stuck_(std::move(stuck)) {}

  std::vector<std::string> candidates(const std::vector<std::string>& install_folders,
                                      const std::optional<std::filesystem::path>& prefix) override {
    if (hang("candidates")) return {};
    return disk_->candidates(install_folders, prefix);
  }
  std::optional<std::string> read_text(std::string_view path,
                                       const std::optional<std::filesystem::path>& prefix) override {
    if (hang(path)) return std::nullopt;
    return disk_->read_text(path, prefix);
  }

  // The hung call is still blocked.
  bool hanging() const {
    std::lock_guard lock(mutex_);
    return hanging_;
  }
  // Calls that started while the hung one was blocked.
  int beside_the_hung_one() const {
    std::lock_guard lock(mutex_);
    return beside_;
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      let_go_ = true;
    }
    changed_.notify_all();
  }

 private:
  bool hang(std::string_view call) {
    std::unique_lock lock(mutex_);
    if (hanging_) ++beside_;
    if (hung_ || !hangs_(call, calls_[std::string(call)]++)) return false;
    hung_ = hanging_ = true;
    stuck_();
    changed_.wait_for(lock, 30s, [&] { return let_go_; });
    hanging_ = false;
    return true;
  }

  std::shared_ptr<LcuFiles> disk_ = lcu_disk_files();
  std::function<bool(std::string_view, int)> hangs_;
  std::function<void()> stuck_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int, std::less<>> calls_;
  bool hung_ = false;
  bool hanging_ = false;
  bool let_go_ = false;
  int beside_ = 0;
};

// A lockfile search or read that never comes back (the client's prefix on
// a hung mount) holds neither the loop nor its work: the loop goes on
// waiting and connecting with the client's command line, and the hung read
// keeps a worker of its own, with no other file read started beside it.
// Only the stuck call meets its limit: the process scans take longer than
// any real limit a test could set, as on a machine with every core busy,
// and every pass still hears them.
TEST(LcuWatchFiles, AHungFileReadHoldsNeitherTheLoopNorTheConnection) {
  const std::string token_options[] = {"--app-port=50123", "--remoting-auth-token=client-token"};
  const struct {
    const char* what;
    bool credentials;  // the client's command line has a port and a token
    std::string hung_path;  // "candidates" for the search itself
    int earlier;  // the calls of it before the one that hangs
  } cases[] = {
      {"the lockfile search (folders and metadata files)", true, "candidates", 0},
      {"a lockfile candidate", true, "install/lockfile", 0},
      {"the look at the named install folder while the loop waits", false, "install/lockfile", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LcuHarness h;
    const auto install = h.dir.path() / "install";
    std::vector<std::string> arguments{"LeagueClientUx.exe", "--install-directory=" + install.string()};
    if (c.credentials) arguments.insert(arguments.end(), std::begin(token_options), std::end(token_options));
    h.processes->add(300, "LeagueClientUx.exe", arguments);
    h.processes->listing_takes = 200ms;
    h.link->answer(false, "/lol-gameflow/v1/session", Json{{"phase", "Lobby"}});
    for (int i = 0; i < 4; ++i) h.link->script_stream({{}, {}});
    const std::string hung = c.hung_path == "candidates" ? c.hung_path : (h.dir.path() / c.hung_path).string();
    auto files = std::make_shared<HangingFiles>(
        [hung, hung_after = c.earlier](std::string_view call, int earlier) {
          return call == hung && earlier == hung_after;
        },
        [&h] { h.let_waits_give_up(); });
    h.files = files;
    h.watch(4);
    const bool still_hanging = files->hanging();
    const int beside = files->beside_the_hung_one();
    files->let_go();
    EXPECT_TRUE(still_hanging) << "the loop waited for the hung read";
    EXPECT_EQ(beside, 0) << "a file read started while the hung one still ran";
    EXPECT_EQ(h.clock->sleep_count(), 4u);
    if (c.credentials) {
      EXPECT_EQ(h.link->asked(), std::vector<std::string>(4, "127.0.0.1 /lol-gameflow/v1/session client-token"));
    }
  }
}

// The client's prefix on a slow mount: every lockfile search (its folders
// and metadata files) takes longer than its limit and goes on until the loop
// waits next, while one file reads at once.
class SlowSearchFiles final : public LcuFiles {
 public:
  explicit SlowSearchFiles(std::function<void()> stuck) : stuck_(std::move(stuck)) {}

  std::vector<std::string> candidates(const std::vector<std::string>&,
                                      const std::optional<std::filesystem::path>&) override {
    std::unique_lock lock(mutex_);
    searching_ = true;
    stuck_();
    changed_.wait_for(lock, 30s, [&] { return !searching_; });
    ended_ = true;
    changed_.notify_all();
    return {};
  }
  std::optional<std::string> read_text(std::string_view path,
                                       const std::optional<std::filesystem::path>& prefix) override {
    return disk_->read_text(path, prefix);
  }

  // The loop waits: a search still running ends, before the loop goes on.
  void loop_waited() {
    std::unique_lock lock(mutex_);
    if (!searching_) return;
    searching_ = ended_ = false;
    changed_.notify_all();
    changed_.wait_for(lock, 30s, [&] { return ended_; });
  }

 private:
  std::shared_ptr<LcuFiles> disk_ = lcu_disk_files();
  std::function<void()> stuck_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool searching_ = false;
  bool ended_ = false;
};

// League runs and its lockfile is in the install folder it named, but the
// prefix is on a slow mount: no lockfile search answers in time, while the
// lockfile itself reads. A look that got no answer tells nothing, so the
// unchanged lockfile never ends a wait as if it were new: the passes keep
// their back-off (2, 4, 8 s) rather than coming about once a second.
TEST_F(LcuWatch, ALockfileSearchWithoutAnAnswerKeepsTheBackOff) {
  const auto install = h.dir.path() / "install";
  std::filesystem::create_directories(install);
  std::ofstream(install / "lockfile") << fmt::format("LeagueClient:300:50123:{}:https", secret);
  h.processes->add(300, "LeagueClientUx.exe", {"LeagueClientUx.exe", "--install-directory=" + install.string()});
  auto files = std::make_shared<SlowSearchFiles>([this] { h.let_waits_give_up(); });
  h.files = files;
  // Each pass reads the client's environment once: the second of the loop's
  // time at which each pass began.
  std::vector<int> passes_began{0};
  int second = 0;
  h.on_sleep = [&] {
    files->loop_waited();
    ++second;
    if (h.processes->environment_reads > static_cast<int>(passes_began.size())) passes_began.push_back(second - 1);
  };
  h.watch(15);
  EXPECT_EQ(passes_began, (std::vector<int>{0, 2, 6, 14}));
  EXPECT_EQ(waits(), std::vector<std::chrono::milliseconds>(15, 1s)) << "a look at the lockfile each second";
  EXPECT_EQ(lines_starting("state: "),
            (std::vector<std::string>{"state: starting up -> starting (League runs, no credentials yet)"}));
  EXPECT_TRUE(h.link->asked().empty());
}

}  // namespace
}  // namespace plexa

