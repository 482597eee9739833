// What the program costs while the player waits and plays: the processor
// time of the real program (the test build) over a quiet window, in % of one
// core, against a bare WebKitGTK window in the same run. Needs a display with
// a window manager: run it under scripts/with-display. Each of kRounds rounds
// measures, one after the other:
//
//   bare_idle_cpu_pct  bare_webkit_window (no plexa code) showing a static
//                      page: its whole process tree (UI, web and network
//                      processes), kSettle after its load, over kWindow;
//   idle_cpu_pct       plexa with no League client and no game, its main
//                      window open and left alone: its whole process tree,
//                      kSettle after "[window] main page loaded", over
//                      kWindow;
//   tray_cpu_pct       the same program once its main window is closed to
//                      the tray (the window manager's close), kSettle later;
//   ingame_cpu_pct     a second start beside the League client double (its
//                      lockfile named by VORTA_LOCKFILE, the game-flow phase
//                      "InProgress", so the page declares a game), the Live
//                      Client Data double (port 2999 led to it) and the game
//                      window double, the "In game" view following the
//                      double's window with three panels open over it and
//                      the hold-Tab listener on: the UI process alone.
//
// Counters: the medians over the rounds of those four, idle_over_bare (the
// medians' ratio), and load_1min (the median of the one-minute load average
// at the start of each round: the machine is shared). Each round's figures,
// the UI process's threads (processor time and wake-ups per second, from
// /proc/<pid>/task/*/stat and schedstat) and the load go to standard error.
// Processor time is utime + stime of /proc/<pid>/stat (all threads, ended
// ones included), never wall-clock latency.
//
// PLEXA_BENCH_PROGRAM, when set, names another build of the program to
// measure (a copy of an earlier build, kept in a folder beside this build's
// program so that it finds the same web extension).
//
// Profile, before and after the reductions (the program built without them,
// at bf0e01a, through PLEXA_BENCH_PROGRAM, and this build: both runs at once
// on the same 8 shared cores; 5 rounds each, medians, one-minute
// load 14.7 (11.0 to 19.5)), in % of one core:
//
//                      before   after
//   bare_idle_cpu_pct   0.30     0.33
//   idle_cpu_pct        4.03     2.90   UI process 2.97 -> 1.70, web 1.07 -> 1.20
//   tray_cpu_pct        4.30     2.27   UI process 3.40 -> 1.53, web 0.87 -> 0.83
//   ingame_cpu_pct      2.37     1.47   (the whole tree 7.10 -> 5.90)
//
// The UI process's threads, % and wake-ups per second (schedstat's count of
// times put on a processor, which a loaded machine raises with preemption):
//
//   idle before  main-stall-probe 1.07 % 44/s, main-shown 0.33 % 92/s, main
//                0.33 % 30/s, unnamed (GLib, WebKit) 0.23 % 54/s,
//                settings-watch 0.23 % 10/s, perf 0.20 % 0.6/s, ads-watch
//                3.4/s (0.63 % in the tray)
//   idle after   main-stall-probe 0.33 % 15/s, settings-watch 0.30 % 10/s,
//                main 0.17 % 15/s, unnamed 0.13 % 5/s, lcu-watcher 0.13 %
//                1.3/s, main-shown 0.10 % 4/s, https x2 0.07 % 2/s,
//                watchdog and ads-watch 0.03 % 1/s each
//   game before  unnamed 0.57 % 90/s, main-shown 0.47 % 128/s, main 0.37 %
//                29/s, VBlankMonitor 0.27 % 13/s, perf 0.13 %, ads-watch
//                0.07 % 3.4/s
//   game after   unnamed 0.37 % 21/s, VBlankMonitor 0.23 % 13/s, main
//                0.20 % 9/s, main-shown 0.13 % 10/s, ReceiveQueue 0.13 %
//                6.5/s, settings-watch and main-stall-probe 0.13 % 4/s each,
//                https 0.07 % 2/s, perf, watchdog and ads-watch 0.03 % each
//
// The HTTPS clients' loops (two of them) then woke once a second each with
// nothing to do; with no exchange running they now wait until a command
// wakes them, and "https x2" (0.07 %, 2 wake-ups/s) leaves the tables.
// Against 0b9b3fe in the same run (5 rounds each, medians, one-minute load
// 15.6, 14.6 to 17.4), before and after: bare 0.37 / 0.40, idle 3.23 /
// 3.17, tray 2.20 / 2.23, in game 1.80 / 1.77; the gain is below what the
// rounds scatter (idle 2.67 to 4.10).
//
// The web processes take 1.4 % of the idle figure (the bare page's 0.13 %),
// nearly all of it the main page's, which wakes for: `fg:change`, which the
// foreground poll sends again every fourth pass (every 2 s) while the
// foreground stands, and the page's own heartbeat every 5 s, both fixed
// intervals; WebKit's
// memory-pressure check, which reads /proc/self/smaps every 30 s (1572
// mappings here, 1270 for the bare page, which reads it too); and the
// allocator's scavenger, which after each message wakes every 100 ms
// until it has given the freed memory back. Beside the heartbeat the page
// runs no timer, frame callback or animation while it sits on a view.
//
// What stays: on this machine a wake-up costs about 0.3 ms of processor time
// whatever the thread then does (a bare thread sleeping 100 ms in a loop uses
// 0.26 to 0.6 % of one core), and the program keeps fixed polls: League's
// settings files every 100 ms, the main-thread probe at most every 100 ms
// (with the main thread's answer), the main window's coverage every 250 ms,
// the watchdog and the ad checks every second; each tick is cheap, the
// wake-up is the cost. The main page's web process (about 1 %, the bare
// page's 0.1 %) spends it in WebKit's own upkeep: `perf record -g` over it
// shows its memory footprint read from /proc/self/smaps (a fifth of its
// samples, in one burst), the allocator's scavenger and about 10 wake-ups a
// second of its main and IPC threads.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "child_process.hpp"
#include "file_text.hpp"
#include "game_window_double.hpp"
#include "league_double_process.hpp"
#include "loopback_port.hpp"
#include "webkit_remote_page.hpp"
#include "x11_windows.hpp"

namespace {

namespace fs = std::filesystem;
using plexa::bench::median;
using namespace std::chrono_literals;

constexpr int kRounds = 5;
constexpr auto kSettle = 20s;
constexpr auto kWindow = 30s;
constexpr auto kStartLimit = 120s;
constexpr std::string_view kToken = "Bench-D0uble-T0ken";
// The panels the "In game" view opens over the game.
constexpr std::string_view kPanels[] = {"build", "math-items", "skill-sequence"};

// Seconds of processor time in a /proc stat line (utime + stime), and the
// name between its parentheses.
std::optional<std::pair<std::string, double>> cpu_of_stat(const std::string& line) {
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return std::pair{line.substr(open + 1, close - open - 1), static_cast<double>(utime + stime) / ticks};
}

struct ThreadReading {
  std::string name;
  double cpu_s = 0;
  unsigned long long runs = 0;  // times it was put on a processor
};

struct Reading {
  std::map<pid_t, std::pair<std::string, double>> processes;  // pid -> name, seconds
  std::map<pid_t, ThreadReading> threads;                      // of the root process
};

Reading read_tree(pid_t root) {
  Reading reading;
  for (pid_t pid : plexa::bench::process_tree(root)) {
    if (auto cpu = cpu_of_stat(plexa::test::read_file_text(fs::path("/proc") / std::to_string(pid) / "stat"))) {
      reading.processes[pid] = *cpu;
    }
  }
  const auto own = reading.processes.find(root);
  const std::string program_name = own == reading.processes.end() ? std::string() : own->second.first;
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(root) / "task", error)) {
    const pid_t tid = std::stoi(task.path().filename().string());
    const auto cpu = cpu_of_stat(plexa::test::read_file_text(task.path() / "stat"));
    if (!cpu) continue;
    ThreadReading thread{cpu->first, cpu->second, 0};
    // The third figure of schedstat: how often the thread was put on a
    // processor, its wake-ups.
    std::istringstream schedstat(plexa::test::read_file_text(task.path() / "schedstat"));
    unsigned long long on_cpu_ns = 0, waited_ns = 0;
    schedstat >> on_cpu_ns >> waited_ns >> thread.runs;
    // A thread no one named carries the program's name.
    if (tid == root) {
      thread.name = "main";
    } else if (thread.name == program_name) {
      thread.name = "unnamed";
    }
    reading.threads[tid] = thread;
  }
  return reading;
}

struct ThreadCost {
  double pct = 0;
  double wakeups_per_s = 0;
  int count = 0;
};

struct Measured {
  double tree_pct = 0;
  double root_pct = 0;
  std::map<std::string, double> by_process;      // name (x count) -> %
  std::map<std::string, ThreadCost> by_thread;  // the root's threads by name
};

// The processor time of `root`'s tree over `window`, in % of one core. A
// process that started within the window counts whole; one that ended
// within it is left out.
Measured measure(pid_t root, std::chrono::seconds window) {
  const Reading before = read_tree(root);
  std::this_thread::sleep_for(window);
  const Reading after = read_tree(root);
  const double seconds = static_cast<double>(window.count());
  Measured out;
  std::map<std::string, std::pair<int, double>> kinds;
  for (const auto& [pid, named] : after.processes) {
    const auto earlier = before.processes.find(pid);
    const double used = named.second - (earlier == before.processes.end() ? 0.0 : earlier->second.second);
    const double pct = std::max(0.0, used) * 100 / seconds;
    out.tree_pct += pct;
    if (pid == root) out.root_pct = pct;
    auto& kind = kinds[pid == root ? std::string("UI process") : named.first];
    ++kind.first;
    kind.second += pct;
  }
  for (const auto& [name, kind] : kinds) {
    out.by_process[kind.first > 1 ? fmt::format("{} x{}", name, kind.first) : name] = kind.second;
  }
  for (const auto& [tid, thread] : after.threads) {
    const auto earlier = before.threads.find(tid);
    const bool old = earlier != before.threads.end();
    ThreadCost& cost = out.by_thread[thread.name];
    cost.pct += std::max(0.0, thread.cpu_s - (old ? earlier->second.cpu_s : 0.0)) * 100 / seconds;
    cost.wakeups_per_s += static_cast<double>(thread.runs - (old ? earlier->second.runs : 0)) / seconds;
    ++cost.count;
  }
  return out;
}

double load_1min() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

std::string threads_table(const Measured& measured) {
  std::vector<std::pair<std::string, ThreadCost>> rows(measured.by_thread.begin(), measured.by_thread.end());
  std::ranges::sort(rows, [](const auto& a, const auto& b) { return a.second.pct > b.second.pct; });
  std::string table;
  for (const auto& [name, cost] : rows) {
    if (cost.pct < 0.005 && cost.wakeups_per_s < 0.5) continue;
    table += fmt::format("    {:<22} {:6.2f} %  {:7.1f} wake-ups/s\n",
                         cost.count > 1 ? fmt::format("{} x{}", name, cost.count) : name, cost.pct,
                         cost.wakeups_per_s);
  }
  return table;
}

std::string processes_text(const Measured& measured) {
  std::vector<std::string> parts;
  for (const auto& [name, pct] : measured.by_process) parts.push_back(fmt::format("{} {:.2f}", name, pct));
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::map<std::string, std::string> home_env(const fs::path& home) {
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all);
  return {{"HOME", home.string()},
          {"APPDATA", (home / "roaming").string()},
          {"LOCALAPPDATA", (home / "local").string()},
          {"XDG_RUNTIME_DIR", (home / "runtime").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"DBUS_SESSION_BUS_ADDRESS", ""}};
}

std::string program_path() {
  const char* other = std::getenv("PLEXA_BENCH_PROGRAM");
  return other && *other ? other : PLEXA_BIN;
}

fs::path log_of(const fs::path& home) { return home / "roaming" / "plexa-app" / "vorta.log"; }

bool log_says(const fs::path& home, const std::string& text, std::chrono::milliseconds limit = kStartLimit) {
  return plexa::test::eventually([&] { return plexa::test::read_file_text(log_of(home)).find(text) != std::string::npos; },
                                 limit);
}

struct Round {
  Measured bare, idle, tray, ingame;
  double load = 0;
};

std::optional<Measured> bare_round() {
  plexa::bench::ScratchFolder folder;
  const fs::path pages = folder.path() / "pages";
  fs::create_directories(pages);
  std::ofstream(pages / "index.html") << "<!doctype html><html><head><title>bare</title></head><body><h1>A static "
                                         "page</h1><p>Nothing runs here.</p></body></html>\n";
  const fs::path told = folder.path() / "told";
  plexa::test::ChildProcess bare(PLEXA_BARE_WINDOW, {pages.string(), told.string()}, {{"HOME", folder.path().string()}},
                                 folder.path());
  const plexa::bench::EndsWithHelpers ending(bare);
  if (!bare.started() ||
      !plexa::test::eventually([&] { return plexa::test::read_file_text(told).find("loaded") != std::string::npos; },
                               kStartLimit)) {
    return std::nullopt;
  }
  std::this_thread::sleep_for(kSettle);
  return measure(bare.pid(), kWindow);
}

// The program with its main window open, then closed to the tray.
std::optional<std::pair<Measured, Measured>> idle_and_tray_round() {
  plexa::bench::ScratchFolder home;
  plexa::test::ChildProcess program(program_path(), {}, home_env(home.path()), home.path());
  const plexa::bench::EndsWithHelpers ending(program);
  if (!program.started() || !log_says(home.path(), "[window] main page loaded")) return std::nullopt;
  std::this_thread::sleep_for(kSettle);
  const Measured idle = measure(program.pid(), kWindow);

  plexa::test::X11Windows x11;
  std::optional<Window> main;
  if (!x11.open() || !plexa::test::eventually([&] { return (main = x11.find(program.pid(), "Plexa")).has_value(); })) {
    return std::nullopt;
  }
  x11.request_close(*main);
  if (!plexa::test::eventually([&] { return !x11.viewable(*main); })) return std::nullopt;
  std::this_thread::sleep_for(kSettle);
  return std::pair{idle, measure(program.pid(), kWindow)};
}

// The program beside the three doubles, a game declared, three panels over
// the game window double and the hold-Tab listener on.
std::optional<Measured> ingame_round(std::string& why) {
  plexa::bench::ScratchFolder home;
  const fs::path install = home.path() / "league" / "install";
  fs::create_directories(install);
  plexa::test::LeagueDoubleProcess league(install, home.path() / "league" / "out", kToken);
  if (!league.started()) {
    why = "the League client double did not start";
    return std::nullopt;
  }
  const fs::path live_out = home.path() / "live";
  fs::create_directories(live_out);
  plexa::test::ChildProcess live(plexa::test::live_double_program,
                                 {"--port=0", "--cert=" + (plexa::test::test_trust_dir / "loopback.pem").string(),
                                  "--key=" + (plexa::test::test_trust_dir / "loopback.key").string()},
                                 {}, live_out);
  unsigned live_port = 0;
  plexa::test::eventually([&] {
    const auto line = live.standard_output();
    if (line.find('\n') == std::string::npos) return false;
    live_port = plexa::common::Json::parse(line.substr(0, line.find('\n')), nullptr, false).value("port", 0u);
    return true;
  });
  plexa::test::GameWindowDouble game;

  const std::uint16_t inspector = plexa::test::program_listen_port();
  auto env = home_env(home.path());
  env["VORTA_LOCKFILE"] = (install / "lockfile").string();
  env["WEBKIT_INSPECTOR_HTTP_SERVER"] = fmt::format("127.0.0.1:{}", inspector);
  env["PLEXA_TEST_CONNECT_TO"] = fmt::format("127.0.0.1:2999:127.0.0.1:{}", live_port);
  plexa::test::ChildProcess program(program_path(), {}, env, home.path());
  const plexa::bench::EndsWithHelpers ending(program);
  if (!program.started() || !log_says(home.path(), "[core] main page ready at ")) {
    why = "the program's main page never said it was ready";
    return std::nullopt;
  }
  if (!log_says(home.path(), "subscribed to gameflow and champ-select events")) {
    why = "the program never connected to the League client double";
    return std::nullopt;
  }
  {
    plexa::test::PageInspector page(inspector);
    std::expected<void, std::string> opened;
    if (!plexa::test::eventually([&] { return (opened = page.open("native://localhost/index.html")).has_value(); })) {
      why = "no inspectable main page: " + opened.error();
      return std::nullopt;
    }
    const auto evaluate = [&](const std::string& expression) { return page.evaluate(expression).value_or(""); };
    const auto fact = [&](const std::string& label) {
      const auto parsed = plexa::common::Json::parse(evaluate(std::string(plexa::test::shown_facts)), nullptr, false);
      return parsed.is_object() ? parsed["facts"].value(label, "<none>") : std::string("<no facts>");
    };
    const auto toggle = [&](std::string_view name) {
      return evaluate(fmt::format("(document.querySelector(\"input[name='{}']\").click(), \"clicked\")", name));
    };
    evaluate(R"((location.hash = "#/ingame", "in game"))");
    game.command("move 1100 300");
    game.command("activate");
    if (!plexa::test::eventually([&] {
          const std::string followed = fact("Game window");
          return followed != "<none>" && followed != "<no facts>" && followed != "none followed";
        })) {
      why = "the view never followed the game window double: " + fact("Game window");
      return std::nullopt;
    }
    plexa::test::X11Windows x11;
    for (std::string_view surface : kPanels) toggle(fmt::format("panel-{}", surface));
    if (!x11.open() || !plexa::test::eventually([&] {
          return std::ranges::all_of(kPanels, [&](std::string_view surface) {
            const std::string title = evaluate(fmt::format(
                "(document.querySelector(\"[data-surface='{}'] .panel-note\") || {{}}).textContent || \"\"", surface));
            return title.starts_with("shows ");
          });
        })) {
      why = "the three panels never showed their pages";
      return std::nullopt;
    }
    toggle("hold-tab");
    if (!log_says(home.path(), "[overlay] hold-Tab listener on", 30s)) {
      why = "the hold-Tab listener never came on";
      return std::nullopt;
    }
    league.control("phase", {{"phase", "InProgress"}});
    if (!log_says(home.path(), "[perf] efficiency mode on", 30s)) {
      why = "the page never declared the game";
      return std::nullopt;
    }
  }
  std::this_thread::sleep_for(kSettle);
  return measure(program.pid(), kWindow);
}

void BM_IdleCpu(benchmark::State& state) {
  std::vector<Round> rounds;
  for (auto _ : state) {
    for (int at = 0; at < kRounds; ++at) {
      Round round;
      round.load = load_1min();
      auto bare = bare_round();
      auto idle = idle_and_tray_round();
      std::string why;
      auto ingame = ingame_round(why);
      if (!bare || !idle || !ingame) {
        state.SkipWithError(!bare ? "the bare window never loaded"
                            : !idle ? "plexa never loaded its main page, or never went to the tray"
                                    : why.c_str());
        return;
      }
      round.bare = *bare;
      round.idle = idle->first;
      round.tray = idle->second;
      round.ingame = *ingame;
      std::fprintf(stderr,
                   "round %d (load %.1f -> %.1f): bare %.2f %% (%s); idle %.2f %% (%s); tray %.2f %% (%s); in game, "
                   "UI process %.2f %% (tree %.2f %%)\n"
                   "  the UI process's threads, idle:\n%s  in the tray:\n%s  in game:\n%s",
                   at + 1, round.load, load_1min(), round.bare.tree_pct, processes_text(round.bare).c_str(),
                   round.idle.tree_pct, processes_text(round.idle).c_str(), round.tray.tree_pct,
                   processes_text(round.tray).c_str(), round.ingame.root_pct, round.ingame.tree_pct,
                   threads_table(round.idle).c_str(), threads_table(round.tray).c_str(),
                   threads_table(round.ingame).c_str());
      rounds.push_back(std::move(round));
    }
  }
  const auto figures = [&](auto pick) {
    std::vector<double> values;
    for (const Round& round : rounds) values.push_back(pick(round));
    return median(values);
  };
  const double bare = figures([](const Round& r) { return r.bare.tree_pct; });
  const double idle = figures([](const Round& r) { return r.idle.tree_pct; });
  state.counters["idle_cpu_pct"] = idle;
  state.counters["tray_cpu_pct"] = figures([](const Round& r) { return r.tray.tree_pct; });
  state.counters["ingame_cpu_pct"] = figures([](const Round& r) { return r.ingame.root_pct; });
  state.counters["bare_idle_cpu_pct"] = bare;
  state.counters["idle_over_bare"] = idle / std::max(bare, 0.01);
  state.counters["load_1min"] = figures([](const Round& r) { return r.load; });
}

}  // namespace

BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
