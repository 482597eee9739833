// A child webview on WebKitGTK: its page has no bridge and none of the app's
// schemes, its frames load inside it while its refused top-frame navigations
// reach the hook with the user's gesture, its new windows without a click
// never open, and its data folder is private.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_webview_app.hpp"
#include "env_guard.hpp"
#include "temp_dir.hpp"

namespace plexa::fw {
namespace {

constexpr const char* kChildPage =
    "data:text/html,<iframe srcdoc=\"<script>parent.postMessage('srcdoc','*');"
    "location.href='https://frame.invalid/';</script>\"></iframe><script>"
    "window.probe={bridge:typeof window.__PLEXA__,ipcFunction:typeof window.__plexa_ipc};"
    "const leave=()=>{document.documentElement.dataset.probe=JSON.stringify(window.probe);"
    "if(!window.probe.done||!window.probe.frame)return;"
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
  // The page's script writes what it saw into its document, which the
  // host's script world shares.
  auto probe = std::make_shared<std::promise<common::Json>>();
  (void)ads->eval("document.documentElement.dataset.probe||'null'", 1000,
                  [probe](std::expected<std::string, std::string> result) {
                    probe->set_value(common::json_parse(result.value_or("null")).value_or(common::Json(nullptr)));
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
  ::setenv("TMPDIR", temp_dir.c_str(), 1);
  auto seen = std::make_shared<Seen>();
  test::run_child_webview_app(
      "com.plexa.child-test", "<p>app",
      [data_dir, temp_dir, allowed_documents, seen](const App& app, ChildWebviewSettings& child) {
        child.url = kChildPage;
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
        child.on_new_window = [seen](const Navigation& window) {
          if (window.url == "https://popup.invalid/") seen->new_window = true;
        };
      });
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

// A page that replaces what a host's script would read, and writes down
// whether it sees what the host's initialization script defined.
constexpr const char* kReplacingPage =
    "data:text/html,<div data-ad=rail-top></div><script>"
    "Object.defineProperty(document,'visibilityState',{get(){return 'replaced by the page'}});"
    "String.prototype.slice=()=>'replaced by the page';window.pageGlobal='the page';"
    "document.documentElement.dataset.pageSawInit=typeof window.fromInit;</script>";
constexpr const char* kInitScript = "window.fromInit='the host';";

struct EvalCase {
  std::string script;
  std::size_t max_length;
  std::expected<std::string, std::string> expected;
};

const std::vector<EvalCase> kEvalCases = {
    // What the page's scripts defined or replaced is not what the host reads.
    {"document.visibilityState", 20, "visible"},
    {"typeof window.pageGlobal", 20, "undefined"},
    {"'abc'.slice(1)", 20, "bc"},
    // The document is shared; the initialization script's world is the
    // host's.
    {"document.querySelector('[data-ad]').dataset.ad", 20, "rail-top"},
    {"window.fromInit+', '+document.documentElement.dataset.pageSawInit", 40, "the host, undefined"},
    // Text up to the bound in UTF-16 code units, nothing past it, nothing
    // else.
    {"'x'.repeat(100)", 100, std::string(100, 'x')},
    {"'\\u00e9\\ud83d\\ude00'", 3, "\u00e9\U0001f600"},
    {"'x'.repeat(101)", 100, std::unexpected(std::string("the result is longer than 100 characters"))},
    {"'x'.repeat(1<<20)", 400, std::unexpected(std::string("the result is longer than 400 characters"))},
    {"({text:'x'})", 400, std::unexpected(std::string("the result is not text"))},
    {"42", 400, std::unexpected(std::string("the result is not text"))},
};

// Ends the run with 0 when every script of kEvalCases answered as expected.
void check_evals(const App& app) {
  auto view = get_child_webview(app, "ads");
  if (!view) return app.exit(3);
  bool all = true;
  for (const EvalCase& c : kEvalCases) {
    auto answer = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    (void)view->eval(c.script, c.max_length,
                     [answer](std::expected<std::string, std::string> result) { answer->set_value(result); });
    const auto got = answer->get_future().get();
    const bool matches = got == c.expected;
    all = all && matches;
    std::fprintf(stderr, "eval: %s -> %s%s\n", c.script.c_str(),
                 got ? ("text " + got->substr(0, 40)).c_str() : ("refused: " + got.error()).c_str(),
                 matches ? "" : "  <-- wrong");
  }
  app.exit(all ? 0 : 3);
}

void run_evals() {
  test::run_child_webview_app("com.plexa.child-eval-test", "<p>app", [](const App& app, ChildWebviewSettings& child) {
    child.url = kReplacingPage;
    child.initialization_script = kInitScript;
    auto checked = std::make_shared<std::atomic<bool>>(false);
    child.on_page_load = [app, checked](const PageLoad& load) {
      if (load.phase != PageLoad::Phase::finished || checked->exchange(true)) return;
      app.spawn_task([app] { check_evals(app); });
    };
  });
}

TEST(GtkChildWebview, TheHostsScriptsReadThePageApartFromItsScriptsAndTakeOnlyBoundedText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_evals(), testing::ExitedWithCode(0), "eval: ");
}

// The process that shows a view's page ends past its bounds: the hook hears
// why, once, and the view shows a page again, in a new process, when it is
// sent to one.
struct EndCase {
  std::string name;
  std::string page;
  std::uint64_t memory_max;
  std::string why;  // how the reason begins
};

const std::vector<EndCase> kEndCases = {
    // The page's own address past the bound (a same-document navigation,
    // which no policy question sees).
    {"address", "data:text/html,<script>location.hash='x'.repeat(40000)</script>", 256ull << 20,
     "its page's address grew to 400"},
    // More private memory than the process may hold: a bound below what any
    // such process holds.
    {"memory", "data:text/html,<p>a page", 1ull << 20, "it held more than 1 MiB"},
};

class GtkChildWebviewEnd : public testing::TestWithParam<EndCase> {};

[[noreturn]] void run_until_ended(const EndCase& c) {
  auto ends = std::make_shared<std::atomic<int>>(0);
  test::run_child_webview_app("com.plexa.child-end-test", "<p>app", [c, ends](const App& app, ChildWebviewSettings& child) {
    child.url = c.page;
    child.process_memory_max = c.memory_max;
    child.on_ended = [app, c, ends](const std::string& why) {
      std::fprintf(stderr, "ended: %s\n", why.c_str());
      if (++*ends > 1 || !why.starts_with(c.why)) return app.exit(3);
      // A page within its bounds shows again.
      if (c.name == "address") (void)get_child_webview(app, "ads")->navigate("data:text/html,<title>again</title>");
      else app.exit(0);
    };
    child.on_page_load = [app](const PageLoad& load) {
      if (load.phase == PageLoad::Phase::finished && load.url.ends_with("again</title>")) app.exit(0);
    };
  });
}

TEST_P(GtkChildWebviewEnd, ItsProcessEndsPastItsBoundsAndTheViewShowsAPageAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_until_ended(GetParam()), testing::ExitedWithCode(0), "ended: ");
}

INSTANTIATE_TEST_SUITE_P(Bounds, GtkChildWebviewEnd, testing::ValuesIn(kEndCases),
                         [](const testing::TestParamInfo<EndCase>& row) { return row.param.name; });

// The page's own process goes (a crash, or WebKit ended it past its memory
// limit): the view's process goes with it and says why.
[[noreturn]] void run_until_the_page_process_ends() {
  test::run_child_webview_app("com.plexa.child-page-process-test", "<p>app", [](const App& app, ChildWebviewSettings& child) {
    child.url = "data:text/html,<p>a page";
    auto killed = std::make_shared<std::atomic<bool>>(false);
    child.on_page_load = [app, killed](const PageLoad& load) {
      if (load.phase != PageLoad::Phase::finished || killed->exchange(true)) return;
      (void)get_child_webview(app, "ads")->web_process_id([](std::expected<std::uint32_t, std::string> pid) {
        if (pid) ::kill(static_cast<pid_t>(*pid), SIGKILL);
      });
    };
    child.on_ended = [app](const std::string& why) {
      std::fprintf(stderr, "ended: %s\n", why.c_str());
      app.exit(why == "its page's process crashed" ? 0 : 3);
    };
  });
}

TEST(GtkChildWebview, WhenItsPagesProcessEndsItsOwnProcessEndsAndSaysWhy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_until_the_page_process_ends(), testing::ExitedWithCode(0), "ended: ");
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
