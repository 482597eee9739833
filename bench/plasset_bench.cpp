// An icon loaded by a page through `plasset:` on a cache hit, against the
// same bytes from a bare custom-scheme handler. Needs a display: run it
// under scripts/with-display.
//
//   plasset: a page of the program's own context (native:, its CSP) loads
//            plasset://localhost/icons/champion/Bench.png through the GTK
//            backend's scheme registration and the program's scheme handler,
//            its state built by the program's setup (the cache folder, the
//            asset client on the web double standing in for Data Dragon);
//            the warm-up's first load fetches the icon and caches it, every
//            timed load is a cache hit;
//   bare:    a page of a plain WebKitWebView in a web context of its own
//            loads the same path from a scheme registered with
//            webkit_web_context_register_uri_scheme, whose handler reads the
//            same cached file (g_file_get_contents on the main thread, the
//            fair floor of a file-backed answer) and answers it as a memory
//            stream. No plexa code on this side.
//
// Each load is `new Image()` with a cache-busting query, awaited (onload),
// one after the other; each page times a batch of them with
// performance.now(). Both pages live in one child process (one GTK main
// loop); after their warm-ups they time their batches in turn, A B B A ...,
// one page at a time while the other waits idle. Several child processes
// run one after the other (fresh web and network processes, a fresh cache
// and web double each), and the figure is the median of all rounds' ratios.
// The icon is a 120x120 RGBA PNG of 33 KB, about the size of a champion
// icon.
//
// Counters: plasset_us and bare_us per load (medians of the rounds),
// plasset_over_bare the median of the per-round ratios.
//
// Where the time went (perf record -g over a whole run, the pages' web and
// network processes included, 2 kHz):
//   A load costs about a millisecond on either side, nearly all of it
//   WebKit's: its IPC threads (ReceiveQueue, 41% of the samples, most in the
//   kernel's socket messages and poll), the web processes (30%), the UI
//   process's main loop. The host's own work on a hit (parsing the path,
//   the cache path, the file read, the sniff, the answer and its headers,
//   the log key) stayed under 0.2% of the samples: no hashing or verifying
//   per hit, the Data Dragon data resolved once. What the bare side lacks
//   is two thread hops per load: the scheme handler handed every request
//   to the command pool, and the pool's answer was posted back to the main
//   thread to finish the WebKit request; each hop waits for a thread to be
//   woken on a busy machine.
//   Before: 1.095x, 1.169x, 1.170x, 1.162x, 1.197x (median 1.169x) in five
//   runs at load averages 9.2, 10.0, 8.6, 6.1, 6.4 (1-minute figures) on 8
//   shared cores; single rounds scattered over quartiles of about
//   1.0x-1.35x.
//   Fixed: an icon already in the cache, its Data Dragon version known, is
//   answered at once on the thread that asks (WebKit's main thread, a
//   small file read as the bare handler does); the program's own icons, the
//   splash art, the intro and whatever may need the network still go to
//   the pool.
//   After: 1.085x, 1.109x, 1.076x, 1.090x, 1.211x, 1.036x, 1.095x, 1.069x
//   (median 1.088x) at load averages 7.4, 11.1, 14.2, 12.3, 12.5, 6.5, 6.3,
//   6.7. The host's code is still under 0.2% of the samples, and the two
//   web processes spent about the same CPU time (15.5% and 14.9% of a
//   one-process run's samples). What is left is WebKit's handling of the
//   two answers (the plasset answer is a response object with its status
//   and headers, Cache-Control among them; the bare one a plain stream and
//   type) and the machine's noise: a bare side answering with the same
//   headers measured 1.078x against 1.118x without them in two short runs,
//   inside the scatter.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../unit/framework/memory_assets.hpp"
#include "bench_support.hpp"
#include "common/clock.hpp"
#include "manifest/context/app_context.hpp"
#include "manifest/context/asset_index.hpp"
#include "framework/app.hpp"
#include "framework/gtk.hpp"
#include "core/core.hpp"
#include "content/plasset.hpp"
#include "web_double_process.hpp"

namespace {

using plexa::bench::median;

namespace fs = std::filesystem;

constexpr int kLoads = 250;
constexpr int kWarmUp = 500;
constexpr int kChildren = 5;
constexpr int kRounds = 21;
constexpr int kReportTimeoutMs = 180'000;
constexpr const char* kVersion = "15.24.1";
constexpr const char* kIconPath = "/icons/champion/Bench.png";
constexpr const char* kBareScheme = "bareasset";

// A 120x120 PNG of a smooth picture with some noise, so that it compresses
// about as well as a champion icon.
std::string icon_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 120, 120);
  std::minstd_rand noise(7);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < 120; ++y) {
    for (int x = 0; x < 120; ++x) {
      guchar* pixel = pixels + y * stride + x * 4;
      pixel[0] = static_cast<guchar>(2 * x + noise() % 24);
      pixel[1] = static_cast<guchar>(2 * y + noise() % 24);
      pixel[2] = static_cast<guchar>(x + y + noise() % 24);
      pixel[3] = 255;
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string png;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) png.assign(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return png;
}

// The loop both pages run: after the warm-up, `nextBatch(ms)` reports the
// last batch's milliseconds (null before the first, -2 when a load failed)
// and resolves to whether to time another.
std::string timing_loop(const std::string& icon_url, const std::string& next_batch) {
  return "(async () => {\n"
         "  const nextBatch = " + next_batch + ";\n"
         "  let serial = 0;\n"
         "  const load = () => new Promise((loaded, failed) => {\n"
         "    const image = new Image();\n"
         "    image.onload = loaded;\n"
         "    image.onerror = () => failed(new Error('not loaded'));\n"
         "    image.src = '" + icon_url + "?n=' + (++serial);\n"
         "  });\n"
         "  try {\n"
         "    for (let i = 0; i < " + std::to_string(kWarmUp) + "; ++i) await load();\n"
         "    let ms = null;\n"
         "    while (await nextBatch(ms)) {\n"
         "      const start = performance.now();\n"
         "      for (let i = 0; i < " + std::to_string(kLoads) + "; ++i) await load();\n"
         "      ms = performance.now() - start;\n"
         "    }\n"
         "  } catch (error) {\n"
         "    await nextBatch(-2);\n"
         "  }\n"
         "})();\n";
}

void put_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void on_main_thread(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// What one child process owns: its scratch folder (the program's data and
// cache), the web double and the result pipe. `finish` ends the process.
struct ChildWorld {
  std::optional<plexa::bench::ScratchFolder> folder;
  std::optional<plexa::test::WebDoubleProcess> web;
  int to_parent = -1;

  // The pipe closes last: the parent ends the process once it reads its end.
  [[noreturn]] void finish(int code) {
    web.reset();
    folder.reset();
    ::close(to_parent);
    std::_Exit(code);
  }
};

// Lets the two pages time their batches in turn, one at a time while the
// other waits idle, A B B A ..., and writes each round's two times to the
// parent. Main thread only.
class Conductor {
 public:
  enum Side { plasset_side = 0, bare_side = 1 };
  using Go = std::function<void(bool go)>;

  Conductor(ChildWorld& world, std::function<void()> start_bare) : world_(world), start_bare_(std::move(start_bare)) {}

  void report(Side side, double ms, Go go) {
    waiting_[side] = std::move(go);
    if (ms <= -2) world_.finish(6);
    if (ms < 0) {
      ready_[side] = true;
      // The bare page reads the file the plasset side cached.
      if (side == plasset_side) start_bare_();
      if (ready_[plasset_side] && ready_[bare_side]) start_round();
      return;
    }
    batch_ms_[side] = ms;
    if (side == first_) return tell(other(side));
    const std::string line = std::to_string(batch_ms_[plasset_side]) + " " + std::to_string(batch_ms_[bare_side]) + "\n";
    if (::write(world_.to_parent, line.data(), line.size()) != static_cast<ssize_t>(line.size())) world_.finish(7);
    if (++round_ == kRounds) world_.finish(0);
    start_round();
  }

 private:
  static Side other(Side side) { return side == plasset_side ? bare_side : plasset_side; }
  void start_round() {
    first_ = round_ % 2 == 0 ? plasset_side : bare_side;
    tell(first_);
  }
  void tell(Side side) { std::exchange(waiting_[side], nullptr)(true); }

  ChildWorld& world_;
  std::function<void()> start_bare_;
  std::array<Go, 2> waiting_;
  std::array<bool, 2> ready_{};
  std::array<double, 2> batch_ms_{};
  Side first_ = plasset_side;
  int round_ = 0;
};

// ---- the bare side: no plexa code ------------------------------------------

struct BareSide {
  Conductor* conductor;
  std::string icon_file;
  std::string page;
  WebKitWebView* view = nullptr;
};

void finish_from_memory(WebKitURISchemeRequest* request, gchar* bytes, gsize size, const char* type) {
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
  g_object_unref(stream);
}

void on_bare_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* bare = static_cast<BareSide*>(data);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/index.html") {
    return finish_from_memory(request, g_strdup(bare->page.c_str()), bare->page.size(), "text/html");
  }
  gchar* bytes = nullptr;
  gsize size = 0;
  if (path == kIconPath && g_file_get_contents(bare->icon_file.c_str(), &bytes, &size, nullptr)) {
    return finish_from_memory(request, bytes, size, "image/png");
  }
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

gboolean on_bare_batch(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* bare = static_cast<BareSide*>(data);
  JSCContext* context = jsc_value_get_context(value);
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  bare->conductor->report(Conductor::bare_side, jsc_value_is_number(value) ? jsc_value_to_double(value) : -1.0,
                          [reply, context](bool go) {
                            JSCValue* answer = jsc_value_new_boolean(context, go);
                            webkit_script_message_reply_return_value(reply, answer);
                            g_object_unref(answer);
                            g_object_unref(context);
                            webkit_script_message_reply_unref(reply);
                          });
  return TRUE;
}

void open_bare_window(BareSide& bare) {
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kBareScheme, on_bare_request, &bare, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kBareScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kBareScheme);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "batch", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::batch", G_CALLBACK(on_bare_batch), &bare);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  bare.view = WEBKIT_WEB_VIEW(view);
}

// ---- the child: both pages in one GTK process ------------------------------

[[noreturn]] void run_pages(int to_parent) {
  namespace fw = plexa::fw;
  ChildWorld world;
  world.to_parent = to_parent;
  world.folder.emplace();
  const fs::path folder = world.folder->path();
  const fs::path publish = folder / "publish";
  put_file(publish / "api/versions.json", fmt::format(R"(["{}"])", kVersion));
  put_file(publish / "cdn" / kVersion / "data/en_US/summoner.json", R"({"data":{}})");
  put_file(publish / "cdn" / kVersion / "data/en_US/runesReforged.json", "[]");
  put_file(publish / "cdn" / kVersion / "img/champion/Bench.png", icon_png());
  world.web.emplace(folder / "web", publish);
  if (!world.web->started()) world.finish(3);
  // The program's setup reaches the double the way its tests do.
  ::setenv("PLEXA_TEST_CONNECT_TO", world.web->connect_to("127.0.0.1").c_str(), 1);

  auto backend = fw::make_gtk_backend();
  if (!backend) world.finish(3);
  BareSide bare;
  bare.icon_file = (folder / "local/plasset/icons" / kVersion / "champion/Bench.png").string();
  bare.page = "<!doctype html><html><head><script>" +
              timing_loop(std::string(kBareScheme) + "://localhost" + kIconPath,
                          "(ms) => window.webkit.messageHandlers.batch.postMessage(ms === null ? -1 : ms)") +
              "</script></head><body></body></html>";
  Conductor conductor(world, [&bare] {
    webkit_web_view_load_uri(bare.view, (std::string(kBareScheme) + "://localhost/index.html").c_str());
  });
  bare.conductor = &conductor;

  fw::Context context = plexa::app_context_build(plexa::builtin_asset_index());
  context.assets = std::make_shared<fw::test::MemoryAssets>(std::map<std::string, std::string>{
      {"/index.html", "<!doctype html><html><head><script src=\"bench.js\"></script></head><body></body></html>"},
      {"/bench.js", timing_loop(std::string("plasset://localhost") + kIconPath,
                                "(ms) => window.__PLEXA__.invoke('log_line', { line: String(ms === null ? -1 : ms) })")}});
  fw::AppBuilder builder;
  builder.register_async_uri_scheme("plasset", plexa::plasset_scheme_handler);
  // The page's batch reports arrive as `log_line` (a command the pages may
  // call), on whichever thread; the conductor hears them on the main one.
  builder.invoke_handler([&conductor](const fw::App&, fw::Invoke invoke) {
    const double ms = std::atof(invoke.args.value("line", std::string("-2")).c_str());
    on_main_thread([&conductor, ms, responder = invoke.responder] {
      conductor.report(Conductor::plasset_side, ms, [responder](bool go) { responder.resolve(go); });
    });
  });
  builder.setup([&folder, &bare](const fw::App& app) -> std::expected<void, std::string> {
    auto core = std::make_shared<plexa::Core>(folder / "userData", folder / "status.log",
                                              std::make_shared<plexa::common::SystemClock>());
    auto plasset = plexa::plasset_state(app, folder / "local");
    if (!plasset) return std::unexpected(plasset.error());
    core->plasset = std::move(*plasset);
    app.manage(core);
    fw::WindowSettings settings;
    settings.label = "main";
    if (auto window = fw::create_window(app, settings); !window) return std::unexpected(window.error());
    open_bare_window(bare);
    return {};
  });
  auto app = builder.build(std::move(context), std::move(*backend));
  if (!app) world.finish(4);
  fw::run(*app, {});
  world.finish(5);
}

// ---- the parent --------------------------------------------------------------

struct Round {
  double plasset_ms;
  double bare_ms;
};

// One child's rounds, appended to `rounds`; false when it did not finish
// them all.
bool run_child(std::vector<Round>& rounds) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_ends[0]);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    run_pages(pipe_ends[1]);
  }
  ::close(pipe_ends[1]);
  std::string text;
  char buffer[512];
  pollfd readable{pipe_ends[0], POLLIN, 0};
  for (;;) {
    if (::poll(&readable, 1, kReportTimeoutMs) != 1) break;
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::size_t complete = 0;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    Round round{};
    if (std::sscanf(text.c_str() + start, "%lf %lf", &round.plasset_ms, &round.bare_ms) != 2) return false;
    rounds.push_back(round);
    ++complete;
  }
  return complete == kRounds;
}

void BM_PlassetCacheHitAgainstBareScheme(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Round> rounds;
    for (int child = 0; child < kChildren; ++child) {
      if (!run_child(rounds)) {
        state.SkipWithError("a page did not report (no display? run under scripts/with-display)");
        return;
      }
    }
    std::vector<double> plasset_ms, bare_ms, ratios;
    double total_ms = 0;
    for (const Round& round : rounds) {
      plasset_ms.push_back(round.plasset_ms);
      bare_ms.push_back(round.bare_ms);
      ratios.push_back(round.plasset_ms / round.bare_ms);
      total_ms += round.plasset_ms + round.bare_ms;
    }
    state.SetIterationTime(total_ms / 1000.0);
    std::vector<double> sorted = ratios;
    std::ranges::sort(sorted);
    std::printf(
        "plasset cache hit / bare scheme: %.3fx per load (median of %zu rounds of %d loads in %d processes, "
        "quartiles %.3fx-%.3fx), %.1f us against %.1f us\n",
        median(ratios), ratios.size(), kLoads, kChildren, sorted[sorted.size() / 4], sorted[sorted.size() * 3 / 4],
        median(plasset_ms) * 1000.0 / kLoads, median(bare_ms) * 1000.0 / kLoads);
    state.counters["plasset_us"] = median(plasset_ms) * 1000.0 / kLoads;
    state.counters["bare_us"] = median(bare_ms) * 1000.0 / kLoads;
    state.counters["plasset_over_bare"] = median(ratios);
  }
}

}  // namespace

BENCHMARK(BM_PlassetCacheHitAgainstBareScheme)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
