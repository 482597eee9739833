// The League connection of the real program against the client double, a
// real process on loopback: the status log walks to connected, the main
// page follows the connection and the game flow, a client that is killed and
// comes back is found again after the back-off, a certificate the build does
// not trust is refused (another root in the test build; the test root in a
// build with the production anchors), and the League view shows the
// summoner's rank emblems and the team's champions through the asset scheme.
//
// The page is read as a person would see it: the text of its views, through
// WebKit's own remote inspector (WEBKIT_INSPECTOR_HTTP_SERVER). The program
// itself is not changed for this.
//
// The program's process probe looks at every process of its user: the suite
// runs in a world of its own (tests/support/own-world, a private PID
// namespace), so that a run beside it, with League client doubles of its
// own, is never seen.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "league/lcu/mod.hpp"
#include "league/lcu/rest.hpp"
#include "league/lcu/tls.hpp"
#include "loopback_port.hpp"
#include "platform/process_facts.hpp"
#include "../unit/content/bundle_fixture.hpp"
#include "league_double_process.hpp"
#include "webkit_remote_page.hpp"
#include "plexa_home.hpp"
#include "program_costs.hpp"
#include "web_double_process.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using common::Json;

const fs::path& trust_dir = test::test_trust_dir;
// The program with the production anchors; empty where the build has none.
const std::string production_trust_program =
#ifdef PLEXA_PRODUCTION_TRUST_BIN
    PLEXA_PRODUCTION_TRUST_BIN;
#else
    "";
#endif
constexpr std::string_view token = "E2e-D0uble-T0ken";

// The refusal of a certificate from another root, as far as an attempt line
// keeps it (the outcome is cut at 220 characters).
constexpr std::string_view refused_certificate =
    "certificate is not signed by Riot's root (signature verification error); presented subject [CN=127.0.0.1], "
    "issuer [O=Plexa Test, CN=Plexa";

// What a process and every process below it cost in memory, in bytes, by
// the part each plays: the program itself, the ad rail's process (the same
// program, started again to show the ad), the web processes (the pages),
// the network processes, and anything else below it (a sandbox's helper).
struct TreeMemory {
  test::ProportionalParts host;
  test::ProportionalParts rail;
  test::ProportionalParts web;
  test::ProportionalParts network;
  test::ProportionalParts other;

  std::uint64_t data() const { return host.data + rail.data + web.data + network.data + other.data; }
  std::uint64_t files() const { return host.files + rail.files + web.files + network.files + other.files; }
  std::uint64_t total() const { return data() + files(); }
};

TreeMemory tree_memory(std::uint32_t root) {
  const auto facts = platform::system_process_facts();
  const auto processes = facts->processes();
  std::vector<std::uint32_t> tree{root};
  for (std::size_t next = 0; next < tree.size(); ++next) {
    for (const auto& process : processes) {
      if (process.parent == tree[next]) tree.push_back(process.pid);
    }
  }
  const auto program_of = [&](std::uint32_t pid) {
    const auto details = facts->details(pid);
    return details ? fs::path(details->executable).filename().string() : std::string();
  };
  const std::string host_program = program_of(root);
  TreeMemory memory;
  memory.host = test::proportional_memory_parts(root);
  for (std::size_t at = 1; at < tree.size(); ++at) {
    const std::string program = program_of(tree[at]);
    test::ProportionalParts& part = program == host_program                               ? memory.rail
                                    : program.find("WebProcess") != std::string::npos     ? memory.web
                                    : program.find("NetworkProcess") != std::string::npos ? memory.network
                                                                                          : memory.other;
    const test::ProportionalParts process = test::proportional_memory_parts(tree[at]);
    part.data += process.data;
    part.files += process.files;
  }
  return memory;
}

// Samples a process tree's memory on a thread of its own until it ends: the
// highest figures of the whole tree, and of each part on its own (they need
// not peak at the same moment).
class TreeMemoryPeak {
 public:
  explicit TreeMemoryPeak(std::uint32_t root)
      : sampler_([this, root] {
          while (!stop_) {
            const TreeMemory now = tree_memory(root);
            {
              std::lock_guard lock(mutex_);
              const auto raise = [](test::ProportionalParts& peak, const test::ProportionalParts& seen) {
                peak.data = std::max(peak.data, seen.data);
                peak.files = std::max(peak.files, seen.files);
              };
              raise(peak_.host, now.host);
              raise(peak_.rail, now.rail);
              raise(peak_.web, now.web);
              raise(peak_.network, now.network);
              raise(peak_.other, now.other);
              peak_data_ = std::max(peak_data_, now.data());
              peak_total_ = std::max(peak_total_, now.total());
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~TreeMemoryPeak() {
    stop_ = true;
    sampler_.join();
  }
  std::uint64_t peak_total() const {
    std::lock_guard lock(mutex_);
    return peak_total_;
  }
  std::uint64_t peak_data() const {
    std::lock_guard lock(mutex_);
    return peak_data_;
  }
  TreeMemory peak_by_part() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::uint64_t peak_total_ = 0;
  std::uint64_t peak_data_ = 0;
  TreeMemory peak_;
  std::thread sampler_;
};

// Megabytes above `before`, 0 when below.
long long growth_mb(std::uint64_t before, std::uint64_t peak) {
  return static_cast<long long>((peak > before ? peak - before : 0) >> 20);
}

// One League client double whose install folder (and lockfile) is `install`.
class LeagueDouble : public test::LeagueDoubleProcess {
 public:
  LeagueDouble(const fs::path& install, const fs::path& out, std::string_view certificate)
      : LeagueDoubleProcess(install, out, token, certificate) {}
};

class LeagueE2e : public test::PlexaHome {
 protected:
  void SetUp() override {
    PlexaHome::SetUp();
    if (trust_dir.empty()) GTEST_SKIP() << "needs the test build's trust material";
  }

  fs::path install() const { return home() / "league" / "install"; }

  std::unique_ptr<LeagueDouble> start_double(std::string_view certificate = "loopback") {
    auto client = std::make_unique<LeagueDouble>(install(), home() / fmt::format("double-{}", ++doubles_), certificate);
    EXPECT_TRUE(client->started()) << "the double did not start";
    return client;
  }

  // The program (`binary`) with the League lockfile at the double's place and
  // the page open to the inspector; `connect_to` sends the web hosts to a web
  // double.
  std::unique_ptr<test::ChildProcess> start_program(const std::string& binary = PLEXA_BIN,
                                                    const std::string& connect_to = "") {
    auto environment = env();
    if (!connect_to.empty()) environment["PLEXA_TEST_CONNECT_TO"] = connect_to;
    environment["VORTA_LOCKFILE"] = (install() / "lockfile").string();
    environment["WEBKIT_INSPECTOR_HTTP_SERVER"] = fmt::format("127.0.0.1:{}", inspector_port_);
    fs::create_directories(home() / "program");
    auto program = std::make_unique<test::ChildProcess>(binary, std::vector<std::string>{}, environment,
                                                        home() / "program");
    EXPECT_TRUE(program->started());
    return program;
  }

  // Quits the program in order, as a second launch with --quit does.
  void quit(test::ChildProcess& program) {
    auto quitter = launch({"--quit"}, "quitter");
    EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
    EXPECT_EQ(program.wait(), 0) << program.standard_error();
  }

  // The messages of the "[lcu]" lines, in order.
  std::vector<std::string> lcu_lines() const {
    std::vector<std::string> lines;
    std::istringstream all(log());
    for (std::string line; std::getline(all, line);) {
      const auto at = line.find(" [lcu] ");
      if (at != std::string::npos) lines.push_back(line.substr(at + 7));
    }
    return lines;
  }

  // The first "[lcu]" line that starts with `prefix`, waited for.
  std::optional<std::string> lcu_line(std::string_view prefix, std::chrono::milliseconds limit = test::kWaitLimit) const {
    std::optional<std::string> found;
    test::eventually([&] {
      for (const auto& line : lcu_lines()) {
        if (line.starts_with(prefix)) {
          found = line;
          return true;
        }
      }
      return false;
    }, limit);
    return found;
  }

  std::string lcu_text() const { return fmt::format("{}", fmt::join(lcu_lines(), "\n")); }

  // Connects to the main page once it has told the log it is ready (for the
  // `start`th time in this home).
  void inspect_main_page(test::ChildProcess& program, std::size_t start = 1) {
    ASSERT_TRUE(test::eventually([&] { return test::count_occurrences(log(), "[core] main page ready at ") >= start; }))
        << log() << program.standard_error();
    page.emplace(inspector_port_);
    auto opened = page->open("native://localhost/index.html");
    ASSERT_TRUE(opened) << opened.error();
  }

  // Shows the view of `route` as following a link to it does.
  void show_view(const std::string& route) {
    auto shown = page->evaluate(fmt::format(R"(location.hash = "#{}", "ok")", route));
    ASSERT_TRUE(shown) << shown.error();
  }

  // The shown view's fact `label`, read from the page.
  std::string fact(const std::string& label) {
    auto facts = page->evaluate(std::string(test::shown_facts));
    if (!facts) return "<" + facts.error() + ">";
    const Json parsed = Json::parse(*facts, nullptr, false);
    return parsed.is_object() ? parsed["facts"].value(label, "<none>") : "<" + *facts + ">";
  }

  // Waits until the page shows `text` as the fact `label`.
  bool page_shows(const std::string& label, const std::string& text, std::chrono::milliseconds limit = test::kWaitLimit) {
    return test::eventually([&] { return fact(label) == text; }, limit);
  }

  // The address of every image of the shown view that has loaded and has a
  // size (a view drops an image that fails).
  std::string loaded_images() {
    auto images = page->evaluate(R"(JSON.stringify([...document.querySelectorAll("#view dd img")]
      .filter((img) => img.complete && img.naturalWidth > 0).map((img) => img.getAttribute("src")).sort()))");
    return images ? *images : "<" + images.error() + ">";
  }

  void expect_token_hidden() {
    EXPECT_EQ(log().find(token), std::string::npos) << "the password reached the log";
  }

  // A client whose certificate does not come from the build's root is
  // refused with the verifier's text, and never counted as connected.
  void expect_refused(const LeagueDouble& client) {
    const auto first_try = lcu_line("try 1 after 0 s: ");
    ASSERT_TRUE(first_try) << lcu_text();
    EXPECT_TRUE(first_try->starts_with(fmt::format("try 1 after 0 s: lockfile port {} (pid {}): GET "
                                                   "/lol-gameflow/v1/session on 127.0.0.1 -> ",
                                                   client.port(), client.pid())))
        << *first_try;
    EXPECT_NE(first_try->find(refused_certificate), std::string::npos) << *first_try;
    EXPECT_TRUE(first_try->ends_with(" => not ready yet; next try in 2 s")) << *first_try;
    EXPECT_TRUE(lcu_line("state: starting up -> starting (not ready yet)")) << lcu_text();
    // The next pass (after 2 s) does not get further.
    EXPECT_TRUE(lcu_line("pass 2: ")) << lcu_text();
    EXPECT_FALSE(lcu_line("connected to the League client", 0ms)) << lcu_text();
    EXPECT_FALSE(lcu_line("subscribed to", 0ms)) << lcu_text();
  }

  std::uint16_t inspector_port_ = test::program_listen_port();
  std::optional<test::PageInspector> page;
  int doubles_ = 0;
};

TEST_F(LeagueE2e, ConnectsAndThePageFollowsTheConnectionAndTheGameFlow) {
  auto client = start_double();
  ASSERT_TRUE(client->started());
  auto program = start_program();

  // The loop's lines, in order, up to the subscribed event socket.
  ASSERT_TRUE(lcu_line("subscribed to gameflow and champ-select events")) << lcu_text() << program->standard_error();
  const std::vector<std::string> walk = {
      "watcher started",
      "League install folder from the running client: " + install().string(),
      fmt::format("pass 1: running client: LeagueClientUx.exe pid {}: --app-port=missing --app-pid=missing token "
                  "present; lockfile: {} = LeagueClient:{}:{}:<hidden>:https; lockfile pid owner: LeagueClientUx.exe "
                  "(League); League processes: yes",
                  client->pid(), (install() / "lockfile").string(), client->pid(), client->port()),
      fmt::format("connected to the League client: lockfile port {} (pid {}) via 127.0.0.1; GET "
                  "/lol-gameflow/v1/session on 127.0.0.1 -> 200",
                  client->port(), client->pid()),
      "state: starting up -> connected (the client answered)",
      "subscribed to gameflow and champ-select events",
  };
  EXPECT_EQ(lcu_lines(), walk);

  // The League view: on opening, the host replays its state ("lcu:status",
  // then the game flow).
  inspect_main_page(*program);
  show_view("/league");
  EXPECT_TRUE(page_shows("Connection", "connected")) << fact("Connection");
  EXPECT_TRUE(page_shows("Game phase", "no lobby or game")) << fact("Game phase");

  // A game-flow event reaches the page, in words.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(client->control("phase", {{"phase", "Lobby"}}), 200);
  ASSERT_TRUE(page_shows("Game phase", "in a lobby")) << fact("Game phase");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  RecordProperty("gameflow_event_to_page_ms", static_cast<int>(took.count()));
  std::printf("game-flow event on the page %lld ms after the double sent it\n", static_cast<long long>(took.count()));

  // The diagnostics view: the status snapshot ("vorta-diag:status") that
  // changed with the phase.
  show_view("/");
  EXPECT_TRUE(page_shows("League connection", "connected")) << fact("League connection");
  EXPECT_TRUE(page_shows("Game phase", "in a lobby")) << fact("Game phase");
  EXPECT_TRUE(page_shows("League client running", "yes")) << fact("League client running");
  // The lockfile it connected through.
  EXPECT_TRUE(page_shows("Lockfile", (install() / "lockfile").string())) << fact("Lockfile");

  quit(*program);
  expect_token_hidden();
}

TEST_F(LeagueE2e, AKilledClientThatComesBackIsFoundAfterTheBackOff) {
  auto first = start_double();
  ASSERT_TRUE(first->started());
  auto program = start_program();
  ASSERT_TRUE(lcu_line("subscribed to gameflow and champ-select events")) << lcu_text();
  inspect_main_page(*program);
  show_view("/league");
  ASSERT_TRUE(page_shows("Connection", "connected")) << fact("Connection");
  ASSERT_EQ(first->control("phase", {{"phase", "ChampSelect"}}), 200);
  ASSERT_TRUE(page_shows("Game phase", "champion select")) << fact("Game phase");

  // Killed: its lockfile stays behind, naming a process that is gone. The
  // phase goes with the client.
  first->kill();
  EXPECT_TRUE(lcu_line("state: connected -> closed (")) << lcu_text();
  EXPECT_TRUE(page_shows("Connection", "not connected")) << fact("Connection");
  EXPECT_TRUE(page_shows("Game phase", "\u2014")) << fact("Game phase");
  EXPECT_TRUE(lcu_line(fmt::format("lockfile at {} set aside as stale: pid {} is not running",
                                   (install() / "lockfile").string(), first->pid())))
      << lcu_text();
  // The pass that found nothing, after which the loop waits 5 s.
  ASSERT_TRUE(lcu_line("no League client lockfile. Looked in: ")) << lcu_text();
  show_view("/");
  EXPECT_TRUE(page_shows("Lockfile", "none found")) << fact("Lockfile");
  EXPECT_TRUE(page_shows("Game phase", "\u2014")) << fact("Game phase");
  // Opened again, the view hears the host replay the last phase it knew
  // after the dropped connection: it still shows none.
  show_view("/league");
  EXPECT_TRUE(page_shows("Connection", "not connected")) << fact("Connection");
  EXPECT_TRUE(page_shows("Game phase", "\u2014")) << fact("Game phase");

  // Back, but not ready: its game flow is not loaded yet.
  auto second = start_double();
  ASSERT_TRUE(second->started());
  for (const char* path : {"/lol-gameflow/v1/session", "/riotclient/region-locale"}) {
    ASSERT_EQ(second->control("route", {{"path", path}, {"status", 404}, {"body", "{}"}}), 200);
  }
  const auto first_try = lcu_line("try 1 after 0 s: ");
  ASSERT_TRUE(first_try) << lcu_text();
  EXPECT_EQ(*first_try, fmt::format("try 1 after 0 s: lockfile port {} (pid {}): GET /lol-gameflow/v1/session on "
                                    "127.0.0.1 -> HTTP 404; GET /riotclient/region-locale -> HTTP 404 => not ready "
                                    "yet; next try in 2 s",
                                    second->port(), second->pid()));
  EXPECT_TRUE(lcu_line("state: closed -> starting (not ready yet)")) << lcu_text();

  // Ready once the second try (after 2 s) has been refused: the third one
  // (4 s later) connects. The double's own request log tells when the second
  // try asked its last question, however late a loaded machine makes it.
  const auto region_requests = [&] {
    std::size_t count = 0;
    for (const Json& request : second->requests()) count += request.value("target", "") == "/riotclient/region-locale";
    return count;
  };
  ASSERT_TRUE(test::eventually([&] { return region_requests() >= 2; })) << lcu_text();
  ASSERT_EQ(second->control("reset", Json::object()), 200);
  const auto connected = lcu_line(fmt::format("connected to the League client: lockfile port {}", second->port()));
  ASSERT_TRUE(connected) << lcu_text();
  std::smatch after;
  ASSERT_TRUE(std::regex_search(*connected, after, std::regex(R"(, after ([0-9]+) s and ([0-9]+) earlier tries; )")))
      << *connected;
  EXPECT_EQ(after[2].str(), "2") << *connected;
  EXPECT_GE(std::stoi(after[1].str()), 6) << *connected << ": the back-off's 2 s and 4 s";
  EXPECT_TRUE(connected->ends_with("; GET /lol-gameflow/v1/session on 127.0.0.1 -> 200")) << *connected;
  EXPECT_TRUE(lcu_line("state: starting -> connected (the client answered)")) << lcu_text();
  EXPECT_TRUE(page_shows("Connection", "connected")) << fact("Connection");

  quit(*program);
  expect_token_hidden();
}

TEST_F(LeagueE2e, ACertificateFromAnotherRootIsRefused) {
  auto client = start_double("foreign-loopback");
  ASSERT_TRUE(client->started());
  auto program = start_program();
  expect_refused(*client);
  quit(*program);
  expect_token_hidden();
}

TEST_F(LeagueE2e, TheProductionAnchorsRefuseTheTestRootsClient) {
  if (production_trust_program.empty()) GTEST_SKIP() << "needs the production-anchor program";
  auto client = start_double();
  ASSERT_TRUE(client->started());
  auto program = start_program(production_trust_program);
  expect_refused(*client);
  EXPECT_NE(log().find("[app] Plexa native test 0.99.0 starting"), std::string::npos) << log();
  EXPECT_EQ(log().find("[panic]"), std::string::npos) << log();
  quit(*program);
  expect_token_hidden();
}

// A client that floods the event socket with large sessions (2000 game-flow
// updates of 1 MiB each): the program's memory stays within 256 MB of what
// it held before, the newest session reaches the page, and the program still
// quits in order. The longest hold of the main thread that the program's
// probe logged, the peak growth and the flood's time are printed (figures,
// not checks: a shared machine makes times vary).
TEST_F(LeagueE2e, AFloodOfLargeSessionsStaysBoundedAndItsNewestReachesThePage) {
  constexpr int sessions = 2000;
  constexpr int pad = 1 << 20;
  // What the flood may make the tree hold. Its data (anonymous and shared
  // memory) is printed apart: the main page's web process holds sessions
  // its collector has not reached yet, which swings with the machine's load.
  constexpr std::uint64_t allowed_growth = 256ull << 20;
  auto client = start_double();
  ASSERT_TRUE(client->started());
  auto program = start_program();
  ASSERT_TRUE(lcu_line("subscribed to gameflow and champ-select events")) << lcu_text();
  inspect_main_page(*program);
  show_view("/league");
  ASSERT_TRUE(page_shows("Connection", "connected")) << fact("Connection");
  // The page keeps the number of the last session it heard.
  ASSERT_TRUE(page->evaluate(R"(window.__PLEXA__.listen("lcu:gameflow", (event) => {
      if (event.payload.session && Number.isInteger(event.payload.session.seq)) window.lastSeq = event.payload.session.seq;
    }).then(() => { window.listening = true; }), "ok")"));
  ASSERT_TRUE(test::eventually([&] { return page->evaluate("String(window.listening)") == "true"; }));
  const auto last_seq = [&] { return page->evaluate("String(window.lastSeq)").value_or("<none>"); };

  // The flood's growth is measured from the tree at rest: the ad rail's page
  // has come or failed (its web and network processes are up), and no
  // helper of a web process (GStreamer's plug-in scanner, in a fresh home)
  // still runs. A slow machine would otherwise start them inside the
  // measurement.
  const auto pid = static_cast<std::uint32_t>(program->pid());
  ASSERT_TRUE(test::eventually([&] {
    const std::string text = log();
    return text.find("[ads] page loaded: ") != std::string::npos ||
           text.find("[ads] page did not load: ") != std::string::npos;
  })) << log();
  ASSERT_TRUE(test::eventually([&] {
    const test::ProportionalParts helpers = tree_memory(pid).other;
    return helpers.data + helpers.files == 0;
  })) << "a helper of a web process still runs";
  const TreeMemory before = tree_memory(pid);
  const auto started = std::chrono::steady_clock::now();
  bool newest_on_page = false;
  std::uint64_t peak = 0;
  std::uint64_t peak_data = 0;
  TreeMemory peak_by_part;
  {
    TreeMemoryPeak memory(pid);
    ASSERT_EQ(client->control("burst", {{"count", sessions}, {"pad", pad}}), 200);
    // Given up at once when the bound is passed: the flood would otherwise
    // take the machine's memory.
    const auto within_bounds = [&] { return memory.peak_total() <= before.total() + allowed_growth; };
    newest_on_page = test::eventually([&] {
      return !within_bounds() || last_seq() == std::to_string(sessions - 1);
    }, 600s) && within_bounds();
    peak = memory.peak_total();
    peak_data = memory.peak_data();
    peak_by_part = memory.peak_by_part();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  const long hold_ms = test::longest_logged_hold_ms(log());
  const long long data_growth = growth_mb(before.data(), peak_data);
  const long long growth = growth_mb(before.total(), peak);
  RecordProperty("flood_data_growth_mb", static_cast<int>(data_growth));
  RecordProperty("flood_growth_mb", static_cast<int>(growth));
  RecordProperty("flood_longest_hold_ms", static_cast<int>(hold_ms));
  // The figures go to the log of every run, so the room under the bound
  // shows, and where it is spent.
  const auto part = [](const test::ProportionalParts& was, const test::ProportionalParts& peak_of_part) {
    return fmt::format("+{} MB data, +{} MB files", growth_mb(was.data, peak_of_part.data),
                       growth_mb(was.files, peak_of_part.files));
  };
  fmt::print("flood of {} x {} bytes: tree {} MB before ({} MB data); peak +{} MB data, +{} MB in "
             "all of {} MB allowed; host {}; ad rail {}; web processes {}; network processes {}; other {}; "
             "longest logged main-thread hold {} ms, {} after {} ms\n",
             sessions, pad, before.total() >> 20, before.data() >> 20, data_growth, growth, allowed_growth >> 20,
             part(before.host, peak_by_part.host), part(before.rail, peak_by_part.rail),
             part(before.web, peak_by_part.web), part(before.network, peak_by_part.network),
             part(before.other, peak_by_part.other), hold_ms,
             newest_on_page ? "newest session on the page" : "given up", took.count());
  EXPECT_LE(peak, before.total() + allowed_growth) << "the tree grew by " << growth << " MB";
  ASSERT_TRUE(newest_on_page) << "the page's last session: " << last_seq();
  quit(*program);
  expect_token_hidden();
}

// Data Dragon as the web double publishes it into `publish`, with an icon
// (`png`) for each of the champions named.
void publish_data_dragon(const fs::path& publish, const std::string& png,
                         std::initializer_list<std::string_view> champions) {
  test::write_text(publish / "api/versions.json", R"(["15.24.1","15.23.1"])");
  test::write_text(publish / "cdn/15.24.1/data/en_US/summoner.json", R"({"data":{}})");
  test::write_text(publish / "cdn/15.24.1/data/en_US/runesReforged.json", "[]");
  for (std::string_view champion : champions) {
    test::write_text(publish / fmt::format("cdn/15.24.1/img/champion/{}.png", champion), png);
  }
}

// The rank emblems are the pages' own files; the champion comes from Data
// Dragon (the web double), is cached, and the next start shows it from the
// cache without asking the double.
TEST_F(LeagueE2e, TheLeagueViewShowsRankEmblemsAndChampionIconsThroughTheAssetScheme) {
  const fs::path publish = home() / "publish";
  const std::string champion_png = test::read_file_text(fs::path(PLEXA_SOURCE_DIR) / "frontend/icons/app/32.png");
  publish_data_dragon(publish, champion_png, {"Ahri"});
  test::WebDoubleProcess web(home() / "web", publish);
  ASSERT_TRUE(web.started());
  const std::string champion_target = "/cdn/15.24.1/img/champion/Ahri.png";
  auto champion_requests = [&] {
    std::size_t count = 0;
    for (const auto& request : web.requests()) count += request.value("target", "") == champion_target ? 1 : 0;
    return count;
  };

  auto client = start_double();
  ASSERT_EQ(client->control("ranked", {{"queues",
                                        {{{"queueType", "RANKED_SOLO_5x5"}, {"tier", "PLATINUM"}, {"division", "IV"},
                                          {"leaguePoints", 12}},
                                         {{"queueType", "RANKED_FLEX_SR"}, {"tier", "MASTER"}, {"division", "I"},
                                          {"leaguePoints", 230}}}}}),
            200);
  const Json session = {{"myTeam", {{{"cellId", 0}, {"championAlias", "Ahri"}}}}};
  for (std::size_t start = 1; start <= 2; ++start) {
    SCOPED_TRACE(fmt::format("start {}", start));
    auto program = start_program(PLEXA_BIN, web.connect_to("127.0.0.1"));
    inspect_main_page(*program, start);
    show_view("/league");
    EXPECT_TRUE(page_shows("Connection", "connected")) << fact("Connection");
    EXPECT_TRUE(page_shows("Solo/Duo rank", "Platinum IV, 12 LP")) << fact("Solo/Duo rank");
    EXPECT_TRUE(page_shows("Flex rank", "Master, 230 LP")) << fact("Flex rank");
    ASSERT_EQ(client->control("phase", {{"phase", "ChampSelect"}}), 200);
    ASSERT_EQ(client->control("champ-select", {{"session", session}}), 200);
    EXPECT_TRUE(page_shows("Champion select", "on, 1 in the team")) << fact("Champion select");
    const std::string shown =
        R"(["plasset://localhost/icons/champion/Ahri.png","plasset://localhost/icons/rank/master.png",)"
        R"("plasset://localhost/icons/rank/platinum.png"])";
    EXPECT_TRUE(test::eventually([&] { return loaded_images() == shown; })) << loaded_images() << "\n" << log();
    // The scheme writes one line per folder and outcome: the first of the two
    // emblems to load is the one named.
    const auto lines = [&](std::string_view head, std::string_view tail) {
      std::size_t count = 0;
      std::istringstream in(log());
      for (std::string line; std::getline(in, line);) {
        if (line.find(head) != std::string::npos && line.ends_with(tail)) ++count;
      }
      return count;
    };
    EXPECT_TRUE(test::eventually([&] { return lines("[icons] /icons/rank/", ".png -> Bundled") == start; })) << log();
    EXPECT_TRUE(test::eventually([&] { return lines("[icons] /icons/champion/Ahri.png", " -> Served") == start; }))
        << log();
    quit(*program);
    ASSERT_EQ(client->control("phase", {{"phase", "None"}}), 200);
    EXPECT_EQ(test::read_file_text(home() / "local/plexa-app/plasset/icons/15.24.1/champion/Ahri.png"), champion_png);
    EXPECT_EQ(champion_requests(), 1u);
  }
}

// The view follows the client without waiting for the game flow: a change of
// the ranks shows as the client announces it; the champions row says "—"
// when no icon loads and is cleared when champion select ends.
TEST_F(LeagueE2e, TheLeagueViewShowsARankedChangeAtOnceAndItsChampionsFollowChampionSelect) {
  const fs::path publish = home() / "publish";
  publish_data_dragon(publish, test::read_file_text(fs::path(PLEXA_SOURCE_DIR) / "frontend/icons/app/32.png"),
                      {"Ahri"});
  test::WebDoubleProcess web(home() / "web", publish);
  ASSERT_TRUE(web.started());
  const auto ranked = [](std::string_view tier, std::string_view division, int points) {
    return Json{{"queues", {{{"queueType", "RANKED_SOLO_5x5"}, {"tier", tier}, {"division", division},
                             {"leaguePoints", points}}}}};
  };
  const auto team = [](std::initializer_list<std::string_view> champions) {
    Json members = Json::array();
    int cell = 0;
    for (std::string_view champion : champions) members.push_back({{"cellId", cell++}, {"championAlias", champion}});
    return Json{{"session", {{"myTeam", members}}}};
  };

  auto client = start_double();
  ASSERT_EQ(client->control("ranked", ranked("PLATINUM", "IV", 12)), 200);
  ASSERT_EQ(client->control("phase", {{"phase", "Lobby"}}), 200);
  auto program = start_program(PLEXA_BIN, web.connect_to("127.0.0.1"));
  inspect_main_page(*program);
  show_view("/league");
  ASSERT_TRUE(page_shows("Solo/Duo rank", "Platinum IV, 12 LP")) << fact("Solo/Duo rank");
  ASSERT_TRUE(page_shows("Game phase", "in a lobby")) << fact("Game phase");

  // The ranks change while the game flow stays where it is (a decay, a
  // result settled late): the client announces them.
  ASSERT_EQ(client->control("ranked", ranked("GOLD", "I", 3)), 200);
  EXPECT_TRUE(page_shows("Solo/Duo rank", "Gold I, 3 LP")) << fact("Solo/Duo rank");

  // A champion whose icon loads and one whose icon Data Dragon does not
  // have; then champion select ends.
  ASSERT_EQ(client->control("phase", {{"phase", "ChampSelect"}}), 200);
  ASSERT_EQ(client->control("champ-select", team({"Ahri", "Nobody"})), 200);
  ASSERT_TRUE(page_shows("Champion select", "on, 2 in the team")) << fact("Champion select");
  const auto shows_ahri = [&] { return loaded_images().find("/icons/champion/Ahri.png") != std::string::npos; };
  ASSERT_TRUE(test::eventually(shows_ahri)) << loaded_images();
  ASSERT_EQ(client->control("phase", {{"phase", "Lobby"}}), 200);
  EXPECT_TRUE(page_shows("Champions", "—")) << fact("Champions");
  EXPECT_FALSE(shows_ahri()) << loaded_images();

  // Only icons that do not load.
  ASSERT_EQ(client->control("phase", {{"phase", "ChampSelect"}}), 200);
  ASSERT_EQ(client->control("champ-select", team({"Nobody"})), 200);
  ASSERT_TRUE(page_shows("Champion select", "on, 1 in the team")) << fact("Champion select");
  EXPECT_TRUE(page_shows("Champions", "—")) << fact("Champions");
  quit(*program);
  expect_token_hidden();
}

}  // namespace
}  // namespace plexa
