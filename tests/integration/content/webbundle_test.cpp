// The web bundles' check and download against the web double: a publish
// folder of signed bundles, and scripted faults per path.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>

#include "../../unit/content/runtime_fixture.hpp"
#include "web_double_process.hpp"
#include "content/webbundle/fetch.hpp"

namespace plexa::test {
namespace {

using common::Json;
using namespace std::chrono_literals;

// The pool of a download task run by the test itself: posted work waits
// until the test runs it.
class PostQueue {
 public:
  // Work may arrive from another thread than the test's, so the queue is changed only under the
  // lock.
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    changed_.notify_all();
  }
  // The next posted work; none when nothing came for a long while.
  std::function<void()> next() {
    // The predicate covers work posted before the wait began as well as spurious wakeups. After 60
    // s an empty function comes back, which ends run_task's loop. The work is returned rather than
    // run here, so the lock is free when it runs and it can post more without a deadlock.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 60s, [&] { return !queue_.empty(); })) return nullptr;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    return work;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
};

// SetUp starts a web double that serves `publish`, and publish_bundle fills that folder while the
// double runs. Tests then either call the app's commands through outcome(), or drive one download
// step by step with run_task(), which skips the commands and the feed.
class BundleNetworkTest : public RuntimeTest {
 protected:
  std::filesystem::path publish = host.dir.path() / "publish";
  std::filesystem::path base = publish / "releases/bundle";
  // Started in SetUp, once the folder it serves exists.
  std::optional<WebDoubleProcess> web;
  // Grows with each publish_bundle call, so a later feed still names the earlier bundles.
  Json feed_entries = Json::array();
  // The number of the next feed. It goes up by one per publish, which is why the checks report
  // "feed":1 after the first and "feed":2 after the second.
  std::uint64_t seq = 1;

  void SetUp() override {
    std::filesystem::create_directories(base);
    web.emplace(host.dir.path() / "web", publish);
    ASSERT_TRUE(web->started());
    webbundle::State state = aligned_state();
    state.install_id = "00000000000000000000000000000000";
    write_state(state);
    start();
    runtime->api_host = "127.0.0.1";
    runtime->web_trust.roots_pem = read_file_text(test_trust_dir / "web-root.pem");
    // Both names lead to the double. A redirect to elsewhere.localhost would therefore find a
    // server, and its refusal comes from the host rule rather than from a failed connection.
    runtime->web_trust.connect_to = {web->connect_to("127.0.0.1"), web->connect_to("elsewhere.localhost")};
  }

  // Publishes a bundle: blobs, manifest, signature, and the feed naming it.
  std::string publish_bundle(const std::string& version, const BundleFiles& files) {
    // Dumped once: the same text is written, signed, hashed into the feed and returned, since a
    // single differing byte would break both the signature and the hash.
    const std::string manifest = manifest_value(version, files).dump();
    write_text(base / version / "manifest.json", manifest);
    write_text(base / version / "manifest.sig", signer.sig_file(manifest));
    // Blobs are named by their content's hash, so a file that is unchanged between versions maps
    // to the same blob and the same URL.
    for (const auto& [path, content] : files) write_text(base / "blobs" / webbundle_sha256_hex(content), content);
    feed_entries.push_back({{"version", version}, {"shellApi", "1.1"}, {"minShell", nullptr},
                            {"manifestSha256", webbundle_sha256_hex(manifest)}, {"rollout", 100}});
    // The feed's inner part is kept as text and embedded as a JSON string, so the signature covers
    // exact bytes and does not depend on how the outer object is written.
    const std::string signed_text =
        Json{{"schema", 1}, {"channel", "release"}, {"seq", seq++}, {"bundles", feed_entries}}.dump();
    write_text(base / "latest.json",
               Json{{"signed", signed_text}, {"sigs", Json::array({signer.sig_entry(signed_text)})}}.dump());
    return manifest;
  }

  // A call still open after 60 s is turned into a rejection, so the test fails with "no answer"
  // instead of reading an answer that does not exist.
  fw::headless::Answer invoke(const std::string& command) {
    auto call = host.driver->call("main", command);
    host.driver->run_until([&] { return call->done(); }, 60s);
    if (!call->done()) {
      fw::headless::Answer none;
      none.kind = fw::headless::Answer::Kind::rejection;
      none.error = "no answer";
      return none;
    }
    return *call->answer();
  }
  // An error comes back as plain text and a result as JSON. A returned version thus keeps its
  // quotes, "1.3.0" in quotes being success, and cannot be mistaken for an error message.
  std::string outcome(const std::string& command) {
    auto answer = invoke(command);
    return answer.kind == fw::headless::Answer::Kind::rejection ? answer.error : answer.json.dump();
  }
  std::string blob_path(std::string_view content) {
    return "/releases/bundle/blobs/" + webbundle_sha256_hex(content);
  }
  std::string blob_url(std::string_view content) { return "https://127.0.0.1" + blob_path(content); }
  // Counts over the whole test, not since the last call: a second download of the same blob makes
  // it 2.
  std::size_t requests_for(const std::string& target) {
    std::size_t count = 0;
    for (const auto& request : web->requests()) count += request.value("target", "") == target ? 1 : 0;
    return count;
  }

  // Runs the download task of a published version on `queue`, calling
  // `before` with the number of each posted work before it runs; its reply.
  webbundle::DownloadReply run_task(const std::string& version, const std::string& manifest,
                                    std::vector<std::filesystem::path> installed,
                                    const std::function<void(int, webbundle::DownloadAbort&)>& before,
                                    std::function<void(std::uint64_t, std::uint64_t)> progress = {}) {
    // This local `base` hides the fixture's folder of the same name; it holds the feed's address
    // and the client for it.
    auto base = webbundle_feed_base(webbundle_channel_base(runtime->api_host, "release"), runtime->api_host,
                                    runtime->web_trust);
    EXPECT_TRUE(base);
    PostQueue queue;
    webbundle::DownloadInputs inputs;
    inputs.folder = folder;
    inputs.shell = runtime->shell;
    inputs.keys = runtime->keys;
    inputs.version = version;
    // The entry is built from the manifest passed in, so the task needs no check before it and
    // never reads the published feed.
    inputs.entry = webbundle::FeedEntry{version, "1.1", std::nullopt, webbundle_sha256_hex(manifest), 100};
    inputs.installed = std::move(installed);
    inputs.base = base->first;
    inputs.client = base->second;
    inputs.abort = std::make_shared<webbundle::DownloadAbort>();
    inputs.provider = runtime->provider;
    // The queue and `reply` are captured by reference, so both must outlive the task; the loop
    // below stays here until the reply has come or the wait for work has run out.
    inputs.post = [&queue](std::function<void()> work) { queue.post(std::move(work)); };
    inputs.progress = std::move(progress);
    // Taken before `inputs` is moved away, so that `before` can pause the running task.
    auto abort = inputs.abort;
    std::optional<webbundle::DownloadReply> reply;
    webbundle_download_task(std::move(inputs), [&](webbundle::DownloadReply answer) { reply = std::move(answer); });
    // The posted work runs on the test's own thread, one piece at a time, so `before` can act at
    // an exact point between two steps. `posted` counts from 1.
    for (int posted = 1; !reply; ++posted) {
      auto work = queue.next();
      if (!work) break;
      before(posted, *abort);
      work();
    }
    if (!reply) return {std::unexpected(std::string("no reply")), false};
    return std::move(*reply);
  }

  // The contents are 17, 5 and 6 bytes long, 28 together; the logged totals and the size errors in
  // the tests rest on these lengths.
  BundleFiles files = {{"index.html", "<html>live</html>"}, {"app.js", "run()"}, {"style.css", "body{}"}};
};

TEST_F(BundleNetworkTest, CheckDownloadAndStage) {
  publish_bundle("1.3.0", files);
  EXPECT_EQ(outcome("web_bundle_check"),
            R"({"download":true,"feed":1,"running":"baked","staged":null,"want":"1.3.0"})");
  EXPECT_EQ(outcome("web_bundle_download"), R"("1.3.0")");
  // All three files are fetched because there is no earlier bundle to copy from and no unfinished
  // download to continue.
  EXPECT_TRUE(logged("1.3.0 installed and verified: 3 files downloaded (28 bytes), 0 copied, 0 kept"));
  EXPECT_EQ(disk_state().staged, "1.3.0");
  EXPECT_TRUE(webbundle_load_installed(folder / "1.3.0", runtime->keys, runtime->shell, "1.3.0"));
  EXPECT_FALSE(std::filesystem::exists(folder / ".incoming-1.3.0"));
  const auto events = host.driver->events("main");
  (void)events;  // progress reaches only pages that listen; see the page suite

  // The bundle client sends its User-Agent and no other header of its own.
  for (const auto& request : web->requests()) {
    EXPECT_EQ(WebDoubleProcess::header(request, "user-agent"), "Plexa-desktop");
    EXPECT_FALSE(WebDoubleProcess::header(request, "accept-encoding"));
    EXPECT_FALSE(WebDoubleProcess::header(request, "accept"));
  }

  // An update that changes one file copies the others from the staged bundle.
  BundleFiles next = files;
  next["app.js"] = "run(2)";
  publish_bundle("1.4.0", next);
  EXPECT_EQ(outcome("web_bundle_check"),
            R"({"download":true,"feed":2,"running":"baked","staged":"1.3.0","want":"1.4.0"})");
  EXPECT_EQ(outcome("web_bundle_download"), R"("1.4.0")");
  EXPECT_TRUE(logged("1.4.0 installed and verified: 1 files downloaded (6 bytes), 2 copied, 0 kept; removed 1.3.0"));
  // The requests of both downloads are counted together: the changed file was fetched once for
  // 1.4.0, and index.html only once, for 1.3.0.
  EXPECT_EQ(requests_for(blob_path("run(2)")), 1u);
  EXPECT_EQ(requests_for(blob_path("<html>live</html>")), 1u);
}

TEST_F(BundleNetworkTest, FeedFetchFailures) {
  // Nothing is published yet. A missing feed is an ordinary answer, not an error.
  EXPECT_EQ(outcome("web_bundle_check"), R"({"feed":"none","running":"baked"})");
  // Each fault is scripted for one request, so it is used up by the check right after it and does
  // not leak into the next step.
  ASSERT_TRUE(web->script({{"path", "/releases/bundle/latest.json"}, {"status", 500}, {"times", 1}}));
  EXPECT_EQ(outcome("web_bundle_check"), "https://127.0.0.1/releases/bundle/latest.json: HTTP 500");
  // One byte over the cap. With an announced length the reply is refused by that number; the
  // chunked reply below announces none, so the cap is met only while counting the bytes received.
  ASSERT_TRUE(web->script({{"path", "/releases/bundle/latest.json"}, {"body_size", 65537}, {"times", 1}}));
  EXPECT_EQ(outcome("web_bundle_check"),
            "https://127.0.0.1/releases/bundle/latest.json: 65537 bytes announced, over 65536");
  ASSERT_TRUE(web->script(
      {{"path", "/releases/bundle/latest.json"}, {"body_size", 65537}, {"length", "chunked"}, {"times", 1}}));
  EXPECT_EQ(outcome("web_bundle_check"), "https://127.0.0.1/releases/bundle/latest.json: over 65536 bytes");
  ASSERT_TRUE(web->script({{"path", "/releases/bundle/latest.json"},
                           {"status", 302},
                           {"redirect", "http://127.0.0.1/releases/bundle/other.json"},
                           {"times", 1}}));
  EXPECT_NE(outcome("web_bundle_check").find("redirect to a non-https address refused"), std::string::npos);
  // This target is https, so the scheme rule above lets it pass and only the change of host is
  // left to refuse.
  ASSERT_TRUE(web->script({{"path", "/releases/bundle/latest.json"},
                           {"status", 302},
                           {"redirect", "https://elsewhere.localhost/releases/bundle/latest.json"},
                           {"times", 1}}));
  EXPECT_NE(outcome("web_bundle_check").find("redirect to another host refused"), std::string::npos);
  EXPECT_FALSE(runtime->run.last_refusal);  // fetch failures are not refusals
}

TEST_F(BundleNetworkTest, DownloadRefusals) {
  // No check has found a bundle yet, so there is nothing to fetch.
  EXPECT_EQ(outcome("web_bundle_download"), "nothing to download");
  const std::string manifest = publish_bundle("1.3.0", files);
  // Position 1 is right after the opening brace: the keys are sorted, which puts "download" first.
  ASSERT_EQ(outcome("web_bundle_check").find("\"download\":true"), 1u);

  std::string changed = manifest;
  // Flips one bit and keeps the length, so a size check could not notice it; the hash in the
  // signed feed does.
  changed[10] ^= 1;
  ASSERT_TRUE(web->script({{"path", "/releases/bundle/1.3.0/manifest.json"}, {"body", changed}, {"times", 1}}));
  EXPECT_EQ(outcome("web_bundle_download"), "1.3.0: the manifest is not the one the signed feed names");
  EXPECT_TRUE(logged("1.3.0 not installed: 1.3.0: the manifest is not the one the signed feed names"));

  ASSERT_TRUE(web->script({{"path", "/releases/bundle/1.3.0/manifest.sig"}, {"status", 404}, {"times", 1}}));
  EXPECT_EQ(outcome("web_bundle_download"), "manifest.sig: 404");

  // style.css comes last in the manifest: the files before it are complete.
  const std::string css = "body{}";
  // Seven bytes without an announced length, so the excess shows only when the byte after the
  // sixth arrives.
  ASSERT_TRUE(web->script({{"path", blob_path(css)}, {"body", css + "!"}, {"length", "chunked"}, {"times", 1}}));
  EXPECT_EQ(outcome("web_bundle_download"), blob_url(css) + ": more than the 6 bytes the manifest says");
  // Three ways for a blob to be wrong: too long above, too short here with 5 of 6 bytes, and below
  // the right length with other bytes, which only the hash can tell.
  ASSERT_TRUE(web->script({{"path", blob_path(css)}, {"body", "body{"}, {"times", 1}}));
  EXPECT_EQ(outcome("web_bundle_download"), blob_url(css) + ": not the signed bytes (5 of 6 bytes)");
  ASSERT_TRUE(web->script({{"path", blob_path(css)}, {"body", "body[]"}, {"times", 1}}));
  EXPECT_EQ(outcome("web_bundle_download"), blob_url(css) + ": not the signed bytes (6 of 6 bytes)");
  // Unlike a failed feed fetch, a blob that does not match is recorded as a refusal.
  EXPECT_EQ(runtime->run.last_refusal, blob_url(css) + ": not the signed bytes (6 of 6 bytes)");
  EXPECT_FALSE(disk_state().staged);
  EXPECT_FALSE(std::filesystem::exists(folder / "1.3.0"));
  // No part file is left of the refused blobs.
  EXPECT_TRUE(std::filesystem::is_empty(folder / ".incoming-1.3.0/tmp"));

  // The earlier files are kept: only the missing one is fetched again.
  EXPECT_EQ(outcome("web_bundle_download"), R"("1.3.0")");
  // index.html and app.js were finished by the refused attempts and count as kept, so only the 6
  // bytes of style.css are fetched.
  EXPECT_TRUE(logged("1.3.0 installed and verified: 1 files downloaded (6 bytes), 0 copied, 2 kept"));
}

TEST_F(BundleNetworkTest, AnOldFolderOfTheSameVersionIsExchangedNotRemovedFirst) {
  publish_bundle("1.3.0", files);
  ASSERT_EQ(outcome("web_bundle_check").find("\"download\":true"), 1u);
  // Leaves a folder under the final name that is no valid bundle, so the download must replace it
  // and cannot take it for an installed one.
  write_text(folder / "1.3.0/files/index.html", "stale");
  EXPECT_EQ(outcome("web_bundle_download"), R"("1.3.0")");
  EXPECT_TRUE(webbundle_load_installed(folder / "1.3.0", runtime->keys, runtime->shell, "1.3.0"));
  EXPECT_FALSE(std::filesystem::exists(folder / ".incoming-1.3.0"));
  // Neither the download's working folder nor the replaced one stays behind once the new bundle is
  // in place.
  EXPECT_FALSE(std::filesystem::exists(folder / ".old-1.3.0"));
}

TEST_F(BundleNetworkTest, PauseAndASecondDownload) {
  publish_bundle("1.3.0", files);
  ASSERT_EQ(outcome("web_bundle_check").find("\"download\":true"), 1u);
  // The stalled reply holds the download open in the middle of its files. Waiting for the request
  // to show up makes sure the pause hits a running download and not one that has yet to start.
  ASSERT_TRUE(web->script({{"path", blob_path("run()")}, {"body", "run()"}, {"stall", "head"}, {"times", 1}}));
  auto first = host.driver->call("main", "web_bundle_download");
  ASSERT_TRUE(host.driver->run_until([&] { return requests_for(blob_path("run()")) == 1; }, 30s));
  EXPECT_EQ(outcome("web_bundle_pause"), "true");
  ASSERT_TRUE(host.driver->run_until([&] { return first->done(); }, 30s));
  EXPECT_EQ(first->answer()->error, "paused");
  // Pausing answers true only while a download is there to pause; the first one has already ended.
  EXPECT_EQ(outcome("web_bundle_pause"), "false");
  // A pause is not logged as a failed install.
  EXPECT_FALSE(logged("1.3.0 not installed: paused"));

  // Two in a row: the first ends paused, the second completes.
  ASSERT_TRUE(web->script({{"path", blob_path("run()")}, {"body", "run()"}, {"stall", "head"}, {"times", 1}}));
  auto one = host.driver->call("main", "web_bundle_download");
  // The count includes the request of the paused download above, so 2 means that `one` has reached
  // its stalled blob. The scripted stall is then used up, and `two` gets the real blob.
  ASSERT_TRUE(host.driver->run_until([&] { return requests_for(blob_path("run()")) == 2; }, 30s));
  auto two = host.driver->call("main", "web_bundle_download");
  ASSERT_TRUE(host.driver->run_until([&] { return one->done() && two->done(); }, 60s));
  EXPECT_EQ(one->answer()->error, "paused");
  EXPECT_EQ(two->answer()->json, "1.3.0");
  EXPECT_EQ(outcome("web_bundle_pause"), "false");
}

TEST_F(BundleNetworkTest, ATaskPausedBeforeItsLastStepFailedAnswersPaused) {
  const std::string manifest = publish_bundle("1.3.0", files);
  // app.js comes first; its blob is one byte too long. The pause lands while
  // the end of that blob waits for the pool (the third work posted, after the
  // manifest and its signature).
  ASSERT_TRUE(web->script({{"path", blob_path("run()")}, {"body", "run()!"}, {"length", "chunked"}, {"times", 1}}));
  // The abort is set before the third work runs, so when that work finds the blob too long the
  // task is already paused. The answer must be "paused", not the size error, or a user's pause
  // would look like a refused bundle.
  auto reply = run_task("1.3.0", manifest, {}, [](int posted, webbundle::DownloadAbort& abort) {
    if (posted == 3) abort.abort();
  });
  EXPECT_TRUE(reply.aborted);
  EXPECT_EQ(reply.result, std::unexpected(std::string("paused")));
}

TEST_F(BundleNetworkTest, CopiedFilesAreTakenOneAtATimeWithoutDeepeningTheStack) {
  BundleFiles many = {{"index.html", "<html>"}};
  for (int i = 0; i < 64; ++i) many[fmt::format("f{:02}.js", i)] = fmt::format("file {}", i);
  // The installed 1.3.0 has the same 65 files as 1.4.0, index.html and 64 scripts, so every file
  // can be copied and only the manifest and its signature have to be fetched.
  install("1.3.0", many);
  const std::string manifest = publish_bundle("1.4.0", many);
  // Collects the stack address at which each progress call runs. If every copied file started the
  // next from within itself, each call would sit deeper and add a new address; a plain loop gives
  // the same one each time.
  std::set<void*> frames;
  auto reply = run_task(
      "1.4.0", manifest, {folder / "1.3.0"}, [](int, webbundle::DownloadAbort&) {},
      [&](std::uint64_t, std::uint64_t) { frames.insert(__builtin_frame_address(0)); });
  ASSERT_TRUE(reply.result) << reply.result.error();
  EXPECT_EQ(reply.result->counters.files_copied, 65u);
  // Every file's progress is told from the same depth of one loop.
  EXPECT_EQ(frames.size(), 1u);
}

}  // namespace
}  // namespace plexa::test
