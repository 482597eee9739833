// The ad rail's top-frame rule as WebKit itself enforces it: a child webview
// on the GTK backend with the rule the rail is given is sent to each address
// in turn, and what WebKit did with it (refused it before its request left,
// or let it go on) is checked against what the rail must allow.
//
// run() never returns, so the app runs in a death-test child and reports
// through its exit code (and its verdicts, on standard error).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/child_webview.hpp"
#include "framework/gtk.hpp"
#include "loopback_port.hpp"
#include "online/ads.hpp"
#include "temp_dir.hpp"
#include "../../unit/framework/memory_assets.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string url;
  bool allowed;
};

std::vector<Case> cases() {
  const std::string host = ads_site_host();
  return {
      {"https://" + host + "/app-ads/?lang=ja", true},
      {"https://" + host + "/app-ads/", true},
      {"https://" + host + ":443/app-ads", true},
      {"https://" + host + "/app-ads#top", true},
      {"https://" + host + ":8443/app-ads/", false},
      {"https://user@" + host + "/app-ads/", false},
      {"https://user:pass@" + host + "/app-ads/", false},
      {"https://" + host + "/app-adsx", false},
      {"https://" + host + "/APP-ADS/", false},
      {"https://" + host + ".evil.example/app-ads/", false},
      {"https://evil.example/?https://" + host + "/app-ads/", false},
      {"https://evil.example/" + host + "/app-ads/", false},
      {"https://" + host + "/premium/?utm_source=app", false},
      {"http://" + host + "/app-ads/", false},
      {"https://elsewhere.example/app-ads/", false},
  };
}

// What the view made of the last address it was sent to.
struct Verdicts {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<bool> last;  // refused: false; went on (loaded, or failed on the network): true

  void heard(bool went_on) {
    {
      std::lock_guard lock(mutex);
      last = went_on;
    }
    changed.notify_all();
  }
  std::optional<bool> take() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 60s, [&] { return last.has_value(); });
    return std::exchange(last, std::nullopt);
  }
};

void run_rule_app() {
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  auto made = fw::make_gtk_backend();
  if (!made) std::_Exit(5);
  fw::Context context;
  context.product_name = "Plexa Test";
  context.identifier = "com.plexa.ad-rule-test";
  context.assets =
      std::make_shared<fw::test::MemoryAssets>(std::map<std::string, std::string>{{"/index.html", "<p>app"}});
  auto verdicts = std::make_shared<Verdicts>();
  // Every address that goes on fails at once at this proxy, which takes no
  // connection: the rule is applied before the request would leave.
  auto proxy = std::make_shared<test::RefusingLoopbackPort>();
  fw::AppBuilder builder;
  builder.setup([verdicts, proxy](const fw::App& app) -> std::expected<void, std::string> {
    fw::WindowSettings settings;
    settings.label = "main";
    settings.inner_size = fw::LogicalSize{600, 400};
    if (auto window = fw::create_window(app, settings); !window) return std::unexpected(window.error());
    fw::ChildWebviewSettings child;
    child.label = std::string(ads_label);
    child.parent = "main";
    child.url = "data:text/html,<p>start";
    child.position = {300, 0};
    child.size = {300, 400};
    child.proxy = fw::web_proxy_through("http://127.0.0.1:" + std::to_string(proxy->port()));
    child.top_frame_documents = ads_top_frame_documents();
    child.on_refused_navigation = [verdicts](const fw::Navigation&) { verdicts->heard(false); };
    child.on_load_failed = [verdicts](const std::string&, const std::string&) { verdicts->heard(true); };
    child.on_page_load = [verdicts](const fw::PageLoad& load) {
      if (load.phase == fw::PageLoad::Phase::finished) verdicts->heard(true);
    };
    if (auto view = fw::create_child_webview(app, child); !view) return std::unexpected(view.error());
    app.spawn_task([app, verdicts] {
      auto view = fw::get_child_webview(app, std::string(ads_label));
      bool all = view && verdicts->take().has_value();  // the start page
      for (const Case& c : cases()) {
        if (!view || !view->navigate(c.url)) return app.exit(6);
        const auto verdict = verdicts->take();
        const bool matches = verdict == c.allowed;
        all = all && matches;
        std::fprintf(stderr, "verdict: %s %s%s\n", c.url.c_str(),
                     !verdict ? "none" : *verdict ? "went on" : "refused", matches ? "" : "  <-- wrong");
      }
      app.exit(all ? 0 : 3);
    });
    return {};
  });
  auto app = builder.build(std::move(context), std::move(*made));
  if (!app) std::_Exit(6);
  fw::run(*app, [](const fw::App&, const fw::RunEvent&) {});
}

TEST(AdRailRule, WebKitLetsTheTopFrameLoadOnlyTheAdPage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_rule_app(), testing::ExitedWithCode(0), "verdict: ");
}

}  // namespace
}  // namespace plexa
