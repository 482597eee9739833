// The updater against the web double: the release feed and an installer
// signed at test time with the minisign tool and the test build's key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/encoding.hpp"
#include "env_guard.hpp"
#include "file_text.hpp"
#include "framework/headless.hpp"
#include "headless_host.hpp"
#include "core/core.hpp"
#include "lib/dispatch.hpp"
#include "manifest/context/app_context.hpp"
#include "manifest/context/asset_index.hpp"
#include "temp_dir.hpp"
#include "online/updater.hpp"
#include "web_double_process.hpp"

namespace plexa::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the updater's check, download and pause commands through a headless app, while a local
// server process answers the feed and installer requests. A test publishes a freshly signed
// installer or scripts a raw answer, invokes a command by name and compares its JSON or error
// text. A download builds on an earlier check, so the feed has to be in place first. Commands that
// wait on the network need the driver loop to run until they finish; the pause is invoked
// directly.
class UpdaterWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(web_.started());
    // Set before the transport and the app are built, so the override is in place whenever they
    // read it.
    env_.set("PLEXA_TEST_CONNECT_TO", web_.connect_to("127.0.0.1"));
    fw::AppBuilder builder;
    builder.invoke_handler(lib_invoke_handler);
    builder.manage(std::make_shared<Pending>(updater_transport(), std::make_shared<common::SystemClock>()));
    builder.manage(std::make_shared<Core>(dir_.path() / "userData", std::nullopt,
                                          std::make_shared<common::SystemClock>()));
    driver_ = headless_start(std::move(builder), app_context_build(builtin_asset_index()), dir_.path(), {"main"});
    ASSERT_TRUE(driver_);
    // The output stream in publish() does not create missing directories, so `dl` has to exist
    // beforehand.
    fs::create_directories(publish_ / "dl");
  }

  // Publishes `bytes` as the installer and a feed announcing `version` with
  // a signature whose trusted comment is `comment`.
  void publish(const std::string& version, const std::string& bytes, const std::string& comment,
               const std::string& extra = "") {
    const fs::path installer = publish_ / "dl" / "installer";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before minisign reads it.
    std::ofstream(installer, std::ios::binary | std::ios::trunc) << bytes;
    // The paths and the comment sit inside single quotes for the shell, so none of them may
    // contain a single quote. A tab in the comment reaches the tool unchanged.
    const std::string sign = "minisign -S -s '" + (test_trust_dir / "updater.key").string() + "' -m '" +
                             installer.string() + "' -t '" + comment + "' >/dev/null";
    ASSERT_EQ(std::system(sign.c_str()), 0);
    // minisign writes its signature beside the input with a .minisig suffix. Base64 turns that
    // multi-line text into something that fits a JSON string without escaping.
    const std::string signature = common::base64_encode(read_file_text(installer.string() + ".minisig"));
    // `extra` is spliced in unescaped between two members, so it must be empty or end with a
    // comma, as in "notes":"x", for the feed to stay valid JSON.
    const std::string feed = R"({"version":")" + version + R"(","pub_date":"2026-12-14T18:00:00Z",)" + extra +
                             R"("platforms":{"linux-x86_64-classic":{"url":"https://127.0.0.1/dl/installer",)"
                             R"("signature":")" + signature + R"("}}})";
    ASSERT_TRUE(web_.script({{"path", "/releases/native/latest.json"}, {"status", 200}, {"body", feed}}));
  }

  fw::headless::Answer call(const std::string& command) { return driver_->invoke("main", command); }
  fw::headless::Answer call_long(const std::string& command) {
    auto pending = driver_->call("main", command);
    driver_->run_until([&] { return pending->done(); }, 60s);
    // On a timeout there is no answer to read, so a rejection with its own text stands in and the
    // optional is not dereferenced while empty.
    return pending->answer().value_or(fw::headless::Answer{.kind = fw::headless::Answer::Kind::rejection,
                                                           .error = "no answer"});
  }

  TempDir dir_;
  fs::path publish_ = dir_.path() / "publish";
  WebDoubleProcess web_{dir_.path() / "web", publish_};
  EnvGuard env_;
  // Declared last and therefore destroyed first, while the server, the environment override and
  // the directory still exist.
  std::optional<fw::headless::Driver> driver_;
};

TEST_F(UpdaterWeb, ChecksDownloadsWithProgressAndVerifies) {
  const std::string bytes(3 * 1024 * 1024, 'i');
  // The feed says v1.0.0 but the check reports 1.0.0, so the leading v is dropped. The signed
  // comment carries its version as a tab-separated field, which has to match 1.0.0.
  publish("v1.0.0", bytes, "timestamp:1\tversion:1.0.0");
  ASSERT_TRUE(driver_->listen("main", "update:progress"));
  EXPECT_EQ(call_long("update_check").json.dump(), R"({"available":true,"version":"1.0.0"})");
  EXPECT_EQ(call_long("update_download").json, "1.0.0");
  // Delivers progress events that may still be queued when the command's answer arrives.
  driver_->pump();
  std::uint64_t last = 0;
  for (const auto& event : driver_->events("main")) {
    // Strictly greater, starting from 0: an event with done 0, or two events with the same count,
    // fails the test.
    EXPECT_GT(event.payload["done"].get<std::uint64_t>(), last);
    last = event.payload["done"];
    EXPECT_EQ(event.payload["total"], bytes.size());
  }
  const auto requests = web_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(WebDoubleProcess::header(requests[0], "accept"), "application/json");
  EXPECT_EQ(WebDoubleProcess::header(requests[1], "accept"), "application/octet-stream");
}

TEST_F(UpdaterWeb, FeedFaults) {
  // Status 204 counts as "no update" and not as a failure, hence a null version with no error.
  ASSERT_TRUE(web_.script({{"path", "/releases/native/latest.json"}, {"status", 204}}));
  EXPECT_EQ(call_long("update_check").json.dump(), R"({"available":false,"version":null})");
  // The body is well-formed JSON, so the status of 500 has to be enough to reject the feed.
  ASSERT_TRUE(web_.script({{"path", "/releases/native/latest.json"}, {"status", 500}, {"body", "{}"}}));
  EXPECT_EQ(call_long("update_check").error, "Could not fetch a valid release JSON from the remote");
  ASSERT_TRUE(web_.script({{"path", "/releases/native/latest.json"},
                           {"status", 200},
                           {"body", R"({"version":"9.0.0","pub_date":"soon","url":"https://127.0.0.1/x","signature":"s"})"}}));
  EXPECT_EQ(call_long("update_check").error, "invalid value for `pub_date`: soon");
  // The feed lists only a foreign platform. The lookup tries the more specific
  // linux-x86_64-classic and then linux-x86_64, and the error names both in that order.
  ASSERT_TRUE(web_.script({{"path", "/releases/native/latest.json"},
                           {"status", 200},
                           {"body", R"({"version":"9.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})"}}));
  EXPECT_EQ(call_long("update_check").error,
            "None of the fallback platforms `[\"linux-x86_64-classic\", \"linux-x86_64\"]` were found in the response "
            "`platforms` object");
}

TEST_F(UpdaterWeb, SignatureAndTransferFaults) {
  // The signature is genuine, but its signed comment says 0.9.0 while the feed announces 1.0.0, so
  // the refusal comes from comparing versions.
  publish("1.0.0", "installer bytes", "version:0.9.0");
  // This one check serves all four downloads below, so a failed download has to leave the found
  // update in place.
  call_long("update_check");
  EXPECT_EQ(call_long("update_download").error,
            "The update was signed for version 0.9.0 but the update endpoint announced version 1.0.0. The endpoint "
            "response may have been tampered with to force installing a different release.");

  // Truncated, unannounced length, and a stall that a pause ends.
  ASSERT_TRUE(web_.script({{"path", "/dl/installer"}, {"status", 200}, {"body_size", 100000}, {"length", "truncated"}}));
  // Only the presence of an error is checked here, not its wording.
  EXPECT_NE(call_long("update_download").error, "");
  ASSERT_TRUE(web_.script({{"path", "/dl/installer"}, {"status", 404}, {"body", "gone"}}));
  EXPECT_EQ(call_long("update_download").error, "Download request failed with status: 404 Not Found");
  ASSERT_TRUE(web_.script({{"path", "/dl/installer"}, {"status", 200}, {"body_size", 100000}, {"stall", "body"}}));
  auto waiting = driver_->call("main", "update_download");
  // One feed request and three finished downloads make four requests, so the fifth is the stalled
  // one. Waiting for it ensures the pause meets a download already under way.
  ASSERT_TRUE(eventually([&] { return web_.requests().size() >= 5; }));
  EXPECT_EQ(call("update_pause").json, true);
  ASSERT_TRUE(driver_->run_until([&] { return waiting->done(); }, 30s));
  EXPECT_EQ(waiting->answer()->error, "paused");
}

}  // namespace
}  // namespace plexa::test
