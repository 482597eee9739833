// A child webview on WebKitGTK: its page has no bridge and none of the app's
// schemes, its frames load inside it while its refused top-frame navigations
// reach the hook with the user's gesture, its new windows without a click
// never open, and its data folder is private.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "framework/app.hpp"
#include "framework/child_webview.hpp"
#include "framework/gtk.hpp"
#include "env_guard.hpp"
#include "temp_dir.hpp"
#include "run_limit.hpp"
#include "../../unit/framework/memory_assets.hpp"

namespace plexa::fw {
namespace {

constexpr const char* kChildPage =
    "data:text/html,<iframe srcdoc=\"<script>parent.postMessage('srcdoc','*');"
    "location.href='https://frame.invalid/';</script>\"></iframe><script>"
    "window.probe={bridge:typeof window.__PLEXA__,ipcFunction:typeof window.__plexa_ipc};"
    "const leave=()=>{if(!window.probe.done||!window.probe.frame)return;"
    "window.open('https://popup.invalid/');location.href='https://away.invalid/';};"
    "addEventListener('message',e=>{window.probe.frame=e.data;leave();});"
    "const tryFetch=(u,k)=>fetch(u,{method:'POST',body:'{}'}).then(()=>window.probe[k]='reached',"
    "()=>window.probe[k]='blocked');"
    "Promise.all([tryFetch('ipc://localhost/add','ipc'),tryFetch('plasset://localhost/x','plasset'),"
    "tryFetch('native://localhost/index.html','native')]).then(()=>{window.probe.done=true;leave();});"
    "</script>";

constexpr const char* kAllowedDocuments = "^https://allowed\\.invalid/";

// What the view's hooks heard.
struct Seen {
  std::atomic<bool> new_window{false};
  std::atomic<int> script_navigations{0};
  std::atomic<int> other_refusals{0};
};

// Ends the run with 0 when the page saw what a child webview's page must
// see, kept its data where it belongs and stayed where it was; else 3.
void give_verdict(const App& app, const Seen& seen, const std::filesystem::path& data_dir,
                  const std::filesystem::path& temp_dir) {
  auto ads = get_child_webview(app, "ads");
  if (!ads) return app.exit(3);
  auto probe = std::make_shared<std::promise<common::Json>>();
  (void)ads->eval("window.probe", [probe](std::expected<common::Json, std::string> result) {
    probe->set_value(result.value_or(common::Json(nullptr)));
  });
  const common::Json got = probe->get_future().get();
  struct stat info{};
  const bool private_data =
      data_dir.empty() ? std::filesystem::is_empty(temp_dir) && !std::filesystem::exists("content-rules")
                       : ::stat(data_dir.c_str(), &info) == 0 && (info.st_mode & 0777) == 0700;
  const common::Json expected = {{"bridge", "undefined"}, {"ipcFunction", "undefined"}, {"ipc", "blocked"},
                                 {"plasset", "blocked"},  {"native", "blocked"},         {"frame", "srcdoc"},
                                 {"done", true}};
  std::fprintf(stderr, "probe: %s private=%d others=%d url=%s\n", got.dump().c_str(), private_data,
               seen.other_refusals.load(), ads->url().value_or("?").substr(0, 5).c_str());
  const bool stayed = ads->url().value_or("").starts_with("data:");
  // WebKit's pop-up blocker drops a window.open that no click started
  // before any hook sees it.
  app.exit(got == expected && private_data && stayed && !seen.new_window && seen.other_refusals == 0 ? 0 : 3);
}

// Without a data folder (`data_dir` empty) the view keeps nothing: its rule
// is compiled in a temporary folder under `temp_dir`, gone once it is in use.
// Every rule refuses the page's navigation to away.invalid, the page's last
// step once its fetches have ended and its frame has spoken: the verdict
// comes when the hook hears of that navigation, however long that takes.
void run_child_webview(const std::filesystem::path& data_dir, const std::filesystem::path& temp_dir,
                       const std::string& allowed_documents = kAllowedDocuments) {
  test::end_without_a_verdict_after_a_limit();
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  ::setenv("TMPDIR", temp_dir.c_str(), 1);
  auto made = make_gtk_backend();
  if (!made) std::_Exit(5);
  Context context;
  context.product_name = "Plexa Test";
  context.identifier = "com.plexa.child-test";
  context.assets = std::make_shared<test::MemoryAssets>(std::map<std::string, std::string>{{"/index.html", "<p>app"}});
  auto seen = std::make_shared<Seen>();
  AppBuilder builder;
  builder.setup([data_dir, temp_dir, allowed_documents, seen](const App& app) -> std::expected<void, std::string> {
    WindowSettings settings;
    settings.label = "main";
    settings.inner_size = LogicalSize{600, 400};
    if (auto window = create_window(app, settings); !window) return std::unexpected(window.error());
    ChildWebviewSettings child;
    child.label = "ads";
    child.parent = "main";
    child.url = kChildPage;
    child.position = {300, 0};
    child.size = {300, 400};
    child.data_dir = data_dir;
    child.top_frame_documents = allowed_documents;
    child.on_refused_navigation = [app, seen, data_dir, temp_dir](const Navigation& navigation) {
      if (navigation.url != "https://away.invalid/" || navigation.user_gesture) {
        ++seen->other_refusals;
        return;
      }
      // The verdict waits for the page's answer, which comes on this thread.
      if (seen->script_navigations++ == 0) {
        app.spawn_task([app, seen, data_dir, temp_dir] { give_verdict(app, *seen, data_dir, temp_dir); });
      }
    };
    child.on_new_window = [seen](const std::string& url) {
      if (url == "https://popup.invalid/") seen->new_window = true;
    };
    auto view = create_child_webview(app, child);
    if (!view) return std::unexpected(view.error());
    return {};
  });
  auto app = builder.build(std::move(context), std::move(*made));
  if (!app) std::_Exit(6);
  run(*app, [](const App&, const RunEvent&) {});
}

TEST(GtkChildWebview, NoBridgeNoAppSchemesFramesLoadAndRefusedScriptNavigationsReachTheHookWithoutAGesture) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  plexa::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "tmp");
  EXPECT_EXIT(run_child_webview(dir.path() / "ads-webview", dir.path() / "tmp"), testing::ExitedWithCode(0), "probe: ");
}

TEST(GtkChildWebview, WithoutADataFolderItKeepsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  plexa::test::TempDir dir;
  EXPECT_EXIT(run_child_webview({}, dir.path()), testing::ExitedWithCode(0), "probe: ");
}

// The compiled rules kept in a data folder: each file's name and when it was
// written.
std::map<std::string, std::filesystem::file_time_type> kept_rules(const std::filesystem::path& data_dir) {
  std::map<std::string, std::filesystem::file_time_type> kept;
  for (const auto& file : std::filesystem::directory_iterator(data_dir / "content-rules")) {
    kept.emplace(file.path().filename().string(), file.last_write_time());
  }
  return kept;
}

// A rule compiled on one start is used as it is on the next; a rule of
// another source is compiled anew and the one it replaces is dropped.
TEST(GtkChildWebview, ARuleKeptFromAnEarlierStartIsReusedUntilItsSourceChanges) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each start's child runs this body again up to its own statement: the
  // folder the starts share reaches it through the environment.
  constexpr const char* kSharedFolder = "PLEXA_TEST_KEPT_RULES_FOLDER";
  std::optional<plexa::test::TempDir> dir;
  plexa::test::EnvGuard env;
  if (!::getenv(kSharedFolder)) env.set(kSharedFolder, dir.emplace().path().string());
  const std::filesystem::path shared = ::getenv(kSharedFolder);
  const std::filesystem::path data_dir = shared / "ads-webview";
  std::filesystem::create_directories(shared / "tmp");

  EXPECT_EXIT(run_child_webview(data_dir, shared / "tmp"), testing::ExitedWithCode(0), "probe: ");
  const auto first = kept_rules(data_dir);
  ASSERT_EQ(first.size(), 1u);

  EXPECT_EXIT(run_child_webview(data_dir, shared / "tmp"), testing::ExitedWithCode(0), "probe: ");
  EXPECT_EQ(kept_rules(data_dir), first);

  EXPECT_EXIT(run_child_webview(data_dir, shared / "tmp", "^https://elsewhere\\.invalid/"),
              testing::ExitedWithCode(0), "probe: ");
  const auto changed = kept_rules(data_dir);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_NE(changed.begin()->first, first.begin()->first);
}

}  // namespace
}  // namespace plexa::fw
