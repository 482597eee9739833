// Messages between two real pages on the GTK backend, through the program's
// own dispatcher and command authority: the main window and a window
// labelled like the build panel's overlay. The pages call the host's
// commands from their scripts and tell the status log what they received;
// the host side only opens the windows and reads the log at the end.
//
// run() never returns, so every app runs in a death-test child and reports
// through its exit code (and the log, on standard error).
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "manifest/context/app_context.hpp"
#include "manifest/context/asset_index.hpp"
#include "framework/app.hpp"
#include "framework/gtk.hpp"
#include "core/core.hpp"
#include "lib/dispatch.hpp"
#include "core/status.hpp"
#include "temp_dir.hpp"
#include "../../unit/framework/memory_assets.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMainPage =
    R"(<!doctype html><html><head><script src="main.js"></script></head><body>main</body></html>)";
constexpr const char* kPanelPage =
    R"(<!doctype html><html><head><script src="panel.js"></script></head><body>panel</body></html>)";

// Shared by both pages: `say` writes a line to the host's log, `outcome`
// turns a call into "ok <value>" or "refused <text>".
constexpr const char* kCommon = R"(
const api = window.__PLEXA__;
const say = (line) => api.invoke('log_line', { line });
const outcome = (promise) => promise.then((value) => 'ok ' + JSON.stringify(value), (error) => 'refused ' + error);
)";

// The main page answers the panel's questions and, once the panel said it
// listens, publishes on the shared and the panel channels in every scope.
constexpr const char* kMainScript = R"(
const heard = [];
async function publish() {
  await api.invoke('broadcast', { channel: 'vorta:gameState', payload: 1 });
  await api.invoke('broadcast_to', { channel: 'native:preview', payload: 2, scope: 'main' });
  await api.invoke('broadcast_to', { channel: 'native:preview', payload: 3, scope: 'panels:build' });
  await api.invoke('broadcast_to', { channel: 'native:preview', payload: 4, scope: 'overlays' });
  await api.invoke('broadcast_to', { channel: 'native:preview', payload: 5, scope: 'panels:gold-read, build' });
  say('main: broadcast on a panel channel ' +
      await outcome(api.invoke('broadcast', { channel: 'native:preview', payload: 6 })));
  say('main: core_forward ' + await outcome(api.invoke('core_forward', { channel: 'ask', payload: 7 })));
  await api.invoke('broadcast', { channel: 'vorta-update:state', payload: 'done' });
}
const answers = {
  ready: { ok: true, value: 'go' },
  ask: { ok: true, value: 'answer' },
  refuse: { ok: false, value: 'not now' },
  number: { ok: false, value: 42 },
};
(async () => {
  await api.listen('vorta:gameState', (event) => heard.push('gameState ' + event.payload));
  await api.listen('native:preview', (event) => heard.push('preview ' + event.payload), { target: 'main' });
  await api.listen('vorta-update:state', () => say('main: heard ' + heard.join(', ')));
  await api.listen('core:request', async (event) => {
    const { id, channel, payload, sender } = event.payload;
    say(`main: core:request ${channel} ${JSON.stringify(payload)} from ${sender}`);
    await api.invoke('core_reply', { id, ...answers[channel] });
    if (channel === 'ready') publish();
  });
  say('main: listening');
})();
)";

// The panel listens for its own label, tells the main page it is ready, and
// once the main page is done asks it questions and tries the main page's
// commands. The main page's answer to "ready" and its events after it come
// to the panel by different ways, in either order: the panel's line about
// the answer goes first all the same.
constexpr const char* kPanelScript = R"(
const heard = [];
let readySaid;
async function afterwards() {
  await readySaid;
  say('panel: heard ' + heard.join(', '));
  say('panel: ask ' + await outcome(api.invoke('core_forward', { channel: 'ask', payload: { q: 1 } })));
  say('panel: refuse ' + await outcome(api.invoke('core_forward', { channel: 'refuse', payload: null })));
  say('panel: number ' + await outcome(api.invoke('core_forward', { channel: 'number', payload: null })));
  say('panel: broadcast_to ' + await outcome(
      api.invoke('broadcast_to', { channel: 'vorta:gameState', payload: 0, scope: 'main' })));
  say('panel: core_reply ' + await outcome(api.invoke('core_reply', { id: 0, ok: true, value: null })));
  say('panel: done');
}
(async () => {
  await api.listen('vorta:gameState', (event) => heard.push('gameState ' + event.payload));
  await api.listen('native:preview', (event) => heard.push('preview ' + event.payload), { target: 'overlay-build' });
  await api.listen('vorta-update:state', afterwards);
  readySaid = outcome(api.invoke('core_forward', { channel: 'ready', payload: null }))
      .then((answer) => say('panel: ready ' + answer));
})();
)";

std::unique_ptr<fw::Backend> backend() {
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  auto made = fw::make_gtk_backend();
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    std::_Exit(5);
  }
  return std::move(*made);
}

// The program's context (its page policy and command authority) with the two
// test pages as the asset source; `authority` false lets every call through
// to the dispatcher.
fw::Context pages_context(bool authority) {
  fw::Context context = app_context_build(builtin_asset_index());
  context.assets = std::make_shared<fw::test::MemoryAssets>(std::map<std::string, std::string>{
      {"/main.html", kMainPage},
      {"/panel.html", kPanelPage},
      {"/main.js", std::string(kCommon) + kMainScript},
      {"/panel.js", std::string(kCommon) + kPanelScript}});
  if (!authority) context.authority = nullptr;
  return context;
}

// The messages of the "[core]" lines, in order.
std::vector<std::string> page_lines(const Core& core) {
  std::vector<std::string> lines;
  for (const std::string& line : status_log_copy(core.status)) {
    const auto at = line.find(" [core] ");
    if (at != std::string::npos) lines.push_back(line.substr(at + 8));
  }
  return lines;
}

bool has_line(const Core& core, std::string_view text) {
  const auto lines = page_lines(core);
  return std::ranges::find(lines, text) != lines.end();
}

// The lines of one page ("main: " or "panel: "), in order. Each page's lines
// keep their order; how the two pages' lines interleave is up to timing.
std::vector<std::string> lines_of(const std::vector<std::string>& lines, std::string_view page) {
  std::vector<std::string> kept;
  std::ranges::copy_if(lines, std::back_inserter(kept), [&](const std::string& line) { return line.starts_with(page); });
  return kept;
}

bool same_conversation(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  return lines.size() == expected.size() && lines_of(lines, "main: ") == lines_of(expected, "main: ") &&
         lines_of(lines, "panel: ") == lines_of(expected, "panel: ");
}

std::expected<fw::Window, std::string> open_page(const fw::App& app, const std::string& label, const std::string& url) {
  fw::WindowSettings settings;
  settings.label = label;
  settings.url = url;
  settings.inner_size = fw::LogicalSize{320, 240};
  return fw::create_window(app, settings);
}

// Opens the main page, then the panel once the main page listens; ends the
// run with 0 when the log holds exactly `expected` after the panel is done.
[[noreturn]] void run_pages(bool authority, std::vector<std::string> expected) {
  const test::TempDir store;
  fw::AppBuilder builder;
  builder.invoke_handler(lib_invoke_handler);
  builder.setup([&store, expected](const fw::App& app) -> std::expected<void, std::string> {
    auto core = std::make_shared<Core>(store.path(), std::nullopt, std::make_shared<common::SystemClock>());
    app.manage(core);
    if (auto main = open_page(app, "main", "main.html"); !main) return std::unexpected(main.error());
    app.spawn_task([app, core, expected] {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      auto wait_for = [&](std::string_view line) {
        while (!has_line(*core, line) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return has_line(*core, line);
      };
      const bool done =
          wait_for("main: listening") &&
          static_cast<bool>(app.run_on_main([app] { (void)open_page(app, "overlay-build", "panel.html"); })) &&
          wait_for("panel: done");
      std::this_thread::sleep_for(200ms);  // a stray line would come now
      const auto lines = page_lines(*core);
      for (const auto& line : lines) std::fprintf(stderr, "log: %s\n", line.c_str());
      const bool good = done && same_conversation(lines, expected);
      std::fprintf(stderr, good ? "verdict: as expected\n" : "verdict: differs\n");
      app.exit(good ? 0 : 3);
    });
    return {};
  });
  auto app = builder.build(pages_context(authority), backend());
  if (!app) std::_Exit(6);
  fw::run(*app, [](const fw::App&, const fw::RunEvent&) {});
}

// What the two pages log, each in this order, given the panel's refusal of
// the main page's commands.
std::vector<std::string> conversation(const std::string& panel_refusal_of_broadcast_to,
                                      const std::string& panel_refusal_of_core_reply) {
  return {
      "main: listening",
      "main: core:request ready null from overlay-build",
      "panel: ready ok \"go\"",
      "main: broadcast on a panel channel refused broadcast: native:preview is not a broadcast channel",
      "main: core_forward refused the main window answers its own channels",
      // Each page hears the shared channel; of the panel channel, what its
      // labelled listener admits: "main" only the main page, the panel's own
      // name and "overlays" only the panel, a list without it neither.
      "main: heard gameState 1, preview 2",
      "panel: heard gameState 1, preview 3, preview 4",
      "main: core:request ask {\"q\":1} from overlay-build",
      "panel: ask ok \"answer\"",
      "main: core:request refuse null from overlay-build",
      "panel: refuse refused not now",
      "main: core:request number null from overlay-build",
      "panel: number refused failed",
      "panel: broadcast_to refused " + panel_refusal_of_broadcast_to,
      "panel: core_reply refused " + panel_refusal_of_core_reply,
      "panel: done",
  };
}

TEST(TwoPages, BroadcastsReachTheirScopeAndThePanelsQuestionsAreAnsweredOrRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_pages(true, conversation("Command broadcast_to not allowed by ACL",
                                           "Command core_reply not allowed by ACL")),
              testing::ExitedWithCode(0), "verdict: as expected");
}

// Past the command authority, the dispatcher's own main-window guard still
// turns the panel away from the main page's commands.
TEST(TwoPages, WithoutTheAuthorityTheMainWindowGuardRefusesThePanel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_pages(false, conversation("only the main window may drive the overlay",
                                            "only the main window may drive the overlay")),
              testing::ExitedWithCode(0), "verdict: as expected");
}

}  // namespace
}  // namespace plexa
