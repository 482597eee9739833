// The keyed bundle store in fake time: four keys, eviction of the one put
// longest ago, the 1800 s edge (time asleep counted), stamps, and bytes to
// the page.
#include <gtest/gtest.h>

#include "core/bundles.hpp"
#include "ipc/two_windows.hpp"
#include "core/ipc.hpp"

namespace plexa {
namespace {

using common::Json;
using fw::headless::Answer;
using std::chrono::milliseconds;
using std::chrono::seconds;

class Bundles : public ::testing::Test {
 protected:
  Core& core() { return *app.core; }
  void put(const std::string& key, const std::string& text) {
    ASSERT_TRUE(bundles_put(core(), "main", key, text).has_value()) << key;
  }
  std::string get(const std::string& key) {
    auto bytes = bundles_get(core(), key);
    return std::string(bytes.begin(), bytes.end());
  }

  test::TwoWindowApp app;
};

TEST_F(Bundles, AFifthKeyEvictsTheKeyPutLongestAgoStaleOrNot) {
  put("a", "A");
  app.clock->advance(seconds(1900));  // "a" is stale now, and still counts
  put("b", "B");
  app.clock->advance(milliseconds(1));
  put("c", "C");
  app.clock->advance(milliseconds(1));
  put("d", "D");
  EXPECT_EQ(get("a"), "");
  EXPECT_EQ(core().bundles.entries.size(), 4u);

  put("e", "E");
  EXPECT_FALSE(core().bundles.entries.contains("a"));
  EXPECT_EQ(bundles_stamp(core(), "e"), 5u);

  // Refreshing a stored key evicts nothing and makes it the newest.
  app.clock->advance(milliseconds(1));
  put("b", "B2");
  EXPECT_EQ(core().bundles.entries.size(), 4u);
  EXPECT_EQ(bundles_stamp(core(), "b"), 6u);
  put("f", "F");  // now "c" is the oldest
  EXPECT_FALSE(core().bundles.entries.contains("c"));
  for (const char* key : {"b", "d", "e", "f"}) EXPECT_TRUE(core().bundles.entries.contains(key)) << key;
  EXPECT_EQ(get("b"), "B2");
}

TEST_F(Bundles, AnEntryIsFreshForFewerThan1800WholeSeconds) {
  put("k", "text");
  const std::uint64_t stamp = bundles_stamp(core(), "k");
  app.clock->advance(milliseconds(1'799'999));
  EXPECT_EQ(get("k"), "text");
  EXPECT_EQ(bundles_stamp(core(), "k"), stamp);
  app.clock->advance(milliseconds(1));
  EXPECT_EQ(get("k"), "");
  EXPECT_EQ(bundles_stamp(core(), "k"), 0u);
  EXPECT_TRUE(core().bundles.entries.contains("k"));  // stale entries stay

  // A clock reading before the put counts as no time at all.
  const BundleEntry entry{nullptr, app.clock->boot_now(), 1};
  EXPECT_TRUE(bundle_fresh(entry, entry.stored_at - seconds(5000)));
  EXPECT_TRUE(bundle_fresh(entry, entry.stored_at + milliseconds(1'799'999)));
  EXPECT_FALSE(bundle_fresh(entry, entry.stored_at + seconds(1800)));
}

// A text put 15 minutes before the computer slept the night is stale 10
// minutes after it woke (25 minutes awake): the time asleep counts.
TEST_F(Bundles, TimeAsleepCountsTowardsTheAgeOfAText) {
  put("k", "text");
  app.clock->advance(std::chrono::minutes(15));
  app.clock->suspend(std::chrono::hours(8));
  app.clock->advance(std::chrono::minutes(10));
  EXPECT_EQ(get("k"), "");
  EXPECT_EQ(bundles_stamp(core(), "k"), 0u);

  // Asleep for less than what is left of its half hour, it stays fresh.
  put("n", "new");
  app.clock->suspend(std::chrono::minutes(29));
  EXPECT_EQ(get("n"), "new");
}

TEST_F(Bundles, StampsCountAcceptedPutsOnly) {
  EXPECT_EQ(bundles_stamp(core(), "x"), 0u);
  put("x", "1");
  EXPECT_EQ(bundles_stamp(core(), "x"), 1u);
  // The guard runs before the key is looked at.
  auto refused = bundles_put(core(), "overlay-build", std::string(600, 'k'), "t");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), main_window_only_text);
  refused = bundles_put(core(), "main", std::string(513, 'k'), "t");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "bundle key too long");
  put("y", "2");
  EXPECT_EQ(bundles_stamp(core(), "y"), 2u);
}

TEST_F(Bundles, KeysAreMeasuredInBytes) {
  std::string three_byte_chars;
  for (int i = 0; i < 200; ++i) three_byte_chars += "\xE2\x82\xAC";  // 600 bytes
  struct Case {
    std::string key;
    bool accepted;
  };
  const Case cases[] = {{std::string(512, 'k'), true}, {std::string(513, 'k'), false}, {three_byte_chars, false},
                        {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.size());
    EXPECT_EQ(bundles_put(core(), "main", c.key, "t").has_value(), c.accepted);
  }
}

TEST_F(Bundles, PagesGetBytesAndOnlyTheMainPagePuts) {
  auto& driver = *app.driver;
  const std::string text = R"({"build":["Kraken Slayer","Berserker's Greaves"],"note":"é"})";
  Answer put_answer = driver.invoke("main", "bundle_put", Json{{"key", "build"}, {"text", text}});
  ASSERT_EQ(put_answer.kind, Answer::Kind::json) << put_answer.error;
  EXPECT_TRUE(put_answer.json.is_null());

  const Answer got = driver.invoke("overlay-build", "bundle_get", Json{{"key", "build"}});
  ASSERT_EQ(got.kind, Answer::Kind::bytes) << got.error;
  EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), text);

  const Answer stamp = driver.invoke("overlay-build", "bundle_stamp", Json{{"key", "build"}});
  EXPECT_EQ(stamp.json, 1);

  // A stored empty text and a missing key are both no bytes; the stamp tells
  // them apart.
  driver.invoke("main", "bundle_put", Json{{"key", "empty"}, {"text", ""}});
  for (const char* key : {"empty", "missing"}) {
    const Answer none = driver.invoke("main", "bundle_get", Json{{"key", key}});
    ASSERT_EQ(none.kind, Answer::Kind::bytes) << key;
    EXPECT_TRUE(none.bytes.empty()) << key;
  }
  EXPECT_EQ(driver.invoke("main", "bundle_stamp", Json{{"key", "empty"}}).json, 2);
  EXPECT_EQ(driver.invoke("main", "bundle_stamp", Json{{"key", "missing"}}).json, 0);

  const Answer refused = driver.invoke("overlay-build", "bundle_put", Json{{"key", "k"}, {"text", "t"}});
  ASSERT_EQ(refused.kind, Answer::Kind::rejection);
  EXPECT_EQ(refused.error, main_window_only_text);
}

}  // namespace
}  // namespace plexa
