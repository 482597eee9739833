// What the built-in page shows before its modules run, in a real WebKitGTK
// window: the main window's page its title bar, a panel's page none of the
// main page's chrome. A panel is shown as soon as the main page places it,
// while its page may still be loading the modules that draw the panel, so
// the document alone must already be a panel's.
//
// The page's own main module is swapped for a probe that runs where it would
// and tells the status log what the document shows. run() never returns, so
// the app runs in a death-test child and reports through its exit code.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "core/core.hpp"
#include "core/status.hpp"
#include "framework/app.hpp"
#include "framework/gtk.hpp"
#include "lib/dispatch.hpp"
#include "manifest/context/app_context.hpp"
#include "manifest/context/asset_index.hpp"
#include "temp_dir.hpp"
#include "../../unit/framework/memory_assets.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;

// The main page's chrome, each with whether the document shows it: laid out
// with a size and not hidden by style.
constexpr const char* kProbe = R"(
const chrome = ["title-bar", "view", "notice", "ad-rail", "bundle-banner"].filter((id) => {
  const element = document.getElementById(id);
  if (!element) return false;
  const box = element.getBoundingClientRect();
  return box.width > 0 && box.height > 0 && getComputedStyle(element).visibility !== "hidden";
});
window.__PLEXA__.invoke("log_line", { line: `${location.hash || "#"} shows [${chrome.join(", ")}]` });
)";

// The built-in files, with the probe in place of the main module.
fw::Context probed_context() {
  fw::Context context = app_context_build(builtin_asset_index());
  const AssetIndexSource builtin(builtin_asset_index());
  std::map<std::string, std::string> files;
  for (const std::string& path : builtin.list()) files[path] = builtin.get(path).value_or("");
  files["/assets/main.js"] = kProbe;
  context.assets = std::make_shared<fw::test::MemoryAssets>(std::move(files));
  context.authority = nullptr;
  return context;
}

std::vector<std::string> probe_lines(const Core& core) {
  std::vector<std::string> lines;
  for (const std::string& line : status_log_copy(core.status)) {
    if (const auto at = line.find(" [core] #"); at != std::string::npos) lines.push_back(line.substr(at + 8));
  }
  return lines;
}

// Opens the main window's page and a panel's; ends the run with 0 when each
// told what `expected` says.
[[noreturn]] void run_probes(std::map<std::string, std::string> expected) {
  const test::TempDir store;
  fw::AppBuilder builder;
  builder.invoke_handler(lib_invoke_handler);
  builder.setup([&store, expected](const fw::App& app) -> std::expected<void, std::string> {
    auto core = std::make_shared<Core>(store.path(), std::nullopt, std::make_shared<common::SystemClock>());
    app.manage(core);
    for (const auto& [label, url] : {std::pair{"main", "index.html"},
                                     std::pair{"overlay-build", "index.html#/overlay/tool/build"}}) {
      fw::WindowSettings settings;
      settings.label = label;
      settings.url = url;
      settings.inner_size = fw::LogicalSize{640, 560};
      if (auto window = fw::create_window(app, settings); !window) return std::unexpected(window.error());
    }
    app.spawn_task([app, core, expected] {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (probe_lines(*core).size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      std::map<std::string, std::string> told;
      for (const std::string& line : probe_lines(*core)) {
        std::fprintf(stderr, "log: %s\n", line.c_str());
        told[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
      }
      const bool good = told == expected;
      std::fprintf(stderr, good ? "verdict: as expected\n" : "verdict: differs\n");
      app.exit(good ? 0 : 3);
    });
    return {};
  });
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  auto backend = fw::make_gtk_backend();
  if (!backend) std::_Exit(5);
  auto app = builder.build(probed_context(), std::move(*backend));
  if (!app) std::_Exit(6);
  fw::run(*app, [](const fw::App&, const fw::RunEvent&) {});
}

TEST(PageBeforeItsModules, TheMainWindowShowsItsTitleBarAndAPanelNoneOfTheMainPagesChrome) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_probes({{"#", "shows [title-bar, view]"}, {"#/overlay/tool/build", "shows []"}}),
              testing::ExitedWithCode(0), "verdict: as expected");
}

}  // namespace
}  // namespace plexa
