// The updater's commands against a scripted transport, with installers signed
// by the minisign tool; progress in fake time; the hand-off with the
// installer double; the resume record and the start after an update.
#include <atomic>
#include "online/updater.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include "child_process.hpp"
#include "killed_writer.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "env_guard.hpp"
#include "framework/headless.hpp"
#include "headless_host.hpp"
#include "core/core.hpp"
#include "lib/dispatch.hpp"
#include "lib/quit.hpp"
#include "file_text.hpp"
#include "minisign_tool.hpp"
#include "platform/fake_tray.hpp"
#include "core/status.hpp"
#include "temp_dir.hpp"
#include "core/tray.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Replaces whatever the file held. The stream closes as the function returns, so a command or a
// start that reads the file next finds all the bytes.
void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Two minisign keys made by the tool, and signing with them.
class Keys {
 public:
  // Both pairs are made up front: "a" is the key whose public half goes into the updater's
  // configuration, "b" stands for a key the updater does not know.
  Keys() {
    for (const char* name : {"a", "b"}) EXPECT_TRUE(test::make_minisign_key_pair(dir_.path(), name));
  }
  // Base64 of the whole .pub file, its comment line included. This is the form SetUp puts in the
  // plugin configuration.
  std::string pubkey(const char* name = "a") const {
    return common::base64_encode(test::read_file_text(dir_.path() / (std::string(name) + ".pub")));
  }
  // The feed's form of a signature of `bytes`: Base64 of the signature file.
  std::string sign(std::string_view bytes, const std::string& trusted_comment, const char* key = "a",
                   bool legacy = false) const {
    // Each call overwrites the same data file and its signature, so the signature is read back
    // before the function returns.
    const fs::path data = dir_.path() / "data";
    write_all(data, bytes);
    // The trusted comment goes to the shell in single quotes, so it may hold tabs but no single
    // quote. `legacy` adds -l, which signs the bytes themselves instead of their hash.
    const std::string command = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
                                (dir_.path() / key).string() + ".key' -m '" + data.string() + "' -t '" +
                                trusted_comment + "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return common::base64_encode(test::read_file_text(data.string() + ".minisig"));
  }

 private:
  test::TempDir dir_;
};

// Made at the first use and shared by the whole process, so the tool generates keys once and not
// once a test. Signatures made in any test fit the public key each fixture configures.
const Keys& keys() {
  static const Keys made;
  return made;
}

// The feed and the installer, as a test scripts them.
class ScriptedTransport final : public fw::UpdaterTransport {
 public:
  // The clock has to be the one given to Pending as well: a download moves it forward, and the
  // progress events are timed by it.
  explicit ScriptedTransport(std::shared_ptr<common::FakeClock> clock) : clock_(std::move(clock)) {}

  // The address is noted before the scripted error is looked at, so a failed check counts as a
  // fetch too. An error set here wins over the feed.
  std::expected<FeedAnswer, std::string> get_feed(const std::string& url) override {
    std::lock_guard lock(mutex_);
    feed_urls.push_back(url);
    if (feed_error) return std::unexpected(*feed_error);
    return feed;
  }

  // Copies the script under the lock and lets go of it before calling a hook, so the test thread
  // can change the script or read the notes while a download runs. What was copied holds for the
  // whole download: clearing `stall` later does not free one that is already stalled, only its
  // stop does.
  std::expected<long, std::string> download(const std::string& url, const DownloadHooks& hooks) override {
    std::unique_lock lock(mutex_);
    ++downloads;
    download_urls.push_back(url);
    const std::string body = installer;
    const std::size_t chunk = chunk_size;
    const long answer_status = status;
    const auto length = content_length;
    const bool stall_now = stall;
    lock.unlock();
    // The status is handed on as it is, and a 404 still sends its body. Turning it into an error
    // is left to the code under test.
    hooks.on_head(answer_status, length);
    if (stall_now) {
      // No data comes until the download is stopped.
      while (!hooks.stopped()) std::this_thread::sleep_for(1ms);
      return std::unexpected(std::string("Callback aborted"));
    }
    // The clock moves before each chunk, so chunk n arrives at n * 200 ms. A body of 10000 bytes
    // in chunks of 1000 makes ten calls, the last at 2000 ms; an empty body makes none. The last
    // chunk may be shorter than the others.
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      clock_->advance(200ms);
      if (!hooks.on_chunk(common::ByteView(body).span().subspan(at, std::min(chunk, body.size() - at)))) {
        return std::unexpected(std::string("Callback aborted"));
      }
    }
    return answer_status;
  }

  std::mutex mutex_;
  FeedAnswer feed;
  std::optional<std::string> feed_error;
  std::string installer;
  // One MiB, so an installer of a few bytes arrives as a single chunk after 200 ms. Tests of
  // progress set it lower.
  std::size_t chunk_size = 1 << 20;
  long status = 200;
  std::optional<std::string> content_length;
  // Atomic because tests set `stall` and poll `downloads` without the mutex while a download runs
  // on another thread.
  std::atomic<bool> stall = false;
  std::atomic<int> downloads = 0;
  std::vector<std::string> feed_urls, download_urls;

 private:
  std::shared_ptr<common::FakeClock> clock_;
};

// A feed with a single platform entry. The address in it is only passed along: the transport
// answers any download with `installer`, whatever the address.
std::string feed_for(std::string_view version, std::string_view signature) {
  return common::json_write(common::Json{
      {"version", version},
      {"pub_date", "2026-12-14T18:00:00Z"},
      {"platforms",
       {{"linux-x86_64-classic", {{"url", "https://127.0.0.1/installer"}, {"signature", signature}}}}}});
}

// Runs the real command handler in a headless app whose version is 1.2.3. A command goes from the
// driver through lib_invoke_handler to the managed Pending, which reaches the feed and the
// installer through the scripted transport. The fixture shares ownership of the transport, Pending
// and Core, so a test can script one side and look at the state on the other.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    // Everything the commands look up is managed before headless_start, which takes the builder
    // over.
    fw::AppBuilder builder;
    builder.invoke_handler(lib_invoke_handler);
    transport_ = std::make_shared<ScriptedTransport>(clock_);
    pending_ = std::make_shared<Pending>(transport_, clock_);
    builder.manage(pending_);
    core_ = std::make_shared<Core>(dir_.path() / "userData", std::nullopt, clock_);
    builder.manage(core_);
    fw::Context context = test::headless_context("1.2.3");
    context.plugins = common::Json{
        {"updater",
         {{"endpoints", {"https://127.0.0.1/releases/native/latest.json"}}, {"pubkey", keys().pubkey()}}}};
    // Two windows are opened: "main", which may give the commands, and "overlay-build", which may
    // not.
    driver_ = test::headless_start(std::move(builder), std::move(context), dir_.path(), {"main", "overlay-build"});
    ASSERT_TRUE(driver_);
    // Stands in for the end of the program after a hand-off, so a test can go on and see that the
    // installer was started.
    updater_set_finish([this](const fw::App&) { finished_ = true; });
  }
  // The hook is set outside the app and holds `this`, so it has to go before the fixture does.
  void TearDown() override { updater_set_finish(nullptr); }

  // Offers `version` with an installer of `bytes` signed as given.
  void offer(std::string_view version, std::string bytes, std::string signature) {
    // Feed and installer change together under the lock, so no fetch sees one without the other.
    std::lock_guard lock(transport_->mutex_);
    transport_->feed = {200, feed_for(version, signature)};
    transport_->installer = std::move(bytes);
  }
  void offer_signed(std::string_view version, std::string bytes) {
    // The signed version sits in the trusted comment as a tab-separated field, here
    // "timestamp:1\tversion:1.3.0" for 1.3.0. It has to equal the version the feed announces, or
    // the download is refused.
    offer(version, bytes, keys().sign(bytes, "timestamp:1\tversion:" + std::string(version)));
  }

  // Waits for the answer. A test that must act while a command is still running uses driver_->call
  // instead.
  fw::headless::Answer call(const std::string& command, const common::Json& args = common::Json::object()) {
    return driver_->invoke("main", command, args);
  }
  std::optional<std::string> downloaded_version() {
    std::lock_guard lock(pending_->downloaded_mutex);
    if (!pending_->downloaded) return std::nullopt;
    return pending_->downloaded->version;
  }
  std::vector<std::string> log() { return status_log_copy(core_->status); }
  bool logged(std::string_view text) {
    for (const auto& line : log()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Members are destroyed from the last to the first, so the driver and its app go before the
  // folder they work in.
  test::TempDir dir_;
  std::shared_ptr<common::FakeClock> clock_ = std::make_shared<common::FakeClock>();
  std::shared_ptr<ScriptedTransport> transport_;
  std::shared_ptr<Pending> pending_;
  std::shared_ptr<Core> core_;
  std::optional<fw::headless::Driver> driver_;
  // Atomic because the hand-off may run on the command pool, not on the test's thread.
  std::atomic<bool> finished_{false};
};

TEST_F(Updater, EveryCommandIsForTheMainWindowOnly) {
  for (const char* command : {"update_check", "update_download", "update_pause", "update_install", "update_resumed"}) {
    auto answer = driver_->invoke("overlay-build", command);
    EXPECT_EQ(answer.kind, fw::headless::Answer::Kind::rejection) << command;
  }
  // The refusal comes before the command does any work: not even the feed was asked.
  EXPECT_TRUE(transport_->feed_urls.empty());
}

TEST_F(Updater, CheckKeepsTheUpdateFoundAndDropsADownloadOfAnotherVersion) {
  offer_signed("1.3.0", "installer 1.3.0");
  auto found = call("update_check");
  EXPECT_EQ(found.json.dump(), R"({"available":true,"version":"1.3.0"})");
  EXPECT_EQ(transport_->feed_urls, std::vector<std::string>{"https://127.0.0.1/releases/native/latest.json"});
  EXPECT_EQ(call("update_download").json, "1.3.0");

  // The same version again keeps the download; a failed check changes nothing.
  EXPECT_EQ(call("update_check").json["available"], true);
  EXPECT_EQ(downloaded_version(), "1.3.0");
  transport_->feed_error = "Could not fetch a valid release JSON from the remote";
  EXPECT_EQ(call("update_check").error, "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(downloaded_version(), "1.3.0");
  transport_->feed_error.reset();

  offer_signed("1.4.0", "installer 1.4.0");
  // Finding 1.4.0 drops the finished 1.3.0, so an install after this check cannot run the older
  // installer.
  EXPECT_EQ(call("update_check").json["version"], "1.4.0");
  EXPECT_EQ(downloaded_version(), std::nullopt);

  // The running version is no update: the update slot empties, the download stays.
  EXPECT_EQ(call("update_download").json, "1.4.0");
  offer_signed("1.2.3", "same");
  EXPECT_EQ(call("update_check").json.dump(), R"({"available":false,"version":null})");
  // The finished 1.4.0 does not answer here, because update_download needs an update in the slot
  // before it looks at what is already downloaded.
  EXPECT_EQ(call("update_download").error, "nothing to download");
  EXPECT_EQ(downloaded_version(), "1.4.0");
}

TEST_F(Updater, DownloadReportsProgressEveryHalfSecondAndReusesAFinishedDownload) {
  offer_signed("1.3.0", std::string(10 * 1000, 'x'));
  // The first event is due at the first chunk 500 ms or more after the start: chunk 3 at 600 ms,
  // with 3000 bytes done. The next come at 1200 and 1800 ms. Chunk 10 at 2000 ms is only 200 ms
  // after the last event, so the end of the download sends none of its own.
  transport_->chunk_size = 1000;  // ten chunks, 200 ms apart in fake time
  ASSERT_TRUE(driver_->listen("main", "update:progress"));
  EXPECT_EQ(call("update_download").error, "nothing to download");
  call("update_check");
  EXPECT_EQ(call("update_download").json, "1.3.0");
  driver_->pump();
  std::vector<std::string> payloads;
  for (const auto& event : driver_->events("main")) payloads.push_back(event.payload.dump());
  EXPECT_EQ(payloads, (std::vector<std::string>{R"({"done":3000,"total":null})", R"({"done":6000,"total":null})",
                                                R"({"done":9000,"total":null})"}));
  // Answered from the finished download: the transport's count stays at 1.
  EXPECT_EQ(call("update_download").json, "1.3.0");
  EXPECT_EQ(transport_->downloads, 1);
}

TEST_F(Updater, ProgressCarriesAPlainDecimalContentLength) {
  offer_signed("1.3.0", std::string(3000, 'x'));
  transport_->chunk_size = 1000;
  ASSERT_TRUE(driver_->listen("main", "update:progress"));
  call("update_check");
  // Three chunks reach 600 ms, so each round sends exactly one event. Only plain digits count as a
  // length: "+3000" and "3e3" give a null total, and the download succeeds all the same.
  for (auto [header, total] : {std::pair{"3000", common::Json(3000)}, std::pair{"+3000", common::Json(nullptr)},
                               std::pair{"3e3", common::Json(nullptr)}}) {
    transport_->content_length = header;
    {
      // Without this the second and third rounds would reuse the finished download and send no
      // event.
      std::lock_guard lock(pending_->downloaded_mutex);
      pending_->downloaded.reset();
    }
    // The driver keeps the events of earlier rounds, so the new one is counted from here.
    const std::size_t before = driver_->events("main").size();
    EXPECT_EQ(call("update_download").json, "1.3.0");
    driver_->pump();
    ASSERT_EQ(driver_->events("main").size(), before + 1) << header;
    EXPECT_EQ(driver_->events("main").back().payload["total"], total) << header;
  }
}

TEST_F(Updater, AShortDownloadSendsNoProgress) {
  offer_signed("1.3.0", "tiny");
  ASSERT_TRUE(driver_->listen("main", "update:progress"));
  // The four bytes come in one chunk at 200 ms, before the first event is due.
  call("update_check");
  EXPECT_EQ(call("update_download").json, "1.3.0");
  driver_->pump();
  EXPECT_TRUE(driver_->events("main").empty());
}

TEST_F(Updater, PauseStopsTheDownloadAndTheNextOneStartsAgain) {
  offer_signed("1.3.0", "installer");
  call("update_check");
  // With no download running there is nothing to stop, and the answer is false.
  EXPECT_EQ(call("update_pause").json, false);
  transport_->stall = true;
  // Started without waiting: a stalled download answers only once it is stopped, so invoke would
  // never return here.
  auto waiting = driver_->call("main", "update_download");
  // The pause must find the task in its slot. Sent any earlier it would answer false and leave the
  // download stalled.
  ASSERT_TRUE(driver_->run_until([&] {
    std::lock_guard lock(pending_->task_mutex);
    return pending_->task != nullptr;
  }));
  EXPECT_EQ(call("update_pause").json, true);
  ASSERT_TRUE(driver_->run_until([&] { return waiting->done(); }));
  EXPECT_EQ(waiting->answer()->error, "paused");
  // The stopped call has emptied the slot behind itself, so a second pause finds nothing.
  EXPECT_EQ(call("update_pause").json, false);

  // Cleared before the next call, which reads it as its download begins.
  transport_->stall = false;
  EXPECT_EQ(call("update_download").json, "1.3.0");
  EXPECT_EQ(downloaded_version(), "1.3.0");
}

TEST_F(Updater, ASecondDownloadStopsTheFirstAndStaysStoppable) {
  offer_signed("1.3.0", "installer");
  call("update_check");
  transport_->stall = true;
  auto first = driver_->call("main", "update_download");
  // The first download has to be inside the transport before the second call comes, so that the
  // second stops a running one.
  ASSERT_TRUE(driver_->run_until([&] { return transport_->downloads == 1; }));
  auto second = driver_->call("main", "update_download");
  // No pause was sent: the second call alone ends the first, with the same "paused" answer a pause
  // gives.
  ASSERT_TRUE(driver_->run_until([&] { return first->done(); }));
  EXPECT_EQ(first->answer()->error, "paused");
  ASSERT_TRUE(driver_->run_until([&] { return transport_->downloads == 2; }));
  // The first call's end left the second task in the slot.
  EXPECT_EQ(call("update_pause").json, true);
  ASSERT_TRUE(driver_->run_until([&] { return second->done(); }));
  EXPECT_EQ(second->answer()->error, "paused");
}

TEST_F(Updater, RefusedDownloadsLeaveTheFinishedOneAsItWas) {
  offer_signed("1.3.0", "good");
  call("update_check");
  call("update_download");
  ASSERT_EQ(downloaded_version(), "1.3.0");
  // A check of the same version keeps it; each refusal below leaves it.
  const std::string bytes = "the new installer";
  struct Case {
    std::string name;
    std::string signature;
    std::string error;
  };
  // An empty `error` means only the rejection is checked, not its text. The signed version is
  // compared with the feed's 1.3.0, so a signature by the right key over the right bytes still
  // fails when it names 1.2.9 or no version.
  const Case cases[] = {
      {"another version signed", keys().sign(bytes, "version:1.2.9"),
       "The update was signed for version 1.2.9 but the update endpoint announced version 1.3.0. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"no version signed", keys().sign(bytes, "timestamp:1\tfile:x"),
       "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
       "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
      {"another key", keys().sign(bytes, "version:1.3.0", "b"), ""},
      {"bytes signed are others", keys().sign("other bytes", "version:1.3.0"),
       "the update signature was refused: the signature does not verify"},
      {"not a signature", common::base64_encode("junk"), ""},
  };
  for (const Case& c : cases) {
    // The signature comes from the update the last check found, so each case needs a check of its
    // own before the download.
    offer("1.3.0", bytes, c.signature);
    call("update_check");
    {
      std::lock_guard lock(pending_->downloaded_mutex);
      // A finished 1.3.0 would be answered without a fetch and no signature would be looked at. A
      // marker of another version forces the download, and finding it afterwards shows that the
      // refusal replaced nothing.
      pending_->downloaded = Downloaded{"1.2.9-keep", std::make_shared<const common::Bytes>()};
    }
    auto answer = call("update_download");
    EXPECT_EQ(answer.kind, fw::headless::Answer::Kind::rejection) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.error, c.error) << c.name;
    }
    EXPECT_EQ(downloaded_version(), "1.2.9-keep") << c.name;
  }
  // A legacy signature is as good as a prehashed one.
  offer("1.3.0", bytes, keys().sign(bytes, "version:1.3.0", "a", true));
  call("update_check");
  EXPECT_EQ(call("update_download").json, "1.3.0");

  transport_->status = 404;
  {
    std::lock_guard lock(pending_->downloaded_mutex);
    // The legacy case left a finished 1.3.0, which would hide the 404. The update itself is still
    // in its slot, so no new check is needed.
    pending_->downloaded.reset();
  }
  EXPECT_EQ(call("update_download").error, "Download request failed with status: 404 Not Found");
}

TEST_F(Updater, ResumeRecordRoundTripAndItsRefusals) {
  // The whole-number coordinates check that they are written as decimals, 20 as 20.0. The keys
  // come in a fixed order, the window's flags before its numbers.
  Resume resume{.from = "1.2.3", .to = "1.3.0", .tab = "settings",
                .window = WindowPlace{.x = 10.5, .y = 20, .w = 1440, .h = 900, .visible = true,
                                      .minimized = false, .maximized = true, .focused = false}};
  const std::string text = updater_resume_write(resume);
  EXPECT_EQ(text,
            R"({"from":"1.2.3","to":"1.3.0","tab":"settings","window":{"visible":true,"minimized":false,)"
            R"("maximized":true,"focused":false,"x":10.5,"y":20.0,"w":1440.0,"h":900.0}})");
  auto back = updater_resume_read(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->window->x, 10.5);
  EXPECT_TRUE(back->window->maximized);
  // Values that are not set are written as null, not left out.
  EXPECT_EQ(updater_resume_write({.from = "a", .to = "b", .tab = {}, .window = {}}),
            R"({"from":"a","to":"b","tab":null,"window":null})");
  // Reading is more lenient than writing: the keys may come in any order, unknown ones are passed
  // over, and a missing tab or window reads as not set.
  auto short_form = updater_resume_read(R"({"to":"b","from":"a","extra":[1]})");
  ASSERT_TRUE(short_form);
  EXPECT_FALSE(short_form->tab);
  EXPECT_FALSE(short_form->window);
  // Refused are a missing `to`, a key given twice, text that is not JSON, a window with only some
  // of its fields and a version that is not a string.
  for (std::string_view bad : {R"({"from":"a"})", R"({"from":"a","to":"b","to":"c"})", "nope",
                               R"({"from":"a","to":"b","window":{"x":1}})", R"({"from":1,"to":"b"})"}) {
    EXPECT_FALSE(updater_resume_read(bad)) << bad;
  }
  EXPECT_EQ(updater_resume_read(R"({"from":"a","to":"b","to":"c"})").error(), "duplicate key `to`");
}

TEST_F(Updater, StartAfterAnUpdateLogsRestoresAndAnswersOnce) {
  const fs::path record = dir_.path() / "roaming" / "plexa-app" / std::string(updater_resume_file);
  fs::create_directories(record.parent_path());
  const WindowPlace place{.x = 1, .y = 2, .w = 800, .h = 600};
  const std::string with_window =
      updater_resume_write({.from = "1.2.2", .to = "1.2.3", .tab = "settings", .window = place});

  struct Case {
    std::string record;
    bool relaunched;
    std::string line;
    bool restored;
    std::string info;
  };
  // A record whose `from` is the running 1.2.3 tells of an installer that stopped, even when `to`
  // is 1.2.3 as well. Otherwise `to` equal to 1.2.3 means the update was done, and a record naming
  // neither is dropped. The window comes back only when the record holds one and the start carries
  // --pl-updated. A record that does not read is dropped without a line.
  const Case cases[] = {
      {with_window, true, "updated from 1.2.2 to 1.2.3; the window goes back where it was", true,
       R"({"from":"1.2.2","tab":"settings","to":"1.2.3"})"},
      {with_window, false, "updated from 1.2.2 to 1.2.3", false, R"({"from":"1.2.2","tab":"settings","to":"1.2.3"})"},
      {R"({"from":"1.2.2","to":"1.2.3"})", true, "updated from 1.2.2 to 1.2.3", false,
       R"({"from":"1.2.2","tab":null,"to":"1.2.3"})"},
      {R"({"from":"1.2.3","to":"1.3.0"})", true,
       "the update to 1.3.0 did not finish: the installer stopped before it was done; 1.2.3 keeps running and asks "
       "again",
       false, "null"},
      {R"({"from":"1.2.3","to":"1.2.3"})", false,
       "the update to 1.2.3 did not finish: the installer stopped before it was done; 1.2.3 keeps running and asks "
       "again",
       false, "null"},
      {R"({"from":"1.0.0","to":"1.1.0"})", false,
       "an update record from 1.0.0 to 1.1.0 is not about this version (1.2.3); dropped", false, "null"},
      {"not json", true, "", false, "null"},
  };
  for (const Case& c : cases) {
    write_all(record, c.record);
    // All cases share one app and its log, so lines are counted from here.
    const std::size_t lines_before = log().size();
    std::vector<std::string> args{"plexa"};
    if (c.relaunched) args.push_back("--pl-updated");
    auto state = updater_start(driver_->app(), args, "1.2.3");
    // The record goes in every case, also when it is refused, so it cannot speak again at a later
    // start.
    EXPECT_FALSE(fs::exists(record)) << c.record;
    const auto lines = log();
    if (c.line.empty()) {
      EXPECT_EQ(lines.size(), lines_before) << c.record;
    } else {
      ASSERT_EQ(lines.size(), lines_before + 1) << c.record;
      EXPECT_TRUE(lines.back().ends_with("[updates] " + c.line)) << lines.back();
    }
    EXPECT_EQ(state->place.has_value(), c.restored) << c.record;
    EXPECT_EQ(state->info ? state->info->dump() : "null", c.info) << c.record;
  }
  // A second start finds nothing and logs nothing.
  const std::size_t lines_before = log().size();
  auto state = updater_start(driver_->app(), {"plexa"}, "1.2.3");
  EXPECT_EQ(log().size(), lines_before);
  EXPECT_FALSE(state->info);
}

TEST_F(Updater, AResumeWriterKilledAtAnyPointLeavesAWholeRecordAndTheStartNoTemporary) {
  const fs::path record = dir_.path() / "roaming" / "plexa-app" / std::string(updater_resume_file);
  fs::create_directories(record.parent_path());
  // A new seed each run, so the kills land at other points from run to run.
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 8; ++round) {
    // A long tab name, so that kills land inside writes too.
    const std::string tab(32 * 1024, static_cast<char>('a' + round));
    test::kill_writer_at_random_point(
        [&](int) {
          // This runs in the writer's own process. _exit ends it at once, without the cleanup at
          // exit that belongs to the test process.
          if (!common::atomic_write(record, updater_resume_write({.from = "1.2.2", .to = "1.2.3", .tab = tab}))) {
            ::_exit(2);
          }
        },
        random);
  }
  // A whole record, if any, reads as the update from 1.2.2.
  const bool written = fs::exists(record);
  // `written` is taken before this call because the start deletes the record. A half-written
  // record would not parse: the file would have been there with no info to show for it, and the
  // two would differ.
  auto state = updater_start(driver_->app(), {"plexa"}, "1.2.3");
  EXPECT_EQ(state->info.has_value(), written);
  EXPECT_EQ(test::temporaries_in(record.parent_path()), std::vector<std::string>{});
}

TEST_F(Updater, UpdateResumedAnswersTheInfoOnce) {
  // No resume state is managed yet, and the command answers null instead of an error.
  EXPECT_TRUE(call("update_resumed").json.is_null());
  auto state = std::make_shared<UpdateResumeState>();
  state->info = common::OrderedJson{{"from", "1.2.2"}, {"tab", nullptr}, {"to", "1.2.3"}};
  driver_->app().manage(state);
  EXPECT_EQ(call("update_resumed").json.dump(), R"({"from":"1.2.2","tab":null,"to":"1.2.3"})");
  EXPECT_TRUE(call("update_resumed").json.is_null());
}

// Goes on to the real hand-off: the downloaded bytes are the installer double's program, which
// runs as a process of its own and writes down how it was started.
class UpdaterInstall : public Updater {
 protected:
  void SetUp() override {
    Updater::SetUp();
    // The double learns from its environment where to write, so this is set before any install
    // starts it.
    env_.set("PLEXA_INSTALLER_DOUBLE_RECORD", (dir_.path() / "installer.json").string());
    env_.set("PLEXA_INSTALLER_DOUBLE_PROGRAM", std::nullopt);
    fs::create_directories(resume_path().parent_path());
  }
  // The installer runs on its own and may write its record after update_install has answered, so
  // the file is waited for. One that does not parse becomes a null value.
  common::Json installer_record() {
    const fs::path path = dir_.path() / "installer.json";
    EXPECT_TRUE(test::eventually([&] { return fs::exists(path); }));
    return common::json_parse(test::read_file_text(path)).value_or(common::Json());
  }
  fs::path resume_path() const { return dir_.path() / "roaming" / "plexa-app" / std::string(updater_resume_file); }

  test::EnvGuard env_;
  const std::string double_bytes_ = test::read_file_text(PLEXA_INSTALLER_DOUBLE);
};

TEST_F(UpdaterInstall, InstallWritesTheRecordAndRunsTheVerifiedBytesWithTheRelaunchArguments) {
  EXPECT_EQ(call("update_install").error, "not downloaded");
  offer_signed("1.3.0", double_bytes_);
  call("update_check");
  // A check only finds the update; installing needs a finished download.
  EXPECT_EQ(call("update_install").error, "not downloaded");
  ASSERT_EQ(call("update_download").json, "1.3.0");

  EXPECT_TRUE(call("update_install", {{"tab", "settings"}}).json.is_null());
  EXPECT_TRUE(finished_);
  auto resume = updater_resume_read(test::read_file_text(resume_path()));
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->from, "1.2.3");
  EXPECT_EQ(resume->to, "1.3.0");
  EXPECT_EQ(resume->tab, "settings");
  EXPECT_TRUE(resume->window.has_value());
  // Mode 600: only the user may read or change the record.
  EXPECT_EQ(fs::status(resume_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  auto seen = installer_record();
  // After /ARGS come plexa's own arguments without the program name, then --pl-updated, which
  // tells the next start that it follows an update. A plexa started as "plexa --x" would give /P
  // /UPDATE /R /ARGS --x --pl-updated.
  std::vector<std::string> expected{"/P", "/UPDATE", "/R", "/ARGS"};
  const auto& own = driver_->app().process_args();
  expected.insert(expected.end(), own.begin() + 1, own.end());
  expected.push_back("--pl-updated");
  EXPECT_EQ(seen["args"].get<std::vector<std::string>>(), expected);
  // The digest is of the program that ran, which shows it to be the downloaded bytes.
  EXPECT_EQ(seen["sha256"], common::hex_encode(common::sha256(double_bytes_)));
  EXPECT_EQ(seen["folderMode"], "700");
}

// The tray icon is a GTK object: the hand-off releases it on the main thread
// (the driver's thread here), whichever thread runs the hand-off.
TEST_F(UpdaterInstall, TheTrayIconGoesOnTheMainThread) {
  platform::FakeTrayHost host;
  // The deleter does nothing because the host is a local of this test and not the app's to free.
  driver_->app().manage(std::shared_ptr<platform::TrayHost>(&host, [](auto*) {}));
  ASSERT_TRUE(tray_build(driver_->app(), {}));
  offer_signed("1.3.0", double_bytes_);
  call("update_check");
  ASSERT_EQ(call("update_download").json, "1.3.0");
  EXPECT_TRUE(call("update_install").json.is_null());  // runs on the command pool
  ASSERT_TRUE(finished_);
  ASSERT_TRUE(host.state->destroyed_on.has_value());
  // The command runs on another thread while this one waits in invoke, so the release has to be
  // carried back here before the hand-off ends.
  EXPECT_EQ(*host.state->destroyed_on, std::this_thread::get_id());
  EXPECT_FALSE(driver_->app().try_state<TrayState>()->icon);
}

TEST_F(UpdaterInstall, AnInstallerThatCannotStartPutsTheDownloadBackAndDeletesTheRecord) {
  // The script is signed properly, so the download succeeds and only the start of the installer
  // fails.
  offer_signed("1.3.0", "#!/bin/sh\n");
  call("update_check");
  ASSERT_EQ(call("update_download").json, "1.3.0");
  EXPECT_EQ(call("update_install").error, "the update is not a program this system runs");
  EXPECT_FALSE(finished_);
  // A record left behind would make the next start report an update that did not finish.
  EXPECT_FALSE(fs::exists(resume_path()));
  EXPECT_EQ(downloaded_version(), "1.3.0");

  // At quit no caller waits for an answer, so the same failure goes to the log.
  updater_install_at_quit(driver_->app());
  EXPECT_TRUE(logged("[updates] installing 1.3.0 as Plexa quits; the next start is 1.3.0"));
  EXPECT_TRUE(logged("[app] quit: the waiting update did not start (the update is not a program this system runs); "
                     "it installs at the next quiet moment"));
}

TEST_F(UpdaterInstall, AtQuitTheInstallerRunsWithoutRelaunchAndWithoutAWindow) {
  updater_install_at_quit(driver_->app());  // nothing downloaded: nothing logged
  EXPECT_FALSE(logged("installing"));
  offer_signed("1.3.0", double_bytes_);
  call("update_check");
  ASSERT_EQ(call("update_download").json, "1.3.0");
  updater_install_at_quit(driver_->app());
  EXPECT_TRUE(finished_);
  // Neither /R nor /ARGS is passed, nor plexa's own arguments. --pl-updated still is.
  EXPECT_EQ(installer_record()["args"], (common::Json{"/P", "/UPDATE", "--pl-updated"}));
  // The record is still written, so the next start can tell of the update, but with no tab or
  // window there is nothing to put back.
  EXPECT_EQ(test::read_file_text(resume_path()), R"({"from":"1.2.3","to":"1.3.0","tab":null,"window":null})");
}

}  // namespace
}  // namespace plexa
