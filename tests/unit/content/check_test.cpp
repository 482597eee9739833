/*
 * Feeds signed update lists to `webbundle_check_feed` and looks at the verdict, the chosen switch
 * target and the stored state. A feed value is serialized, signed and wrapped by `envelope`, then
 * checked under the runtime's lock. State has to be written before `start`, and in the longer
 * tests it carries over from one feed to the next, so the order of their steps matters. The last
 * fixture covers how a new download learns which earlier task it must wait for.
 */
#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "content/webbundle/fetch.hpp"

namespace plexa {
namespace {

using common::Json;

// The bucket depends on both the install id and the version. The all-zero id with 1.4.0 gives 6,
// which the rollout limits in `Decisions` rely on.
TEST(WebBundleRollout, BucketsMatchHashlib) {
  // sha256("{installId}:{version}")[0..4] big-endian, modulo 100, as
  // python3's hashlib computes it.
  EXPECT_EQ(webbundle_rollout_bucket("00000000000000000000000000000000", "1.4.0"), 6u);
  EXPECT_EQ(webbundle_rollout_bucket("0123456789abcdef0123456789abcdef", "1.5.0"), 84u);
  EXPECT_EQ(webbundle_rollout_bucket("ABCDEF0123456789ABCDEF0123456789", "2.0.0"), 78u);
  EXPECT_EQ(webbundle_rollout_bucket("ffffffffffffffffffffffffffffffff", "1.4.0"), 56u);
}

TEST(WebBundleEligibility, Rules) {
  const auto shell = test::shell_info();
  auto entry = [](std::string version, std::string api = "1.1", std::optional<std::string> min = std::nullopt) {
    return webbundle::FeedEntry{std::move(version), std::move(api), std::move(min), std::string(64, 'a'), 100};
  };
  EXPECT_TRUE(webbundle_entry_eligible(shell, {}, {}, entry("1.3.0")));
  // The shell is 1.2.0 itself, so an entry must be strictly newer to be eligible.
  EXPECT_FALSE(webbundle_entry_eligible(shell, {}, {}, entry("1.2.0")));
  // A version named in either of the two middle arguments is ruled out, even though the entry is
  // otherwise fine.
  EXPECT_FALSE(webbundle_entry_eligible(shell, {"1.3.0"}, {}, entry("1.3.0")));
  EXPECT_FALSE(webbundle_entry_eligible(shell, {}, {{"1.3.0", "x"}}, entry("1.3.0")));
  EXPECT_FALSE(webbundle_entry_eligible(shell, {}, {}, entry("1.3.0", "1.2")));
  // The lowest shell asked for, 1.2.1, is just above this shell's 1.2.0.
  EXPECT_FALSE(webbundle_entry_eligible(shell, {}, {}, entry("1.3.0", "1.1", "1.2.1")));
}

class CheckTest : public test::RuntimeTest {
 protected:
  void SetUp() override {
    webbundle::State state = test::aligned_state();
    // A fixed id makes the rollout buckets predictable.
    state.install_id = "00000000000000000000000000000000";
    // The last accepted sequence number: a feed with 4 is old, while 5 is accepted again.
    state.feed_seq = 5;
    write_state(state);
    start();
  }

  Json entry(const std::string& version, int rollout = 100) {
    return {{"version", version}, {"shellApi", "1.1"}, {"minShell", nullptr},
            {"manifestSha256", std::string(64, 'a')}, {"rollout", rollout}};
  }
  Json feed(Json bundles, std::uint64_t seq = 5) {
    return {{"schema", 1}, {"channel", "release"}, {"seq", seq}, {"bundles", std::move(bundles)}, {"killed", Json::array()},
            {"pin", nullptr}};
  }
  // The feed travels as a JSON string inside the envelope, and the signature covers that string's
  // decoded text. Signing and embedding the same `signed_text` keeps the two in step.
  std::string envelope(const Json& feed_value, const test::BundleSigner& by) {
    const std::string signed_text = feed_value.dump();
    return Json{{"signed", signed_text}, {"sigs", Json::array({by.sig_entry(signed_text)})}}.dump();
  }
  CheckVerdict check(const Json& feed_value) { return check_body(envelope(feed_value, signer)); }
  // `std::nullopt` stands for no feed being published, which is not the same as an unreadable
  // body. The lock is held for the call, so a caller must not hold it already.
  CheckVerdict check_body(std::optional<std::string> body) {
    std::lock_guard lock(runtime->mutex);
    return webbundle_check_feed(*runtime, body);
  }
  // Gives a word for acceptance as well, so an unexpected success shows up as a plain text
  // mismatch.
  std::string refusal(const Json& feed_value) {
    auto verdict = check(feed_value);
    return verdict.answer ? "accepted" : verdict.answer.error();
  }
};

TEST_F(CheckTest, NoFeedPublished) {
  // Set beforehand so that the check can be seen to clear it.
  runtime->run.switch_target = webbundle::SwitchTarget{"1.3.0", std::nullopt};
  auto verdict = check_body(std::nullopt);
  EXPECT_EQ(Json::parse(verdict.answer->dump()), (Json{{"feed", "none"}, {"running", "baked"}}));
  EXPECT_FALSE(runtime->run.switch_target);
}

TEST_F(CheckTest, EveryRefusalLeavesTheStateAlone) {
  // A well-formed signer whose key the runtime does not trust.
  const test::BundleSigner foreign(77);
  const webbundle::State before = state();
  auto refused = [&](const std::string& body) {
    auto verdict = check_body(body);
    EXPECT_TRUE(verdict.refused);
    return verdict.answer ? "accepted" : verdict.answer.error();
  };
  EXPECT_EQ(refused(envelope(feed(Json::array()), foreign)),
            "feed: no valid signature under a trusted key (signed by " + foreign.id + ")");
  EXPECT_EQ(refused(R"({"signed":"{}","sigs":[],"sigs":[]})"), "feed: duplicate key `sigs`");
  EXPECT_EQ(refused(R"({"signed":"{}","sigs":[]})"), "feed: no signature");
  // A signature over the escaped text of `signed`, not its decoded bytes.
  const std::string signed_text = feed(Json::array()).dump();
  // Dumping the text as a JSON string adds quotes and escapes. The key is the right one, but the
  // signed bytes differ from the decoded text, so the feed is refused.
  const std::string escaped = Json(signed_text).dump();
  EXPECT_EQ(refused(Json{{"signed", signed_text}, {"sigs", Json::array({signer.sig_entry(escaped)})}}.dump()),
            "feed: no valid signature under a trusted key (signed by " + signer.id + ")");
  EXPECT_EQ(refusal(Json{{"schema", 1}, {"channel", "release"}}), "feed: missing field `seq`");
  // Starts from a fresh, acceptable feed each time, so a refusal comes from the one change and not
  // from an earlier one. The result is signed after the change.
  auto with = [&](auto change) {
    Json value = feed(Json::array({entry("1.3.0")}));
    change(value);
    return refusal(value);
  };
  EXPECT_EQ(with([](Json& f) { f["schema"] = 2; }), "feed schema 2 is not 1");
  EXPECT_EQ(with([](Json& f) { f["channel"] = "test"; }), "a test feed; this shell reads the release channel");
  EXPECT_EQ(with([](Json& f) { f["seq"] = 4; }), "feed seq 4 is below 5, the last one accepted: an old feed, refused");
  EXPECT_EQ(with([](Json& f) { f["bundles"][0]["rollout"] = 101; }), "feed entry 1.3.0 is malformed");
  // The first entry is fine; a single malformed one refuses the whole feed.
  EXPECT_EQ(with([](Json& f) { f["bundles"].push_back(f["bundles"][0]); f["bundles"][1]["version"] = "1.4"; }),
            "feed entry 1.4 is malformed");
  EXPECT_EQ(with([](Json& f) { f["pin"] = "Baked"; }), "pin Baked is neither a version nor \"baked\"");
  // Compared with the copy taken before any of the refusals. Only the run-time record of the last
  // refusal has moved on.
  EXPECT_EQ(state(), before);
  EXPECT_EQ(runtime->run.last_refusal, "pin Baked is neither a version nor \"baked\"");
  EXPECT_FALSE(runtime->run.switch_target);
}

TEST_F(CheckTest, Decisions) {
  auto want = [&](const Json& feed_value) {
    auto verdict = check(feed_value);
    EXPECT_TRUE(verdict.answer) << (verdict.answer ? "" : verdict.answer.error());
    return verdict.answer ? Json::parse(verdict.answer->dump()) : Json();
  };
  // Rollout: bucket of 1.4.0 is 6.
  Json answer = want(feed(Json::array({entry("1.4.0", 100), entry("1.5.0", 0)})));
  // Version 1.5.0 is newer, but a rollout of 0 admits no bucket, so 1.4.0 is wanted.
  EXPECT_EQ(answer, (Json{{"feed", 5}, {"want", "1.4.0"}, {"running", "baked"}, {"staged", nullptr}, {"download", true}}));
  // The bucket must be below the rollout: 6 is not below 6, but it is below 7.
  EXPECT_EQ(want(feed(Json::array({entry("1.4.0", 6)})))["want"], "baked");
  EXPECT_EQ(want(feed(Json::array({entry("1.4.0", 7)})))["want"], "1.4.0");
  // The first listing of a version is the entry kept.
  auto twice = feed(Json::array({entry("1.4.0", 0), entry("1.4.0", 100)}));
  // The two listings get different hashes to tell them apart. The second, with rollout 100, is
  // what makes 1.4.0 wanted, yet the target carries the hash of the first.
  twice["bundles"][0]["manifestSha256"] = std::string(64, 'b');
  EXPECT_EQ(want(twice)["want"], "1.4.0");
  EXPECT_EQ(runtime->run.switch_target->entry->manifest_sha256, std::string(64, 'b'));

  // A running live bundle not in the feed is kept when newer.
  runtime->run.loaded = "1.6.0";
  answer = want(feed(Json::array({entry("1.5.0")}), 6));
  EXPECT_EQ(answer["want"], "1.6.0");
  EXPECT_EQ(answer["download"], false);
  // The running bundle needs no fetching, so the target names a version without a feed entry.
  EXPECT_FALSE(runtime->run.switch_target->entry);
  // The accepted number was raised from 5 to 6, so the feeds that follow must carry 6 or more.
  EXPECT_EQ(state().feed_seq, 6u);
  auto killed = feed(Json::array({entry("1.5.0")}), 6);
  // The same feed as before, except that the running version is now killed. It loses its place,
  // and the older 1.5.0 is wanted.
  killed["killed"] = {"1.6.0"};
  EXPECT_EQ(want(killed)["want"], "1.5.0");
  EXPECT_EQ(state().killed, std::vector<std::string>{"1.6.0"});
  runtime->run.loaded.reset();

  auto pinned = feed(Json::array({entry("1.5.0")}), 6);
  pinned["pin"] = "baked";
  // The pin wins over the newer bundle that would otherwise be chosen.
  EXPECT_EQ(want(pinned)["want"], "baked");
  EXPECT_EQ(state().pin, "baked");
  // A pinned version must still fit the shell: API 1.9 is above 1.1, so the choice falls back to
  // the baked one.
  pinned["bundles"][0]["shellApi"] = "1.9";
  pinned["pin"] = "1.5.0";
  EXPECT_EQ(want(pinned)["want"], "baked");

  // Already staged, so the same version is still wanted but needs no download.
  state().staged = "1.5.0";
  answer = want(feed(Json::array({entry("1.5.0")}), 6));
  EXPECT_EQ(answer["staged"], "1.5.0");
  EXPECT_EQ(answer["download"], false);
  // Reads the saved state, to show that the raised number reached the disk and not just memory.
  EXPECT_EQ(disk_state().feed_seq, 6u);
}

class DownloadSlot : public test::RuntimeTest {
 protected:
  void SetUp() override {
    write_state(test::aligned_state());
    start();
  }
  // Registers a download of 1.3.0; its task stops when `stopped` says so.
  std::shared_ptr<webbundle::DownloadStopped> download(std::uint64_t id,
                                                       const std::shared_ptr<webbundle::DownloadStopped>& stopped) {
    // Returns the stop signal of the task registered before, or null if there was none. The abort
    // callback only records the id, so a test can see which tasks were told to stop and in what
    // order.
    return webbundle_register_download(
        *runtime, webbundle::RunningDownload{"1.3.0", id, [this, id] { aborted.push_back(id); }, stopped});
  }
  std::vector<std::uint64_t> aborted;
};

TEST_F(DownloadSlot, ANewDownloadWaitsForEveryEarlierTaskToStop) {
  auto first = std::make_shared<webbundle::DownloadStopped>();
  EXPECT_FALSE(download(1, first));

  // Paused, but its task may still be finishing a file in the same folder.
  EXPECT_TRUE(webbundle_pause_download(*runtime));
  // A second pause finds nothing left to pause.
  EXPECT_FALSE(webbundle_pause_download(*runtime));
  auto second = std::make_shared<webbundle::DownloadStopped>();
  // Being told to stop is not the same as having stopped, so the paused task's signal is still
  // handed to its successor.
  EXPECT_EQ(download(2, second), first);

  // Replaced: aborted, and the next one waits for it.
  EXPECT_EQ(download(3, std::make_shared<webbundle::DownloadStopped>()), second);
  // One entry for the paused task and one for the replaced task; the third was registered last and
  // is not aborted.
  EXPECT_EQ(aborted, (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace plexa
