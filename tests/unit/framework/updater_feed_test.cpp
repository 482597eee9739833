#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "framework/updater.hpp"

namespace plexa::fw {
namespace {

const common::SemVer running = common::SemVer::parse("1.2.3").value();

std::string feed(std::string_view version, std::string_view rest = "") {
  return fmt::format(R"({{"version":"{}"{}}})", version, rest);
}

constexpr std::string_view both_platforms =
    R"(,"platforms":{"linux-x86_64":{"url":"https://h/plain","signature":"P"},)"
    R"("linux-x86_64-classic":{"url":"https://h/classic","signature":"C"}})";

TEST(UpdaterFeed, FindsANewerVersionAndItsPlatformEntry) {
  auto found = updater_read_feed(200, feed("v1.3.0", both_platforms), running);
  ASSERT_TRUE(found && *found) << (found ? "" : found.error());
  EXPECT_EQ((*found)->version, "1.3.0");
  EXPECT_EQ((*found)->url, "https://h/classic");
  EXPECT_EQ((*found)->signature, "C");

  auto plain_only = updater_read_feed(
      200, feed("1.3.0", R"(,"platforms":{"linux-x86_64":{"url":"https://h/plain","signature":"P"}})"), running);
  ASSERT_TRUE(plain_only && *plain_only);
  EXPECT_EQ((*plain_only)->url, "https://h/plain");

  auto flat = updater_read_feed(200, R"({"name":"vv2.0.0","url":"https://h/x","signature":"S",)"
                                     R"("pub_date":"2026-02-29T10:00:00.5+01:00","notes":"n","other":1})",
                                running);
  EXPECT_FALSE(flat);  // 2026 is no leap year
  flat = updater_read_feed(200, R"({"name":"vv2.0.0","url":"https://h/x","signature":"S",)"
                                R"("pub_date":"2028-02-29T10:00:00.5+01:00","notes":"n","other":1})",
                           running);
  ASSERT_TRUE(flat && *flat);
  EXPECT_EQ((*flat)->version, "2.0.0");
  EXPECT_EQ((*flat)->pub_date, "2028-02-29T10:00:00.5+01:00");
}

TEST(UpdaterFeed, NoUpdateForTheSameOrAnOlderVersionOr204) {
  for (std::string_view version : {"1.2.3", "1.2.2", "1.2.3-beta.1", "0.9.0", "1.2.3+build.7"}) {
    auto found = updater_read_feed(200, feed(version, R"(,"url":"https://h/x","signature":"S")"), running);
    ASSERT_TRUE(found) << version;
    EXPECT_FALSE(*found) << version;
  }
  auto none = updater_read_feed(204, "", running);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(UpdaterFeed, ErrorTexts) {
  const std::string no_valid(updater_no_valid_json);
  struct Case {
    long status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {500, feed("2.0.0"), no_valid},
      {302, feed("2.0.0"), no_valid},
      {200, "not json", no_valid},
      {200, "[1]", no_valid},
      {200, R"({"url":"https://h/x","signature":"S"})", no_valid},
      {200, feed("2.0", R"(,"url":"https://h/x","signature":"S")"), no_valid},
      {200, feed("2.0.0", R"(,"pub_date":"yesterday","url":"https://h/x","signature":"S")"),
       "invalid value for `pub_date`: yesterday"},
      {200, feed("2.0.0", R"(,"platforms":{"windows-x86_64":{"url":"u","signature":"s"}})"),
       "None of the fallback platforms `[\"linux-x86_64-classic\", \"linux-x86_64\"]` were found in the response "
       "`platforms` object"},
      {200, feed("2.0.0", R"(,"platforms":{"linux-x86_64":{"signature":"s"}})"),
       "the `url` field was not set on the updater response"},
      {200, feed("2.0.0", R"(,"url":"https://h/x")"), "the `signature` field was not set on the updater response"},
  };
  for (const Case& c : cases) {
    auto found = updater_read_feed(c.status, c.body, running);
    ASSERT_FALSE(found) << c.body;
    EXPECT_EQ(found.error(), c.error) << c.body;
  }
}

TEST(UpdaterFeed, Rfc3339Forms) {
  for (std::string_view good : {"2026-12-14T18:00:00Z", "2026-12-14t18:00:00z", "2026-12-14T18:00:60.123-05:30"}) {
    EXPECT_TRUE(updater_is_rfc3339(good)) << good;
  }
  for (std::string_view bad : {"2026-12-14", "2026-12-14T18:00:00", "2026-13-01T00:00:00Z", "2026-12-14 18:00:00Z",
                               "2026-12-14T24:00:00Z", "2026-12-14T18:00:00.Z", "2026-12-14T18:00:00+0100",
                               "2026-12-14T18:00:00Zjunk"}) {
    EXPECT_FALSE(updater_is_rfc3339(bad)) << bad;
  }
}

TEST(UpdaterSignedVersion, TheTrustedCommentMustNameTheAnnouncedVersion) {
  EXPECT_TRUE(updater_check_signed_version("timestamp:1\tfile:x\tversion:1.3.0", "1.3.0"));
  EXPECT_TRUE(updater_check_signed_version("version:1.3.0+b1", "1.3.0+b1"));
  EXPECT_TRUE(updater_check_signed_version("version:nightly", "nightly"));
  EXPECT_EQ(updater_check_signed_version("version:1.2.9", "1.3.0").error(),
            "The update was signed for version 1.2.9 but the update endpoint announced version 1.3.0. The endpoint "
            "response may have been tampered with to force installing a different release.");
  EXPECT_EQ(updater_check_signed_version("timestamp:1\tfile:x", "1.3.0").error(),
            "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
            "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
  // The field must start a tab-separated field.
  EXPECT_FALSE(updater_check_signed_version("file:version:1.3.0", "1.3.0"));
}

TEST(UpdaterVerify, ABuildWithoutAKeyRefusesEveryUpdate) {
  EXPECT_EQ(updater_verify("", "anything", "bytes", "1.3.0").error(), updater_no_key_text);
}

TEST(UpdaterStatus, TextWithReasonPhrase) {
  EXPECT_EQ(updater_status_text(404), "Download request failed with status: 404 Not Found");
  EXPECT_EQ(updater_status_text(599), "Download request failed with status: 599");
}

}  // namespace
}  // namespace plexa::fw
