// The page proxy as a page feels it: one page of the program's own context,
// on a real WebKitGTK webview, GETs the same 1 KiB from the same web double
// two ways, one after the other:
//
//   pl_http: window.__PLEXA__.invoke('pl_http', ...) through the whole road
//            (the web-process extension's message, the command authority,
//            the dispatcher, the rules, the request signature, the
//            disk-cache lookup, the client's thread, the JSON answer and its
//            log line, back to the page);
//   fetch:   the page's own fetch() of the double's address, through
//            WebKit's network process (the double answers CORS for the
//            page's origin; the answer carries no validator, so nothing is
//            served from WebKit's cache: the bench checks that every GET of
//            both kinds reached the double).
//
// After a warm-up the page times 1000 GETs of each kind with
// performance.now(), alternating them (A B A B ...) so that both see the
// same load, and hands the times back. Needs a display: run it under
// scripts/with-display. The page runs in a child process (the framework's
// run loop never returns).
//
// Counters: pl_http_us and fetch_us (mean GETs), pl_http_over_fetch (the
// ratio of the summed times of the 1000 GETs of each kind; the goal is 1.0 or
// less) and pl_http_over_fetch_blocks (the median of the ratios of 20 blocks
// of 50 alternated pairs, which a few GETs stalled on a busy machine do not
// move). WebKit's performance.now() steps by 1 ms here, so a single GET's
// time is 0, 1 or 2 ms: the page sums them (the rounding evens out over many
// GETs) instead of taking medians of single GETs.
//
// Findings (8 cores shared with five other developers' builds and tests):
//   - Timed, at three levels of load (pl_http_over_fetch of each run):
//     load average 7.4-8.8: 0.927 0.884 0.930 0.914 1.022 0.931 0.923 0.933
//     0.956 0.954 0.925 0.880, median 0.929; load average 10.2-12.2: 1.213
//     1.077 0.968 1.042 0.977 0.910, median 1.01; load average 13.3-14.2:
//     0.989 1.546 0.674 1.034 0.795 1.044 1.085 0.965, median 1.01 (the
//     blocks' medians 0.70-1.11, median 0.98). All 26: median 0.955. GETs
//     take 1.0-1.7 ms either way. The spread between runs is wide while the
//     two kinds alternate inside a run: where the scheduler puts the three
//     processes' threads for a run favours one road or the other.
//   - pl_http passes through more threads than fetch() (below), each of
//     them a wake-up, so the busier the machine the closer the ratio comes
//     to 1: under 1 on a machine with spare cores, at parity when it is
//     loaded well beyond them.
//   - Where the time goes (perf record of sched_switch and sched_wakeup over
//     runs with one kind of GET only, 1100 GETs; medians of the gaps between
//     the wake-ups along one call, load average ~9; each figure is the time
//     from one thread's wake-up to the next's, spent waking and working in the
//     thread before the arrow). pl_http, 764 us from the
//     page's message leaving to its answer arriving: web process main thread
//     -> its IPC thread -> the UI process's IPC thread 29 us -> UI main
//     thread 32 us -> a pool thread 90 us (WebKit's message dispatch, the
//     frame's origin, the argument JSON, authority and dispatcher) -> the
//     client's thread 79 us (plhttp_call) -> the web double 95 us (the
//     exchange set up, TLS record out) -> back 117 us (the double reads,
//     checks the signature, answers) -> UI main thread 92 us (libcurl reads,
//     the answer record, its log line) -> UI IPC thread 63 us (the reply
//     message) -> web IPC thread 32 us -> web main thread 45 us. fetch(),
//     890 us: web process -> network process IPC thread 10 us -> its main
//     thread 23 us -> the double 394 us -> back 134 us -> network IPC thread
//     125 us -> web IPC thread 27 us -> web main 17 us. So pl_http makes ten
//     thread hand-offs against fetch()'s eight and is still shorter: the
//     network process spends longer before it sends than the proxy's pool
//     and client threads together.
//   - CPU per pl_http GET (on-CPU time from the scheduler events, steady
//     state): UI main thread 106 us, the client's thread 81 us, the pool
//     thread ~25 us, the web process's main thread 58 us, the IPC threads of
//     both processes 35 us each, the double 19 us. Of the UI main thread's
//     samples (perf record --call-graph dwarf) the command path's own work is
//     a fifth: on_page_message 11 % (the argument JSON 2 %, the frame's
//     origin through WebKit's security origin 3 %, GVariant unpacking 1.5 %),
//     the reply 7.5 % (the reply's WebKitUserMessage object 4 %); the rest is
//     GLib's loop, WebKit's own IPC dispatch and the kernel's wake-ups.
//     fetch() costs the UI process too: WebKitGTK tells it of every
//     resource load (some 3.5 messages per fetch() reach the UI IPC thread
//     and 2.5 its main thread).
//   - Tried, not kept: pl_http run on the main thread (no pool hop: the
//     main thread starts the exchange on the client's thread itself). Six
//     alternated pairs of runs at load average 10-12: with the pool 1.213
//     1.077 0.968 1.042 0.977 0.910 (median 1.01), without 1.050 1.265 1.058
//     1.174 0.916 1.091 (median 1.075). The wake-up saved is not seen at
//     this spread, the call's own work (~20 us) then holds the main thread,
//     and the call may wait on the credential store or read a cache record
//     from disk, which the main thread must not.
//   - Left: the proxy's own work on its road is small beside the thread
//     hand-offs (WebKit's two process hops are common to both roads); the
//     framework's per-call work above is a few microseconds each, below what
//     runs this noisy resolve.
//   - Run it from the build tree: the web-process extension is looked for
//     beside the program or one folder up, and without it the pages call
//     through the ipc: scheme, a slower road (1.07-1.33x in six runs from a
//     copy outside the build tree).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "manifest/context/app_context.hpp"
#include "manifest/context/asset_index.hpp"
#include "framework/app.hpp"
#include "framework/gtk.hpp"
#include "core/core.hpp"
#include "lib/dispatch.hpp"
#include "platform/credentials.hpp"
#include "online/plhttp/mod.hpp"
#include "bench_support.hpp"
#include "temp_dir.hpp"
#include "web_double_process.hpp"

namespace {

using namespace plexa;
using plexa::bench::median;
using common::Json;

constexpr int kGets = 1000;
constexpr int kWarmUp = 100;
// Alternated pairs per block: some 60 ms of each kind, far above the page's
// 1 ms clock step.
constexpr std::size_t kBlock = 50;
constexpr int kBodySize = 1024;
constexpr const char* kPath = "/v1/bench";
constexpr const char* kTarget = "/v1/bench?x=1";
// The origin of the program's own pages.
constexpr const char* kPageOrigin = "native://localhost";
constexpr int kResultTimeoutMs = 600'000;

// The page: warms both roads up, then times them GET by GET and reports the
// times (milliseconds) through `log_line`, or what went wrong.
std::string bench_script(std::uint16_t double_port) {
  return fmt::format(R"((async () => {{
  const api = window.__PLEXA__;
  const report = (result) => api.invoke('log_line', {{ line: JSON.stringify(result) }});
  const request = {{ id: 0, method: 'GET', url: 'https://127.0.0.1{target}', headers: {{ accept: 'application/json' }} }};
  const viaProxy = async () => {{
    const answer = await api.invoke('pl_http', {{ req: request }});
    if (answer.status !== 200 || answer.body.length !== {size}) throw new Error('pl_http answered ' + answer.status);
  }};
  const viaFetch = async () => {{
    const response = await fetch('https://127.0.0.1:{port}{target}', {{ headers: {{ accept: 'application/json' }} }});
    const body = await response.text();
    if (response.status !== 200 || body.length !== {size}) throw new Error('fetch answered ' + response.status);
  }};
  const timed = async (get, times) => {{
    const start = performance.now();
    await get();
    times.push(performance.now() - start);
  }};
  try {{
    for (let i = 0; i < {warm_up}; ++i) {{ await viaProxy(); await viaFetch(); }}
    const proxy = [], page = [];
    for (let i = 0; i < {gets}; ++i) {{ await timed(viaProxy, proxy); await timed(viaFetch, page); }}
    await report({{ proxy, fetch: page }});
  }} catch (error) {{
    await report({{ error: String(error) }});
  }}
}})();
)",
                     fmt::arg("target", kTarget), fmt::arg("port", double_port), fmt::arg("size", kBodySize),
                     fmt::arg("warm_up", kWarmUp), fmt::arg("gets", kGets));
}

class BenchPage final : public fw::AssetSource {
 public:
  explicit BenchPage(std::uint16_t double_port) : script_(bench_script(double_port)) {}
  std::optional<std::string> get(std::string_view path) const override {
    if (path == "/index.html") {
      return "<!doctype html><html><head><script src=\"bench.js\"></script></head><body></body></html>";
    }
    if (path == "/bench.js") return script_;
    return std::nullopt;
  }
  std::vector<std::string> list() const override { return {"/index.html", "/bench.js"}; }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }

 private:
  std::string script_;
};

WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* child = children; child && !found; child = child->next) {
    found = find_web_view(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  return found;
}

// The page's own network stack trusts the double's certificate for its host,
// as a page of a remote site's own host would be trusted.
bool trust_double_for_fetch() {
  GError* error = nullptr;
  GTlsCertificate* leaf =
      g_tls_certificate_new_from_file((test::test_trust_dir / "web-loopback.pem").c_str(), &error);
  if (!leaf) {
    g_error_free(error);
    return false;
  }
  WebKitWebView* view = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* window = windows; window && !view; window = window->next) {
    view = find_web_view(GTK_WIDGET(window->data));
  }
  g_list_free(windows);
  if (view) {
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), leaf, "127.0.0.1");
  }
  g_object_unref(leaf);
  return view != nullptr;
}

// The child: the program's context and page proxy (its client routed to the
// double, a file credential store, a disk cache, a status log file) with the
// bench page as the main window's page. Writes the page's report as one line
// to `out` and ends.
[[noreturn]] void run_page(const test::WebDoubleProcess& web, const std::filesystem::path& folder, int out) {
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  ::setenv("PLEXA_TEST_CONNECT_TO", web.connect_to().c_str(), 1);
  auto backend = fw::make_gtk_backend();
  if (!backend) std::_Exit(3);
  fw::Context context = app_context_build(builtin_asset_index());
  context.assets = std::make_shared<BenchPage>(web.port());
  context.policy.csp["connect-src"] += fmt::format(" https://127.0.0.1:{}", web.port());
  fw::AppBuilder builder;
  builder.invoke_handler([out](const fw::App& app, fw::Invoke invoke) {
    if (invoke.command != "log_line") return lib_invoke_handler(app, std::move(invoke));
    const std::string line = invoke.args.value("line", std::string(R"({"error":"no report"})")) + "\n";
    (void)!::write(out, line.data(), line.size());
    std::_Exit(0);
  });
  builder.setup([&folder](const fw::App& app) -> std::expected<void, std::string> {
    auto core = std::make_shared<Core>(folder / "store", folder / "plexa.log",
                                       std::make_shared<common::SystemClock>());
    auto proxy = plhttp_state_new(platform::credential_store_files(folder / "credentials"));
    if (!proxy) return std::unexpected(proxy.error());
    core->plhttp = std::move(*proxy);
    plhttp_set_cache_folder(*core->plhttp, folder / "plhttp-cache");
    app.manage(core);
    fw::WindowSettings settings;
    settings.label = "main";
    if (auto window = fw::create_window(app, settings); !window) return std::unexpected(window.error());
    if (!trust_double_for_fetch()) return std::unexpected(std::string("no web view to trust the double in"));
    return {};
  });
  auto app = builder.build(std::move(context), std::move(*backend));
  if (!app) std::_Exit(4);
  fw::run(*app, {});
}

// Runs the page in a child process; its report, or nothing when it did not
// report in time.
std::optional<Json> page_report(const test::WebDoubleProcess& web, const std::filesystem::path& folder) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    run_page(web, folder, pipe[1]);
  }
  ::close(pipe[1]);
  std::string line;
  char c = 0;
  pollfd readable{pipe[0], POLLIN, 0};
  while (child > 0 && ::poll(&readable, 1, kResultTimeoutMs) == 1 && ::read(pipe[0], &c, 1) == 1 &&
         c != '\n') {
    line += c;
  }
  ::close(pipe[0]);
  if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  Json report = Json::parse(line, nullptr, false);
  if (!report.is_object()) return std::nullopt;
  return report;
}

double sum(const std::vector<double>& values, std::size_t from, std::size_t to) {
  return std::accumulate(values.begin() + static_cast<std::ptrdiff_t>(from),
                         values.begin() + static_cast<std::ptrdiff_t>(to), 0.0);
}

// The ratio of each block of `kBlock` alternated pairs, of the first times
// over the second.
std::vector<double> block_ratios(const std::vector<double>& first, const std::vector<double>& second) {
  std::vector<double> ratios;
  for (std::size_t from = 0; from + kBlock <= first.size(); from += kBlock) {
    ratios.push_back(sum(first, from, from + kBlock) / sum(second, from, from + kBlock));
  }
  return ratios;
}

void BM_PageProxyAgainstFetch(benchmark::State& bench) {
  test::TempDir dir;
  test::WebDoubleProcess web(dir.path() / "web");
  if (!web.started() ||
      !web.script({{"path", kPath},
                   {"body_size", kBodySize},
                   {"headers", Json::array({Json::array({"content-type", "application/json"}),
                                            Json::array({"access-control-allow-origin", kPageOrigin})})}})) {
    bench.SkipWithError("the web double did not start");
    return;
  }
  for (auto _ : bench) {
    const std::optional<Json> report = page_report(web, dir.path() / "page");
    if (!report) {
      bench.SkipWithError("the page did not report (no display? run under scripts/with-display)");
      return;
    }
    if (report->contains("error")) {
      bench.SkipWithError(report->at("error").get<std::string>().c_str());
      return;
    }
    // Every GET of both kinds reached the double: the signed ones are the
    // proxy's, the unsigned ones the page's own.
    int signed_gets = 0, unsigned_gets = 0;
    for (const Json& request : web.requests()) {
      if (request.value("target", "") != kTarget) continue;
      ++(request.value("signature", "") == "ok" ? signed_gets : unsigned_gets);
    }
    if (signed_gets != kWarmUp + kGets || unsigned_gets != kWarmUp + kGets) {
      bench.SkipWithError(
          fmt::format("the double saw {} signed and {} unsigned GETs", signed_gets, unsigned_gets).c_str());
      return;
    }
    const auto proxy = report->at("proxy").get<std::vector<double>>();
    const auto page = report->at("fetch").get<std::vector<double>>();
    const double proxy_total = sum(proxy, 0, proxy.size()), fetch_total = sum(page, 0, page.size());
    const std::vector<double> blocks = block_ratios(proxy, page);
    bench.SetIterationTime((proxy_total + fetch_total) / 1000.0);
    bench.counters["pl_http_us"] = proxy_total * 1000.0 / kGets;
    bench.counters["fetch_us"] = fetch_total * 1000.0 / kGets;
    bench.counters["pl_http_over_fetch"] = proxy_total / fetch_total;
    bench.counters["pl_http_over_fetch_blocks"] = median(blocks);
    fmt::print(
        "pl_http GET {:.1f} us, fetch GET {:.1f} us (means of {} each): pl_http_over_fetch {:.3f}; median of "
        "the {} blocks' ratios {:.3f}\n",
        proxy_total * 1000.0 / kGets, fetch_total * 1000.0 / kGets, kGets, proxy_total / fetch_total,
        blocks.size(), median(blocks));
  }
}
BENCHMARK(BM_PageProxyAgainstFetch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
