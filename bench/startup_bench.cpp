// The program's start against a bare WebKitGTK window, in the same run, each
// started kStarts times, one after the other, each in a fresh home; and the
// program started once more in the home its first start left (a returning
// start, as a player starts it every day after the first). Needs a display:
// run it under scripts/with-display.
//
//   plexa: the test build with no League client and no doubles answering (as
//          the end-to-end tests start it), from its start until its status
//          log says "[window] main page loaded" (the main page's load has
//          finished); kept running for kWatchFor from its start;
//   bare:  bare_webkit_window (no plexa code) loading the same front-end
//          files from the source tree under a URI scheme of its own, until
//          it says its load has finished.
//
// Counters:
//   start_over_bare   the medians of the time to "loaded", plexa over bare;
//   longest_hold_ms   the longest hold that the program's own main-stall
//                     probe reported in its status log, over every start
//                     (fresh and returning; 0 when none passed its 100 ms
//                     budget);
//   rss_over_bare_mb  the medians of the UI process's resident memory one
//                     second after "loaded", plexa's fresh starts minus bare,
//                     in MB;
//   rss_over_bare_mb_returning  the same for the returning starts;
// and the figures behind them (start_ms, bare_start_ms, rss_mb,
// rss_mb_returning, bare_rss_mb; start_ms is the fresh starts'), the part
// of each memory figure that is cairo's upload pool shared with the X server
// (x_shm_mb, x_shm_mb_returning, bare_x_shm_mb; see read_memory), and
// longest_wait_ms / bare_longest_wait_ms: the longest wait of a task
// posted to the main loop, measured from outside the program's code by the
// preload library main_wait_probe (plexa: its first kWatchFor; bare: until
// its memory is read), timed on the main thread as the task runs. The
// program's probe reports only waits over 100 ms; this one reports from 10
// ms. Each start's figures go to standard error.
//
// Profile before (wait probe, perf record --no-inherit on the main thread,
// and a stack taken from the main thread whenever a posted task had waited
// 60 ms): in about one start in three the program's probe logged a hold of
// 430-500 ms, 0.5-0.6 s after the start, and the stacks all showed GTK
// drawing the ad view while WebKit waited (a timed wait of half a second)
// for the first frame of that view's web process. The view has a web
// context of its own, so that process was still starting; on a loaded
// machine it missed the half second. The rest of the main thread's time
// after setup is small (under 300 ms of CPU in the first 10 s, most of it
// GTK drawing); setup itself holds the loop 20-40 ms (the main window and
// its webview), before the program's probe runs.
//
// Step 1: the child webview is added hidden and shown once its first load
// commits or fails. The stacks of the waits left over 100 ms are setup's
// own dispatch (the main window's webview: its web process spawned, its
// fonts), before the program's probe starts.
//
// Runs (ratio, longest reported hold, memory over bare, longest wait from
// outside; the load average on 8 cores before -> after each run; the machine
// is shared by six developers and never quiet):
//   before: 1.14 / 462 ms / 28.5 MB / 502 ms (8.7 -> 8.6); 1.02 / 496 /
//           28.5 / 516 (6.3 -> 5.6); 1.05 / 491 / 33.3 / 513 (24.2 -> 13.5);
//           1.10 / 451 / 28.8 / 500 (13.5 -> 10.5); 1.04 / 508 / 28.6 / 507
//           (10.5 -> 6.9). Medians 1.05, 491 ms, 28.6 MB. One to four
//           starts of ten per run logged a hold of 414-508 ms.
//   after:  1.04 / none / 23.9 MB / 81 ms (10.2 -> 10.0); 1.08 / none /
//           24.0 / 46 (10.0 -> 6.2); 1.02 / none / 23.7 / 31 (6.2 -> 5.7);
//           0.92 / none / 23.6 / 123 (5.7 -> 7.6); 0.93 / none / 23.5 / 150
//           (7.6 -> 14.2). Medians 1.02, none, 23.7 MB.
//   under stress-ng --cpu 8: before 1.11 / 500 ms / 28.3 MB / 563 ms (6.9 ->
//   18.9); after 0.995 / 174 ms (one start of ten) / 27.9 MB / 207 ms
//   (14.3 -> 23.8).
//
// What stood above the bare window's memory (smaps, one second after load,
// plexa minus bare, about 24 MB): JavaScriptCore in the UI process (+5.6 MB
// of its code pages, and its heap); libcrypto +3.7 MB, GnuTLS +1.4 MB, curl
// and OpenSSL's libssl +1 MB; the program's own code (4.5 MB) and its 59
// threads against the bare window's 27 (stacks +0.5 MB, anonymous memory
// +2.2 MB in all).
//
// Memory, step 2. The compiled top-frame rule of the ad view is kept in its
// data folder under a name made of its source's hash, and loaded from there
// when present (compiled otherwise, the rules of other sources dropped
// first). The returning start (first measured here) gained 1.1 MB over the
// fresh one: 23.6 MB over bare fresh, 22.5 MB returning (one run, load 3.2
// -> 1.7). JavaScriptCore's 12 MB stayed: a breakpoint on
// JSGlobalContextCreate showed the engine made on the main thread by
// WebKit's answer to the event batches' call of the page
// (webkit_web_view_call_async_javascript_function), read back into a
// JavaScript value although no one asks for it; the rule was never it.
//
// Step 3. Event batches go to the page as a message of the page (GVariant,
// no answer) to the web-process extension, which calls the page script's
// __deliver in the page's own process; the ad view reads the test web root
// on its first certificate error instead of at setup. smaps one second
// after load, plexa minus bare: JavaScriptCore +0.1 MB (from +5.6), the
// rest as before. Three rounds: 168.5 / 167.9 / 167.3 MB fresh against
// 150.2-150.3 MB bare.
//
// Runs (memory over bare fresh / returning, ratio, longest reported hold,
// longest wait from outside; the load average on 8 cores before -> after):
//   before (step 1 only): 23.7 MB / - / 1.11 / none / 25 ms (7.3 -> 5.3).
//   step 2: 23.6 / 22.5 / 1.05 / none / 29 ms (3.2 -> 1.7).
//   after step 3: 17.0 / 16.0 / 1.00 / none / 42 ms (3.9 -> 2.7);
//           17.0 / 15.8 / 0.95 / none / 127 (2.7 -> 1.5); 17.2 / 16.3 /
//           0.94 / none / 226 (1.5 -> 7.4; the 226 ms wait 5.5 s after a
//           returning start, while another build ran); 17.2 / 15.9 / 0.97 /
//           none / 143 (7.4 -> 1.3); 16.9 / 15.9 / 1.00 / none / 23 (1.3 ->
//           0.6). Medians 17.0 MB fresh, 15.9 MB returning, 0.97, none.
//
// What stays above bare (smaps, about 17 MB): the program's own code 4.4 MB;
// libcrypto 3.9 MB (1.4 MB of it mapped in by the loader alone, the other
// 2 MB by OpenSSL's first digest or curl_global_init, both of which setup
// makes: the League root's fingerprint, the web bundles' trusted key, the
// device id, the two curl clients); GnuTLS with nettle, hogweed and gmp
// 1.6 MB, all of it at load time (libcurl's librtmp and libldap link
// GnuTLS, whose constructor runs at load); curl 0.7 MB and libssl 0.6 MB; WebKit 1.4 MB
// more for the ad view's second web context; anonymous memory +1.8 MB and
// the heap +0.8 MB, of which the 32 threads more than bare (an 8-thread task
// pool, the League watcher's, the overlay's, the https loops) hold about
// 0.5 MB of stacks. The cuts left are the OpenSSL digests and curl setup
// moved to first use in five areas at once (league, content, online, core,
// common), about 2 MB; the load-time libraries only by loading curl late.
//
// Step 4. WebKitGTK's link flags (through GModule's) made the program export
// all of its symbols: 6193 of them, 1.5 MB of names in its first pages,
// which the loader searched on every start and which stayed resident
// (smaps: the program's read-only pages 1.8-1.9 MB, against 0.54-0.56 MB
// once it exports only the 38 its libraries ask for). smaps one second after
// load, plexa minus bare, old and new in turn in one session: 17.6 / 16.8,
// 17.9 / 16.6, 17.7 / 16.6 MB (medians 17.7 -> 16.6 MB).
//
// Holds on a returning start (a machine whose page faults cost 11 us each:
// a program touching 500 MB of fresh memory took 1.4 s): the main thread's
// probe reported 0.9-1.9 s, 3.9-5 s after about half of the returning
// starts, on the program as landed before these steps as well, never on a
// fresh start (whose first-run page is short). The profile of such a start
// (perf, main thread): 1.5 s of CPU in GDK's drawing of the webviews,
// pixman filling fresh shared memory, a third of it the kernel's page
// faults; strace: cairo's X11 backend attaching four new 64 MB shared-memory
// pools 0.35-0.4 s apart while the diagnostics page repainted its cards.
// With GDK_RENDERING=image (each paint drawn client-side and sent once)
// none of five returning starts held, against two of five without it in
// the same minutes; not adopted: what it costs a real X server and a
// composited desktop is not measured yet. On a second machine (8 cores),
// the long holds came back only while the whole end-to-end suite ran beside
// it (four returning starts of four held 1.5-2.5 s); with the cores busy
// with starts of the program alone (load 13-17), fresh and returning starts
// alike held 0.1-0.8 s, once 1.4 s, in either drawing mode (16 starts of
// each, interleaved): no gain from image drawing to weigh against its cost.
//
// Step 5. On that machine, quiet (load under 1), every returning start held:
// 974-1745 ms, posted 4.1-4.6 s after the start (10 of 10 in one run). A
// returning start opens on the diagnostics page, which overflows the view;
// the first-run page does not. strace -k on the main thread: cairo's X11
// backend making and dropping 64 MB shared-memory pools (five in 3 s, the
// same address reused) under WebKit's draw of the main view, so each frame
// uploaded the whole view. Bisected: with the ad rail off, and with the
// page's error texts shortened, it still held; with the last card removed
// (the page fitting the view) or with GTK_OVERLAY_SCROLLING=0, no start held
// (3 of 3 each): the overlay scrollbar's fade, a few seconds after the page
// first overflowed, repainted the whole view at each step. The pages now
// style their scrollbars (always shown, no fade). Runs (quiet, one each,
// before -> after): longest_hold_ms 1745 -> 0 (no returning start held, 0
// of 10), longest wait from outside 1811 -> 93 ms (at the load, 0.2-0.9 s
// in), start_over_bare 1.02 -> 0.99; rss_over_bare_mb 20.8 -> 21.0 and 14.7
// -> 14.8 returning (this machine's fresh starts stand 4-6 MB above the
// first machine's).
//
// Step 6 (measured, nothing changed in the program). The fresh starts' 4-6
// MB is cairo's pool of image uploads to the X server: one 64 MB System V
// segment whose touched pages count in the RSS, 4.9 MB in every bare start
// and returning start, 9.9 MB in most fresh starts (7 of 10 in one run;
// sampled every 10 ms, the second 5 MB came 0.8-0.9 s after "loaded", as the
// first-run page drew its route while the ad view's first answer came in:
// two uploads of the whole view in flight took two blocks of the pool).
// Without it, plexa over bare is 15.9 MB fresh and 14.9 MB returning (one
// run: 170.4 - 9.9 and 165.6 - 5.0 MB fresh, 164.4 - 5.0 returning, 149.5 -
// 4.9 bare; load 2.4 -> 1.0). What stays, smaps one second after load:
// libcrypto 3.3-3.6 MB, GnuTLS with p11-kit, nettle, hogweed and gmp 2 MB,
// curl and libssl 0.9 MB, libsodium 0.3 MB; the program's own code 3.1 MB
// (the kernel maps 64 KB around each page fault: 3.1 of its 4.3 MB of code);
// anonymous memory 1.3-1.6 MB (32 threads more than bare: their stacks 0.44
// MB, the rest mostly their malloc arenas); WebKit 1.4 MB fresh (the ad
// view's rule compiled) and 0.3-0.5 MB returning. Tried and not kept: curl's
// global set-up and the League root's parse moved to first use took
// libcrypto from 3.64 to 3.33 MB only, because the first HTTPS transfers
// (the web bundle feed, the web API client) run within the first second
// anyway, and a process's first SHA-256 through OpenSSL 3, or curl's set-up
// of it, faults in 1.7-2 MB of libcrypto (a bare C program: 1448 kB at load,
// 3156 kB after curl_global_init); -ffunction-sections with --gc-sections
// took 2.6% off the code. Under 10 MB, the transfers of the first second
// would have to leave the UI process.
//
// Step 7 (measured). On the same machine, quiet (load 0.6-0.9), the
// program's probe now reported one hold in each run, always a fresh start's
// and always during its page load: 102, 110 and 108 ms (longest_hold_ms in
// three runs; the five runs of step 5 reported none), 0.76-0.93 s after the
// start, with the outside probe at 99-133 ms there and the bare window's
// longest wait at 71-92 ms. main_wait_probe now times the arrival on the
// main thread (it had timed it when its own thread, polling every 1 ms,
// noticed it); the waits stayed the same (79-112 ms in six starts). Where
// they come from (perf: the main thread's context switches with their
// stacks, and the X server's CPU over the same start): the main thread is
// mostly off the CPU through such a wait, blocked in xcb_wait_for_reply on
// a synchronous X request (XIQueryPointer from GTK's pointer queries, 54-64
// ms each), while Xvfb is at full CPU for 60-160 ms at a time taking the
// first frames (memmove of shared-memory images, pixman, page faults of
// new pixmaps). The bare window's GTK waits on the same busy server (its
// 71-92 ms); neither the requests nor the server's work is the program's
// code, so this stays as measured.
//
// Step 8. What was the program's own in those waits: only fresh starts had
// them, so only the first-run screen. It made its intro's video element as
// it mounted, so WebKit set up a media player (GStreamer, in the web
// process) while the window drew its first frames; here, with no intro, only
// to learn that there was none. The outside probe's wait at the load,
// fresh starts (eight each, interleaved with builds): the element made at
// mount 32-156 ms (median 94; the program's probe reported two of eight);
// no element at all 25-107 ms (median 59, none reported); the element made
// after the screen's first frame 52-91 ms (median 68, none reported). The
// screen now makes it after its first frame (the end-to-end suite still sees
// the intro served). The fresh starts' second block of the upload pool went
// with it (none of the 30 fresh starts of the last three runs below took
// one, against 7 of 10 before; 3 of their 30 returning starts did). Runs
// (quiet, load 0.3-2.8): start_over_bare 0.95, 0.97, 0.96, 0.95, 1.00;
// longest_hold_ms 0 in all five (before, on the same machine and day: 102,
// 110, 108, 0, 0); rss_over_bare_mb 15.8, 16.1, 15.8, 15.9, 15.7 (before:
// 20.9, 20.8, 20.8, 20.9, 20.3), returning 14.8, 14.8, 14.7, 15.0, 14.8;
// longest wait from outside 88, 100, 98, 102, 79 ms, the longest of them
// now on returning starts as often as on fresh ones.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "child_process.hpp"
#include "file_text.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using plexa::bench::median;
using namespace std::chrono_literals;

constexpr int kStarts = 10;
constexpr auto kWatchFor = 10s;
constexpr auto kLoadLimit = 120s;
constexpr auto kRssAfterLoad = 1s;
constexpr const char* kPlexaLoaded = "[window] main page loaded";
constexpr const char* kProbeHold = "[perf] the host's main thread was held ";

struct Start {
  double loaded_ms = 0;
  double rss_mb = 0;
  // The part of rss_mb that is cairo's shared-memory pool for image uploads
  // to the X server.
  double x_shm_mb = 0;
  long longest_wait_ms = 0;
  long longest_wait_at_ms = 0;
  long longest_hold_ms = 0;
};

// Polls until `file` holds `text` past its first `from` bytes; the time from
// `started`, or none.
std::optional<double> ms_until_file_holds(const fs::path& file, const std::string& text, Clock::time_point started,
                                          std::size_t from = 0) {
  while (Clock::now() - started < kLoadLimit) {
    const std::string held = plexa::test::read_file_text(file);
    if (held.size() > from && held.find(text, from) != std::string::npos) {
      return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    }
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

// The process's resident memory, and the part of it in System V shared
// memory: cairo's pool of image uploads to the X server (one 64 MB segment,
// of which the pages its uploads have touched are resident). Two uploads of
// the whole view in flight at once take two blocks of the pool, so this
// stands 5 MB higher in some starts than in others.
void read_memory(pid_t pid, Start& start) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) start.rss_mb = std::stod(line.substr(6)) / 1024.0;
  }
  std::ifstream maps(proc + "/smaps");
  bool x_shm = false;
  while (std::getline(maps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      x_shm = line.find("/SYSV") != std::string::npos;
    } else if (x_shm && line.rfind("Rss:", 0) == 0) {
      start.x_shm_mb += std::stod(line.substr(4)) / 1024.0;
    }
  }
}

// The longest wait main_wait_probe wrote for `pid`, into `start`.
void read_longest_wait(const fs::path& waits, pid_t pid, Start& start) {
  std::istringstream lines(plexa::test::read_file_text(waits / std::to_string(pid)));
  long at = 0, waited = 0;
  while (lines >> at >> waited) {
    if (waited <= start.longest_wait_ms) continue;
    start.longest_wait_ms = waited;
    start.longest_wait_at_ms = at;
  }
}

// The longest hold in the probe's lines of `log`.
long longest_probe_hold_ms(const std::string& log) {
  long longest = 0;
  for (auto at = log.find(kProbeHold); at != std::string::npos; at = log.find(kProbeHold, at + 1)) {
    longest = std::max(longest, std::stol(log.substr(at + std::string(kProbeHold).size())));
  }
  return longest;
}

std::map<std::string, std::string> probed(std::map<std::string, std::string> env, const fs::path& waits) {
  env["LD_PRELOAD"] = PLEXA_BENCH_WAIT_PROBE;
  env["PLEXA_BENCH_WAIT_DIR"] = waits.string();
  return env;
}

// One start of the program in `home`: fresh, or kept from an earlier start
// (whose lines its status log keeps).
std::optional<Start> start_plexa(const fs::path& home) {
  const fs::path waits = home / "waits";
  fs::create_directories(home / "runtime");
  fs::create_directories(waits);
  fs::permissions(home / "runtime", fs::perms::owner_all);
  const fs::path log = home / "roaming" / "plexa-app" / "vorta.log";
  const std::size_t earlier_log = plexa::test::read_file_text(log).size();
  const std::map<std::string, std::string> env{{"HOME", home.string()},
                                               {"APPDATA", (home / "roaming").string()},
                                               {"LOCALAPPDATA", (home / "local").string()},
                                               {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                               {"XDG_CONFIG_HOME", (home / "config").string()},
                                               {"DBUS_SESSION_BUS_ADDRESS", ""}};
  const auto started = Clock::now();
  plexa::test::ChildProcess program(PLEXA_BIN, {}, probed(env, waits), home);
  const plexa::bench::EndsWithHelpers ending(program);
  if (!program.started()) return std::nullopt;
  const auto loaded = ms_until_file_holds(log, kPlexaLoaded, started, earlier_log);
  if (!loaded) return std::nullopt;
  std::this_thread::sleep_for(kRssAfterLoad);
  Start start{.loaded_ms = *loaded};
  read_memory(program.pid(), start);
  std::this_thread::sleep_until(std::max(started + kWatchFor, Clock::now()));
  read_longest_wait(waits, program.pid(), start);
  start.longest_hold_ms = longest_probe_hold_ms(plexa::test::read_file_text(log).substr(earlier_log));
  return start;
}

// One start of the bare window in a fresh folder.
std::optional<Start> start_bare() {
  plexa::bench::ScratchFolder folder;
  const fs::path waits = folder.path() / "waits";
  const fs::path told = folder.path() / "told";
  fs::create_directories(waits);
  const auto started = Clock::now();
  plexa::test::ChildProcess bare(PLEXA_BARE_WINDOW, {PLEXA_FRONTEND_DIR, told.string()},
                                 probed({{"HOME", folder.path().string()}}, waits), folder.path());
  const plexa::bench::EndsWithHelpers ending(bare);
  if (!bare.started()) return std::nullopt;
  const auto loaded = ms_until_file_holds(told, "loaded", started);
  if (!loaded) return std::nullopt;
  std::this_thread::sleep_for(kRssAfterLoad);
  Start start{.loaded_ms = *loaded};
  read_memory(bare.pid(), start);
  read_longest_wait(waits, bare.pid(), start);
  return start;
}

void BM_Startup(benchmark::State& state) {
  std::vector<Start> plexa_starts, returning_starts, bare_starts;
  for (auto _ : state) {
    for (int round = 0; round < kStarts; ++round) {
      plexa::bench::ScratchFolder home;
      auto plexa = start_plexa(home.path());
      auto returning = plexa ? start_plexa(home.path()) : std::nullopt;
      auto bare = start_bare();
      if (!returning || !bare) {
        state.SkipWithError(bare ? "plexa never said its main page loaded" : "the bare window never loaded");
        return;
      }
      for (const auto& [name, start] :
           {std::pair{"plexa", *plexa}, std::pair{"again", *returning}, std::pair{"bare", *bare}}) {
        std::fprintf(stderr, "%-5s loaded %6.0f ms, rss %5.1f MB (x shm %4.1f), longest wait %4ld ms (posted at %5ld ms), "
                     "probe %ld ms\n",
                     name, start.loaded_ms, start.rss_mb, start.x_shm_mb, start.longest_wait_ms, start.longest_wait_at_ms,
                     start.longest_hold_ms);
      }
      plexa_starts.push_back(*plexa);
      returning_starts.push_back(*returning);
      bare_starts.push_back(*bare);
    }
  }
  auto figures = [](const std::vector<Start>& starts, double Start::*field) {
    std::vector<double> values;
    for (const auto& start : starts) values.push_back(start.*field);
    return values;
  };
  auto longest = [](const std::vector<Start>& starts, long Start::*field) {
    long most = 0;
    for (const auto& start : starts) most = std::max(most, start.*field);
    return static_cast<double>(most);
  };
  const double start_ms = median(figures(plexa_starts, &Start::loaded_ms));
  const double bare_start_ms = median(figures(bare_starts, &Start::loaded_ms));
  const double rss_mb = median(figures(plexa_starts, &Start::rss_mb));
  const double returning_rss_mb = median(figures(returning_starts, &Start::rss_mb));
  const double bare_rss_mb = median(figures(bare_starts, &Start::rss_mb));
  state.counters["start_over_bare"] = start_ms / bare_start_ms;
  state.counters["longest_hold_ms"] =
      std::max(longest(plexa_starts, &Start::longest_hold_ms), longest(returning_starts, &Start::longest_hold_ms));
  state.counters["rss_over_bare_mb"] = rss_mb - bare_rss_mb;
  state.counters["rss_over_bare_mb_returning"] = returning_rss_mb - bare_rss_mb;
  state.counters["start_ms"] = start_ms;
  state.counters["bare_start_ms"] = bare_start_ms;
  state.counters["rss_mb"] = rss_mb;
  state.counters["rss_mb_returning"] = returning_rss_mb;
  state.counters["bare_rss_mb"] = bare_rss_mb;
  state.counters["x_shm_mb"] = median(figures(plexa_starts, &Start::x_shm_mb));
  state.counters["x_shm_mb_returning"] = median(figures(returning_starts, &Start::x_shm_mb));
  state.counters["bare_x_shm_mb"] = median(figures(bare_starts, &Start::x_shm_mb));
  state.counters["longest_wait_ms"] =
      std::max(longest(plexa_starts, &Start::longest_wait_ms), longest(returning_starts, &Start::longest_wait_ms));
  state.counters["bare_longest_wait_ms"] = longest(bare_starts, &Start::longest_wait_ms);
}

}  // namespace

BENCHMARK(BM_Startup)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
