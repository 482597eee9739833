// An inline command's round trip from a page, against the bare WebKitGTK
// message round trip. Needs a display: run it under scripts/with-display.
//
//   plexa: the page awaits `app_version` through window.__PLEXA__ (the
//          web-process extension's message, the command authority, the
//          dispatcher, the JSON answer), in a window of the program's own
//          context;
//   bare:  a page of a plain WebKitWebView awaits replies of a script
//          message handler that answers the same text
//          (window.webkit.messageHandlers, with reply).
//
// Each side runs in a child process of its own (a GTK main loop per process,
// and the framework's run loop never returns); both stay up for the whole
// pair's life. After a warm-up the parent lets them time batches of calls in
// turn, A B B A A B ..., one side at a time while the other waits idle, so
// that both see the same load; each page times its batch with
// performance.now(). Several pairs run one after the other, and the figure
// is the median of all rounds' ratios.
//
// Counters: plexa_us and bare_us per round trip (medians of the rounds),
// plexa_over_bare the median of the per-round ratios, cpu_plexa_over_bare
// the ratio of the CPU time each side's processes (UI, web, network) spent
// in their batches.
//
// Where the time went (perf record -g over the whole run, the pages' web and
// network processes included; 1 kHz, both sides, start-up included):
//   about half of all samples are the kernel's (the socket messages between
//   the UI and web processes, poll and the scheduler), then JavaScriptCore
//   11%, GLib 10%, WebKit 8%, libc and the loader 13%; the host's own work
//   (authority, dispatcher, JSON) and the extension stay near 1%.
//   Before (the page script handed the extension a fresh completion closure
//   per call, and the extension called it back with a string wrapped in a
//   value object): every call made two wrapper objects in the web process
//   (a GObject each, held by the engine's garbage collector) beside its two
//   socket messages. 1.00x-1.17x round trip (median of each run; 1.06x
//   over the runs), 1.02x-1.15x CPU time (1.09x), in seven runs at a load
//   of 18-27 on 8 cores.
//   After (the page script passes a call id and its one settle function,
//   kept on the page, and the answer comes back as a plain string
//   argument): no wrapper per call; 0.79x-1.11x round trip (0.97x over the
//   runs), 0.79x-1.13x CPU time (0.92x), in six runs beside the ones above
//   (perf's own included). Single rounds scatter widely on
//   such a machine (quartiles 0.6x-1.3x); compare medians of whole runs.

#include <benchmark/benchmark.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "manifest/context/app_context.hpp"
#include "manifest/context/asset_index.hpp"
#include "framework/app.hpp"
#include "framework/gtk.hpp"
#include "lib/dispatch.hpp"

namespace {

using plexa::bench::median;

constexpr int kCalls = 250;
constexpr int kWarmUp = 500;
constexpr int kPairs = 5;
constexpr int kRounds = 41;
constexpr int kReportTimeoutMs = 120'000;

// The loop both pages run: `roundTrip()` is one awaited call; `nextBatch(ms)`
// reports the last batch's milliseconds (null before the first) and resolves
// to whether to time another.
std::string timing_loop(const std::string& round_trip, const std::string& next_batch) {
  return "(async () => {\n"
         "  const roundTrip = " + round_trip + ";\n"
         "  const nextBatch = " + next_batch + ";\n"
         "  for (let i = 0; i < " + std::to_string(kWarmUp) + "; ++i) await roundTrip();\n"
         "  let ms = null;\n"
         "  while (await nextBatch(ms)) {\n"
         "    const start = performance.now();\n"
         "    for (let i = 0; i < " + std::to_string(kCalls) + "; ++i) await roundTrip();\n"
         "    ms = performance.now() - start;\n"
         "  }\n"
         "})();\n";
}

// A child's side of its pipes to the parent: it reports each batch's time
// (-1 when it is ready for the first) and waits in its main loop for the
// parent's word: 'g' times one more batch, anything else ends the run.
class ParentLink {
 public:
  ParentLink(int from_parent, int to_parent) : from_parent_(from_parent), to_parent_(to_parent) {}

  void report_and_wait(double ms, std::function<void(bool go)> on_word) {
    const std::string line = std::to_string(ms) + "\n";
    (void)!::write(to_parent_, line.data(), line.size());
    on_word_ = std::move(on_word);
    g_unix_fd_add(from_parent_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this);
  }

 private:
  static gboolean on_readable(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<ParentLink*>(data);
    char word = 0;
    const bool go = ::read(fd, &word, 1) == 1 && word == 'g';
    std::exchange(self->on_word_, nullptr)(go);
    return G_SOURCE_REMOVE;
  }

  int from_parent_;
  int to_parent_;
  std::function<void(bool)> on_word_;
};

// The bench page in place of the built-in front end.
class BenchPages final : public plexa::fw::AssetSource {
 public:
  std::optional<std::string> get(std::string_view path) const override {
    const auto found = files_.find(std::string(path));
    if (found == files_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<std::string> list() const override { return {"/index.html", "/bench.js"}; }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }

 private:
  std::map<std::string, std::string> files_{
      {"/index.html", "<!doctype html><html><head><script src=\"bench.js\"></script></head><body></body></html>"},
      {"/bench.js", timing_loop("() => window.__PLEXA__.invoke('app_version')",
                                "(ms) => window.__PLEXA__.invoke('log_line', { line: String(ms === null ? -1 : ms) })")}};
};

[[noreturn]] void run_plexa_page(ParentLink& parent) {
  namespace fw = plexa::fw;
  auto backend = fw::make_gtk_backend();
  if (!backend) std::_Exit(3);
  fw::Context context = plexa::app_context_build(plexa::builtin_asset_index());
  context.assets = std::make_shared<BenchPages>();
  fw::AppBuilder builder;
  // The page's batch reports arrive as `log_line` (a command the pages may
  // call); every other call goes to the program's own dispatcher.
  builder.invoke_handler([&parent](const fw::App& app, fw::Invoke invoke) {
    if (invoke.command != "log_line") return plexa::lib_invoke_handler(app, std::move(invoke));
    parent.report_and_wait(std::atof(invoke.args.value("line", std::string("-1")).c_str()), [app, responder = invoke.responder](bool go) {
      responder.resolve(go);
      if (!go) app.exit(0);
    });
  });
  builder.setup([](const fw::App& app) -> std::expected<void, std::string> {
    fw::WindowSettings settings;
    settings.label = "main";
    auto window = fw::create_window(app, settings);
    if (!window) return std::unexpected(window.error());
    return {};
  });
  auto app = builder.build(std::move(context), std::move(*backend));
  if (!app) std::_Exit(4);
  fw::run(*app, {});
}

gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "0.99.0");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

gboolean on_batch(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* parent = static_cast<ParentLink*>(data);
  JSCContext* context = jsc_value_get_context(value);
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  parent->report_and_wait(jsc_value_is_number(value) ? jsc_value_to_double(value) : -1.0, [reply, context](bool go) {
    JSCValue* answer = jsc_value_new_boolean(context, go);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    g_object_unref(context);
    webkit_script_message_reply_unref(reply);
    if (!go) std::_Exit(0);
  });
  return TRUE;
}

[[noreturn]] void run_bare_page(ParentLink& parent) {
  if (!gtk_init_check(nullptr, nullptr)) std::_Exit(3);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const char* name : {"echo", "batch"}) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name, nullptr);
  }
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
  g_signal_connect(content, "script-message-with-reply-received::batch", G_CALLBACK(on_batch), &parent);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  const std::string page =
      "<!doctype html><html><head><script>" +
      timing_loop("() => window.webkit.messageHandlers.echo.postMessage('app_version')",
                  "(ms) => window.webkit.messageHandlers.batch.postMessage(ms === null ? -1 : ms)") +
      "</script></head><body></body></html>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "http://bench.invalid/");
  gtk_main();
  std::_Exit(5);
}

// Nanoseconds on a CPU of every thread of `root` and its descendants (the
// UI process, its web and network processes), from the scheduler's counts.
std::uint64_t cpu_ns_of_tree(pid_t root) {
  namespace fs = std::filesystem;
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto after_name = line.rfind(')');
    if (after_name == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    if (std::sscanf(line.c_str() + after_name + 1, " %c %d", &state, &parent) == 2) {
      children[parent].push_back(std::stoi(name));
    }
  }
  std::uint64_t total = 0;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      std::ifstream schedstat(task.path() / "schedstat");
      std::uint64_t on_cpu = 0;
      if (schedstat >> on_cpu) total += on_cpu;
    }
    const auto found = children.find(pid);
    if (found != children.end()) pending.insert(pending.end(), found->second.begin(), found->second.end());
  }
  return total;
}

// One batch's cost: its wall time as the page measured it and the CPU time
// its processes spent, in milliseconds.
struct Batch {
  double wall_ms;
  double cpu_ms;
};

// One page in a child process of its own, driven batch by batch.
class PageChild {
 public:
  explicit PageChild(void (*page)(ParentLink&)) {
    const plexa::bench::ForkedChild child = plexa::bench::fork_with_pipes([page](int from_parent, int to_parent) {
      ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
      ParentLink link(from_parent, to_parent);
      page(link);
    });
    pid_ = child.pid;
    to_child_ = child.to_child;
    from_child_ = child.from_child;
  }
  ~PageChild() {
    if (to_child_ >= 0) (void)!::write(to_child_, "q", 1);
    if (pid_ > 0 && !exited_within(5'000)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
  }
  PageChild(const PageChild&) = delete;
  PageChild& operator=(const PageChild&) = delete;

  // Waits for the page's first report: it has loaded and warmed up.
  bool ready() { return next_report().has_value(); }

  // One more batch of calls.
  std::optional<Batch> time_batch() {
    const std::uint64_t cpu_before = cpu_ns_of_tree(pid_);
    if (::write(to_child_, "g", 1) != 1) return std::nullopt;
    const std::optional<double> wall_ms = next_report();
    if (!wall_ms || *wall_ms <= 0) return std::nullopt;
    return Batch{*wall_ms, static_cast<double>(cpu_ns_of_tree(pid_) - cpu_before) / 1e6};
  }

 private:
  std::optional<double> next_report() {
    if (pid_ <= 0) return std::nullopt;
    std::string line;
    char c = 0;
    pollfd readable{from_child_, POLLIN, 0};
    while (::poll(&readable, 1, kReportTimeoutMs) == 1 && ::read(from_child_, &c, 1) == 1) {
      if (c == '\n') return std::atof(line.c_str());
      line += c;
    }
    return std::nullopt;
  }

  bool exited_within(int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
      ::usleep(10'000);
    }
    return false;
  }

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

// The rounds of one pair of page processes, appended to `rounds`; false when
// a page did not report.
struct Round {
  Batch plexa;
  Batch bare;
};
bool run_pair(std::vector<Round>& rounds) {
  PageChild plexa(run_plexa_page);
  PageChild bare(run_bare_page);
  if (!plexa.ready() || !bare.ready()) return false;
  for (int round = 0; round < kRounds; ++round) {
    // A B B A: each side goes first as often as the other.
    const bool plexa_first = (round % 2) == 0;
    const std::optional<Batch> first = (plexa_first ? plexa : bare).time_batch();
    const std::optional<Batch> second = (plexa_first ? bare : plexa).time_batch();
    if (!first || !second) return false;
    rounds.push_back(plexa_first ? Round{*first, *second} : Round{*second, *first});
  }
  return true;
}

void BM_InlineCommandAgainstBareMessage(benchmark::State& state) {
  for (auto _ : state) {
    // Fresh processes per pair: where the scheduler puts them and when the
    // engine tiers up or collects differ from one pair to the next.
    std::vector<Round> rounds;
    for (int pair = 0; pair < kPairs; ++pair) {
      if (!run_pair(rounds)) {
        state.SkipWithError("a page did not report (no display? run under scripts/with-display)");
        return;
      }
    }
    std::vector<double> plexa_ms, bare_ms, ratios;
    double total_ms = 0, plexa_cpu_ms = 0, bare_cpu_ms = 0;
    for (const Round& round : rounds) {
      plexa_ms.push_back(round.plexa.wall_ms);
      bare_ms.push_back(round.bare.wall_ms);
      ratios.push_back(round.plexa.wall_ms / round.bare.wall_ms);
      plexa_cpu_ms += round.plexa.cpu_ms;
      bare_cpu_ms += round.bare.cpu_ms;
      total_ms += round.plexa.wall_ms + round.bare.wall_ms;
    }
    state.SetIterationTime(total_ms / 1000.0);
    std::vector<double> sorted = ratios;
    std::ranges::sort(sorted);
    const double low_quartile = sorted[sorted.size() / 4], high_quartile = sorted[sorted.size() * 3 / 4];
    std::printf(
        "inline command / bare message: %.3fx round trip (median of %zu rounds of %d calls in %d process pairs, "
        "quartiles %.3fx-%.3fx), %.3fx CPU time\n",
        median(ratios), ratios.size(), kCalls, kPairs, low_quartile, high_quartile, plexa_cpu_ms / bare_cpu_ms);
    state.counters["plexa_us"] = median(plexa_ms) * 1000.0 / kCalls;
    state.counters["bare_us"] = median(bare_ms) * 1000.0 / kCalls;
    state.counters["plexa_over_bare"] = median(ratios);
    state.counters["cpu_plexa_over_bare"] = plexa_cpu_ms / bare_cpu_ms;
  }
}

}  // namespace

BENCHMARK(BM_InlineCommandAgainstBareMessage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
