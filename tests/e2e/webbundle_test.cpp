// The web bundles and the asset scheme in the real program under a private X
// server, against the web double: the built-in pages check the signed feed,
// download and verify a published bundle, and the next start runs it; the
// first-run screen's intro comes through the asset scheme and its cache. A
// live file that changes on disk sends the program back to its built-in
// pages, at the next start or at once while it runs.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "file_text.hpp"
#include "loopback_port.hpp"
#include "webkit_remote_page.hpp"
#include "plexa_home.hpp"
#include "web_double_process.hpp"
#include "content/webbundle/formats.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WebBundleE2e : public test::PlexaHome {
 protected:
  void SetUp() override {
    PlexaHome::SetUp();
    // The built-in pages, published as bundle 1.0.0 (newer than the shell's
    // 0.99.0) with the test channel keys.
    fs::copy(fs::path(PLEXA_SOURCE_DIR) / "frontend", pages(), fs::copy_options::recursive);
    fs::remove(pages() / "CMakeLists.txt");
    for (const char* generated : {"commands.js", "api.js"}) {
      fs::copy_file(fs::path(PLEXA_BINARY_DIR) / "generated/frontend" / generated, pages() / "assets" / generated);
    }
    publish_pages("1.0.0");
    const std::string intro = test::read_file_text(test::test_trust_dir / "intro.mp4");
    const std::string digest = test::read_file_text(test::test_trust_dir / "intro.sha256").substr(0, 12);
    fs::create_directories(publish() / "app-media");
    std::ofstream(publish() / "app-media" / ("pl-intro-" + digest + ".mp4"), std::ios::binary) << intro;
    web.emplace(home() / "web", publish());
    ASSERT_TRUE(web->started());
  }

  fs::path publish() const { return home() / "publish"; }
  fs::path pages() const { return home() / "pages"; }
  void publish_pages(const std::string& version) {
    const std::string command = fmt::format("python3 '{}/scripts/publish-bundle' --trust '{}' '{}' '{}' {} >/dev/null",
                                            PLEXA_SOURCE_DIR, test::test_trust_dir.string(), pages().string(),
                                            publish().string(), version);
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  fs::path bundles() const { return home() / "local/plexa-app/web-bundles"; }

  // The program, its main page open to the inspector.
  std::unique_ptr<test::ChildProcess> start(const std::string& name) {
    auto environment = env();
    environment["PLEXA_TEST_CONNECT_TO"] = web->connect_to("127.0.0.1");
    environment["WEBKIT_INSPECTOR_HTTP_SERVER"] = fmt::format("127.0.0.1:{}", inspector_port);
    const auto out = home() / name;
    fs::create_directories(out);
    return std::make_unique<test::ChildProcess>(PLEXA_BIN, std::vector<std::string>{}, environment, out);
  }
  void quit(test::ChildProcess& program, const std::string& name) {
    auto quitter = launch({"--quit"}, name + "-quit");
    EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
    EXPECT_EQ(program.wait(), 0) << program.standard_error();
  }
  bool logged(const std::string& part, std::size_t times = 1) {
    return test::eventually([&] { return test::count_occurrences(log(), part) >= times; });
  }
  std::size_t requests_for(const std::string& target) {
    std::size_t count = 0;
    for (const auto& request : web->requests()) count += request.value("target", "") == target ? 1 : 0;
    return count;
  }

  std::optional<test::WebDoubleProcess> web;
  std::uint16_t inspector_port = test::program_listen_port();
};

TEST_F(WebBundleE2e, DownloadVerifyRestartAndRunTheLiveBundle) {
  auto first = start("first");
  ASSERT_TRUE(first->started());
  ASSERT_TRUE(logged("[bundle] this start runs the baked-in bundle (shell 0.99.0, API 1.1, release channel)")) << log();
  ASSERT_TRUE(logged("[bundle] 1.0.0 installed and verified: ")) << log() << first->standard_error();
  EXPECT_TRUE(logged("[bundle] ready in ")) << log();
  EXPECT_TRUE(logged("bundle 0.99.0, inline script blocked")) << log();
  // The first-run screen asked for the intro: downloaded, verified, cached.
  EXPECT_TRUE(logged("[icons] /media/pl-intro.mp4 -> Served")) << log();
  quit(*first, "first");
  EXPECT_TRUE(fs::is_directory(bundles() / "1.0.0"));
  EXPECT_FALSE(fs::exists(bundles() / ".incoming-1.0.0"));

  auto second = start("second");
  ASSERT_TRUE(second->started());
  ASSERT_TRUE(logged("[bundle] this start runs live bundle 1.0.0 (shell 0.99.0, API 1.1, release channel)")) << log();
  ASSERT_TRUE(logged("[bundle] ready in ", 2)) << log();
  EXPECT_TRUE(logged("(live bundle 1.0.0)")) << log();
  EXPECT_TRUE(logged("bundle 1.0.0, inline script blocked")) << log();
  quit(*second, "second");
  const std::string state = test::read_file_text(bundles() / "state.json");
  EXPECT_NE(state.find(R"("current": "1.0.0")"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("pending": null)"), std::string::npos) << state;

  // A live file changed on disk: the start refuses the bundle, marks it bad
  // and runs the built-in pages.
  {
    std::ofstream(bundles() / "1.0.0/files/assets/main.js", std::ios::app) << "\n// changed";
  }
  auto third = start("third");
  ASSERT_TRUE(third->started());
  ASSERT_TRUE(logged("[bundle] 1.0.0, does not verify and is bad on this PC now: assets/main.js: ")) << log();
  ASSERT_TRUE(logged("[bundle] this start runs the baked-in bundle", 2)) << log();
  quit(*third, "third");
  EXPECT_NE(test::read_file_text(bundles() / "state.json").find(R"("bad": {
    "1.0.0")"), std::string::npos);
  // The intro came from the cache: one download in all three runs.
  const std::string digest = test::read_file_text(test::test_trust_dir / "intro.sha256").substr(0, 12);
  EXPECT_LE(requests_for("/app-media/pl-intro-" + digest + ".mp4"), 1u);
}

TEST_F(WebBundleE2e, KilledWhileANewerVersionDownloadsTheNextStartRunsThePreviousOne) {
  auto first = start("first");
  ASSERT_TRUE(logged("[bundle] 1.0.0 installed and verified: ")) << log();
  quit(*first, "first");

  // 1.1.0 changes one style sheet, whose blob the double holds back.
  { std::ofstream(pages() / "assets/app.css", std::ios::app) << "\n/* 1.1.0 */\n"; }
  publish_pages("1.1.0");
  const std::string css = test::read_file_text(pages() / "assets/app.css");
  const std::string blob = "/releases/bundle/blobs/" + webbundle_sha256_hex(css);
  ASSERT_TRUE(web->script({{"path", blob}, {"body", css}, {"stall", "head"}}));

  auto second = start("second");
  ASSERT_TRUE(logged("[bundle] this start runs live bundle 1.0.0")) << log();
  ASSERT_TRUE(test::eventually([&] { return requests_for(blob) >= 1; })) << log();
  ::kill(second->pid(), SIGKILL);
  second->wait();
  EXPECT_TRUE(fs::exists(bundles() / ".incoming-1.1.0"));

  auto third = start("third");
  ASSERT_TRUE(logged("[bundle] this start runs live bundle 1.0.0", 2)) << log();
  EXPECT_NE(log().find("removed .incoming-1.1.0"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(bundles() / ".incoming-1.1.0"));
  EXPECT_FALSE(fs::exists(bundles() / "1.1.0"));
  quit(*third, "third");
}

TEST_F(WebBundleE2e, RestartToUpdateSwitchesTheRunningPagesToTheDownloadedBundle) {
  auto program = start("program");
  ASSERT_TRUE(logged("[bundle] 1.0.0 installed and verified: ")) << log();
  ASSERT_TRUE(logged("ms (baked-in bundle)")) << log();
  test::PageInspector page{inspector_port};
  auto opened = page.open("native://localhost/index.html");
  ASSERT_TRUE(opened) << opened.error();
  // The banner offers the downloaded bundle; the player takes it.
  const auto banner = [&] {
    auto text = page.evaluate(R"(JSON.stringify([document.getElementById("bundle-banner").hidden,
      document.querySelector("#bundle-banner span").textContent]))");
    return text ? *text : "<" + text.error() + ">";
  };
  ASSERT_TRUE(test::eventually([&] { return banner() == R"([false,"Plexa 1.0.0 is ready."])"; })) << banner();
  auto clicked = page.evaluate(R"(document.getElementById("bundle-restart").click(), "ok")");
  ASSERT_TRUE(clicked) << clicked.error();

  ASSERT_TRUE(logged("[bundle] switching from baked to 1.0.0 (the player pressed Restart to update)")) << log();
  // The main page reloads on the bundle's files and says ready as 1.0.0.
  EXPECT_TRUE(logged("ms (live bundle 1.0.0)")) << log();
  EXPECT_TRUE(logged("bundle 1.0.0, inline script blocked")) << log();
  EXPECT_EQ(log().find("the page says it is"), std::string::npos) << log();
  quit(*program, "program");
}

TEST_F(WebBundleE2e, ALiveFileChangedWhileTheProgramRunsFallsBackToTheBakedPagesAtOnce) {
  auto first = start("first");
  ASSERT_TRUE(logged("[bundle] 1.0.0 installed and verified: ")) << log();
  quit(*first, "first");

  const auto count = [&](const std::string& part) { return test::count_occurrences(log(), part); };
  const std::size_t live_ready = count("ms (live bundle 1.0.0)");
  auto second = start("second");
  ASSERT_TRUE(logged("[bundle] this start runs live bundle 1.0.0")) << log();
  ASSERT_TRUE(logged("ms (live bundle 1.0.0)", live_ready + 1)) << log() << second->standard_error();
  // The log view's module is loaded only when the view is first shown: it
  // changes on disk before the page asks for it.
  { std::ofstream(bundles() / "1.0.0/files/assets/views/log.js", std::ios::app) << "\n// changed"; }
  const std::size_t baked_ready = count("ms (baked-in bundle)");
  const std::size_t baked_pages = count("bundle 0.99.0, inline script blocked");
  test::PageInspector page{inspector_port};
  auto opened = page.open("native://localhost/index.html");
  ASSERT_TRUE(opened) << opened.error();
  auto shown = page.evaluate(R"(location.hash = "#/log", "ok")");
  ASSERT_TRUE(shown) << shown.error();

  ASSERT_TRUE(logged("[bundle] falling back to baked (1.0.0: assets/views/log.js: ")) << log();
  // The main page reloads on the built-in pages, which say ready.
  EXPECT_TRUE(logged("ms (baked-in bundle)", baked_ready + 1)) << log();
  EXPECT_TRUE(logged("bundle 0.99.0, inline script blocked", baked_pages + 1)) << log();
  // Order only: the built-in pages' ready line comes after the fall-back.
  const std::string text = log();
  const std::size_t fell_back = text.find("[bundle] falling back to baked");
  ASSERT_NE(fell_back, std::string::npos) << text;
  EXPECT_NE(text.find("(baked-in bundle)", fell_back), std::string::npos) << text;
  quit(*second, "second");

  const std::string state = test::read_file_text(bundles() / "state.json");
  EXPECT_NE(state.find(R"("bad": {
    "1.0.0": "a file changed on disk while the app ran: assets/views/log.js: )"), std::string::npos) << state;
  // The next start leaves the bad bundle alone.
  const std::size_t baked_starts = count("[bundle] this start runs the baked-in bundle");
  auto third = start("third");
  ASSERT_TRUE(logged("[bundle] this start runs the baked-in bundle", baked_starts + 1)) << log();
  quit(*third, "third");
}

}  // namespace
}  // namespace plexa
