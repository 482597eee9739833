// The asset scheme against the web double standing in for Data Dragon and
// the product's site.
#include "content/plasset.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "page_host_app.hpp"
#include "../../unit/content/bundle_fixture.hpp"
#include "file_text.hpp"
#include "web_double_process.hpp"

namespace plexa::test {
namespace {

using common::Json;

// The eight bytes of the PNG signature and then plain text: enough to pass for an image by its
// first bytes, with a different tail for each icon so that a test can tell which one was served.
const std::string ahri_png = std::string("\x89PNG\r\n\x1a\n", 8) + "ahri";
const std::string flash_png = std::string("\x89PNG\r\n\x1a\n", 8) + "flash";

// Runs the asset code against a web double that serves the publish folder. The order of the
// members matters: publish is built from host's temporary folder and intro_sha256 from intro, so
// each must stay below what it reads.
class PlassetNetworkTest : public ::testing::Test {
 protected:
  PageHostApp host;
  std::filesystem::path publish = host.dir.path() / "publish";
  std::optional<WebDoubleProcess> web;
  std::shared_ptr<PlassetState> state;
  std::string intro = read_file_text(test_trust_dir / "intro.mp4");
  std::string intro_sha256 = webbundle_sha256_hex(intro);

  void SetUp() override {
    write_text(publish / "api/versions.json", R"(["15.25.1","15.24.1"])");
    // Spell icons are asked for by key and stored by image name: /icons/spell/4.png has to go
    // through this table to reach SummonerFlash.png.
    write_text(publish / "cdn/15.24.1/data/en_US/summoner.json",
               R"({"data":{"SummonerFlash":{"key":"4","image":{"full":"SummonerFlash.png"}}}})");
    write_text(publish / "cdn/15.24.1/data/en_US/runesReforged.json", R"([])");
    write_text(publish / "cdn/15.24.1/img/champion/Ahri.png", ahri_png);
    write_text(publish / "cdn/15.24.1/img/spell/SummonerFlash.png", flash_png);
    // HTML under an image's name, for the tests that expect a body to be refused for its content.
    write_text(publish / "cdn/15.24.1/img/item/1001.png", "<html>not an image</html>");
    write_text(publish / "app-media" / plasset_intro_name(intro_sha256), intro);
    web.emplace(host.dir.path() / "web", publish);
    ASSERT_TRUE(web->started());

    common::HttpsTrust trust;
    trust.roots_pem = read_file_text(test_trust_dir / "web-root.pem");
    trust.connect_to = {web->connect_to("127.0.0.1")};
    // The state is the one the app's core holds, not a copy, so the settings below also reach
    // plasset_scheme_handler, which is given only the app.
    state = host.core->plasset;
    state->client = plasset_client(trust).value();
    state->root = host.dir.path() / "local/plasset";
    state->ddragon_base = "https://127.0.0.1";
    state->intro_sha256 = intro_sha256;
    state->intro_url = "https://127.0.0.1/app-media/" + plasset_intro_name(intro_sha256);
    // The cap is exactly the size of the real intro, so a body one byte longer is already over it.
    state->intro_max_bytes = intro.size();
    // Work the asset code posts runs as a task of the app, away from the asking thread; the thread
    // comparisons in the tests depend on this.
    state->post = [this](std::function<void()> work) { host.app().spawn_task(std::move(work)); };
    // The list holds 15.25.1 first, yet patch 15.24 must resolve to 15.24.1, the only version with
    // files in the publish folder.
    ASSERT_TRUE(assets_set_patch(*state, "15.24"));
  }

  // Turns the callback into a blocking call. The promise is shared so that it outlives this
  // function if the answer comes after the timeout, which is reported as status 0. A second answer
  // would make set_value throw.
  fw::SchemeResponse get(const std::string& path) {
    auto answer = std::make_shared<std::promise<fw::SchemeResponse>>();
    plasset_handle(host.app(), state, path, [answer](fw::SchemeResponse response) { answer->set_value(response); });
    auto future = answer->get_future();
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {0, {}, "no answer"};
    return future.get();
  }
  // A page's request through the scheme's handler: the answer and the
  // thread that gave it.
  struct SchemeAnswer {
    fw::SchemeResponse response;
    std::thread::id thread;
  };
  // Like get, but through the scheme's handler. The thread id is taken inside the responder, so it
  // names the thread that answered. On a timeout the id is empty and differs from that of any
  // running thread, so a test expecting another thread must check the status or body as well.
  SchemeAnswer scheme_get(const std::string& path) {
    auto answer = std::make_shared<std::promise<SchemeAnswer>>();
    plasset_scheme_handler(host.app(), {"GET", "plasset://localhost" + path, path, {}, {}, "main"},
                           fw::make_scheme_responder([answer](fw::SchemeResponse response) {
                             answer->set_value({std::move(response), std::this_thread::get_id()});
                           }));
    auto future = answer->get_future();
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {{0, {}, "no answer"}, {}};
    return future.get();
  }
  std::size_t requests_for(const std::string& target) {
    std::size_t count = 0;
    for (const auto& request : web->requests()) count += request.value("target", "") == target ? 1 : 0;
    return count;
  }
};

TEST_F(PlassetNetworkTest, IconServedCachedAndServedAgainWithoutARequest) {
  auto first = get("/icons/champion/Ahri.png");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, ahri_png);
  EXPECT_TRUE(std::filesystem::exists(state->root / "icons/15.24.1/champion/Ahri.png"));
  EXPECT_TRUE(std::filesystem::exists(state->root / "versions.json"));
  EXPECT_EQ(get("/icons/spell/4.png").body, flash_png);
  // Counted after the champion and the spell have both been fetched, so any further request can
  // only come from the repeated champion icon.
  const auto before = web->requests().size();
  EXPECT_EQ(get("/icons/champion/Ahri.png").body, ahri_png);
  EXPECT_EQ(web->requests().size(), before);
  EXPECT_EQ(requests_for("/api/versions.json"), 1u);
  for (const auto& request : web->requests()) {
    EXPECT_EQ(WebDoubleProcess::header(request, "user-agent"), "Plexa-desktop");
  }
}

TEST_F(PlassetNetworkTest, ACachedIconIsAnsweredOnTheAskingThreadAndWhatMayNeedTheNetworkOnThePool) {
  const auto asking = std::this_thread::get_id();
  const auto first = scheme_get("/icons/champion/Ahri.png?n=1");
  EXPECT_EQ(first.response.body, ahri_png);
  EXPECT_NE(first.thread, asking);

  // Another query on the same path: n=2 must hit the file that n=1 stored, so the query is no part
  // of the cache's key.
  const auto hit = scheme_get("/icons/champion/Ahri.png?n=2");
  EXPECT_EQ(hit.response.status, 200);
  EXPECT_EQ(hit.response.body, ahri_png);
  EXPECT_EQ(hit.response.headers, (fw::Headers{{"Content-Type", "image/png"}, {"Cache-Control", "max-age=86400"}}));
  EXPECT_EQ(hit.thread, asking);
  // Bytes in the cache that are no image are refused there too.
  write_text(state->root / "icons/15.24.1/item/1001.png", "<html>not an image</html>");
  const auto damaged = scheme_get("/icons/item/1001.png");
  EXPECT_EQ(damaged.response.status, 404);
  EXPECT_EQ(damaged.thread, asking);

  // Not in the cache: the pool asks the network.
  const auto zed = scheme_get("/icons/champion/Zed.png");
  EXPECT_EQ(zed.response.status, 404);
  EXPECT_NE(zed.thread, asking);
  // The publish folder has no Zed.png, so the 404 is the network's answer; the count shows that it
  // was really asked.
  EXPECT_EQ(requests_for("/cdn/15.24.1/img/champion/Zed.png"), 1u);
  // A new patch: its version is resolved first, on the pool, before any
  // cached icon is served.
  ASSERT_TRUE(assets_set_patch(*state, "15.25"));
  const auto after_patch = scheme_get("/icons/champion/Ahri.png");
  // Nothing is published for 15.25.1, so its one request finds no image and these bytes are those
  // of 15.24.1: an icon of an earlier patch stands in.
  EXPECT_EQ(after_patch.response.body, ahri_png);
  EXPECT_NE(after_patch.thread, asking);
  EXPECT_EQ(requests_for("/cdn/15.25.1/img/champion/Ahri.png"), 1u);
}

TEST_F(PlassetNetworkTest, ParallelRequestsResolveOnce) {
  std::vector<std::future<fw::SchemeResponse>> answers;
  // launch::async gives each call its own thread; under the default policy they could be deferred
  // and run one after another in get(), and nothing would be tested in parallel.
  for (int i = 0; i < 8; ++i) answers.push_back(std::async(std::launch::async, [&] { return get("/icons/champion/Ahri.png"); }));
  for (auto& answer : answers) EXPECT_EQ(answer.get().status, 200);
  EXPECT_EQ(requests_for("/api/versions.json"), 1u);
  EXPECT_EQ(requests_for("/cdn/15.24.1/data/en_US/summoner.json"), 1u);
}

TEST_F(PlassetNetworkTest, RefusedBodiesAndTheNetworkDown) {
  EXPECT_EQ(get("/icons/item/1001.png").status, 404);
  EXPECT_FALSE(std::filesystem::exists(state->root / "icons/15.24.1/item/1001.png"));
  EXPECT_EQ(get("/icons/champion/Ahri.png").status, 200);

  // A hostile version list: nothing is resolved and nothing leaves the cache.
  ASSERT_TRUE(web->script({{"path", "/api/versions.json"}, {"body", R"(["../../../escape"])"}}));
  ASSERT_TRUE(assets_set_patch(*state, "16.1"));
  // The file is placed by hand under an old version, and no Zed is published. Getting these bytes
  // back shows that the cache of another version is used when 16.1 cannot be resolved.
  write_text(state->root / "icons/9.1.1/champion/Zed.png", ahri_png);
  EXPECT_EQ(get("/icons/champion/Zed.png").body, ahri_png);
  EXPECT_FALSE(std::filesystem::exists(state->root / "escape"));
  // From local/plasset/icons, three steps up lead to the test's own folder, so this looks for an
  // escape entry there, outside the cache root.
  EXPECT_FALSE(std::filesystem::exists(state->root / "icons/../../../escape"));
}

TEST_F(PlassetNetworkTest, IntroDownloadedVerifiedAndCached) {
  auto first = get("/media/pl-intro.mp4");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, intro);
  EXPECT_EQ(first.headers, (fw::Headers{{"Content-Type", "video/mp4"}, {"Cache-Control", "max-age=86400"}}));
  const auto file = state->root / "media" / plasset_intro_name(intro_sha256);
  EXPECT_EQ(read_file_text(file), intro);
  const auto target = "/app-media/" + plasset_intro_name(intro_sha256);
  EXPECT_EQ(get("/media/pl-intro.mp4").body, intro);
  // Two answers but one download: the second came from the file checked above.
  EXPECT_EQ(requests_for(target), 1u);

  // A damaged cache file is replaced; a download with other bytes is refused.
  write_text(file, "damaged");
  EXPECT_EQ(get("/media/pl-intro.mp4").body, intro);
  EXPECT_EQ(requests_for(target), 2u);
  std::filesystem::remove(file);
  // The scripted body is as long as the real intro, so the size cap lets it through and only the
  // hash can refuse it. It is given once.
  ASSERT_TRUE(web->script({{"path", target}, {"body_size", intro.size()}, {"times", 1}}));
  EXPECT_EQ(get("/media/pl-intro.mp4").status, 404);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Longer than the cap: refused before it is read whole.
  ASSERT_TRUE(web->script({{"path", target}, {"body_size", intro.size() + 1}, {"times", 1}}));
  EXPECT_EQ(get("/media/pl-intro.mp4").status, 404);
}

TEST_F(PlassetNetworkTest, WithoutACacheFolderEveryAnswerComesFromTheNetworkAndNothingIsKept) {
  state->root.clear();
  // Nothing may land below the working folder either (a cache path without
  // its root would be relative).
  const auto own_folder = std::filesystem::current_path();
  const auto working = host.dir.path() / "working";
  std::filesystem::create_directories(working);
  // The working folder belongs to the whole process, so it is put back before the expectations run
  // and before the temporary folder is removed.
  std::filesystem::current_path(working);
  const auto ahri = get("/icons/champion/Ahri.png");
  const auto again = get("/icons/champion/Ahri.png");
  const auto zed = get("/icons/champion/Zed.png");
  const auto intro_first = get("/media/pl-intro.mp4");
  const auto intro_again = get("/media/pl-intro.mp4");
  std::filesystem::current_path(own_folder);

  EXPECT_EQ(ahri.body, ahri_png);
  EXPECT_EQ(again.body, ahri_png);
  EXPECT_EQ(zed.status, 404);
  EXPECT_EQ(intro_first.body, intro);
  EXPECT_EQ(intro_again.body, intro);
  // Two requests for two gets: with no folder to keep it in, the icon is downloaded anew each
  // time. The same holds for the intro below.
  EXPECT_EQ(requests_for("/cdn/15.24.1/img/champion/Ahri.png"), 2u);
  EXPECT_EQ(requests_for("/app-media/" + plasset_intro_name(intro_sha256)), 2u);
  EXPECT_TRUE(std::filesystem::is_empty(working));
}

}  // namespace
}  // namespace plexa::test
