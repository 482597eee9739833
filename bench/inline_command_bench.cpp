// An inline command's round trip from a page, against the bare WebKitGTK
// message round trip. Needs a display: run it under scripts/with-display.
//
//   plexa: the page awaits `app_version` N times through window.__PLEXA__
//          (a fetch to ipc://localhost, the command authority, the
//          dispatcher, the JSON answer), in a window of the program's own
//          context;
//   bare:  a page of a plain WebKitWebView awaits N replies of a script
//          message handler that answers the same text
//          (window.webkit.messageHandlers, with reply).
//
// Each side runs in a child process of its own (a GTK main loop per process,
// and the framework's run loop never returns); the page times its N calls
// with performance.now() after a warm-up and reports the total.
//
// Counters: plexa_us and bare_us per round trip, plexa_over_bare their ratio.
//
// Where the time went (perf record -g over the whole run, the pages' web
// processes included):
//   before: every call was a fetch to ipc://localhost: a request with a body
//           stream, a response with headers read back through
//           Response.text(), CORS checks of the answer, and four or more
//           messages between the web process and the host per call against
//           the bare side's one message and its reply. The host's own work
//           (authority, dispatcher, JSON) stayed under 1% of the samples;
//           512 vs 200 us a call (2.56x) on a loaded machine.
//   after:  a call is one message of the page through the web-process
//           extension and its reply, the same path as the bare side; the
//           host's part is still under 1% of the samples, the rest is
//           WebKit's and the page's. 147-203 vs 113-172 us a call
//           (0.87x-1.30x, most runs 1.17x-1.26x) on the same machine at a
//           load of 15-25; run it on a quiet machine for a steady figure.

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "context/app_context.hpp"
#include "context/asset_index.hpp"
#include "framework/app.hpp"
#include "framework/gtk.hpp"
#include "lib/dispatch.hpp"

namespace {

constexpr int kCalls = 2000;
constexpr int kWarmUp = 100;

// The timing loop both pages run: `roundTrip()` is one awaited call.
std::string timing_loop(const std::string& round_trip, const std::string& report) {
  return "(async () => {\n"
         "  const roundTrip = " + round_trip + ";\n"
         "  for (let i = 0; i < " + std::to_string(kWarmUp) + "; ++i) await roundTrip();\n"
         "  const start = performance.now();\n"
         "  for (let i = 0; i < " + std::to_string(kCalls) + "; ++i) await roundTrip();\n"
         "  const ms = performance.now() - start;\n"
         "  " + report + ";\n"
         "})();\n";
}

void write_result(int fd, double ms) {
  const std::string line = std::to_string(ms) + "\n";
  (void)!::write(fd, line.data(), line.size());
}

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
                                "window.__PLEXA__.invoke('log_line', { line: String(ms) })")}};
};

[[noreturn]] void run_plexa_page(int fd) {
  namespace fw = plexa::fw;
  auto backend = fw::make_gtk_backend();
  if (!backend) std::_Exit(3);
  fw::Context context = plexa::app_context_build(plexa::builtin_asset_index());
  context.assets = std::make_shared<BenchPages>();
  fw::AppBuilder builder;
  // The page's report arrives as `log_line`; every other call goes to the
  // program's own dispatcher.
  builder.invoke_handler([fd](const fw::App& app, fw::Invoke invoke) {
    if (invoke.command != "log_line") return plexa::lib_invoke_handler(app, std::move(invoke));
    write_result(fd, std::atof(invoke.args.value("line", std::string("0")).c_str()));
    invoke.responder.resolve(nullptr);
    app.exit(0);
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

gboolean on_done(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer fd) {
  write_result(GPOINTER_TO_INT(fd), jsc_value_to_double(value));
  std::fflush(nullptr);
  std::_Exit(0);
}

[[noreturn]] void run_bare_page(int fd) {
  if (!gtk_init_check(nullptr, nullptr)) std::_Exit(3);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const char* name : {"echo", "done"}) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name, nullptr);
  }
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
  g_signal_connect(content, "script-message-with-reply-received::done", G_CALLBACK(on_done), GINT_TO_POINTER(fd));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  const std::string page =
      "<!doctype html><html><head><script>" +
      timing_loop("() => window.webkit.messageHandlers.echo.postMessage('app_version')",
                  "window.webkit.messageHandlers.done.postMessage(ms)") +
      "</script></head><body></body></html>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "http://bench.invalid/");
  gtk_main();
  std::_Exit(5);
}

// Runs one page in a child process; the milliseconds its N calls took.
std::optional<double> time_page_in_child(void (*page)(int fd)) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    page(fds[1]);
  }
  ::close(fds[1]);
  std::optional<double> ms;
  pollfd ready{fds[0], POLLIN, 0};
  char text[64] = {};
  if (child > 0 && ::poll(&ready, 1, 120'000) == 1 && ::read(fds[0], text, sizeof(text) - 1) > 0) {
    ms = std::atof(text);
  }
  ::close(fds[0]);
  if (child > 0) {
    if (!ms) ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return ms;
}

void BM_InlineCommandAgainstBareMessage(benchmark::State& state) {
  double plexa_ms = 0, bare_ms = 0;
  for (auto _ : state) {
    const auto plexa = time_page_in_child(run_plexa_page);
    const auto bare = time_page_in_child(run_bare_page);
    if (!plexa || !bare) {
      state.SkipWithError("a page did not report (no display? run under scripts/with-display)");
      return;
    }
    plexa_ms += *plexa;
    bare_ms += *bare;
    state.SetIterationTime((*plexa + *bare) / 1000.0);
  }
  const double runs = static_cast<double>(state.iterations()) * kCalls;
  state.counters["plexa_us"] = plexa_ms * 1000.0 / runs;
  state.counters["bare_us"] = bare_ms * 1000.0 / runs;
  state.counters["plexa_over_bare"] = plexa_ms / bare_ms;
}

}  // namespace

BENCHMARK(BM_InlineCommandAgainstBareMessage)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
